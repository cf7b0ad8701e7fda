#!/usr/bin/env python3
"""A Wine run leaves nothing behind, whatever way it ends, and a hang in a
critical section is named at once.

  1. hang: korvstay.exe deadlocks on a critical section; the run must end
     within seconds, not at its bound, naming the section, the two threads
     with their backtraces and this project's code on their stacks, and
     leave no process of the prefix running;
  2. killed: a test (this script as --victim) whose prefix runs services,
     driver hosts and korvstay.exe is killed outright with its child
     processes, as ctest does at a time-out (in the prefix of case 1);
  3. stopped: such a test gets SIGTERM.
In cases 2 and 3, once the test is gone, no process of its prefix is left
and its server folder and prefix are gone.

Usage: check_cleanup.py RIG_DIR WORKDIR
       check_cleanup.py --retry-decision WORKDIR
  The second form runs no Wine: it checks when a run is tried again after
  a hang (wine_session.attempts) with runs made up to end each way."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wine_session  # noqa: E402
from wine_session import WineRun, attempts, prefix_processes  # noqa: E402

# The bound of each Wine program run here, and of the wait for a victim's
# services to come up.
RUN_SECONDS = 120
# A run that names a hang stops well before its bound: Wine reports the
# section after 5 s, the run waits 5 s more and winedbg takes a few.
HANG_NAMED_SECONDS = 60
# The removal of a prefix (700 MB) took over 120 s on a machine under heavy
# disk load; the wait ends as soon as everything is gone.
GONE_SECONDS = 300


def install_stay(wine, rig_dir):
    result = wine.make_prefix()
    if result.returncode != 0:
        return f"creating the Wine prefix failed:\n{result.stderr}"
    shutil.copyfile(os.path.join(rig_dir, "korvstay.exe"),
                    os.path.join(wine.prefix, "drive_c", "korvstay.exe"))
    return None


def left_after(prefix, server_tmp, seconds):
    """What is still there of a run SECONDS after it was told to end."""
    deadline = time.monotonic() + seconds
    while True:
        left = wine_session.left_behind(prefix, server_tmp)
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.2)


def hang_case(wine):
    """Problems of a run of korvstay.exe deadlocking, in WINE's prefix."""
    problems = []
    trace_path = os.path.join(wine.workdir, "trace.log")
    started = time.monotonic()
    with open(trace_path, "a") as trace:
        result = wine.run(RUN_SECONDS, [r"C:\korvstay.exe", "deadlock"], trace=trace,
                          env=dict(os.environ, WINEDEBUG="err+all"), trace_path=trace_path)
    took = time.monotonic() - started
    print(f"hang: the run ended in {took:.0f} s; it says:\n{result.hang}", file=sys.stderr)
    if result.hang is None:
        problems.append("hang: the deadlock on a critical section was not named")
    else:
        for want in ("Wine hang: critical section", "the waiting thread:", "the owning thread:",
                     "RtlEnterCriticalSection", "in korvstay",
                     "code of this project is on the stack of the waiting and owning thread"):
            if want not in result.hang:
                problems.append(f"hang: the report lacks '{want}'")
    if took > HANG_NAMED_SECONDS:
        problems.append(f"hang: named after {took:.0f} s, not within {HANG_NAMED_SECONDS} s")
    left = prefix_processes(wine.prefix)
    if left:
        problems.append(f"hang: processes left running after the hang was named: {sorted(left.values())}")
    # The next run in the prefix starts afresh.
    wine.hang = None
    return problems


def descendants(pid):
    """PID and the processes below it, found as ctest finds them: by parent."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(name))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def kill_case(rig_dir, parent, sig, results):
    name = signal.Signals(sig).name
    hang_first = sig == signal.SIGKILL
    victim = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--victim", rig_dir, parent]
                              + (["--hang-first"] if hang_first else []),
                              stdout=subprocess.PIPE, text=True)
    problems = []
    while True:
        line = victim.stdout.readline()
        if not line.startswith("problem: "):
            break
        problems.append(line[len("problem: "):].rstrip())
    ready = line.split()
    if len(ready) != 4 or ready[0] != "ready":
        victim.kill()
        results[sig] = problems + [f"{name}: the victim did not start its run: {ready}"]
        return
    workdir, prefix, server_tmp = ready[1:]
    # Killed while the services, the driver hosts and the program all run.
    deadline = time.monotonic() + RUN_SECONDS
    while time.monotonic() < deadline:
        running = " ".join(prefix_processes(prefix).values())
        if all(p in running for p in ("wineserver", "services.exe", "winedevice.exe", "korvstay.exe")):
            break
        time.sleep(0.2)
    else:
        victim.kill()
        results[sig] = [f"{name}: the victim's prefix never ran its services and korvstay.exe"]
        return
    targets = descendants(victim.pid) if sig == signal.SIGKILL else [victim.pid]
    for pid in targets:
        try:
            os.kill(pid, sig)
        except OSError:
            pass
    victim.wait()
    started = time.monotonic()
    left = left_after(prefix, server_tmp, GONE_SECONDS)
    print(f"{name}: {len(targets)} process(es) of the test signalled; "
          f"{'left behind: ' + '; '.join(left) if left else 'nothing left'} "
          f"{time.monotonic() - started:.1f} s later")
    problems += [f"{name}: left behind: {w}" for w in left]
    note = os.path.join(workdir, "cleanup.log")
    if sig == signal.SIGKILL and not os.path.exists(note):
        problems.append(f"{name}: the reaper wrote no {note}")
    if not problems:
        shutil.rmtree(workdir, ignore_errors=True)
    results[sig] = problems


def victim(rig_dir, parent, hang_first):
    """A test that is killed in mid-run: starts korvstay.exe and waits.
    With HANG_FIRST, the same prefix first runs the hang case (one prefix
    less to make), whose problems go first to standard output."""
    with WineRun(parent) as wine:
        error = install_stay(wine, rig_dir)
        if error:
            print(f"error {error}", flush=True)
            return 1
        if hang_first:
            for p in hang_case(wine):
                print(f"problem: {p}", flush=True)
        print(f"ready {wine.workdir} {wine.prefix} {wine.server_tmp}", flush=True)
        wine.run(RUN_SECONDS * 2, [r"C:\korvstay.exe", "wait"])
    return 1


def retry_decision(parent):
    """When attempts() runs a body once more, with bodies made up to end
    each way: (what, [(status, hang, ours)] per run, fits, runs, status)."""
    wine_hang = "Wine hang: critical section (null)"
    cases = [
        ("a pass", [(0, None, [])], True, 1, 0),
        ("a failure without a hang", [(1, None, [])], True, 1, 1),
        ("Wine's own hang, then a pass", [(1, wine_hang, []), (0, None, [])], True, 2, 0),
        ("Wine's own hang twice", [(1, wine_hang, []), (1, wine_hang, [])], True, 2, 1),
        ("a hang with our code on a stack", [(1, wine_hang, ["owning"])], True, 1, 1),
        ("Wine's own hang with no time left", [(1, wine_hang, [])], False, 1, 1),
    ]
    failures = 0
    for what, runs, fits, want_runs, want_status in cases:
        made = []

        def body(wine):
            status, hang, ours = runs[len(made)]
            made.append(wine.workdir)
            wine.hang, wine.hang_ours = hang, ours
            return status
        saved = sys.stdout
        sys.stdout = open(os.devnull, "w")
        try:
            run_seconds = 0 if fits else wine_session.RETRY_DEADLINE_SECONDS + 1
            status = attempts(parent, run_seconds, body)
        finally:
            sys.stdout.close()
            sys.stdout = saved
        ok = status == want_status and len(made) == want_runs
        print(f"retry decision, {what}: {'as expected' if ok else 'WRONG'} "
              f"({len(made)} run(s), status {status})")
        failures += not ok
    shutil.rmtree(parent, ignore_errors=True)
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--retry-decision":
        return retry_decision(os.path.abspath(sys.argv[2]))
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--victim":
        return victim(sys.argv[2], sys.argv[3], sys.argv[4:] == ["--hang-first"])
    rig_dir, parent = (os.path.abspath(a) for a in sys.argv[1:3])
    results = {}
    # Two prefixes at once: the hang, then SIGKILL, in one; SIGTERM in the other.
    killers = [threading.Thread(target=kill_case, args=(rig_dir, parent, sig, results))
               for sig in (signal.SIGKILL, signal.SIGTERM)]
    for k in killers:
        k.start()
    for k in killers:
        k.join()
    problems = []
    for sig in (signal.SIGKILL, signal.SIGTERM):
        problems += results.get(sig, [f"{signal.Signals(sig).name}: no result"])
    for p in problems:
        print(f"FAIL: {p}")
    if not problems:
        print("each Wine run left nothing behind, and the hang was named at once")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
