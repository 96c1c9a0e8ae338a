#!/usr/bin/env bash
# Builds the Debian package of merl from a clean clone of the current commit (what is not
# committed is not packaged) and copies it to OUTPUT_DIR (default: build/deb). Prints the
# path of the package on standard output.
#
#   scripts/package.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2

root=$PWD
out=$(realpath -m "${1:-$root/build/deb}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

commit=$(git rev-parse HEAD)
git clone --quiet --no-checkout "$root" "$work/merl"
git -C "$work/merl" checkout --quiet --detach "$commit"
# With ccache (CMAKE_CXX_COMPILER_LAUNCHER), the clone's paths are taken relative to it,
# so that one clone's objects serve the next.
export CCACHE_BASEDIR="$work/merl" CCACHE_NOHASHDIR=1

cd "$work/merl"
cmake --preset package >/dev/null
cmake --build --preset package >&2
(cd build/package && cpack -G DEB -B "$work/deb" >&2)

mkdir -p "$out"
deb=$(find "$work/deb" -maxdepth 1 -name 'merl_*.deb' -print -quit)
[ -n "$deb" ] || { echo "package.sh: cpack made no merl_*.deb" >&2; exit 1; }
cp "$deb" "$out/"
echo "$out/$(basename "$deb")"
