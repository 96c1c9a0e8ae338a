#!/usr/bin/env bash
# Runs merl beside the floor programs of bench/floor (C programs doing the least work each
# command must do) and prints the ratio table of docs/performance.md.
#
#   bash bench/run.sh [MERL_BINARY]     default: build/release/merl, built when missing
#
# Each row alternates its two commands in ROUNDS rounds (default 11) of RUNS runs each
# (default 3, after one warm-up run), measured with hyperfine; the order within a round
# swaps every round. A row's figure is the median over the rounds of the ratio of the two
# commands' median times. Control rows run identical work on both sides. Every send must
# have delivered: each row counts the rows added to the target spools and the frames that
# reached the 127.0.0.1 listener, and list and doctor must print exactly what their floors
# print. Beside the ratio of times the table gives the ratio of CPU time (user and system),
# which a busy machine disturbs less. Peak memory is the maximum resident set of RSS_RUNS
# runs (median, default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

ROUNDS=${ROUNDS:-11}
RUNS=${RUNS:-3}
RSS_RUNS=${RSS_RUNS:-5}

bash scripts/deps.sh hyperfine time sqlite3 >&2

merl=${1:-build/release/merl}
if [ ! -x "$merl" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target merl >&2
fi
merl=$(realpath "$merl")

work=$(mktemp -d /tmp/merl-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- The floor programs -------------------------------------------------------------
floor=$work/floor
mkdir -p "$floor"
for program in empty listener; do
  cc -O2 -o "$floor/$program" "bench/floor/$program.c"
done
for program in send list doctor; do
  cc -O2 -Wno-format-truncation -o "$floor/$program" "bench/floor/$program.c" -lsqlite3 -lm
done

# ---- Processes of our own: one that runs, one that has ended, the frame listener -----
sleep 3600 &
live=$!
pids+=("$live")
true &
dead=$!
wait "$dead"

frames=$work/frames
"$floor/listener" 900 >"$frames" &
pids+=("$!")
listener_pid=$!
for _ in $(seq 50); do
  [ -s "$frames" ] && break
  sleep 0.1
done
port=$(head -n 1 "$frames")
[ -n "$port" ] || { echo "the listener did not start" >&2; exit 1; }
address=127.0.0.1:$port

echo "building the homes in $work" >&2
bash bench/fixture.sh "$work/send" 10 "$live" "$dead" "$address" "$listener_pid"
bash bench/fixture.sh "$work/h100" 100 "$live" "$dead" "$address" "$listener_pid"
bash bench/fixture.sh "$work/h1000" 1000 "$live" "$dead" "$address" "$listener_pid"

cat >"$work/insert.sql" <<'EOF'
PRAGMA journal_mode=WAL;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        );
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)
  VALUES ('bench-sqlite3', 'hello', unixepoch(), 0, 0);
EOF

# ---- Same answers -------------------------------------------------------------------
for home in h100 h1000; do
  for command in list doctor; do
    a=$(ZUND_HOME=$work/$home "$merl" "$command")
    b=$(ZUND_HOME=$work/$home "$floor/$command")
    if [ "$a" != "$b" ]; then
      echo "merl $command and its floor disagree on $home:" >&2
      diff <(echo "$a" | tr '{' '\n') <(echo "$b" | tr '{' '\n') >&2 || true
      exit 1
    fi
  done
done

# ---- Delivery counters --------------------------------------------------------------
spool_rows() { sqlite3 "$work/send/merlery/$1/spool.db" "SELECT COUNT(*) FROM messages"; }
frames_from() { grep -c "^__REPLY_TO__:$1\$" "$frames" || true; }
# A counter for a command: "spool TARGET", "frames SENDER" or "none".
count() {
  case $1 in
    spool) spool_rows "$2" ;;
    frames) frames_from "$2" ;;
    none) echo 0 ;;
  esac
}

median() { sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

declare -A median_time
table=()

# ratio LABEL HOME COMMAND_A COUNTER_A COMMAND_B COUNTER_B
ratio() {
  local label=$1 home=$2 a=$3 counter_a=$4 b=$5 counter_b=$6
  local before_a before_b ratios=() cpu_ratios=() times_a=() times_b=() r csv=$work/round.csv
  before_a=$(count $counter_a)
  before_b=$(count $counter_b)
  for ((r = 0; r < ROUNDS; r++)); do
    local first=$a second=$b
    if ((r % 2)); then first=$b second=$a; fi
    ZUND_HOME=$home hyperfine -N --style none --warmup 1 --runs "$RUNS" \
      --export-csv "$csv" "$first" "$second" >/dev/null 2>&1
    # command,mean,stddev,median,user,system,min,max: the median is the fourth field from
    # the end, the mean user and system times the third and second.
    local t1 t2 c1 c2
    t1=$(awk -F, 'NR == 2 {print $(NF-4)}' "$csv")
    t2=$(awk -F, 'NR == 3 {print $(NF-4)}' "$csv")
    c1=$(awk -F, 'NR == 2 {print $(NF-3) + $(NF-2)}' "$csv")
    c2=$(awk -F, 'NR == 3 {print $(NF-3) + $(NF-2)}' "$csv")
    if ((r % 2)); then
      local t=$t1 c=$c1
      t1=$t2 t2=$t c1=$c2 c2=$c
    fi
    times_a+=("$t1")
    times_b+=("$t2")
    ratios+=("$(awk -v x="$t1" -v y="$t2" 'BEGIN {printf "%.4f", x / y}')")
    cpu_ratios+=("$(awk -v x="$c1" -v y="$c2" 'BEGIN {printf "%.4f", (y > 0) ? x / y : 0}')")
  done
  local per_command=$((ROUNDS * (RUNS + 1)))
  local expect_a=$per_command expect_b=$per_command
  if [ "$counter_a" = "$counter_b" ]; then expect_a=$((2 * per_command)) expect_b=$expect_a; fi
  for side in a b; do
    local counter before expect after
    if [ $side = a ]; then counter=$counter_a before=$before_a expect=$expect_a
    else counter=$counter_b before=$before_b expect=$expect_b; fi
    [ "$counter" = none ] && continue
    after=$(count $counter)
    if [ $((after - before)) -ne "$expect" ]; then
      echo "$label: $counter grew by $((after - before)), expected $expect" >&2
      exit 1
    fi
  done
  local m mc ma mb
  m=$(printf '%s\n' "${ratios[@]}" | median)
  mc=$(printf '%s\n' "${cpu_ratios[@]}" | median)
  ma=$(printf '%s\n' "${times_a[@]}" | median)
  mb=$(printf '%s\n' "${times_b[@]}" | median)
  median_time[$label/a]=$ma
  median_time[$label/b]=$mb
  table+=("$(printf '| %s | %.2f | %.2f | %.2f ms | %.2f ms |' "$label" "$m" "$mc" \
    "$(awk -v t="$ma" 'BEGIN {print t * 1000}')" "$(awk -v t="$mb" 'BEGIN {print t * 1000}')")")
  echo "${table[-1]}" >&2
}

send_merl="$merl send spool-merl hello --from bench-merl"
send_floor="$floor/send spool-floor hello bench-floor"
tcp_merl="$merl send tcp-merl hello --from bench-merl"
tcp_floor="$floor/send tcp-floor hello bench-floor"
sqlite_tool="sqlite3 $work/send/merlery/spool-sqlite3/spool.db '.read $work/insert.sql'"

ratio "merl --version / empty C program" "$work/send" "$merl --version" none "$floor/empty" none
ratio "send, spool road / floor" "$work/send" "$send_merl" "spool spool-merl" "$send_floor" "spool spool-floor"
ratio "send, TCP road / floor" "$work/send" "$tcp_merl" "frames bench-merl" "$tcp_floor" "frames bench-floor"
ratio "send, spool road / sqlite3 tool" "$work/send" "$send_merl" "spool spool-merl" "$sqlite_tool" "spool spool-sqlite3"
ratio "list, 100 perches / floor" "$work/h100" "$merl list" none "$floor/list" none
ratio "list, 1000 perches / floor" "$work/h1000" "$merl list" none "$floor/list" none
ratio "doctor, 100 perches / floor" "$work/h100" "$merl doctor" none "$floor/doctor" none
ratio "doctor, 1000 perches / floor" "$work/h1000" "$merl doctor" none "$floor/doctor" none
ratio "control: empty C program / itself" "$work/send" "$floor/empty" none "$floor/empty" none
ratio "control: floor send / itself" "$work/send" "$send_floor" "spool spool-floor" "$send_floor" "spool spool-floor"
ratio "control: merl list, 100 perches / itself" "$work/h100" "$merl list" none "$merl list" none

# Peak memory: the median over RSS_RUNS runs of the maximum resident set, in KiB.
peak_kib() {
  local home=$1
  shift
  for _ in $(seq "$RSS_RUNS"); do
    ZUND_HOME=$home /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    cat "$work/rss"
  done | median
}
memory=()
for command in list doctor; do
  m=$(peak_kib "$work/h1000" "$merl" "$command")
  f=$(peak_kib "$work/h1000" "$floor/$command")
  memory+=("$(awk -v c="$command" -v m="$m" -v f="$f" \
    'BEGIN {printf "| %s, 1000 perches | %.1f MiB | %.1f MiB | %.2f |", c, m / 1024, f / 1024, m / f}')")
done

growth() {
  local command=$1
  awk -v m1="${median_time[$command, 100 perches / floor/a]}" \
    -v m2="${median_time[$command, 1000 perches / floor/a]}" \
    -v f1="${median_time[$command, 100 perches / floor/b]}" \
    -v f2="${median_time[$command, 1000 perches / floor/b]}" -v c="$command" \
    'BEGIN {printf "| %s | %.2f | %.2f |\n", c, m2 / m1, f2 / f1}'
}

echo
echo "merl: $merl ($(file -b "$merl" | cut -d, -f1-2 | tr -d '\n'); $(stat -c %s "$merl") bytes)"
echo "machine: $(nproc) cores, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds: $ROUNDS × $RUNS runs per command (after one warm-up run each round)"
echo
echo "| command | merl / floor | CPU time ratio | merl (median) | floor (median) |"
echo "|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo
echo "| peak memory | merl | floor | merl / floor |"
echo "|---|---|---|---|"
printf '%s\n' "${memory[@]}"
echo
echo "| growth, 100 to 1000 perches (time ratio) | merl | floor |"
echo "|---|---|---|"
growth list
growth doctor
