#!/usr/bin/env python3
"""Checks that the driver's INF resolves and installs what the driver needs.

Resolution: every section a directive names exists; every %string% key is
defined in [Strings]; models sections exist for each target decoration of
[Manufacturer] (NTamd64 required), install sections resolve with the same
decoration (install.NTamd64, install.NT, install); every copied file has a
source disk and a destination directory; the service binary is copied.

Package isolation: files are copied to the driver store (DIRID 13), the
service binary runs from there, and the package is locked down
(PnpLockdown = 1).

Content: Ports class and its GUID; the CDC ACM compatible ID and a product
hardware ID; PortSubClass and the serial property-page provider; a
demand-start kernel service for korvcom.sys.

Usage: check_inf.py INF"""
import re
import sys

PORTS_CLASS_GUID = "{4D36E978-E325-11CE-BFC1-08002BE10318}"
SERVICE_NAME = "korvcom"
BINARY = "korvcom.sys"
SECTION_LIST_DIRECTIVES = {"copyfiles", "addreg", "delreg", "delfiles", "renfiles",
                           "bitreg", "updateinifields", "addproperty", "delproperty"}
REGISTRY_ROOTS = {"HKR", "HKCR", "HKCU", "HKLM", "HKU"}
SPSVCINST_ASSOCSERVICE = 0x2
DRIVER_STORE_DIRID = "13"


def split_fields(value):
    fields, cur, quoted = [], "", False
    for ch in value:
        if ch == '"':
            quoted = not quoted
            cur += ch
        elif ch == "," and not quoted:
            fields.append(cur.strip())
            cur = ""
        else:
            cur += ch
    fields.append(cur.strip())
    return fields


def strip_comment(line):
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == ";" and not quoted:
            return line[:i]
    return line


class Inf:
    def __init__(self, text):
        self.sections = {}  # lower-case name -> (name, [(key or None, value, line number)])
        self.problems = []
        current = None
        for number, raw in enumerate(text.splitlines(), 1):
            line = strip_comment(raw).strip()
            if not line:
                continue
            m = re.fullmatch(r"\[([^\]]+)\]", line)
            if m:
                name = m.group(1).strip()
                if name.lower() in self.sections:
                    self.problems.append(f"line {number}: section [{name}] appears twice")
                current = self.sections.setdefault(name.lower(), (name, []))[1]
                continue
            if current is None:
                self.problems.append(f"line {number}: text before the first section")
                continue
            key, sep, value = line.partition("=")
            quoted_key = '"' in key
            if sep and not quoted_key:
                current.append((key.strip(), value.strip(), number))
            else:
                current.append((None, line, number))
        self.strings = {k.lower(): v.strip('"') for k, v, _ in self.entries("Strings") if k}

    def has(self, name):
        return name.lower() in self.sections

    def entries(self, name):
        return self.sections.get(name.lower(), (name, []))[1]

    def values(self, section, key):
        return [v for k, v, _ in self.entries(section) if k and k.lower() == key.lower()]

    def expand(self, text):
        def sub(m):
            key = m.group(1)
            if key == "":
                return "%"
            if key.isdigit():
                return m.group(0)  # directory id, expanded by Setup
            return self.strings.get(key.lower(), m.group(0))
        return re.sub(r"%([^%]*)%", sub, text)


def number(text):
    text = text.strip().strip('"')
    return int(text, 16) if text.lower().startswith("0x") else int(text)


def check(text):
    inf = Inf(text)
    problems = list(inf.problems)

    # Strings: every key used anywhere outside [Strings] is defined.
    for lower, (name, entries) in inf.sections.items():
        if lower == "strings":
            continue
        for key, value, line in entries:
            for part in (key or "", value):
                for token in re.findall(r"%([^%]*)%", part):
                    if token and not token.isdigit() and token.lower() not in inf.strings:
                        problems.append(f"line {line}: string %{token}% is not defined in [Strings]")

    # [Version].
    version = {k.lower(): inf.expand(v) for k, v, _ in inf.entries("Version") if k}
    if version.get("signature", "").strip('"').lower() != "$windows nt$":
        problems.append('[Version] Signature is not "$Windows NT$"')
    for key in ("class", "classguid", "provider", "catalogfile", "driverver"):
        if key not in version:
            problems.append(f"[Version] has no {key}")
    if version.get("class", "").lower() != "ports":
        problems.append("[Version] Class is not Ports")
    if version.get("classguid", "").upper() != PORTS_CLASS_GUID:
        problems.append(f"[Version] ClassGuid is not {PORTS_CLASS_GUID}")
    if version.get("pnplockdown", "").strip() != "1":
        problems.append("[Version] PnpLockdown is not 1")
    if "driverver" in version and not re.fullmatch(
            r"\d\d/\d\d/\d{4}\s*,\s*\d+\.\d+\.\d+\.\d+", version["driverver"]):
        problems.append("[Version] DriverVer is not mm/dd/yyyy,w.x.y.z")

    # Models and install sections.
    hardware_ids = []
    install_sections = []  # (resolved name, decoration)
    manufacturers = [(k, v) for k, v, _ in inf.entries("Manufacturer") if k]
    if not manufacturers:
        problems.append("[Manufacturer] names no models section")
    for _, value in manufacturers:
        fields = split_fields(value)
        models, decorations = fields[0], [d for d in fields[1:] if d]
        if not any(d.lower() == "ntamd64" for d in decorations):
            problems.append(f"models {models} has no NTamd64 decoration")
        for decoration in decorations or [""]:
            section = f"{models}.{decoration}" if decoration else models
            if not inf.has(section):
                problems.append(f"models section [{section}] is missing")
                continue
            for key, mvalue, line in inf.entries(section):
                parts = split_fields(mvalue)
                if key is None or len(parts) < 2 or not parts[1]:
                    problems.append(f"line {line}: model entry needs install-section, hardware-id")
                    continue
                hardware_ids += [p.lower() for p in parts[1:] if p]
                candidates = [f"{parts[0]}.{decoration}"] if decoration else []
                if decoration.lower().startswith("ntamd64"):
                    candidates.append(f"{parts[0]}.NT")
                candidates.append(parts[0])
                resolved = next((c for c in candidates if inf.has(c)), None)
                if resolved is None:
                    problems.append(f"line {line}: install section {parts[0]} does not resolve "
                                    f"(tried {', '.join(candidates)})")
                else:
                    install_sections.append(resolved)

    if "usb\\class_02&subclass_02" not in hardware_ids:
        problems.append("no model matches USB\\Class_02&SubClass_02")
    if not any(re.fullmatch(r"usb\\vid_[0-9a-f]{4}&pid_[0-9a-f]{4}(&.*)?", h) for h in hardware_ids):
        problems.append("no model matches a product hardware ID USB\\VID_xxxx&PID_xxxx")

    # Directives of the install sections, and the sections they name.
    copied = set()
    addreg = []
    services = []
    destination_dirs = {k.lower(): split_fields(v)[0] for k, v, _ in inf.entries("DestinationDirs") if k}
    for name, dirid in destination_dirs.items():
        if dirid != DRIVER_STORE_DIRID:
            problems.append(f"[DestinationDirs] {name} = {dirid}: files go outside the driver store "
                            f"(DIRID {DRIVER_STORE_DIRID})")
    source_files = {k.lower(): v for k, v, _ in inf.entries("SourceDisksFiles") if k}
    disks = {k.lower() for k, _, _ in inf.entries("SourceDisksNames") if k}
    for install in dict.fromkeys(install_sections):
        for key, value, line in inf.entries(install):
            if not key or key.lower() not in SECTION_LIST_DIRECTIVES:
                continue
            for item in split_fields(value):
                if not item:
                    continue
                if key.lower() == "copyfiles" and item.startswith("@"):
                    copied.add(item[1:].lower())
                    continue
                if not inf.has(item):
                    problems.append(f"line {line}: {key} names missing section [{item}]")
                    continue
                if key.lower() == "copyfiles":
                    if item.lower() not in destination_dirs and "defaultdestdir" not in destination_dirs:
                        problems.append(f"[{item}] has no entry in [DestinationDirs]")
                    for fkey, fvalue, fline in inf.entries(item):
                        copied.add(split_fields(fvalue if fkey is None else fkey)[0].lower())
                if key.lower() == "addreg":
                    addreg += inf.entries(item)
        services_section = f"{install}.Services"
        if not inf.has(services_section):
            problems.append(f"[{services_section}] is missing")
            continue
        for value in inf.values(services_section, "AddService"):
            fields = split_fields(value)
            if len(fields) < 3 or not inf.has(fields[2]):
                problems.append(f"AddService {value}: service-install section is missing")
                continue
            services.append((fields[0], inf.expand(fields[1]), fields[2]))

    for name in copied:
        if name not in source_files:
            problems.append(f"copied file {name} is not in [SourceDisksFiles]")
        elif split_fields(source_files[name])[0].strip() not in disks:
            problems.append(f"source disk of {name} is not in [SourceDisksNames]")

    # The port's registry values.
    registry = {}
    for key, value, line in addreg:
        fields = split_fields(inf.expand(value if key is None else f"{key}={value}"))
        if fields[0].upper() not in REGISTRY_ROOTS:
            problems.append(f"line {line}: AddReg root {fields[0]} is not a registry root")
            continue
        if len(fields) >= 3:
            registry[fields[2].lower()] = fields[3:]
    if "portsubclass" not in registry:
        problems.append("AddReg does not set PortSubClass")
    if registry.get("enumproppages32", ["", ""])[1:2] != ['"MsPorts.dll,SerialPortPropPageProvider"']:
        problems.append("AddReg does not set EnumPropPages32 to the serial property-page provider")

    # The service.
    ours = [s for s in services if s[0].lower() == SERVICE_NAME]
    if not ours:
        problems.append(f"no AddService for {SERVICE_NAME}")
    for name, flags, section in ours:
        if not number(flags) & SPSVCINST_ASSOCSERVICE:
            problems.append(f"{name} is not the function driver (flag 0x2 missing)")
        fields = {k.lower(): inf.expand(v) for k, v, _ in inf.entries(section) if k}
        expected = {"servicetype": 1, "starttype": 3, "errorcontrol": 1}
        for key, want in expected.items():
            if key not in fields or number(fields[key]) != want:
                problems.append(f"[{section}] {key} is not {want}")
        if fields.get("servicebinary", "").lower() != f"%{DRIVER_STORE_DIRID}%\\{BINARY}":
            problems.append(f"[{section}] ServiceBinary is not %{DRIVER_STORE_DIRID}%\\{BINARY} "
                            "(the copy in the driver store)")
        if BINARY not in copied:
            problems.append(f"{BINARY} is not copied by any install section")
    return problems


def main():
    with open(sys.argv[1], encoding="utf-8-sig") as f:
        problems = check(f.read())
    for p in problems:
        print(f"{sys.argv[1]}: {p}")
    if not problems:
        print(f"{sys.argv[1]}: ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
