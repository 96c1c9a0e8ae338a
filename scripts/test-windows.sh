#!/usr/bin/env bash
# Builds merl and its tests for Windows with MinGW-w64 and runs the test suite under Wine
# with CTest (preset `windows`, build directory build/windows, Wine prefix inside it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/windows-deps.sh build/windows/_deps/sqlite
cmake --preset windows >/dev/null
cmake --build --preset windows
# Afterwards, end this prefix's Wine session: its service processes and any console host
# left behind by the tests.
trap 'WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# Under load, Wine now and then fails to start a test executable at all (no output, exit
# before main). A failed test therefore runs once more, by itself, and must pass then; the
# first failure's output stays in the log above.
if ! ctest --preset windows; then
  echo "running the failed tests once more" >&2
  ctest --preset windows --rerun-failed
fi
