#!/usr/bin/env python3
"""Configures the "fuzz" preset and has its compiler (Debian's clang 16) check the units only it
would otherwise meet when someone sets out to fuzz: the command layer, the host, the browser test
host and the fuzz bodies. The suite builds everything with g++, so a construct g++ takes and clang
refuses (an aggregate deduced without a guide was one) stays unnoticed until the fuzz build is
needed. A full sanitized clang build costs a second build of the tree; checking these units
without generating code costs well under a minute and catches what the two compilers disagree on
in the headers they include.

Some refusals come only while code is generated: clang will not pass a wide vector by value
between functions built for different vector units (a kernel with a target attribute and the
always-inline helper it shares with the plain kernel), which g++ takes. So the sources of any
target that use target attributes, function clones or vector extensions are also generated, each
on its own, unoptimised, without the sanitizers and to no file: enough for clang's call checks and
a fraction of the cost of building them.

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

# What makes a source worth generating: a function built for a vector unit of its own, or vectors
# of the compiler's extension (and the helpers that pass them).
VECTOR_CODE = re.compile(r"__attribute__\s*\(\(\s*target(_clones)?\s*\(|\[\[gnu::target(_clones)?\(|"
                         r"vector_size\s*\(|CORV_BULK_\w*_LOOP|__builtin_shuffle|__builtin_cpu_supports")
# The project's own sources; the generated ones (asset tables) hold no such code.
OWN_SOURCES = ("app/src/", "app/fuzz/")
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def compiled_sources(file):
    """The sources a compile command compiles: a unity batch's included files, or the file itself."""
    if "/Unity/unity_" not in file:
        return [file]
    with open(file, encoding="utf-8") as f:
        return UNITY_INCLUDE.findall(f.read())


def uses_vector_code(source, root):
    relative = os.path.relpath(source, root)
    if not relative.startswith(OWN_SOURCES):
        return False
    with open(source, encoding="utf-8", errors="replace") as f:
        return VECTOR_CODE.search(f.read()) is not None


def generating(command, unit, source):
    """The compile command of one source of the unit, generating unoptimised code to no file."""
    checked = command.replace(f" -c {unit}", f" -c {source}")
    # Neither the debug information, the optimisation nor the instrumentation changes the calls' checks.
    checked = re.sub(r" (-fsanitize\S*|-fno-sanitize\S*|-g|-O[0-3s]|-fno-omit-frame-pointer)(?= )", "", checked)
    return re.sub(r" -o \S+ -c ", " -O0 -emit-llvm -o /dev/null -c ", checked)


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
    generated = 0
    seen = set()  # a source several programs compile is generated once
    for entry in entries:
        command = entry.get("command") or shlex.join(entry["arguments"])
        if not re.search(r" -o \S+ -c ", command):
            print(f"unexpected compile command form: {command}")
            return 1
        if any(f"/{name}/" in command for name in CHECKED_TARGETS):
            # The same flags the fuzz build compiles with, minus the object it would write.
            units.append((entry["directory"], entry["file"], re.sub(r" -o \S+ -c ", " -fsyntax-only -c ", command)))
        if f" -c {entry['file']}" not in command:
            print(f"unexpected compile command form: {command}")
            return 1
        for compiled in compiled_sources(entry["file"]):
            if compiled not in seen and uses_vector_code(compiled, source):
                seen.add(compiled)
                units.append((entry["directory"], compiled, generating(command, entry["file"], compiled)))
                generated += 1
    if not units:
        print("no unit of the checked targets in the fuzz preset's compile commands")
        return 1
    if generated == 0:
        print("no source with vector code in the fuzz preset's compile commands")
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
    print(f"{len(units) - failed} of {len(units)} units compile with the fuzz preset's compiler "
          f"({generated} of them generated for their vector code)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
