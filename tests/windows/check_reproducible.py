#!/usr/bin/env python3
"""Two builds of the same sources give the same unsigned korvcom.sys byte
for byte: the driver's sources and the Windows project are copied to
another path and built there into another folder, and the image is
compared with the main build's. Neither image may hold the path of its
checkout or of its build folder.

Usage: check_reproducible.py ROOT REFERENCE_SYS REFERENCE_BUILD_DIR WORKDIR
                             --cmake CMAKE --ninja NINJA"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

# The folders the Windows build reads: the Windows project and the folders
# of the driver's source list (driver/sources.cmake), headers included.
EXTRA_FOLDERS = ("windows", "driver")


def source_folders(root):
    with open(os.path.join(root, "driver", "sources.cmake")) as f:
        text = f.read()
    folders = {m.split("/")[0] for m in re.findall(r"^\s+([\w/]+\.cpp)\s*$", text, re.M)}
    return sorted(folders | set(EXTRA_FOLDERS))


def where(data, offset):
    """Which part of a PE image holds a file offset, for the message."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if offset == pe + 8:
        return "the file header's TimeDateStamp"
    nsections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    if offset < table + 40 * nsections:
        return "the headers"
    for i in range(nsections):
        name, _, _, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if rawptr <= offset < rawptr + rawsize:
            return f"section {name.rstrip(bytes(1)).decode()} (+0x{offset - rawptr:x})"
    return "past the sections"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("reference")
    parser.add_argument("reference_build")
    parser.add_argument("workdir")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--ninja", default="ninja")
    args = parser.parse_args()

    workdir = os.path.abspath(args.workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    copy = os.path.join(workdir, "another-checkout")
    build = os.path.join(workdir, "another-build")
    for folder in source_folders(args.root):
        shutil.copytree(os.path.join(args.root, folder), os.path.join(copy, folder))
    configure = [args.cmake, "-S", os.path.join(copy, "windows", "sys"), "-B", build, "-G", "Ninja",
                 f"-DCMAKE_MAKE_PROGRAM={args.ninja}",
                 f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(copy, 'windows', 'toolchain-mingw64.cmake')}",
                 "-DCMAKE_BUILD_TYPE=", f"-DKORVCOM_ROOT={copy}",
                 f"-DKORVCOM_PACKAGE_DIR={os.path.join(build, 'package')}",
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    for step in (configure, [args.cmake, "--build", build, "--target", "korvcom", "-j", "2"]):
        result = subprocess.run(step, capture_output=True, text=True)
        if result.returncode != 0:
            print(f"second build failed: {' '.join(step)}\n{result.stdout}{result.stderr}")
            return 1

    with open(args.reference, "rb") as f:
        first = f.read()
    with open(os.path.join(build, "korvcom.sys"), "rb") as f:
        second = f.read()
    problems = []
    for data, name, paths in ((first, args.reference, (args.root, args.reference_build)),
                              (second, "the second build", (copy, build))):
        for path in paths:
            if os.path.abspath(path).encode() in data:
                problems.append(f"{name} holds the build path {os.path.abspath(path)}")
    if first != second:
        if len(first) != len(second):
            problems.append(f"the images differ in size: {len(first)} and {len(second)} bytes")
        differing = [i for i in range(min(len(first), len(second))) if first[i] != second[i]]
        if differing:
            problems.append(f"the images differ in {len(differing)} bytes, the first at 0x{differing[0]:x} "
                            f"in {where(first, differing[0])}")
    for p in problems:
        print(f"not reproducible: {p}")
    if not problems:
        print(f"two builds in two folders give the same korvcom.sys ({len(first)} bytes)")
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
