#!/usr/bin/env bash
# The larger stress run and every fault run, against an optimised build (preset release),
# each printing its figures. STRESS_SENDERS sender processes (default 16) each send
# STRESS_MESSAGES messages (default 100) to one offline perch while list and doctor run in
# loops beside them.
#
#   scripts/stress.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target merl stress_test faults_test

MERL_STRESS_SENDERS=${STRESS_SENDERS:-16} MERL_STRESS_MESSAGES=${STRESS_MESSAGES:-100} \
  build/release/tests/stress_test
build/release/tests/faults_test
