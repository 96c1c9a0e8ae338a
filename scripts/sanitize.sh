#!/usr/bin/env bash
# Runs the tests under sanitizers. asan: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan, build/asan). tsan: the child process and git
# runner, delivery (protocol, delivery, tcp, send), doctor's concurrent probes and
# concurrent spool tests under ThreadSanitizer
# (preset tsan, build/tsan; the test preset selects them by their executable's label). A
# sanitizer report ends the process that makes it (halt_on_error, -fno-sanitize-recover=all),
# so the test in which it happens fails.
#
#   scripts/sanitize.sh [asan] [tsan]      (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then kinds=(asan tsan); fi
bash scripts/deps.sh

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      cmake --preset asan >/dev/null
      cmake --build --preset asan
      ctest --preset asan
      ;;
    tsan)
      # The same executables as the label filter of the tsan test preset, those that exist.
      targets=(merl)
      for name in child_test git_test tracked_test protocol_test delivery_test tcp_test send_test \
        spool_test doctor_test stress_test; do
        if [ -f "tests/$name.cpp" ]; then targets+=("$name"); fi
      done
      cmake --preset tsan >/dev/null
      cmake --build --preset tsan --target "${targets[@]}"
      ctest --preset tsan
      ;;
    *)
      echo "unknown sanitizer run: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
