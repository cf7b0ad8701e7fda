#!/usr/bin/env python3
"""The driver package folder holds the driver, its INF, its signed catalog
and the public test certificate, and no private key.

Usage: check_package.py PACKAGE_DIR"""
import os
import sys

EXPECTED = {"korvcom.sys", "korvcom.inf", "korvcom.cat", "korvcom-test.cer"}


def main():
    folder = sys.argv[1]
    problems = []
    present = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    for name in sorted(EXPECTED - present):
        problems.append(f"{name} is missing")
    for name in sorted(present):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        if b"PRIVATE KEY" in data or name.endswith((".key", ".pfx", ".p12", ".pvk")):
            problems.append(f"{name} holds a private key")
    for p in problems:
        print(f"{folder}: {p}")
    if not problems:
        print(f"{folder}: ok: {', '.join(sorted(present))}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
