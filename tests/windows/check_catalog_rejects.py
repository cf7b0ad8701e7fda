#!/usr/bin/env python3
"""The catalog check must reject a package whose files no longer match
their catalog: each case damages one file of a copy of the real package.

Usage: check_catalog_rejects.py CHECK_CATALOG PACKAGE_DIR CERTIFICATE_PEM"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def flip_code_byte(data):
    """One byte of the first section's raw data changed: the image's code."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    raw = struct.unpack_from("<I", data, pe + 24 + opt_size + 20)[0]
    at = raw + 0x40
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def retarget_member(data):
    """A member's OS attribute changed inside the signed content."""
    return data.replace("2:10.0".encode("utf-16-le"), "2:10.1".encode("utf-16-le"), 1)


# (what, file damaged, how, what the check must say)
CASES = [
    ("driver code changed after cataloguing", "korvcom.sys", flip_code_byte,
     "does not verify korvcom.sys against the catalog"),
    ("INF changed after cataloguing", "korvcom.inf", lambda d: d + b"; changed\r\n",
     "korvcom.inf does not match its hash"),
    ("catalog changed after signing", "korvcom.cat", retarget_member,
     "signature does not verify"),
]


def main():
    check, package, cert = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for what, name, damage, expected in CASES:
            folder = os.path.join(tmp, "package")
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(package, folder)
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(damage(data))
            result = subprocess.run([sys.executable, check, folder, cert], capture_output=True, text=True)
            rejected = result.returncode == 1 and expected in result.stdout
            first = (result.stdout.strip().splitlines() or [""])[0]
            print(f"{what}: {'rejected' if rejected else 'ACCEPTED'}: {first}")
            if not rejected:
                failures.append(what)
    if failures:
        print("the catalog check accepted damaged packages: " + ", ".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
