#!/usr/bin/env python3
"""Loads the real korvcom.sys into Wine's kernel and unloads it again.

In a fresh prefix the driver is installed as a demand-start kernel service
from a driver-store folder, as the INF installs it, and then:

  1. first load, empty service key: net start, net stop;
  2. second load, every driver parameter present and a system ComDB to
     copy: net start, net stop;
  3. a copy of the image with one import renamed to a name the kernel does
     not export: net start must fail, and the trace checks must say why.

From Wine's trace (loader, kernel and relay channels) each load must show:
the image loaded as a native module, every import bound, DriverEntry
returning STATUS_SUCCESS, the unload routine called and returning, every
pool block tagged "COMX" and every block the load took freed by the
unload. Known gaps of Wine's kernel are told apart from faults of the
driver: a gap is reported and the check goes on where Windows and Wine
would agree.

Usage: check_driver_load.py IMAGE WORKDIR
  Each run makes a folder of its own in WORKDIR (run-XXXXXX), so that runs
  at the same time never share a prefix. It holds the prefix and its home
  folder, trace.log and session.log (the batch file's output), and is
  removed when every check passes; a failed run keeps its logs and the
  prefix's registry. Wine's processes and server folder go either way
  (wine_session.py)."""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
sys.path.insert(0, HERE)
from check_pe import Image  # noqa: E402
from wine_session import attempts  # noqa: E402

SERVICE = "korvcom"
DAMAGED_SERVICE = "korvbad"
# Where pnputil would put the package: the driver store (DIRID 13).
STORE = r"System32\DriverStore\FileRepository\korvcom.inf_amd64_wine"
POOL_TAG = int.from_bytes(b"COMX", "little")
STATUS_SUCCESS = 0
SESSION_SECONDS = 60
SETUP_SECONDS = 30
# Relay only the calls into the kernel-mode modules a driver imports from.
RELAY_INCLUDE = "ntoskrnl.exe.*;hal.*;usbd.sys.*"
TRACE_CHANNELS = "warn+module,+loaddll,+ntoskrnl,+relay"

# The driver parameters with their defaults (what the first load on Windows
# writes back), and a system COM-number database the driver copies.
PARAMETERS = {"BreakOnEntry": 0, "DebugLevel": 0, "ForceFifoEnable": 1, "RxFIFO": 8,
              "TxFIFO": 14, "PermitShare": 0, "LogFifo": 0}
WRITTEN_BACK = ("ForceFifoEnable", "RxFIFO", "TxFIFO", "PermitShare", "LogFifo")
COMDB = bytes([0x3F, 0x80] + [0] * 30)
ARBITER_KEY = r"HKLM\System\CurrentControlSet\Control\COM Name Arbiter"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services"
# The import the damaged copy renames: one the load path calls.
RENAMED_IMPORT = ("ZwClose", "ZwClosX")

LINE = re.compile(r"^([0-9a-f]{4}):(.*)$")
RELAY_CALL = re.compile(r"Call ([\w.]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
RELAY_RET = re.compile(r"Ret  ([\w.]+)\.(\w+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]+)$")
DRIVER_INIT = re.compile(r'(Call|Ret ) driver init ([0-9A-F]+) \(obj=([0-9A-F]+),str=L"(.*)"\)(?: retval=([0-9a-f]+))?')
DRIVER_UNLOAD = re.compile(r"(Call|Ret ) driver unload ([0-9A-F]+) \(obj=([0-9A-F]+)\)")
LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-F]+): (\w+)')
NO_IMPLEMENTATION = re.compile(r'No implementation for ([\w.]+) imported from L"(.*)"')
MISSING_LIBRARY = re.compile(r'import_dll Library (\S+) \(which is needed by L"(.*)"\) not found')
UNIMPLEMENTED_CALL = re.compile(r"unimplemented function ([\w.]+)")
ALLOCATORS = {"ExAllocatePoolWithTag": 2, "ExAllocatePoolWithQuotaTag": 2,
              "ExAllocatePool": None, "ExAllocatePoolWithQuota": None}
FREERS = {"ExFreePoolWithTag", "ExFreePool"}

# Wine's kernel where it is known to differ from Windows, by routine.
KNOWN_GAPS = {
    "RtlQueryRegistryValues":
        "Wine's RtlQueryRegistryValues fails the whole query when a value that has default "
        "data is missing from the key, where Windows stores the default and goes on",
}


def basename(path):
    return re.split(r"[\\/]", path)[-1].lower()


class Load:
    """One load of an image, from DriverEntry to the end of its unload."""

    def __init__(self, image, service_path, base, size):
        self.image, self.service_path = image, service_path
        self.base, self.end = base, base + size
        self.init_status = None
        self.unload_called = self.unload_returned = False
        self.calls = []          # (function, args, retval) of the driver's kernel calls
        self.live = {}           # pool block -> (size, tag)
        self.taken_at_entry = None
        self.problems = []

    def owns(self, address):
        return self.base <= address < self.end

    def statuses(self, function):
        return [r for f, _, r in self.calls if f == function]


class Trace:
    """What Wine's trace says about the loads of the images named."""

    def __init__(self, text, images):
        self.images = {i.lower(): size for i, size in images.items()}
        self.loaded = {}         # image -> (path, base, kind) of its latest load
        self.order = []          # images in the order of their latest load
        self.modules = []        # (path, kind) of every module loaded
        self.unbound = []        # (import, importer)
        self.missing = []        # (library, importer)
        self.loads = []
        self.by_object = {}
        stacks = {}
        for raw in text.splitlines():
            m = LINE.match(raw)
            if not m:
                # Loads run one after another: a stub called belongs to the latest.
                u = UNIMPLEMENTED_CALL.search(raw)
                if u and self.loads:
                    self.loads[-1].problems.append(
                        f"called {u.group(1)}, which Wine's kernel only stubs")
                continue
            thread, rest = m.groups()
            self.line(thread, rest, stacks.setdefault(thread, []))

    def current(self, address):
        for load in reversed(self.loads):
            if load.owns(address) and not load.unload_returned:
                return load
        return None

    def line(self, thread, rest, stack):
        m = LOADED.search(rest)
        if m:
            path, base, kind = m.group(1), int(m.group(2), 16), m.group(3)
            self.modules.append((path, kind))
            if basename(path) in self.images:
                self.loaded[basename(path)] = (path, base, kind)
                self.order = [i for i in self.order if i != basename(path)] + [basename(path)]
            return
        m = NO_IMPLEMENTATION.search(rest)
        if m:
            self.unbound.append((m.group(1), basename(m.group(2))))
            return
        m = MISSING_LIBRARY.search(rest)
        if m:
            self.missing.append((m.group(1), basename(m.group(2))))
            return
        m = DRIVER_INIT.search(rest)
        if m:
            kind, entry, obj, path, status = m.groups()
            if kind == "Call":
                # Images unloaded in turn may share an address: the latest counts.
                image = next((i for i in reversed(self.order)
                              if self.loaded[i][1] <= int(entry, 16) < self.loaded[i][1] + self.images[i]),
                             None)
                if image is None:
                    return  # a driver of Wine's own
                _, base, _ = self.loaded[image]
                load = Load(image, path, base, self.images[image])
                self.loads.append(load)
                self.by_object[obj] = load
            elif obj in self.by_object:
                load = self.by_object[obj]
                load.init_status = int(status, 16)
                load.taken_at_entry = dict(load.live)
            return
        m = DRIVER_UNLOAD.search(rest)
        if m:
            kind, _, obj = m.groups()
            load = self.by_object.get(obj)
            if load is not None:
                if kind == "Call":
                    load.unload_called = True
                else:
                    load.unload_returned = True
            return
        m = RELAY_CALL.search(rest)
        if m:
            module, function, args, ret = m.groups()
            load = self.current(int(ret, 16))
            stack.append((function, args, ret, load))
            if load is not None and function in FREERS:
                self.free(load, function, args.split(","))
            return
        m = RELAY_RET.search(rest)
        if m:
            _, function, retval, ret = m.groups()
            while stack:
                called, args, called_ret, load = stack.pop()
                if called == function and called_ret == ret:
                    break
            else:
                return
            if load is None:
                return
            load.calls.append((function, args, int(retval, 16)))
            if function in ALLOCATORS:
                self.allocate(load, function, args.split(","), int(retval, 16))

    @staticmethod
    def allocate(load, function, args, block):
        size = int(args[1], 16)
        tag_index = ALLOCATORS[function]
        tag = int(args[tag_index], 16) if tag_index is not None else None
        if tag != POOL_TAG:
            shown = "no tag" if tag is None else f"tag {tag.to_bytes(4, 'little')!r}"
            load.problems.append(f"{function} of {size} bytes with {shown}, not 'COMX'")
        if block:
            load.live[block] = (size, tag)

    @staticmethod
    def free(load, function, args):
        block = int(args[0], 16)
        if block not in load.live:
            load.problems.append(f"{function}(0x{block:x}) frees a block this load did not allocate")
            return
        size, tag = load.live.pop(block)
        if function == "ExFreePoolWithTag" and int(args[1], 16) != tag:
            load.problems.append(f"ExFreePoolWithTag(0x{block:x}) with tag 0x{int(args[1], 16):08x}, "
                                 f"allocated with 0x{tag or 0:08x}")


def judge_load(trace, load, imports, what):
    """Problems of one load; also prints what it saw."""
    problems = list(load.problems)
    path, base, kind = trace.loaded.get(load.image, ("?", load.base, "?"))
    path = path.replace("\\\\", "\\")  # the trace doubles each backslash
    print(f"{what}: {load.image} loaded ({kind}) at 0x{load.base:x}-0x{load.end:x} from {path}")
    if kind != "native":
        problems.append(f"{load.image} was loaded as a {kind} module, not the native image")
    unbound = [f for f, importer in trace.unbound if importer == load.image]
    missing = [lib for lib, importer in trace.missing if importer == load.image]
    for function in unbound:
        problems.append(f"import {function} does not bind: Wine's kernel does not export it")
    for library in missing:
        problems.append(f"imported module {library} was not found")
    loaded = {basename(p) for p, _ in trace.modules}
    for library, names in imports.items():
        if library.lower() not in loaded:
            problems.append(f"imported module {library} never loaded")
        elif not unbound:
            print(f"{what}: {len(names)} imports from {library} bound")
    if load.init_status is None:
        problems.append("DriverEntry never returned (the driver host died inside it)")
    elif load.init_status != STATUS_SUCCESS:
        problems.append(f"DriverEntry returned 0x{load.init_status:08x}, not STATUS_SUCCESS")
    else:
        taken = load.taken_at_entry or {}
        print(f"{what}: DriverEntry returned STATUS_SUCCESS holding {len(taken)} pool block(s)"
              f" ({', '.join(f'{s} bytes' for s, _ in taken.values())})")
    if load.init_status == STATUS_SUCCESS:
        if not load.unload_called:
            problems.append("the unload routine was never called")
        elif not load.unload_returned:
            problems.append("the unload routine never returned")
        elif load.live:
            for block, (size, _) in sorted(load.live.items()):
                problems.append(f"pool block 0x{block:x} of {size} bytes still allocated after unload")
        else:
            print(f"{what}: the unload freed every pool block the load took")
    return problems


def reg_values(output, key):
    """{name: value} of one key in `reg query` output: DWORDs as ints,
    binaries as bytes, strings as text."""
    values, inside = {}, False
    for line in output.splitlines():
        if line.strip().lower() == key.lower().replace("hklm", "hkey_local_machine"):
            inside = True
            continue
        if inside and not line.startswith("    "):
            if line.strip():
                inside = False
            continue
        if inside:
            parts = line.split(None, 2)
            if len(parts) < 2:
                continue
            name, kind, data = parts[0], parts[1], parts[2] if len(parts) > 2 else ""
            if kind == "REG_DWORD":
                values[name] = int(data, 16)
            elif kind == "REG_BINARY":
                values[name] = bytes.fromhex(data)
            else:
                values[name] = data
    return values


def section(output, name):
    """The part of the session's output between 'step: NAME' and the next step."""
    m = re.search(rf"^step: {re.escape(name)}\s*$(.*?)(?=^step: |\Z)", output, re.M | re.S)
    return m.group(1) if m else ""


def status(output, name):
    m = re.search(rf"^status: {re.escape(name)} (-?\d+)\s*$", output, re.M)
    return int(m.group(1)) if m else None


def batch():
    """The session: install, two load cycles of the real image, one of the
    damaged copy. Each step is echoed so that a hang names its step."""
    store = "\\SystemRoot\\" + STORE
    key = f"{SERVICE_KEY}\\{SERVICE}"
    lines = ["@echo off"]

    def step(name, *commands, record=True):
        lines.append(f"echo step: {name}")
        for c in commands:
            lines.append(c)
        if record:
            lines.append(f"echo status: {name} %ERRORLEVEL%")

    for service, image in ((SERVICE, "korvcom.sys"), (DAMAGED_SERVICE, "korvbad.sys")):
        step(f"install {service}",
             f"sc create {service} type= kernel start= demand error= normal "
             f"binPath= {store}\\{image}")
    step("service key", f'reg query "{key}"', record=False)
    step("first start", f"net start {SERVICE}")
    step("first stop", f"net stop {SERVICE}")
    step("key after first load", f'reg query "{key}"', record=False)
    seed = [f'reg add "{key}" /v {n} /t REG_DWORD /d {v} /f >nul' for n, v in PARAMETERS.items()]
    seed.append(f'reg add "{ARBITER_KEY}" /v ComDB /t REG_BINARY /d {COMDB.hex()} /f >nul')
    step("seed parameters", *seed)
    step("second start", f"net start {SERVICE}")
    step("second stop", f"net stop {SERVICE}")
    step("key after second load", f'reg query "{key}"', record=False)
    step("damaged start", f"net start {DAMAGED_SERVICE}")
    step("end", record=False)
    return "\r\n".join(lines) + "\r\n"


def damage(data):
    old, new = (s.encode() + b"\0" for s in RENAMED_IMPORT)
    at = data.find(b"\0\0" + old)  # hint/name entry: a 16-bit hint, then the name
    if at < 0:
        at = data.find(old)
    else:
        at += 2
    if at < 0:
        return None
    return data[:at] + new + data[at + len(new):]


def trace_checks_reject(trace_text, images, imports):
    """The trace checks must fail loads that went wrong: each case damages
    the real trace of the first load in one way."""
    init = re.search(r"^(\w{4}):Ret  driver init .*Services\\\\korvcom\"\) retval=00000000$",
                     trace_text, re.M)
    unload_free = None
    lines = trace_text.splitlines()
    for i, line in enumerate(lines):
        if "Call driver unload" in line:
            unload_free = next((j for j in range(i, len(lines)) if "Call ntoskrnl.exe.ExFreePool" in lines[j]), None)
            break
    alloc = re.search(r"Call ntoskrnl\.exe\.ExAllocatePoolWithTag\((\w+),(\w+),584d4f43\)", trace_text)
    cases = []
    if init:
        cases.append(("DriverEntry failing", "returned 0xc0000001",
                      trace_text.replace(init.group(0), init.group(0)[:-8] + "c0000001", 1)))
    if unload_free is not None:
        cases.append(("unload leaving a block allocated", "still allocated after unload",
                      "\n".join(lines[:unload_free] + lines[unload_free + 1:])))
    if alloc:
        cases.append(("pool block with another tag", "not 'COMX'",
                      trace_text.replace(alloc.group(0), alloc.group(0).replace("584d4f43", "20206f6e"), 1)))
    first_line = trace_text.find("Call driver init")
    cases.append(("an import left unbound", "does not bind",
                  trace_text[:first_line] + '0001:warn:module:import_dll No implementation for '
                  'ntoskrnl.exe.KeSetEvent imported from L"C:\\\\windows\\\\korvcom.sys", setting to 0\n'
                  + trace_text[first_line:]))
    problems = []
    for what, expected, damaged in cases:
        t = Trace(damaged, images)
        loads = [ld for ld in t.loads if ld.image == "korvcom.sys"]
        found = judge_quietly(t, loads[0], imports) if loads else ["no load found"]
        verdict = "rejected" if any(expected in p for p in found) else "ACCEPTED"
        print(f"trace checks, {what}: {verdict}")
        if verdict != "rejected":
            problems.append(f"the trace checks accept a trace with {what}")
    if len(cases) < 4:
        problems.append("the first load's trace lacks the lines the rejection cases damage")
    return problems


def judge_quietly(trace, load, imports):
    saved = sys.stdout
    sys.stdout = open(os.devnull, "w")
    try:
        return judge_load(trace, load, imports, "")
    finally:
        sys.stdout.close()
        sys.stdout = saved


# The bounds of one whole run (prefix, relay set-up, session, and the waits
# for the services to stop): a retry after a hang needs that much left.
RUN_SECONDS = 100 + SETUP_SECONDS + SESSION_SECONDS + 3 * 30


def main():
    image_path, parent = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(image_path, "rb") as f:
        data = f.read()
    image = Image(data)
    imports = image.imports()
    damaged = damage(data)
    if damaged is None:
        print(f"{image_path}: imports no {RENAMED_IMPORT[0]}: update RENAMED_IMPORT")
        return 1
    images = {"korvcom.sys": image.size_of_image, "korvbad.sys": image.size_of_image}
    status = attempts(parent, RUN_SECONDS,
                      lambda wine: one_run(wine, data, damaged, images, imports))
    if status == 0:
        print("korvcom.sys loads and unloads under Wine's kernel")
    return status


def one_run(wine, data, damaged, images, imports):
    """One run in a fresh prefix: 0 when every check passed."""
    workdir, prefix = wine.workdir, wine.prefix
    trace_path = os.path.join(workdir, "trace.log")
    started = time.monotonic()
    result = wine.make_prefix()
    if result.returncode != 0:
        print(f"creating the Wine prefix failed:\n{result.stderr}")
        return 1
    print(f"prefix {prefix} created in {time.monotonic() - started:.0f} s")

    store = os.path.join(prefix, "drive_c", "windows", *STORE.split("\\"))
    os.makedirs(store)
    with open(os.path.join(store, "korvcom.sys"), "wb") as f:
        f.write(data)
    with open(os.path.join(store, "korvbad.sys"), "wb") as f:
        f.write(damaged)
    with open(os.path.join(prefix, "drive_c", "korvcom-load.bat"), "w", newline="") as f:
        f.write(batch())

    started = time.monotonic()
    result = wine.run(SETUP_SECONDS, ["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                                      "/d", RELAY_INCLUDE, "/f"])
    if result.returncode != 0:
        print(f"setting up the relay trace failed:\n{result.stdout}{result.stderr}")
        return 1
    print(f"relay trace set up in {time.monotonic() - started:.0f} s")

    env = dict(os.environ, WINEDEBUG=TRACE_CHANNELS)
    with open(trace_path, "a") as trace_file:  # append: every process writes into it
        trace_file.truncate(0)
        started = time.monotonic()
        session = wine.run(SESSION_SECONDS, ["cmd", "/c", r"C:\korvcom-load.bat"],
                           trace=trace_file, env=env, trace_path=trace_path)
    output = session.stdout
    with open(os.path.join(workdir, "session.log"), "w") as f:
        f.write(output)
    print(f"Wine session ran {time.monotonic() - started:.0f} s; its trace is {trace_path}")
    if session.hang:
        steps = re.findall(r"^step: (.*?)\s*$", output, re.M)
        print(f"FAIL: {session.hang}\n  (in the step '{steps[-1] if steps else 'none'}'; the "
              f"backtraces of every thread are in {os.path.join(workdir, 'backtraces.log')})")
        return 1
    started = time.monotonic()
    problems = []
    if session.returncode == 124 or "step: end" not in output:
        steps = re.findall(r"^step: (.*?)\s*$", output, re.M)
        problems.append(f"the Wine session did not finish: the last step begun was "
                        f"'{steps[-1] if steps else 'none'}'")

    with open(trace_path, errors="replace") as f:
        trace_text = f.read()
    trace = Trace(trace_text, images)
    ours = [ld for ld in trace.loads if ld.image == "korvcom.sys"]
    bad = [ld for ld in trace.loads if ld.image == "korvbad.sys"]

    key = f"{SERVICE_KEY}\\{SERVICE}"
    installed = reg_values(section(output, "service key"), key)
    for name, want in (("Type", 1), ("Start", 3)):
        if installed.get(name) != want:
            problems.append(f"service key {name} is {installed.get(name)}, not {want}")
    if not str(installed.get("ImagePath", "")).lower().endswith("\\korvcom.sys"):
        problems.append(f"service key ImagePath is {installed.get('ImagePath')!r}")
    # Without the services nothing below means anything: say why they are missing.
    for service in (SERVICE, DAMAGED_SERVICE):
        if status(output, f"install {service}") != 0:
            problems.append(f"install {service}: sc returned {status(output, f'install {service}')}:"
                            f"{section(output, f'install {service}').rstrip()}")
    for step_name in ("first start", "first stop", "second start", "second stop"):
        if status(output, step_name) != 0:
            problems.append(f"{step_name}: net returned {status(output, step_name)}:"
                            f"{section(output, step_name).rstrip()}")

    names = ("first load (empty service key)", "second load (every parameter present)")
    if len(ours) != 2:
        problems.append(f"the trace shows {len(ours)} loads of korvcom.sys, not 2")
    for load, what in zip(ours, names):
        problems += judge_load(trace, load, imports, what)

    if len(ours) == 2:
        first, second = ours
        first_query = first.statuses("RtlQueryRegistryValues")
        second_query = second.statuses("RtlQueryRegistryValues")
        after_first = reg_values(section(output, "key after first load"), key)
        after_second = reg_values(section(output, "key after second load"), key)
        if not second_query or second_query[0] != STATUS_SUCCESS:
            problems.append(f"RtlQueryRegistryValues fails (0x{(second_query or [0])[0]:08x}) even "
                            "with every parameter present: the driver's query table is at fault")
        elif first_query and first_query[0] != STATUS_SUCCESS:
            print(f"known Wine gap: {KNOWN_GAPS['RtlQueryRegistryValues']} (first load: "
                  f"0x{first_query[0]:08x}; with every value present: success). So the first "
                  f"load wrote back no defaults here; Windows would write "
                  f"{', '.join(WRITTEN_BACK)}.")
        else:
            missing = [n for n in WRITTEN_BACK if after_first.get(n) != PARAMETERS[n]]
            if missing:
                problems.append("the first load did not write back the defaults of "
                                + ", ".join(missing))
            else:
                print("first load: the defaults were written back into the service key")
        if second.statuses("RtlWriteRegistryValue"):
            problems.append("the second load rewrote parameters that were present")
        if after_second.get("ComDB") != COMDB:
            problems.append(f"the service key's ComDB is {after_second.get('ComDB')!r} after the "
                            f"second load, not the system's {COMDB!r}")
        else:
            print("second load: the system ComDB was copied into the service key")
        problems += trace_checks_reject(trace_text, images, imports)

    # The damaged copy must be refused for the reason it was damaged.
    damaged_name = ".".join(["ntoskrnl.exe", RENAMED_IMPORT[1]])
    found = judge_quietly(trace, bad[0], imports) if bad else []
    if status(output, "damaged start") == 0:
        problems.append("the image with an unbound import started")
    if not any(f"import {damaged_name} does not bind" in p for p in found):
        problems.append(f"the trace checks did not report the unbound import {damaged_name} "
                        f"of the damaged image (found: {found or 'no load'})")
    else:
        print(f"damaged image: refused, and the trace checks report: import {damaged_name} does not bind")

    print(f"trace checked in {time.monotonic() - started:.0f} s")
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
