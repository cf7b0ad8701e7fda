#!/usr/bin/env python3
"""One test's Wine, removed whatever way the test ends.

A test that runs Windows programs makes a WineRun: a folder of its own
(run-XXXXXX in the test's work folder), the prefix in it, and a server
folder of its own. When the run ends, passing or failing, on an exception,
on SIGTERM, SIGINT or SIGHUP, every process of the prefix is stopped and
the server folder and the prefix are removed; a failed run keeps its logs
and the prefix's registry for inspection. When the test itself is killed
outright (SIGKILL, as ctest does at its time-out), a reaper process of the
run's own, detached from the test, sees it go and does the same.

Why not the process group: Wine's processes leave the caller's session.
The wineserver, services.exe and every winedevice.exe call setsid() and
are re-parented to init as their starter exits, so neither a process-group
kill nor a walk of the test's child processes reaches them. A prefix's
processes are told by their environment instead: each carries the
WINEPREFIX it was started with, and a run's prefix path is its own.

Why a server folder of the run's own: Debian's Wine puts the socket of a
prefix's wineserver into $TMPDIR/wine-XXXXXX/server-DEV-INODE and never
removes it (upstream Wine uses /tmp/.wine-UID/server-DEV-INODE). With
TMPDIR pointing into a folder made for the run, that folder is the run's
to remove, and no other run's folder is ever looked at.

Hangs: Wine reports a critical section that one thread has waited for
5 s ("err:sync:RtlpWaitForCriticalSection ... wait timed out in thread
T, blocked by O"). When the thread still waits 5 s later, the session is
stopped, with winedbg's backtraces of the waiting and the owning thread,
instead of running to its bound."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The socket path (TMPDIR/wine-XXXXXX/server-DEV-INODE/socket) must fit
# sun_path (108 bytes): a longer TMPDIR falls back to /tmp.
SERVER_BASE_MAX = 48
# Wine's report of a critical section waited for too long, as one trace line.
CS_TIMEOUT = re.compile(r"^([0-9a-f]{4}):err:sync:RtlpWaitForCriticalSection section "
                        r"([0-9A-Fa-f]+) (.*?) wait timed out in thread ([0-9a-f]{4}), "
                        r"blocked by ([0-9a-f]{4})", re.M)
# How long a thread that Wine reports waiting for a section must go on
# waiting to count as hung.
HANG_CONFIRM_SECONDS = 5
BACKTRACE = re.compile(r"^Backtracing for thread ([0-9a-f]+) in process ([0-9a-f]+) \((.*)\):$")
# The arguments of a frame in winedbg's backtrace, mostly "not accessible":
# left out of the report (backtraces.log keeps them).
FRAME_ARGUMENTS = re.compile(r"\((?:[^()]|\([^()]*\))*\) \[")
# Images of this project; a frame in one of them puts the hang on our side.
OUR_IMAGES = ("korvcom", "korvbus", "korvclient", "korvsetup", "korvstay")
OUR_FRAME = re.compile(r"\bin (%s)\b" % "|".join(OUR_IMAGES), re.I)
# Each run of Wine wants both programs; wine_env.sh knows where Debian puts them.
_tools = None


def wine_tools():
    """(wine64, wineserver) as wine_env.sh finds them."""
    global _tools
    if _tools is None:
        out = subprocess.run(["bash", "-c", f'. "{HERE}/wine_env.sh" && echo "$WINE" && '
                              'echo "$WINESERVER"'], stdout=subprocess.PIPE, text=True)
        lines = out.stdout.split("\n")
        _tools = (lines[0], lines[1]) if out.returncode == 0 and len(lines) > 1 else (None, None)
    return _tools


def scratch(parent):
    """A new folder for one run inside PARENT. make_prefix.sh removes what a
    prefix path held: a fixed path would let a second run (another ctest in
    the same build tree) delete the prefix of the first in mid-session."""
    os.makedirs(parent, exist_ok=True)
    return tempfile.mkdtemp(prefix="run-", dir=parent)


def prefix_processes(prefix):
    """{pid: command line} of the live processes started for PREFIX."""
    want = b"WINEPREFIX=" + os.fsencode(prefix)
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                environ = f.read()
            if want not in environ.split(b"\0"):
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                found[int(name)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
    return found


def wait_gone(prefix, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = prefix_processes(prefix)
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


def stop_prefix(prefix, server_tmp):
    """Stops every process of PREFIX: its wineserver kills its clients, and
    whatever is still there after that (a server that did not answer, a
    script between two programs) is killed by its id. Returns {pid: command}
    of what had to be killed by id."""
    if not prefix_processes(prefix):
        return {}
    _, wineserver = wine_tools()
    if wineserver and os.path.isdir(prefix):
        env = dict(os.environ, WINEPREFIX=prefix, TMPDIR=server_tmp)
        try:
            subprocess.run([wineserver, "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
        except subprocess.TimeoutExpired:
            pass
    left = wait_gone(prefix, 5)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    still = wait_gone(prefix, 5)
    if still:
        print(f"wine: processes of {prefix} survived SIGKILL: {still}", file=sys.stderr)
    return left


def server_folders(prefix, server_tmp):
    """The server folders of PREFIX: the run's own TMPDIR, and the folder
    Wine names after the prefix's device and inode wherever Wine may have
    put it. The name is the prefix's as long as the prefix exists."""
    folders = [server_tmp] if os.path.isdir(server_tmp) else []
    try:
        st = os.stat(prefix)
    except OSError:
        return folders
    name = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for parent in (f"/tmp/.wine-{os.getuid()}", os.path.join(tempfile.gettempdir(), "wine-*")):
        folders += [p for p in glob.glob(os.path.join(parent, name)) if os.path.isdir(p)]
    return folders


def remove_server_folders(prefix, server_tmp):
    for folder in server_folders(prefix, server_tmp):
        shutil.rmtree(folder, ignore_errors=True)
        parent = os.path.dirname(folder)
        if folder != server_tmp and os.path.basename(parent).startswith("wine-"):
            try:
                os.rmdir(parent)  # only when empty: Debian makes one per server
            except OSError:
                pass


def left_behind(prefix, server_tmp):
    """What is still there of a run: processes, server folders, prefix."""
    left = [f"process {pid} {command}" for pid, command in prefix_processes(prefix).items()]
    left += [f"server folder {f}" for f in server_folders(prefix, server_tmp)]
    left += [f"prefix {prefix}"] if os.path.exists(prefix) else []
    return left


def keep_for_inspection(workdir, prefix):
    """Removes the bulk of a failed run's prefix (Wine's 700 MB of builtin
    modules) and keeps its logs and registry. KORV_WINE_KEEP=1 keeps all."""
    if os.environ.get("KORV_WINE_KEEP") == "1":
        return
    registry = os.path.join(workdir, "registry")
    if os.path.isdir(prefix):
        os.makedirs(registry, exist_ok=True)
        for name in os.listdir(prefix):
            if name.endswith(".reg"):
                shutil.copyfile(os.path.join(prefix, name), os.path.join(registry, name))
        log = os.path.join(prefix, "drive_c", "korvrig.log")
        if os.path.exists(log) and not os.path.exists(os.path.join(workdir, "korvrig.log")):
            shutil.copyfile(log, os.path.join(workdir, "korvrig.log"))
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.rmtree(prefix + ".home", ignore_errors=True)


def clean(workdir, prefix, server_tmp, passed):
    """Everything a run leaves, in order: processes first (they hold the
    server folder and write into the prefix), then the server folder (its
    name comes from the prefix, which must still exist), then the prefix.
    Returns {pid: command} of the processes that had to be killed."""
    killed = stop_prefix(prefix, server_tmp)
    remove_server_folders(prefix, server_tmp)
    if passed:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        keep_for_inspection(workdir, prefix)
    return killed


def reap(fd, workdir, prefix, server_tmp):
    """The reaper's side: waits until the test has gone; when it went
    without saying it had cleaned up, cleans up for it."""
    if os.fork() != 0:
        os._exit(0)  # the test waits for this one; the reaper goes on, a child of init
    os.chdir("/")
    said = b""
    while True:
        try:
            chunk = os.read(fd, 64)
        except InterruptedError:
            continue
        if not chunk:
            break
        said += chunk
    if said == b"done":
        os._exit(0)
    killed = clean(workdir, prefix, server_tmp, passed=False)
    try:
        with open(os.path.join(workdir, "cleanup.log"), "a") as f:
            f.write(f"the test ended without cleaning up (killed); its Wine processes were stopped "
                    f"({len(killed)} killed by id: {sorted(killed.values())}), its server folder "
                    f"and prefix removed\n")
    except OSError:
        pass
    os._exit(0)


class Result:
    def __init__(self, returncode, stdout, stderr, hang=None):
        self.returncode, self.stdout, self.stderr, self.hang = returncode, stdout, stderr, hang


# A retry must end before ctest's bound of a Wine test (480 s) with room
# for the removal of a prefix on a slow disk.
RETRY_DEADLINE_SECONDS = 420


def attempts(parent, run_seconds, body):
    """Runs BODY(wine) in a fresh WineRun and returns its status. A run
    that ended in a hang of Wine's own (no frame of this project on the
    stacks of either thread) is run once more in a fresh prefix, when the
    whole of RUN_SECONDS still fits before RETRY_DEADLINE_SECONDS: the hang
    is printed either way, and a second hang fails."""
    started = time.monotonic()
    hung = None
    for attempt in (1, 2):
        run_started = time.monotonic()
        with WineRun(parent) as wine:
            status = body(wine)
            wine.passed = status == 0
        where = wine.workdir if status else "removed"
        left = wine.left_behind()
        print(f"wine: run {attempt} ended with {status} in {time.monotonic() - run_started:.0f} s; "
              + (f"LEFT BEHIND: {'; '.join(left)}" if left else
                 "its processes, server folder and prefix are gone")
              + f"; its folder: {where}")
        if left:
            status = status or 1
        if wine.killed:
            print(f"wine: {len(wine.killed)} process(es) of the run were still there and were killed: "
                  + "; ".join(sorted(wine.killed.values())))
        if status == 0 or wine.hang is None:
            if hung and status == 0:
                print(f"wine: passed on the retry; the first run's hang was Wine's own:\n{hung}")
            return status
        if wine.hang_ours:
            print("wine: not retried: the hang has this project's code on its stacks")
            return status
        if hung:
            print("wine: the retry hung too: not Wine's rare deadlock but a hang that repeats")
            return status
        if time.monotonic() - started + run_seconds > RETRY_DEADLINE_SECONDS:
            print("wine: not retried: a whole run no longer fits in the test's bound")
            return status
        hung = wine.hang
        print("wine: Wine's own deadlock; the whole run once more, in a fresh prefix")
    return status


class WineRun:
    """A run's folder, prefix and server folder, and the reaper that
    removes them if the test cannot. Use as a context manager; set
    `passed` before the end for the folder to go as a whole."""

    def __init__(self, parent):
        # The real path: wine_run.sh gives Wine the prefix's real path, and
        # the processes are found by it.
        self.workdir = os.path.realpath(scratch(parent))
        self.prefix = os.path.join(self.workdir, "prefix")
        base = tempfile.gettempdir()
        if len(base) > SERVER_BASE_MAX:
            base = "/tmp"
        self.server_tmp = tempfile.mkdtemp(prefix="korvwine-", dir=base)
        self.env = dict(os.environ, TMPDIR=self.server_tmp)
        self.env.pop("WINEPREFIX", None)
        self.passed = False
        self.hang = None       # what hung, when a run found a Wine hang
        self.hang_ours = []    # which of its threads had this project's code on the stack
        self.killed = {}
        self._done = False
        self._saved = {}
        read_end, self._reaper = os.pipe()
        reaper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reap", str(read_end),
                                   self.workdir, self.prefix, self.server_tmp],
                                  pass_fds=(read_end,), start_new_session=True, cwd="/",
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(read_end)
        reaper.wait()

    def __enter__(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._saved[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc):
        self.finish()
        for sig, handler in self._saved.items():
            signal.signal(sig, handler)
        return False

    @staticmethod
    def _on_signal(sig, frame):
        print(f"wine: stopped by signal {sig}; removing the run's Wine", file=sys.stderr)
        raise SystemExit(128 + sig)

    def finish(self):
        if self._done:
            return
        # The reaper stays until the end of this: a kill in the middle of the
        # removal leaves the rest to it.
        self.killed = clean(self.workdir, self.prefix, self.server_tmp, self.passed)
        os.write(self._reaper, b"done")
        os.close(self._reaper)
        self._done = True

    def left_behind(self):
        return left_behind(self.prefix, self.server_tmp)

    def make_prefix(self):
        return subprocess.run([os.path.join(HERE, "make_prefix.sh"), self.prefix],
                              stderr=subprocess.PIPE, text=True, env=self.env)

    def run(self, seconds, args, trace=None, env=None, trace_path=None):
        """wine_run.sh PREFIX SECONDS ARGS. With TRACE_PATH (the file TRACE
        writes into), a critical section that Wine reports waited for ends
        the run at once: the result's `hang` then names it and carries the
        backtraces of the two threads."""
        run_env = dict(env or os.environ)
        run_env.pop("WINEPREFIX", None)
        run_env["TMPDIR"] = self.server_tmp
        proc = subprocess.Popen([os.path.join(HERE, "wine_run.sh"), self.prefix, str(seconds)] + args,
                                stdout=subprocess.PIPE, stderr=trace or subprocess.PIPE, text=True,
                                env=run_env)
        out = {}
        reader = threading.Thread(target=lambda: out.update(zip(("stdout", "stderr"),
                                                                proc.communicate())),
                                  daemon=True)
        reader.start()
        hang, seen, tail = None, 0, ""
        while reader.is_alive():
            reader.join(0.5)
            if trace_path is None or hang is not None:
                continue
            try:
                with open(trace_path, "rb") as f:
                    f.seek(seen)
                    chunk = f.read()
            except OSError:
                continue
            seen += len(chunk)
            text = tail + chunk.decode(errors="replace")
            cut = text.rfind("\n") + 1
            tail = text[cut:]
            for m in CS_TIMEOUT.finditer(text[:cut]):
                # A section held 5 s on a machine under heavy load may yet be
                # let go: only a thread still waiting a while later is hung.
                time.sleep(HANG_CONFIRM_SECONDS)
                stacks = self.backtraces()
                waiting = stacks.get(int(m.group(4), 16), "")
                if stacks and "RtlpWaitForCriticalSection" not in waiting:
                    print(f"wine: thread {m.group(4)} waited 5 s for critical section {m.group(3)} "
                          f"and then went on", file=sys.stderr)
                    continue
                hang = self.hang = self.describe_hang(m, stacks)
                stop_prefix(self.prefix, self.server_tmp)
                break
        reader.join()
        return Result(proc.returncode, out.get("stdout") or "", out.get("stderr") or "", hang)

    def describe_hang(self, m, stacks):
        """What hung and where: the critical section, the two threads, and
        winedbg's backtraces of both (all threads go to backtraces.log)."""
        _, section, name, waiter, owner = m.groups()
        text = (f"Wine hang: critical section {name} ({section}) is held by thread {owner}; "
                f"thread {waiter} has waited for it over {5 + HANG_CONFIRM_SECONDS} s")
        with open(os.path.join(self.workdir, "backtraces.log"), "w") as f:
            f.write("".join(stacks.values()) or "winedbg gave no backtraces\n")
        ours = []
        for role, tid in (("waiting", waiter), ("owning", owner)):
            stack = stacks.get(int(tid, 16))
            if stack is None:
                text += f"\n  no backtrace of the {role} thread {tid}"
                continue
            text += f"\n  the {role} thread:\n    " + "\n    ".join(
                FRAME_ARGUMENTS.sub(" [", line) for line in stack.rstrip().splitlines())
            if OUR_FRAME.search(stack):
                ours.append(role)
        self.hang_ours = ours
        text += ("\n  " + (f"code of this project is on the stack of the {' and '.join(ours)} thread"
                           if ours else "only Wine's code is on both stacks: Wine's own deadlock"))
        return text

    def backtraces(self):
        """{thread id: backtrace text} of every thread of the prefix."""
        wine, _ = wine_tools()
        env = dict(os.environ, WINEPREFIX=self.prefix, TMPDIR=self.server_tmp,
                   HOME=self.prefix + ".home", WINEDEBUG="-all")
        try:
            out = subprocess.run([wine, "winedbg", "--command", "bt all"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 errors="replace", timeout=30).stdout
        except (subprocess.TimeoutExpired, OSError, TypeError):
            return {}
        stacks, current = {}, None
        for line in out.splitlines():
            m = BACKTRACE.match(line)
            if m:
                current = int(m.group(1), 16)
                stacks[current] = line + "\n"
            elif current is not None:
                if line.startswith("0x"):  # the next process's attach line
                    current = None
                else:
                    stacks[current] += line + "\n"
        return stacks


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--reap":
        reap(int(sys.argv[2]), *sys.argv[3:6])
    print("usage: wine_session.py --reap FD WORKDIR PREFIX SERVER_TMP (started by WineRun)",
          file=sys.stderr)
    sys.exit(2)
