#!/usr/bin/env python3
"""Checks that the pins generator stops the build on pins that would install a package every run of
which then fails: manifests that pin a runtime file differently, and a runtime file pinned above the
engine's bound. The checked-in pins must pass.
Usage: generate_pins_check.py GENERATOR PINS_JSON
"""

import copy
import json
import os
import subprocess
import sys
import tempfile


def run(generator, pins, folder, name):
    source = os.path.join(folder, name + ".json")
    with open(source, "w", encoding="utf-8") as f:
        json.dump(pins, f)
    result = subprocess.run([sys.executable, generator, source, os.path.join(folder, name + ".cpp")],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stderr


def main():
    generator, source = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        pins = json.load(f)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        code, err = run(generator, pins, folder, "checked_in")
        if code != 0:
            failures.append("the checked-in pins are refused: " + err)
        disagree = copy.deepcopy(pins)
        for pin in disagree["earlier"]["files"]:
            if pin["path"] == "MI02_Assets/onnxruntime.dll":
                pin["sha256"] = "1" * 64
        code, err = run(generator, disagree, folder, "disagree")
        if code == 0 or "differently" not in err:
            failures.append("manifests that disagree on the runtime were accepted")
        over = copy.deepcopy(pins)
        for manifest in (over["current"], over["earlier"]):
            for pin in manifest["files"]:
                if pin["path"] == "MI02_Assets/onnxruntime_providers_shared.dll":
                    pin["bytes"] = 10_000_001
        code, err = run(generator, over, folder, "over")
        if code == 0 or "above its bound" not in err:
            failures.append("a runtime file above its bound was accepted")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
