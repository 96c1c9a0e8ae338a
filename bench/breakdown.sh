#!/usr/bin/env bash
# Where one run of a command spends its work, counted in instructions (callgrind; the same
# on a busy machine as on an idle one) and in system calls (strace):
#
#   bash bench/breakdown.sh HOME LABEL COMMAND [ARGUMENTS...]
#
# prints one table row: start-up (every instruction outside main: the dynamic loader, the C
# and C++ run-time initialisation, static initialisers, exit), SQLite (the SQLite calls made
# from main, inclusive), the rest of main (argument parsing, file system work, record
# parsing, output), the total, and the number of system calls. Needs valgrind and strace.
set -euo pipefail
home=$1 label=$2
shift 2

out=$(mktemp)
trap 'rm -f "$out" "$out.strace"' EXIT
ZUND_HOME=$home valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
ZUND_HOME=$home strace -f -c -o "$out.strace" "$@" >/dev/null 2>&1

callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null | awk -v label="$label" \
  -v calls="$(awk '$NF == "total" {print $(NF-2)}' "$out.strace")" '
  function count(s) { gsub(/,/, "", s); return s + 0 }
  /PROGRAM TOTALS/ { total = count($1) }
  # One line per function: "Ir (share) file:function [object]".
  / [^ ]*:main \[/ { main = count($1) }
  # The entry points that the programs call; none of them calls another.
  / [^ ]*:sqlite3_(open_v2|close_v2|prepare_v2|step|finalize|bind_[a-z0-9]+|column_[a-z0-9]+|busy_timeout|extended_result_codes|errmsg|errstr|extended_errcode) \[/ {
    sqlite += count($1)
  }
  END {
    m = 1e6
    printf "| %s | %.2f | %.2f | %.2f | %.2f | %d |\n", label, (total - main) / m, sqlite / m,
      (main - sqlite) / m, total / m, calls
  }'
