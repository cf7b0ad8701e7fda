#!/usr/bin/env python3
"""Every driver source file is in driver/sources.cmake and in both builds.

Fails when a .cpp file in a driver folder is not listed, when a listed file
does not exist, or when a given compile_commands.json (host build, Windows
build) does not compile a listed file.

Usage: check_sources.py ROOT [--compile-commands FILE]..."""
import json
import os
import re
import sys

DRIVER_FOLDERS = ("driver", "naming", "pnp", "usb", "serial", "requests")


def listed_sources(root):
    with open(os.path.join(root, "driver", "sources.cmake")) as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    m = re.search(r"set\s*\(\s*DRIVER_SOURCES\b(.*?)\)", text, re.S)
    if not m:
        raise ValueError("driver/sources.cmake does not set DRIVER_SOURCES")
    return [s.strip('"') for s in m.group(1).split()]


def source_files(root):
    found = []
    for folder in DRIVER_FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if name.endswith(".cpp"):
                    found.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(found)


def compiled_files(path, root):
    with open(path) as f:
        entries = json.load(f)
    result = set()
    for e in entries:
        full = os.path.normpath(os.path.join(e.get("directory", ""), e["file"]))
        result.add(os.path.relpath(full, os.path.realpath(root)).replace(os.sep, "/"))
        result.add(os.path.relpath(full, root).replace(os.sep, "/"))
    return result


def check(root, compile_commands):
    problems = []
    listed = listed_sources(root)
    for path in source_files(root):
        if path not in listed:
            problems.append(f"{path} is not in driver/sources.cmake")
    for path in listed:
        if not os.path.isfile(os.path.join(root, path)):
            problems.append(f"driver/sources.cmake lists {path}, which does not exist")
    for db in compile_commands:
        if not os.path.isfile(db):
            problems.append(f"{db} does not exist (is the build configured?)")
            continue
        compiled = compiled_files(db, root)
        for path in listed:
            if path not in compiled:
                problems.append(f"{path} is not compiled by the build of {db}")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    dbs = [argv[i + 1] for i, a in enumerate(argv) if a == "--compile-commands"]
    problems = check(root, dbs)
    for p in problems:
        print(p)
    if not problems:
        print(f"ok: {len(listed_sources(root))} driver sources, in {len(dbs)} builds")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
