#!/usr/bin/env python3
"""Checks the package tool: a package built from a folder holds the fixed 69-byte providers text,
its pins describe the built files and package, and a library that needs zlib is refused.
Usage: build_package_check.py TOOL PINS_JSON RUNTIME_LIBRARY PROVIDER_LIBRARY ZLIB_USER_LIBRARY
"""

import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

PROVIDERS_TEXT = b"ONNX Runtime 1.27.0 CPU build for Linux x86-64; no shared providers.\n"


def main():
    tool, pins_file, runtime, provider, zlib_user = sys.argv[1:6]
    with open(pins_file, encoding="utf-8") as f:
        pins = json.load(f)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "source")
        for pin in pins["current"]["files"]:
            path = os.path.join(source, *pin["path"].split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            name = pin["path"].rsplit("/", 1)[-1]
            if name == "onnxruntime.dll":
                shutil.copyfile(runtime, path)
            elif name in ("mi02_cv_provider.dll", "libmediapipe.dll"):
                shutil.copyfile(provider, path)
            elif name != "onnxruntime_providers_shared.dll":
                with open(path, "w", encoding="utf-8") as out:
                    out.write("notice " + pin["path"] + "\n")
        package, new_pins = os.path.join(folder, "p.kvmp"), os.path.join(folder, "pins.json")
        result = subprocess.run([sys.executable, tool, source, package, pins_file, new_pins], capture_output=True, text=True)
        if result.returncode != 0:
            failures.append("the pinned runtime and our provider were refused: " + result.stderr)
        else:
            with open(new_pins, encoding="utf-8") as f:
                written = json.load(f)
            with open(package, "rb") as f:
                data = f.read()
            if written["packageBytes"] != len(data) or written["packageSha256"] != hashlib.sha256(data).hexdigest():
                failures.append("the package pins do not describe the package")
            with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
                members = archive.getmembers()
                names = [m.name for m in members]
                if names != [p["path"] for p in pins["current"]["files"]]:
                    failures.append("the entries are not the manifest's files in order")
                for member, pin in zip(members, written["current"]["files"]):
                    body = archive.extractfile(member).read()
                    if not member.isreg() or len(body) != pin["bytes"] or hashlib.sha256(body).hexdigest() != pin["sha256"]:
                        failures.append("entry %s does not match its pin" % member.name)
                    if member.name.endswith("onnxruntime_providers_shared.dll") and body != PROVIDERS_TEXT:
                        failures.append("the providers entry is not the fixed text")
            if written["earlier"] != pins["earlier"]:
                failures.append("the earlier manifest changed")
        shutil.copyfile(zlib_user, os.path.join(source, "MI02_Assets", "libmediapipe.dll"))
        result = subprocess.run([sys.executable, tool, source, package + "2", pins_file, new_pins + "2"],
                                capture_output=True, text=True)
        if result.returncode == 0 or "libz.so.1" not in result.stderr:
            failures.append("a library that needs libz.so.1 was accepted")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
