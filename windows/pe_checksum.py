#!/usr/bin/env python3
"""Computes the PE image checksum of a file and writes it into the optional
header. The kernel refuses to load a driver whose checksum is wrong, and
signing appends a certificate table that the checksum covers, so this runs
after signing (the checksum field itself is outside the signed hash).

Usage: pe_checksum.py IMAGE [--check]"""
import struct
import sys


def checksum_offset(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    # Signature (4) + file header (20), then CheckSum at 64 in the optional header.
    return pe + 4 + 20 + 64


def pe_checksum(data, offset):
    total = 0
    padded = data + b"\0" * (len(data) & 1)
    for i in range(0, len(padded), 2):
        if offset <= i < offset + 4:
            continue
        total += padded[i] | (padded[i + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    offset = checksum_offset(data)
    value = pe_checksum(bytes(data), offset)
    stored = struct.unpack_from("<I", data, offset)[0]
    if "--check" in sys.argv[2:]:
        if stored != value:
            print(f"{path}: checksum 0x{stored:08x}, should be 0x{value:08x}", file=sys.stderr)
            return 1
        return 0
    struct.pack_into("<I", data, offset, value)
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
