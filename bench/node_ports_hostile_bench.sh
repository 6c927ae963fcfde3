#!/usr/bin/env bash
# The node port under the issue's attacks, against a manager on loopback in
# network and mount namespaces of its own (no server runs):
#   - memory: the manager's resident size before, at its highest during and
#     one second after three parallel 200 MiB request lines of logged-in
#     clients, with what each line was answered;
#   - connections: 19 700 idle connections from one address, the manager's
#     descriptors before and during the flood, how the flood was answered,
#     and the time of a manager-port session beside the same without flood
#     (the floor);
#   - churn: another local account (nobody) connects and closes at once
#     from 8 processes for 5 s; root's `node_tree_client get / info`
#     without the flood (the floor, median of 5), during it, and started
#     the moment the flood ends, with the port's accept queue then;
#   - remote: another host (a network namespace of its own, 100 addresses
#     of the manager's /24) opens 64 logged-in idle connections from each;
#     root's get / info beside the floor while they are held.
# The last two run a manager with the node server's default limits and an
# open-file limit of 20 000 (so MaxSessions 5 000).
# Prints a table with the 1-minute load average beside each figure.
#
#   bench/node_ports_hostile_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench. QV_BENCH_PARTS picks parts (default
# "memory connections churn remote"); QV_BENCH_ATTACK names the attack
# program of another build (to measure an older manager with this one's).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
# shellcheck source=bench/bench_netns.sh
source "$top/bench/bench_netns.sh"
bench_in_netns --multicast "$0" "$build"

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built node_ports_attack_bench node_tree_client
attack=${QV_BENCH_ATTACK:-$build/bench/node_ports_attack_bench}
tree=$build/examples/node_tree_client
parts=${QV_BENCH_PARTS:-memory connections churn remote}
part() { case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvportsbench.XXXXXX")
chmod 755 "$work"
trap 'stop_programs' EXIT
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

row() { printf '| %s | %s | %s |\n' "$@"; }
row "what" "figure" "load"
row "---" "---" "---"

if part memory || part connections; then
lay_root "$work/root" 0
start_manager "$work/root"
"$client" ready 127.0.0.1 "$mport" 60 >/dev/null
for _ in $(seq 1 200); do
  grep -q "Waiting for remote connections" "$work/root/Network/quorvel.log" 2>/dev/null && break
  sleep 0.1
done
sleep 2
fi

# Memory.
if part memory; then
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
fi

# Connections.
if part connections; then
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
fi
part memory || part connections && stop_programs

accept_queue() { ss -Hltn "sport = :$nport" | awk '{ q += $2 } END { print q + 0 }'; }
node_manager() {  # security lines of vennic.cfg
  { cat "$top/tests/e2e/vennicd_quiet.cfg"; printf '%b' "$1"; } >"$work/vennic.cfg"
  rm -rf "$work/root"
  lay_root "$work/root" 0
  ulimit -Sn 20000
  VENNICD_CONFIG=$work/vennic.cfg start_node_manager "$work/root"
  ulimit -Sn 65536 2>/dev/null || true
  sleep 2
}

if part churn; then
  node_manager ""
  row "churn: get / info, no flood (floor, ms, median of 5)" "$(info_median)" "$(load)"
  pids=()
  for i in 1 2 3 4 5 6 7 8; do
    setpriv --reuid=65534 --regid=65534 --clear-groups "$attack" churn "$nport" 5 >"$work/churn$i.out" &
    pids+=($!)
  done
  sleep 2.5
  row "churn: get / info 2.5 s into the flood (ms)" "$(info_ms 2>&1 | tr -d '\n')" "$(load)"
  wait "${pids[@]}" || true
  queued=$(accept_queue)
  row "churn: get / info started as the flood ended (ms)" "$(info_ms 2>&1 | tr -d '\n')" "$(load)"
  row "churn: accept queue as the flood ended" "$queued" "$(load)"
  row "churn: connects of the 8 processes in 5 s" "$(awk '{ m += $2 } END { print m }' "$work"/churn*.out)" "$(load)"
  row "churn: get / info 1 s later (ms, median of 5)" "$(sleep 1; info_median)" "$(load)"
  stop_programs
fi

if part remote; then
  # The other host: a namespace of its own, held by a process that ends
  # with this script, linked by a veth pair; 100 addresses of 10.77.0.0/24.
  unshare -n sh -c "while kill -0 $$ 2>/dev/null; do sleep 1; done" &
  host=$!
  sleep 0.2
  ip link add vbA type veth peer name vbB netns "$host"
  ip addr add 10.77.0.254/24 dev vbA && ip link set vbA up
  seq 1 100 | sed "s|.*|addr add 10.77.0.&/24 dev vbB|" | nsenter -t "$host" -n ip -batch -
  nsenter -t "$host" -n ip link set vbB up
  nsenter -t "$host" -n ip link set lo up
  node_manager "AllowedClients = 127.0.0.0/8, 10.77.0.0/24\n"
  row "remote: get / info, no flood (floor, ms, median of 5)" "$(info_median)" "$(load)"
  mkfifo "$work/remote.hold"
  nsenter -t "$host" -n "$attack" idle "$nport" 6400 100 1 10.77.0.254 10.77.0 <"$work/remote.hold" >"$work/remote.out" &
  flood_pid=$!
  exec 3>"$work/remote.hold"
  for _ in $(seq 1 1200); do
    grep -q connected "$work/remote.out" 2>/dev/null && break
    sleep 0.1
  done
  row "remote: get / info beside 6 400 connections of 100 addresses (ms, median of 5)" "$(info_median 2>&1 | tr '\n' ' ')" "$(load)"
  row "remote: the host's connections" "$(grep connected "$work/remote.out")" "$(load)"
  exec 3>&-
  wait "$flood_pid" || true
  row "remote: the host's connections at the end" "$(grep held "$work/remote.out")" "$(load)"
  stop_programs
  kill "$host" 2>/dev/null || true
fi
