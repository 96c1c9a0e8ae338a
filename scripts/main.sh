#!/usr/bin/env bash
# Builds merl and runs it on the default zund home.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target merl
./build/release/merl doctor --format text
