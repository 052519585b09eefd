#!/usr/bin/env bash
# Cross-builds the Windows program and its tests into build-win/ (MinGW-w64)
# and runs the tests under wine, on a virtual X screen for the screen grabs.
# The Windows program ends up at build-win/morva-team-tool.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DMORVA_BENCH=OFF >/dev/null
cmake --build build-win -j "$(nproc)"

# A wine prefix of the build's own, so that nothing of the user's is touched.
export WINEPREFIX="$root/build-win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # wineboot's exit code says little; the prefix's registry says it worked.
  # wine writes the registry files when its server ends: wait for that.
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: wineboot could not set up $WINEPREFIX" >&2; exit 1; }
fi

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"

# wine's helper processes are started before the tests, or the first test
# program waits for them with its output still attached (and ctest hangs).
wineserver -p 2>/dev/null || true  # (already running is fine)
wine cmd /c exit </dev/null >/dev/null 2>&1

cd build-win
ctest --output-on-failure -j "$(nproc)" --timeout 300
