#!/usr/bin/env bash
# Runs one Wine program in a prefix, bounded in time, and returns only when
# nothing of that prefix is left running (its wineserver, services.exe and
# the driver hosts all gone).
#
# Usage: wine_run.sh PREFIX SECONDS PROGRAM [ARGS...]
#   PROGRAM is what `wine64 PROGRAM` takes: net, sc, reg, cmd, a .exe path.
#   Standard output and error are the program's; the processes it starts
#   (services.exe, winedevice.exe) inherit them, so with WINEDEBUG set the
#   caller's stderr receives the whole trace. Open it for appending when
#   several runs share one trace file.
# Exit status: the program's; 124 when it did not finish within SECONDS, in
# which case everything in the prefix is killed and the message names the
# program; 128+N when the script got signal N (TERM, INT, HUP), after the
# prefix's processes were killed.
# The wineserver's socket goes into $TMPDIR/wine-XXXXXX/, which Wine never
# removes: a caller that runs many prefixes gives each a TMPDIR of its own
# and removes it (wine_session.py does), and must give every run in one
# prefix the same TMPDIR, or the run finds no server and starts another.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: wine_run.sh PREFIX SECONDS PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix=$1 seconds=$2
shift 2
. "$(dirname "$0")/wine_env.sh"
export WINEPREFIX HOME
WINEPREFIX=$(realpath -m "$prefix")
# Wine links the prefix's user folders (Desktop, Documents) to the home
# folder's: a home of the prefix's own keeps what Windows programs write
# there beside the prefix, not in the user's home.
HOME=$WINEPREFIX.home
mkdir -p "$HOME"

stop_server() {
  # -k reaches only the wineserver of this prefix and the processes it serves.
  "$WINESERVER" -k 2>/dev/null
  timeout 10 "$WINESERVER" -w 2>/dev/null
}

if [ -d "$WINEPREFIX" ]; then
  # A server left over from an earlier run of this prefix is waited for, so
  # that this run's services start afresh and write to this run's stderr.
  if ! timeout 30 "$WINESERVER" -w; then
    echo "wine_run: the wineserver of $WINEPREFIX was still running 30 s after the previous program; killing it" >&2
    stop_server
  fi
  # The server leaves as soon as the last client has: no wait for its usual
  # linger time at the end of each run. (A prefix that does not exist yet is
  # being created by wineboot, whose server starts with the prefix.)
  "$WINESERVER" -p0
fi

# In the background, so that a signal to this script is handled at once
# and not when the program ends: Wine's processes leave this process group
# (each calls setsid), so only their wineserver reaches them.
program="" what="$*"
on_signal() {
  trap - TERM INT HUP
  echo "wine_run: signal $1 during '$what'; killing the prefix's processes" >&2
  [ -n "$program" ] && kill -TERM "$program" 2>/dev/null
  stop_server
  exit $((128 + $1))
}
trap 'on_signal 15' TERM
trap 'on_signal 2' INT
trap 'on_signal 1' HUP
timeout --kill-after=5 "$seconds" "$WINE" "$@" <&0 &
program=$!
wait "$program"
status=$?
# Waited for: its id may be another process's from now on.
program=""
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "wine_run: '$*' did not finish within $seconds s in $WINEPREFIX (hung); killing the prefix's processes" >&2
  stop_server
  exit 124
fi
# services.exe stops its services and leaves once the last program has gone.
if ! timeout 30 "$WINESERVER" -w; then
  echo "wine_run: services of $WINEPREFIX still running 30 s after '$*' ended (a service did not stop); killing them" >&2
  stop_server
  exit 124
fi
exit $status
