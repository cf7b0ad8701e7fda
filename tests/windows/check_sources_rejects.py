#!/usr/bin/env python3
"""The source-list check must fail for each way a driver source can be left
out of a build, and pass for a consistent tree. Builds small trees in a
temporary folder.

Usage: check_sources_rejects.py CHECK_SOURCES"""
import json
import os
import subprocess
import sys
import tempfile

LIST = 'set(DRIVER_SOURCES\n  driver/entry.cpp\n  naming/comdb.cpp\n)\n'

# (what, files in the tree, sources.cmake, files the build compiles, expected exit code)
CASES = [
    ("consistent tree", ["driver/entry.cpp", "naming/comdb.cpp"], LIST,
     ["driver/entry.cpp", "naming/comdb.cpp"], 0),
    ("file in a driver folder not listed", ["driver/entry.cpp", "naming/comdb.cpp", "usb/rings.cpp"],
     LIST, ["driver/entry.cpp", "naming/comdb.cpp"], 1),
    ("file in a nested folder not listed", ["driver/entry.cpp", "naming/comdb.cpp", "serial/x/isr.cpp"],
     LIST, ["driver/entry.cpp", "naming/comdb.cpp"], 1),
    ("listed file missing", ["driver/entry.cpp"], LIST, ["driver/entry.cpp"], 1),
    ("listed file not compiled by a build", ["driver/entry.cpp", "naming/comdb.cpp"], LIST,
     ["driver/entry.cpp"], 1),
]


def main():
    check = sys.argv[1]
    failures = []
    for what, files, listing, compiled, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            for path in files + ["driver/sources.cmake"]:
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(listing if path.endswith("sources.cmake") else "// source\n")
            db = os.path.join(root, "compile_commands.json")
            with open(db, "w") as f:
                json.dump([{"directory": root, "file": os.path.join(root, p), "command": "c++"}
                           for p in compiled], f)
            result = subprocess.run([sys.executable, check, root, "--compile-commands", db],
                                    capture_output=True, text=True)
            ok = result.returncode == expected
            print(f"{what}: exit {result.returncode} ({'as expected' if ok else 'WRONG'}): "
                  f"{result.stdout.strip()}")
            if not ok:
                failures.append(what)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
