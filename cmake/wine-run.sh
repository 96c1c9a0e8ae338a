#!/bin/sh
# Runs a Windows program under Wine for CTest and test discovery: wine-run.sh WINE PROGRAM
# [ARGS...]. The program's output goes through files rather than straight to the caller's
# pipes, because the console hosts that Wine starts for the program's children inherit
# those pipes and may outlive the program, which would keep the caller waiting for the end
# of the output. Standard input is the null device. Exits with the program's status.
wine="$1"
shift
out="$(mktemp)" || exit 1
err="$(mktemp)" || exit 1
"$wine" "$@" </dev/null >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
