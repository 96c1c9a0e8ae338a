#!/usr/bin/env bash
# Builds a zund home for the benchmark: N perches with records, ready markers and spools,
# a registry, wrapper pid files and every layout directory.
#
#   bench/fixture.sh HOME N LIVE_PID DEAD_PID [LISTENER_ADDRESS LISTENER_PID]
#
# LIVE_PID must be a process the caller started and keeps running (for example `sleep`),
# DEAD_PID one it started and reaped. Perch i (agent-0000 …) is, by i:
#   state         listener, corvel, glim, listener, veyra, working, corvel, tarsen (i mod 8)
#   pid           running (i mod 3 = 0), ended (1), ended with a running parent (2);
#                 a text pid when i mod 25 = 24
#   info.json     missing when i mod 10 = 9
#   ready         when i is even
#   spool.db      three messages, one of them delivered, when i mod 4 = 0; else empty
# The registry holds two rows: an ended process at a closed port, and, when given, the
# listener. Send targets spool-* and tcp-* are perch directories without ready.
set -euo pipefail

home=$1 count=$2 live=$3 dead=$4 listener=${5:-} listener_pid=${6:-}
merlery=$home/merlery

rm -rf "$home"
mkdir -p "$merlery" "$home/veyras/tracked" "$home/pulses" "$home/status" "$home/logs_latest"

create_messages='CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        )'
create_agents='CREATE TABLE IF NOT EXISTS agents (
            id TEXT PRIMARY KEY,
            address TEXT NOT NULL,
            pid INTEGER NOT NULL,
            started TEXT NOT NULL
        )'

# Two spool templates, copied into the perches: empty, and three messages.
templates=$(mktemp -d)
trap 'rm -rf "$templates"' EXIT
sqlite3 "$templates/empty.db" "PRAGMA journal_mode=WAL;" "$create_messages;" >/dev/null
cp "$templates/empty.db" "$templates/three.db"
sqlite3 "$templates/three.db" \
  "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) VALUES
     ('agent-a', 'first message', unixepoch(), 0, 0, 0),
     ('agent-b', 'second message', unixepoch(), 0, 0, 0),
     ('agent-c', 'third message', unixepoch(), 0, 0, 1);" >/dev/null

states=(listener corvel glim listener veyra working corvel tarsen)
dirs=() three=() empty=()
for ((i = 0; i < count; i++)); do
  printf -v id 'agent-%04d' "$i"
  dirs+=("$merlery/$id")
  if ((i % 4 == 0)); then three+=("$merlery/$id/spool.db"); else empty+=("$merlery/$id/spool.db"); fi
done
((count == 0)) || mkdir "${dirs[@]}"
# One process writes every copy of a template.
((${#three[@]} == 0)) || tee "${three[@]}" <"$templates/three.db" >/dev/null
((${#empty[@]} == 0)) || tee "${empty[@]}" <"$templates/empty.db" >/dev/null

for ((i = 0; i < count; i++)); do
  printf -v id 'agent-%04d' "$i"
  dir=$merlery/$id
  case $((i % 3)) in
    0) pid=$live parent=null ;;
    1) pid=$dead parent=null ;;
    2) pid=$dead parent=$live ;;
  esac
  if ((i % 25 == 24)); then pid="\"$pid\""; fi
  if ((i % 10 != 9)); then
    printf '{"merl_id":"%s","started":"2026-01-01T00:00:00Z","mode":"interactive","pid":%s,"session_id":"s-%d","state":"%s","parent_pid":%s,"cwd":"/work/project","project_history":["/work/project"]}\n' \
      "$id" "$pid" "$i" "${states[i % 8]}" "$parent" >"$dir/info.json"
  fi
  if ((i % 2 == 0)); then : >"$dir/ready"; fi
done

for target in spool-merl spool-floor spool-sqlite3 tcp-merl tcp-floor; do
  mkdir "$merlery/$target"
  cp "$templates/empty.db" "$merlery/$target/spool.db"
done

rows="('gone', '127.0.0.1:1', $dead, '2026-01-01T00:00:00Z')"
if [ -n "$listener" ]; then
  rows+=", ('tcp-merl', '$listener', $listener_pid, '2026-01-01T00:00:00Z')"
  rows+=", ('tcp-floor', '$listener', $listener_pid, '2026-01-01T00:00:00Z')"
fi
sqlite3 "$merlery/.registry" "PRAGMA journal_mode=WAL;" "$create_agents;" \
  "INSERT INTO agents (id, address, pid, started) VALUES $rows;" >/dev/null

printf '%s\n' "$live" >"$home/status/.veyra-wrapper-$live.pid"
printf ' %s\r\n' "$dead" >"$home/status/.veyra-wrapper-$dead.pid"
printf 'not a pid\n' >"$home/status/.veyra-wrapper-x.pid"
