#!/usr/bin/env python3
"""The packaged driver carries an Authenticode signature that verifies
against the signing certificate, and its checksum still holds after signing.

Usage: check_signature.py IMAGE CERTIFICATE_PEM"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_pe import Image, image_checksum, DIR_SECURITY  # noqa: E402


def main():
    image, cert = sys.argv[1], sys.argv[2]
    with open(image, "rb") as f:
        data = f.read()
    img = Image(data)
    problems = []
    rva, size = img.directory(DIR_SECURITY)
    # The security directory holds a file offset, not an RVA, and ends the file.
    if rva == 0 or size == 0:
        problems.append("no certificate table: the image is not signed")
    elif rva + size != len(data):
        problems.append("certificate table does not end the file")
    if img.checksum != image_checksum(data, img.checksum_offset):
        problems.append("checksum broken by signing")
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", image],
                            capture_output=True, text=True)
    if result.returncode != 0:
        problems.append("signature does not verify:\n" + result.stdout + result.stderr)
    for p in problems:
        print(f"{image}: {p}")
    if not problems:
        print(f"{image}: signature verifies against {cert}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
