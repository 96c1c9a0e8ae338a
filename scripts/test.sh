#!/usr/bin/env bash
# Builds merl with warnings as errors and runs the whole test suite with CTest. Then the
# Debian package: built from a clean clone (scripts/package.sh), installed and checked
# (scripts/check-package.sh). Then the reliability runs: the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the child process, git runner, delivery
# and concurrent spool tests under ThreadSanitizer (scripts/sanitize.sh), the Windows
# build's suite under Wine (scripts/test-windows.sh), and every fuzz target for
# FUZZ_SECONDS (default 30) each, two at a time (scripts/fuzz.sh). A failed test, a sanitizer report or a fuzz finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - start)) s" >&2
}

bash scripts/deps.sh
stage "tests" bash -c 'cmake --preset ci >/dev/null && cmake --build --preset ci && ctest --preset ci'
stage "package" bash -c 'set -e; deb=$(bash scripts/package.sh); bash scripts/check-package.sh "$deb"'
stage "tests under asan" bash scripts/sanitize.sh asan
stage "tests under tsan" bash scripts/sanitize.sh tsan
stage "windows tests under wine" bash scripts/test-windows.sh
# Last, so that its summary line closes the output.
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash scripts/fuzz.sh
