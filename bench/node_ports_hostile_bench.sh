#!/usr/bin/env bash
# The node port under the issue's attacks, against a manager on loopback in
# network and mount namespaces of its own (no server runs):
#   - memory: the manager's resident size before, at its highest during and
#     one second after three parallel 200 MiB request lines of logged-in
#     clients, with what each line was answered;
#   - connections: 19 700 idle connections from one address, the manager's
#     descriptors before and during the flood, how the flood was answered,
#     and the time of a manager-port session beside the same without flood
#     (the floor).
# Prints a table with the 1-minute load average beside each figure.
#
#   bench/node_ports_hostile_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
# shellcheck source=bench/bench_netns.sh
source "$top/bench/bench_netns.sh"
bench_in_netns --multicast "$0" "$build"

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built node_ports_attack_bench
attack=$build/bench/node_ports_attack_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/qvportsbench.XXXXXX")
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
nport=$((sport + 1))
export VENNICD_TCP_NODE_PORT=$nport VENNICD_TCP_FRAME_PORT=$((sport + 2))
ulimit -n 65536 2>/dev/null || true
load() { cut -d' ' -f1 /proc/loadavg; }
rss() { awk '/VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

lay_root "$work/root" 0
start_manager "$work/root"
"$client" ready 127.0.0.1 "$mport" 60 >/dev/null
for _ in $(seq 1 200); do
  grep -q "Waiting for remote connections" "$work/root/Network/quorvel.log" 2>/dev/null && break
  sleep 0.1
done
sleep 2

row() { printf '| %s | %s | %s |\n' "$@"; }
row "what" "figure" "load"
row "---" "---" "---"

# Memory.
before=$(rss "$manager_pid")
"$attack" lines "$nport" 3 200 >"$work/lines.out" &
lines_pid=$!
peak=$before
while kill -0 "$lines_pid" 2>/dev/null; do
  r=$(rss "$manager_pid")
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.05
done
wait "$lines_pid"
sleep 1
after=$(rss "$manager_pid")
row "manager RSS before three 200 MiB lines (MiB)" "$before" "$(load)"
row "manager RSS at its highest during them (MiB)" "$peak" "$(load)"
row "manager RSS 1 s after their answers (MiB)" "$after" "$(load)"
row "answers of the three lines" "$(grep -v Registered "$work/lines.out" | sort | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)/\2 x\1/' | paste -sd';')" "$(load)"

# Connections.
session_ms() {
  local t0 t1
  t0=$(now)
  "$client" ready 127.0.0.1 "$mport" 10 >/dev/null
  t1=$(now)
  ms "$t0" "$t1"
}
floor_ms=$(session_ms)
floor_fds=$(fds "$manager_pid")
mkfifo "$work/hold"
"$attack" flood "$nport" 19700 127.0.0.7 <"$work/hold" >"$work/flood.out" &
flood_pid=$!
exec 3>"$work/hold"
for _ in $(seq 1 600); do
  grep -q connected "$work/flood.out" 2>/dev/null && break
  sleep 0.1
done
sleep 1
flood_fds=$(fds "$manager_pid")
flood_ms=$(session_ms)
exec 3>&-
wait "$flood_pid"
row "manager descriptors, no flood" "$floor_fds" "$(load)"
row "manager descriptors, 19 700 connections of one address" "$flood_fds" "$(load)"
row "flood" "$(grep -v Registered "$work/flood.out" | tr "\n" ";")" "$(load)"
row "manager-port session, no flood (ms)" "$floor_ms" "$(load)"
row "manager-port session during the flood (ms)" "$flood_ms" "$(load)"
