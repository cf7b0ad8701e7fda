#!/usr/bin/env python3
"""The image checker must reject images that break each rule: one damaged
copy of a good image per rule, checksum repaired where the damage is not the
checksum itself, so that each case fails for its own reason only.

Usage: check_pe_rejects.py CHECK_PE GOOD_IMAGE"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_pe import Image, image_checksum, SCN_MEM_WRITE  # noqa: E402


def set_u16(data, off, value):
    struct.pack_into("<H", data, off, value)


def set_u32(data, off, value):
    struct.pack_into("<I", data, off, value)


def first_section_header(img):
    opt_size = struct.unpack_from("<H", img.data, img.opt - 4)[0]
    return img.opt + opt_size


def rename_import(img, data, old, new):
    i = bytes(data).find(old)
    assert i >= 0 and len(old) == len(new)
    data[i:i + len(new)] = new


CASES = [
    ("32-bit machine", lambda img, d: set_u16(d, img.opt - 20, 0x014C)),
    ("relocations stripped", lambda img, d: set_u16(d, img.opt - 2, img.characteristics | 0x1)),
    ("GUI subsystem", lambda img, d: set_u16(d, img.opt + 68, 2)),
    ("entry point outside code", lambda img, d: set_u32(d, img.opt + 16, img.sections[-1][1])),
    ("writable code section", lambda img, d: set_u32(
        d, first_section_header(img) + 36, img.sections[0][5] | SCN_MEM_WRITE)),
    ("import from a user-mode DLL", lambda img, d: rename_import(img, d, b"ntoskrnl.exe", b"kernel32.dll")),
    ("no base-relocation directory", lambda img, d: set_u32(d, img.opt + 112 + 8 * 5, 0)),
]


def run(check_pe, path, extra=()):
    return subprocess.run([sys.executable, check_pe, path, *extra], capture_output=True, text=True)


def main():
    check_pe, good = sys.argv[1], sys.argv[2]
    with open(good, "rb") as f:
        original = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "damaged.sys")
        for name, damage in CASES + [("wrong checksum", None)]:
            data = bytearray(original)
            img = Image(original)
            if damage is None:
                set_u32(data, img.checksum_offset, img.checksum ^ 1)
            else:
                damage(img, data)
                set_u32(data, img.checksum_offset, image_checksum(bytes(data), img.checksum_offset))
            with open(path, "wb") as f:
                f.write(data)
            result = run(check_pe, path)
            verdict = "rejected" if result.returncode == 1 else "ACCEPTED"
            print(f"{name}: {verdict}: {result.stdout.strip()}")
            if result.returncode != 1:
                failures.append(name)
    if failures:
        print("checker accepted damaged images: " + ", ".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
