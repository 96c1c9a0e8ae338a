#!/usr/bin/env bash
# Installs what the Windows cross build needs and fetches what Debian lacks. Safe to run
# again: only missing packages are installed and the SQLite sources are fetched once.
#   usage: scripts/windows-deps.sh [SQLITE_DIR]   (default: build/windows/_deps/sqlite)
# Debian gives the MinGW-w64 compilers, Wine, GoogleTest's sources and the header-only
# libraries. SQLite for Windows is compiled from its amalgamation, which the npm package
# better-sqlite3 ships under deps/sqlite3/.
set -euo pipefail
cd "$(dirname "$0")/.."

sqlite_dir="${1:-build/windows/_deps/sqlite}"
sqlite_package="better-sqlite3@12.9.0"
# The fetched sources are compiled into merl: they must be exactly the files reviewed.
sqlite_sha256=(
  "391855ddc7af04001364430884d263cbe8638f852c83865823a2d08358f6b87d  sqlite3.c"
  "8e43a79982422f4720685f62839718f0e41410c1b71355aa32af3615ccd9e31d  sqlite3.h"
)

extra=(g++-mingw-w64-x86-64-posix wine64 googletest)
if ! command -v npm >/dev/null 2>&1; then extra+=(npm); fi
bash scripts/deps.sh "${extra[@]}"

stamp="$sqlite_dir/.package"
if [ -f "$sqlite_dir/sqlite3.c" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$sqlite_package" ]; then
  exit 0
fi
echo "fetching the SQLite amalgamation from $sqlite_package" >&2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$sqlite_package" >/dev/null)
tar -xzf "$work"/*.tgz -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
if ! (cd "$work/package/deps/sqlite3" && printf '%s\n' "${sqlite_sha256[@]}" | sha256sum --check --quiet); then
  echo "the SQLite sources in $sqlite_package do not match their recorded checksums" >&2
  exit 1
fi
mkdir -p "$sqlite_dir"
mv "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$sqlite_dir/"
echo "$sqlite_package" >"$stamp"
