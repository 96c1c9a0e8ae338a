#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, FUZZ_JOBS at once. Any crash,
# sanitizer report or failed property fails the run; the input that caused it is saved under
# build/fuzz/artifacts/ and the target's log is shown.
#
#   scripts/fuzz.sh [target...]      FUZZ_SECONDS (default 40), FUZZ_JOBS (default 2)
#
# A saved input replays with: build/fuzz/fuzz/<target> build/fuzz/artifacts/<target>-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-40}
jobs=${FUZZ_JOBS:-2}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

bash scripts/deps.sh clang-19 libclang-rt-19-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

work=build/fuzz/run
artifacts=build/fuzz/artifacts
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# One target: new inputs go to a corpus in the build tree; the seeds in fuzz/corpus stay as
# they are in the repository.
run_target() {
  local name=$1 seeds=fuzz/corpus/${1%_fuzz}
  mkdir -p "$work/$name.corpus"
  build/fuzz/fuzz/"$name" "$work/$name.corpus" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$work/$name.log" 2>&1
}

passed=0
failed=0
failures=()
declare -A pids=()
finish_one() {
  local pid name status=0
  wait -n -p pid "${!pids[@]}" || status=$?
  name=${pids[$pid]}
  unset "pids[$pid]"
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || true)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds} s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "fuzz $name: FAILED (exit $status); log follows"
    tail -n 60 "$work/$name.log"
  fi
}

for name in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do finish_one; done
  run_target "$name" &
  pids[$!]=$name
done
while [ ${#pids[@]} -gt 0 ]; do finish_one; done

if [ "$failed" -ne 0 ]; then echo "fuzz findings in: ${failures[*]}"; fi
echo "fuzzing took $SECONDS s, building included"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
