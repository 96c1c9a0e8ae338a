#!/usr/bin/env bash
# Builds merl, completes the default zund home's layout with `merl init`, then runs the
# doctor on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target merl
./build/release/merl init --format text
./build/release/merl doctor --format text
