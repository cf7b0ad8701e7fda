#!/usr/bin/env python3
"""Checks that a file is a loadable x64 kernel driver image.

PE32+ for x86-64; native subsystem; entry point at DriverEntry (when a
linker map is given); imports only from the kernel, the HAL and the USB
driver library; relocatable; no section both writable and executable;
valid image checksum.

Usage: check_pe.py IMAGE [--map LINKER_MAP]"""
import re
import struct
import sys

ALLOWED_IMPORTS = {"ntoskrnl.exe", "hal.dll", "usbd.sys"}
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_NATIVE = 1
SCN_CNT_CODE = 0x00000020
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
SCN_CNT_UNINITIALIZED = 0x00000080
DIR_IMPORT, DIR_SECURITY, DIR_BASERELOC, DIR_TLS, DIR_DELAY_IMPORT = 1, 4, 5, 9, 13
REL_BASED_ABSOLUTE, REL_BASED_DIR64 = 0, 10


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, nsections, _, _, _, opt_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        self.opt = pe + 24
        self.magic = struct.unpack_from("<H", data, self.opt)[0]
        if self.magic != PE32_PLUS:
            return
        self.entry = struct.unpack_from("<I", data, self.opt + 16)[0]
        self.image_base = struct.unpack_from("<Q", data, self.opt + 24)[0]
        self.size_of_image = struct.unpack_from("<I", data, self.opt + 56)[0]
        self.checksum_offset = self.opt + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_offset)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, self.opt + 68)
        ndirs = struct.unpack_from("<I", data, self.opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, self.opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        table = self.opt + opt_size
        for i in range(nsections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            flags = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
            self.sections.append((name.rstrip(b"\0").decode(errors="replace"),
                                  va, vsize, rawptr, rawsize, flags))

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def section_of(self, rva):
        for s in self.sections:
            if s[1] <= rva < s[1] + max(s[2], s[4]):
                return s
        return None

    def offset(self, rva):
        s = self.section_of(rva)
        if s is None or rva - s[1] >= s[4]:
            raise ValueError(f"RVA 0x{rva:x} is not backed by file data")
        return s[3] + rva - s[1]

    def cstring(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode()

    def imports(self):
        rva, size = self.directory(DIR_IMPORT)
        result = {}
        if rva == 0:
            return result
        off = self.offset(rva)
        while True:
            lookup, _, _, name_rva, thunk = struct.unpack_from("<IIIII", self.data, off)
            if name_rva == 0:
                break
            names = []
            t = self.offset(lookup or thunk)
            while True:
                entry = struct.unpack_from("<Q", self.data, t)[0]
                if entry == 0:
                    break
                if entry & (1 << 63):
                    names.append(f"#{entry & 0xFFFF}")
                else:
                    names.append(self.cstring((entry & 0x7FFFFFFF) + 2))
                t += 8
            result[self.cstring(name_rva)] = names
            off += 20
        return result

    def relocations(self):
        """RVAs of DIR64 relocations; raises on other kinds."""
        rva, size = self.directory(DIR_BASERELOC)
        result = set()
        if rva == 0:
            return None
        off, end = self.offset(rva), self.offset(rva) + size
        while off < end:
            page, block = struct.unpack_from("<II", self.data, off)
            if block < 8:
                raise ValueError("malformed base-relocation block")
            for i in range((block - 8) // 2):
                entry = struct.unpack_from("<H", self.data, off + 8 + 2 * i)[0]
                kind, where = entry >> 12, entry & 0xFFF
                if kind == REL_BASED_DIR64:
                    result.add(page + where)
                elif kind != REL_BASED_ABSOLUTE:
                    raise ValueError(f"unexpected relocation type {kind}")
            off += block
        return result


def image_checksum(data, field):
    words = struct.unpack_from(f"<{len(data) // 2}H", data)
    skip = (field // 2, field // 2 + 1)
    total = sum(w for i, w in enumerate(words) if i not in skip)
    if len(data) & 1:
        total += data[-1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def map_address(path, symbol):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"\s+0x([0-9a-fA-F]+)\s+" + re.escape(symbol) + r"\s*$", line)
            if m:
                return int(m.group(1), 16)
    return None


def check(data, map_path=None):
    problems = []
    img = Image(data)
    if img.machine != IMAGE_FILE_MACHINE_AMD64:
        problems.append(f"machine 0x{img.machine:04x}, not x86-64")
    if img.magic != PE32_PLUS:
        return problems + [f"optional-header magic 0x{img.magic:x}, not PE32+"]
    if not img.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        problems.append("not marked as an executable image")
    if img.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        problems.append("relocations stripped: the kernel could not load it at another address")
    if img.characteristics & IMAGE_FILE_DLL:
        problems.append("marked as a DLL")
    if img.subsystem != IMAGE_SUBSYSTEM_NATIVE:
        problems.append(f"subsystem {img.subsystem}, not native")

    entry_section = img.section_of(img.entry)
    if entry_section is None or not entry_section[5] & SCN_MEM_EXECUTE:
        problems.append(f"entry point 0x{img.entry:x} is not in executable code")
    if map_path:
        driver_entry = map_address(map_path, "DriverEntry")
        if driver_entry is None:
            problems.append("DriverEntry not found in the linker map")
        elif driver_entry - img.image_base != img.entry:
            problems.append(f"entry point 0x{img.entry:x} is not DriverEntry "
                            f"(0x{driver_entry - img.image_base:x})")

    imports = img.imports()
    if not any(dll.lower() == "ntoskrnl.exe" for dll in imports):
        problems.append("does not import from ntoskrnl.exe")
    for dll in imports:
        if dll.lower() not in ALLOWED_IMPORTS:
            problems.append(f"imports from {dll}: {', '.join(imports[dll])}")
    if img.directory(DIR_DELAY_IMPORT)[0]:
        problems.append("has delay-load imports")
    if img.directory(DIR_TLS)[0]:
        problems.append("has thread-local storage, which drivers cannot use")

    for name, va, vsize, rawptr, rawsize, flags in img.sections:
        if flags & SCN_MEM_WRITE and flags & (SCN_MEM_EXECUTE | SCN_CNT_CODE):
            problems.append(f"section {name} is both writable and executable")

    # Every absolute address in initialised data must be covered by a base
    # relocation, or the driver breaks when loaded anywhere but its base.
    try:
        relocs = img.relocations()
    except ValueError as e:
        problems.append(str(e))
        relocs = set()
    low, high = img.image_base, img.image_base + img.size_of_image
    unrelocated = []
    for name, va, vsize, rawptr, rawsize, flags in img.sections:
        if flags & (SCN_MEM_EXECUTE | SCN_CNT_CODE | SCN_CNT_UNINITIALIZED):
            continue
        for off in range(0, min(vsize, rawsize) - 7, 8):
            value = struct.unpack_from("<Q", data, rawptr + off)[0]
            if low <= value < high and (relocs is None or va + off not in relocs):
                unrelocated.append(f"{name}+0x{off:x}")
    if unrelocated:
        what = "no base-relocation directory" if relocs is None else "no base relocation"
        problems.append(f"absolute addresses with {what}: {', '.join(unrelocated[:8])}")
    for rva in sorted(relocs or ()):
        off = img.offset(rva)
        value = struct.unpack_from("<Q", data, off)[0]
        if not low <= value < high:
            problems.append(f"relocation at 0x{rva:x} holds 0x{value:x}, outside the image")

    expected = image_checksum(data, img.checksum_offset)
    if img.checksum != expected:
        problems.append(f"checksum 0x{img.checksum:08x}, should be 0x{expected:08x}")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    map_path = argv[argv.index("--map") + 1] if "--map" in argv else None
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        problems = check(data, map_path)
    except (ValueError, struct.error) as e:
        problems = [f"unreadable image: {e}"]
    for p in problems:
        print(f"{argv[1]}: {p}")
    if not problems:
        img = Image(data)
        print(f"{argv[1]}: ok; imports: " +
              "; ".join(f"{dll}: {len(names)}" for dll, names in img.imports().items()))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
