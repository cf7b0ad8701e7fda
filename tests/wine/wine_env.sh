# Sourced by the scripts beside it. Finds Debian's wine64 and its
# wineserver (the wine64 package installs them under /usr/lib/wine, with no
# link in PATH) and sets an environment in which Wine needs no display,
# shows no dialog and writes nothing outside its prefix.

wine_find() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return 0; fi
  done
  return 1
}

WINE=${WINE:-$(wine_find wine64 || true)}
WINESERVER=${WINESERVER:-$(wine_find wineserver64 wineserver || true)}
if [ -z "$WINE" ] || [ -z "$WINESERVER" ]; then
  echo "wine64 or wineserver not found: scripts/setup.sh installs Debian's wine64" >&2
  exit 2
fi
export WINE WINESERVER

# 64-bit only; no display: services, drivers and console programs need none,
# and a program that opens a window fails instead of waiting for a screen.
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# Neither the .NET nor the HTML engine is wanted (their installers would
# ask), and no menu entries are written into the user's desktop.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEDEBUG=${WINEDEBUG:--all}
