#!/usr/bin/env python3
"""Builds the portrait resource package (.kvmp) from a folder and writes the matching pins.

The folder holds the current package's files under their package paths (MI02_Assets/..., NOTICES/...)
in the current manifest's order as listed by the existing pins file. The tool writes the runtime's
providers file itself: the Linux runtime has no shared providers library, so the package carries the
fixed one-line text in its place. Every library in MI02_Assets/ must need nothing beyond the C and
C++ runtimes (its DT_NEEDED entries, read with readelf): the engine loads libraries from memory, so
they have no folder of their own to search.

The package is one gzip member holding a ustar stream of plain files (mode 0644, owner 0, time 0)
in manifest order. The pins file written keeps the existing earlier manifest and replaces the current
manifest and the package file's length and digest.
Usage: build_package.py SOURCE_FOLDER OUTPUT_KVMP EXISTING_PINS_JSON OUTPUT_PINS_JSON
"""

import gzip
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

PROVIDERS_PATH = "MI02_Assets/onnxruntime_providers_shared.dll"
PROVIDERS_TEXT = b"ONNX Runtime 1.27.0 CPU build for Linux x86-64; no shared providers.\n"
LIBRARIES = ["MI02_Assets/mi02_cv_provider.dll", "MI02_Assets/onnxruntime.dll", "MI02_Assets/libmediapipe.dll"]
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1", "libgcc_s.so.1",
                  "libstdc++.so.6", "ld-linux-x86-64.so.2"}


def fail(message):
    sys.stderr.write("build_package: %s\n" % message)
    sys.exit(1)


def needed_libraries(path):
    result = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        fail("%s is not a library readelf can read" % path)
    needed = []
    for line in result.stdout.splitlines():
        if "(NEEDED)" in line and "[" in line:
            needed.append(line[line.index("[") + 1:line.rindex("]")])
    return needed


def main():
    source, output, existing_pins, output_pins = sys.argv[1:5]
    with open(existing_pins, encoding="utf-8") as f:
        pins = json.load(f)
    assert len(PROVIDERS_TEXT) == 69
    contents = {}
    for pin in pins["current"]["files"]:
        path = pin["path"]
        on_disk = os.path.join(source, *path.split("/"))
        if path == PROVIDERS_PATH:
            if os.path.exists(on_disk):
                with open(on_disk, "rb") as f:
                    if f.read() != PROVIDERS_TEXT:
                        fail("%s must be the fixed providers text" % path)
            contents[path] = PROVIDERS_TEXT
            continue
        if not os.path.isfile(on_disk) or os.path.islink(on_disk):
            fail("%s is missing or not a plain file" % path)
        if path in LIBRARIES:
            outside = [name for name in needed_libraries(on_disk) if name not in ALLOWED_NEEDED]
            if outside:
                fail("%s needs %s, outside the C and C++ runtimes" % (path, ", ".join(outside)))
        with open(on_disk, "rb") as f:
            contents[path] = f.read()
        if not contents[path]:
            fail("%s is empty" % path)

    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for pin in pins["current"]["files"]:
            data = contents[pin["path"]]
            info = tarfile.TarInfo(pin["path"])
            info.size, info.mtime, info.mode, info.uid, info.gid = len(data), 0, 0o644, 0, 0
            archive.addfile(info, io.BytesIO(data))
    package = gzip.compress(tar.getvalue(), compresslevel=9, mtime=0)
    with open(output, "wb") as f:
        f.write(package)

    for pin in pins["current"]["files"]:
        data = contents[pin["path"]]
        pin["bytes"], pin["sha256"] = len(data), hashlib.sha256(data).hexdigest()
    pins["packageBytes"] = len(package)
    pins["packageSha256"] = hashlib.sha256(package).hexdigest()
    pins.pop("note", None)
    with open(output_pins, "w", encoding="utf-8") as f:
        f.write(json.dumps(pins, indent=2) + "\n")


if __name__ == "__main__":
    main()
