#!/usr/bin/env python3
"""Configures the "fuzz" preset and has its compiler (Debian's clang 16) check the units only it
would otherwise meet when someone sets out to fuzz: the command layer, the host, the browser test
host and the fuzz bodies. The suite builds everything with g++, so a construct g++ takes and clang
refuses (an aggregate deduced without a guide was one) stays unnoticed until the fuzz build is
needed. A full sanitized clang build costs a second build of the tree; checking these units
without generating code costs well under a minute and catches what the two compilers disagree on
in the headers they include.

usage: fuzz_preset_check.py SOURCE_DIR WORK_DIR
Exit status 0 when the preset configures and every checked unit compiles.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

CHECKED_TARGETS = ("corv_commands.dir", "corv_host.dir", "corvenstead_test_host.dir", "corv_fuzz_targets.dir")


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    configure = subprocess.run(["cmake", "--preset", "fuzz", "-B", work], cwd=source, capture_output=True, text=True)
    if configure.returncode != 0:
        print("the fuzz preset does not configure:")
        print(configure.stdout[-4000:], configure.stderr[-4000:])
        return 1

    with open(os.path.join(work, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = []
    for entry in entries:
        command = entry.get("command") or shlex.join(entry["arguments"])
        if not any(f"/{name}/" in command for name in CHECKED_TARGETS):
            continue
        # The same flags the fuzz build compiles with, minus the object it would write.
        checked = re.sub(r" -o \S+ -c ", " -fsyntax-only ", command)
        if checked == command:
            print(f"unexpected compile command form: {command}")
            return 1
        units.append((entry["directory"], entry["file"], checked))
    if not units:
        print("no unit of the checked targets in the fuzz preset's compile commands")
        return 1

    def check(unit):
        directory, file, command = unit
        run = subprocess.run(shlex.split(command), cwd=directory, capture_output=True, text=True)
        return file, run.returncode, run.stderr

    failed = 0
    workers = max(1, min(4, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for file, code, errors in pool.map(check, units):
            if code != 0:
                failed += 1
                print(f"clang refuses {file}:")
                print(errors[-6000:])
    print(f"{len(units) - failed} of {len(units)} units compile with the fuzz preset's compiler")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
