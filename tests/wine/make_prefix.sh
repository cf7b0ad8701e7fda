#!/usr/bin/env bash
# Makes a fresh 64-bit Wine prefix for tests: headless (no display, no
# dialog), nothing written outside PREFIX and its home folder PREFIX.home,
# and no Wine process left running when it returns. Whatever PREFIX held
# before is removed.
#
# Usage: make_prefix.sh PREFIX
#   Then run programs in it with wine_run.sh PREFIX SECONDS PROGRAM...
# The first creation on a machine can take tens of seconds (Wine copies its
# builtin modules into the prefix): WINE_BOOT_SECONDS bounds it (100 s).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: make_prefix.sh PREFIX" >&2
  exit 2
fi
here=$(dirname "$0")
. "$here/wine_env.sh"
prefix=$(realpath -m "$1")
case "$prefix" in
  "$HOME"/.wine|"$HOME"/.wine/*|/) echo "make_prefix: refusing to replace $prefix" >&2; exit 2 ;;
esac
log=$prefix.boot.log
rm -rf "$prefix" "$prefix.home"
mkdir -p "$(dirname "$prefix")"

if ! "$here/wine_run.sh" "$prefix" "${WINE_BOOT_SECONDS:-100}" wineboot --init >"$log" 2>&1; then
  echo "make_prefix: wineboot failed for $prefix; its output ($log) ends with:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
if [ ! -f "$prefix/system.reg" ] || [ ! -f "$prefix/drive_c/windows/system32/ntoskrnl.exe" ]; then
  echo "make_prefix: wineboot returned but $prefix has no registry or no system32; see $log" >&2
  exit 1
fi
