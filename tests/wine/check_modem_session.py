#!/usr/bin/env python3
"""A Win32 program holds modem sessions through the real korvcom.sys in
Wine's kernel, on the rig's test bus.

In a fresh prefix:
  1. install: the system ComDB ("COM Name Arbiter"), the driver package
     staged from korvcom.inf through setupapi (as pnputil /add-driver does),
     and the rig's bus driver as a root-enumerated device from korvbus.inf;
  2. session (Wine started afresh, as after a reboot): Plug and Play starts
     the bus, the bus reports its modem once the serial device map exists,
     Wine matches korvcom.inf and loads korvcom.sys, whose imports the bus
     patches for the DPC routines Wine lacks; then korvclient.exe runs its
     loopback and AT sessions on the COM port and unplugs the modem with a
     read pending.

The client's exit status is the session's result. Around it the test
checks: every patched import is in the rig's log; no routine that Wine
only stubs is met unpatched beyond the known gaps; the driver host neither
crashed nor stopped in a bug check; and the korvcom.sys that Wine ran is
the package's byte for byte. Wine's gaps are told apart from driver faults:
a gap is a Wine routine that does less than Windows' (named in KNOWN_GAPS,
reported), a fault is the driver's assertion, a crash inside its image, or
a serial call that fails.

Usage: check_modem_session.py PACKAGE_DIR RIG_DIR WORKDIR
       check_modem_session.py --self-test IMAGE WORKDIR
  The second form runs no Wine: it checks that the judgement of a session
  fails each kind of fault and unknown gap in a session made up from a good
  one. Each run makes a folder of its own in WORKDIR (run-XXXXXX), so that
  runs at the same time never share a prefix. It holds the prefix and its
  home folder, trace.log (Wine's trace) and korvrig.log (the rig's log), and
  is removed when every check passes; a failed run keeps its logs and the
  prefix's registry. Wine's processes and server folder go either way
  (wine_session.py)."""
import filecmp
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
from check_pe import Image  # noqa: E402
from wine_session import attempts, scratch  # noqa: E402

PACKAGE_FILES = ("korvcom.sys", "korvcom.inf", "korvcom.cat")
RIG_FILES = ("korvbus.sys", "korvbus.inf", "korvsetup.exe", "korvclient.exe")
BUS_HARDWARE_ID = r"Root\KorvBus"
ARBITER_KEY = r"HKLM\System\CurrentControlSet\Control\COM Name Arbiter"
COMDB = "00" * 32  # no COM number taken
INSTALL_SECONDS = 60
SESSION_SECONDS = 100
CLIENT_WAIT_SECONDS = 40
TRACE_CHANNELS = "err+all,fixme+all"

# Routines the rig replaces in korvcom.sys's import table (bus/thunks.c).
PATCHED = ("KeInsertQueueDpc", "KeRemoveQueueDpc", "KeFlushQueuedDpcs")
# Wine routines that do less than Windows' but nothing the session relies
# on: reported, not failed.
KNOWN_GAPS = {
    "KeInitializeDpc": "Wine's KeInitializeDpc is a semi-stub: it records the routine and its "
                       "context, which is all the rig's DPC worker reads",
    "KeSetPriorityThread": "Wine's KeSetPriorityThread changes no priority: the port's threads "
                           "run at Wine's default priority, not 16",
    "PsSetLoadImageNotifyRoutine": "Wine's PsSetLoadImageNotifyRoutine is a semi-stub; it calls "
                                   "the rig's routine for korvcom.sys, which is all the rig needs",
}

FIXME = re.compile(r"^[0-9a-f]{4}:fixme:(?:ntoskrnl|hal|usbd):(\w+)", re.M)
UNIMPLEMENTED = re.compile(r"unimplemented function ([\w.]+)")
CRASH = re.compile(r"Unhandled (?:exception|page fault)[^\n]*")
CRASH_ADDRESS = re.compile(r"at address ([0-9A-Fa-f]+)")
BUGCHECK = re.compile(r"KeBugCheckEx[^\n]*")
# Lines of the rig's log start with the milliseconds since boot.
STAMP = r"^ *\d+\.\d{3} "
# The rig's check at load that a timer's DPC may re-arm a timer whose DPC
# is running (bus/thunks.c).
TIMER_CHECK = re.compile(rf"{STAMP}thunks: timer check: .*?: (.*)$", re.M)
LOADED_AT = re.compile(r"thunks: (.*korvcom\.sys) loaded at ([0-9A-Fa-f]+) \((\d+) bytes\)")


def install_batch(inf, bus_inf):
    lines = ["@echo off",
             "echo step: ComDB",
             f'reg add "{ARBITER_KEY}" /v ComDB /t REG_BINARY /d {COMDB} /f >nul',
             "if errorlevel 1 exit /b 11",
             "echo step: add-driver",
             rf"C:\korvrig\korvsetup.exe add-driver {inf}",
             "if errorlevel 1 exit /b 12",
             "echo step: root-device",
             rf"C:\korvrig\korvsetup.exe root-device {bus_inf} {BUS_HARDWARE_ID}",
             "if errorlevel 1 exit /b 13",
             "echo step: end"]
    return "\r\n".join(lines) + "\r\n"


def imports_of(path):
    """The names imported from ntoskrnl.exe by a PE image."""
    with open(path, "rb") as f:
        image = Image(f.read())
    names = set()
    for library, functions in image.imports().items():
        names.update(functions)
    return names


def judge(output, status, rig_log, trace, imports, package_sys, prefix):
    """Problems, gaps met, and skipped calls of one session."""
    problems, gaps = [], []
    if status == 124:
        problems.append("the Wine session did not finish within its bound (see above for what hung)")
    elif status == 3:
        problems.append("the client's watchdog stopped it: " +
                        (re.findall(r"^HUNG: (.*)$", output, re.M) or ["?"])[-1])
    elif status == 2:
        problems.append("the modem's COM port never appeared")
    elif status != 0:
        problems.append(f"the client exited with {status}")
    problems += [f"client: {f}" for f in re.findall(r"^FAIL: (.*)$", output, re.M)]
    skipped = re.findall(r"^skipped: (.*)$", output, re.M)
    # The driver answers every serial call the client makes (the event
    # wait and the purge included): a call it refuses as unknown is a fault.
    problems += [f"the driver refused a serial call as unknown: {s}" for s in skipped]
    gaps += sorted(set(re.findall(r"^Wine gap: (.*?)(?:; opening again)?$", output, re.M)))

    check = TIMER_CHECK.search(rig_log)
    if check is None:
        problems.append("the rig's log has no result of its timer check")
    elif "both DPCs returned" not in check.group(1):
        problems.append(f"the rig's timers deadlock Wine's kernel: timer check: {check.group(1)}")
    for name in PATCHED:
        if name not in imports:
            continue
        if not re.search(rf"{STAMP}patched import: ntoskrnl\.exe!{name} ", rig_log, re.M):
            problems.append(f"the rig's log does not list {name} as patched")
    for function in sorted(set(UNIMPLEMENTED.findall(trace))):
        problems.append(f"Wine gap: {function} is not implemented and was called")
    met = sorted({f for f in FIXME.findall(trace) if f in imports})
    for function in met:
        if function in PATCHED:
            problems.append(f"Wine's own {function} ran although the import was patched")
        elif function in KNOWN_GAPS:
            gaps.append(KNOWN_GAPS[function])
        else:
            problems.append(f"Wine gap not known to the rig: korvcom.sys calls {function}, which "
                            f"Wine's kernel only stubs (patch it in bus/thunks.c or name it in "
                            f"KNOWN_GAPS)")
    for match in BUGCHECK.finditer(trace):
        problems.append(f"driver fault: the driver stopped in a bug check ({match.group(0).strip()})")
    loaded = LOADED_AT.search(rig_log)
    for match in CRASH.finditer(trace):
        where = ""
        at = CRASH_ADDRESS.search(match.group(0))
        if at and loaded:
            address, base, size = int(at.group(1), 16), int(loaded.group(2), 16), int(loaded.group(3))
            where = (" inside korvcom.sys (driver fault)" if base <= address < base + size
                     else " outside korvcom.sys")
        problems.append(f"the driver host crashed{where}: {match.group(0).strip()}")

    # The image Wine ran is the package's, unchanged.
    if not loaded:
        problems.append("the rig never saw korvcom.sys load")
    else:
        windows_path = loaded.group(1)
        host = os.path.join(prefix, "drive_c", *re.split(r"[\\/]", windows_path)[1:])
        if not os.path.isfile(host):
            problems.append(f"the loaded image {windows_path} is not in the prefix")
        elif not filecmp.cmp(host, package_sys, shallow=False):
            problems.append(f"the korvcom.sys Wine ran ({windows_path}) differs from the package's")
        else:
            print(f"the korvcom.sys Wine ran ({windows_path}) is the package's byte for byte")
    return problems, gaps, skipped


def quiet_judge(*args):
    saved = sys.stdout
    sys.stdout = open(os.devnull, "w")
    try:
        return judge(*args)
    finally:
        sys.stdout.close()
        sys.stdout = saved


def self_test(package_sys, workdir):
    """The judgement must pass a good session and fail each kind of fault
    and unknown gap: each case damages a good session in one way."""
    prefix = os.path.join(workdir, "prefix")
    store = os.path.join(prefix, "drive_c", "windows", "system32", "unknown")
    os.makedirs(store, exist_ok=True)
    loaded_copy = os.path.join(store, "korvcom.sys")
    shutil.copyfile(package_sys, loaded_copy)
    imports = imports_of(package_sys)
    rig_log = ("     1.100 thunks: timer check: a timer's DPC re-armed while it runs, and cancelling "
               "another: both DPCs returned\n"
               r"     1.200 thunks: C:\windows\system32\unknown\korvcom.sys loaded at "
               "00000000021B0000 (86016 bytes)\n" +
               "".join(f"     1.201 patched import: ntoskrnl.exe!{n} of korvcom.sys (slot 1, was 2) "
                       "-> the rig's\n" for n in PATCHED))
    good_output = "step: open\nsummary: 0 skipped, 0 failed\n"
    known = "0050:fixme:ntoskrnl:KeSetPriorityThread (0000000000000000 16)\n"
    unknown = next(n for n in sorted(imports) if n not in KNOWN_GAPS and n not in PATCHED)
    cases = [
        ("a good session with a known gap", {}, None),
        ("a failed serial call", {"output": good_output + "FAIL: SetCommState failed: error 87\n"},
         "client: SetCommState failed"),
        ("a serial call refused as unknown",
         {"output": good_output + "skipped: PurgeComm (IOCTL_SERIAL_PURGE): the driver does not "
                                  "answer it yet\n"},
         "refused a serial call as unknown: PurgeComm"),
        ("a hung step", {"status": 3, "output": "HUNG: step 'close' did not finish in time\n"},
         "step 'close'"),
        ("an unpatched stub", {"trace": known + f"0050:fixme:ntoskrnl:{unknown} stub\n"},
         f"calls {unknown}, which"),
        ("a routine Wine lacks", {"trace": "wine: Call from 0000000170000000 to unimplemented "
                                           "function ntoskrnl.exe.KeFooBar, aborting\n"},
         "KeFooBar is not implemented"),
        ("the driver's bug check", {"trace": "0050:err:ntoskrnl:KeBugCheckEx 434f4d58 120\n"},
         "driver fault: the driver stopped in a bug check"),
        ("a crash in the driver", {"trace": "wine: Unhandled page fault on read access to "
                                            "0000000000000000 at address 00000000021B1234 (thread "
                                            "0050), starting debugger...\n"},
         "crashed inside korvcom.sys (driver fault)"),
        ("the rig's timers deadlocking",
         {"rig_log": rig_log.replace("both DPCs returned",
                                     "the DPCs did not return within 10 s (deadlocked)")},
         "the rig's timers deadlock Wine's kernel"),
        ("a patched import missing from the log",
         {"rig_log": rig_log.replace(f"!{PATCHED[0]} ", "!Other ")}, f"does not list {PATCHED[0]}"),
    ]
    failures = 0
    for what, damage, expected in cases:
        args = dict(output=good_output, status=0, rig_log=rig_log, trace=known)
        args.update(damage)
        problems, gaps, _ = quiet_judge(args["output"], args["status"], args["rig_log"],
                                        args["trace"], imports, package_sys, prefix)
        if expected is None:
            ok = not problems and gaps == [KNOWN_GAPS["KeSetPriorityThread"]]
        else:
            ok = any(expected in p for p in problems)
        print(f"session checks, {what}: {'as expected' if ok else 'WRONG'}"
              + ("" if ok else f" (problems: {problems}, gaps: {gaps})"))
        failures += not ok
    # An image that is not the package's, byte for byte.
    with open(loaded_copy, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 1]))
    problems, _, _ = quiet_judge(good_output, 0, rig_log, known, imports, package_sys, prefix)
    ok = any("differs from the package's" in p for p in problems)
    print(f"session checks, a changed image: {'as expected' if ok else 'WRONG'}")
    failures += not ok
    shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


# The bounds of one whole run (prefix, install, session, and the waits for
# the services to stop): a retry after a hang needs that much left.
RUN_SECONDS = 100 + INSTALL_SECONDS + SESSION_SECONDS + 3 * 30


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--self-test":
        return self_test(os.path.abspath(sys.argv[2]), scratch(os.path.abspath(sys.argv[3])))
    package, rig_dir, parent = (os.path.abspath(a) for a in sys.argv[1:4])
    status = attempts(parent, RUN_SECONDS, lambda wine: one_run(wine, package, rig_dir))
    if status == 0:
        print("a Win32 program held its modem sessions through korvcom.sys under Wine's kernel")
    return status


def one_run(wine, package, rig_dir):
    """One run in a fresh prefix: 0 when every check passed."""
    workdir, prefix = wine.workdir, wine.prefix
    trace_path = os.path.join(workdir, "trace.log")
    rig_log_path = os.path.join(workdir, "korvrig.log")

    started = time.monotonic()
    result = wine.make_prefix()
    if result.returncode != 0:
        print(f"creating the Wine prefix failed:\n{result.stderr}")
        return 1
    print(f"prefix {prefix} created in {time.monotonic() - started:.0f} s")

    drive = os.path.join(prefix, "drive_c")
    for folder, names, source in (("korvcom", PACKAGE_FILES, package), ("korvrig", RIG_FILES, rig_dir)):
        os.makedirs(os.path.join(drive, folder))
        for name in names:
            shutil.copyfile(os.path.join(source, name), os.path.join(drive, folder, name))
    with open(os.path.join(drive, "korvrig-install.bat"), "w", newline="") as f:
        f.write(install_batch(r"C:\korvcom\korvcom.inf", r"C:\korvrig\korvbus.inf"))

    started = time.monotonic()
    install = wine.run(INSTALL_SECONDS, ["cmd", "/c", r"C:\korvrig-install.bat"])
    print(install.stdout.rstrip())
    if install.returncode != 0 or "step: end" not in install.stdout:
        steps = re.findall(r"^step: (.*?)\s*$", install.stdout, re.M)
        print(f"FAIL: the install stopped at '{steps[-1] if steps else 'none'}' "
              f"(status {install.returncode}):\n{install.stderr}")
        return 1
    print(f"installed in {time.monotonic() - started:.0f} s")
    # The install's own boot of the bus wrote to the log: the session's
    # log starts afresh.
    log_in_prefix = os.path.join(drive, "korvrig.log")
    if os.path.exists(log_in_prefix):
        os.remove(log_in_prefix)

    env = dict(os.environ, WINEDEBUG=TRACE_CHANNELS)
    started = time.monotonic()
    with open(trace_path, "a") as trace_file:
        session = wine.run(SESSION_SECONDS,
                           [r"C:\korvrig\korvclient.exe", "--wait", str(CLIENT_WAIT_SECONDS)],
                           trace=trace_file, env=env, trace_path=trace_path)
    print(session.stdout.rstrip())
    print(f"Wine session ran {time.monotonic() - started:.0f} s; its trace is {trace_path}")
    if os.path.exists(log_in_prefix):
        shutil.copyfile(log_in_prefix, rig_log_path)
    rig_log = open(rig_log_path, errors="replace").read() if os.path.exists(rig_log_path) else ""
    trace = open(trace_path, errors="replace").read()
    print("rig's log:\n  " + "\n  ".join(rig_log.splitlines()))

    if session.hang:
        steps = re.findall(r"^step: (.*?)\s*$", session.stdout, re.M)
        print(f"FAIL: {session.hang}\n  (in the client's step '{steps[-1] if steps else 'none'}'; "
              f"the backtraces of every thread are in {os.path.join(workdir, 'backtraces.log')})")
        return 1
    imports = imports_of(os.path.join(package, "korvcom.sys"))
    problems, gaps, skipped = judge(session.stdout, session.returncode, rig_log, trace, imports,
                                    os.path.join(package, "korvcom.sys"), prefix)
    for line in re.findall(rf"{STAMP}patched import: (.*)$", rig_log, re.M):
        print(f"patched import: {line}")
    for gap in gaps:
        print(f"known Wine gap: {gap}")
    for call in skipped:
        print(f"skipped by the client: {call}")
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
