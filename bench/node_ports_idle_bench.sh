#!/usr/bin/env bash
# The node port with many idle connections of another local account, against
# a manager on loopback in network and mount namespaces of its own (no
# server runs). Root's `node_tree_client get / info` is timed without load
# (the floor) and while the account holds its connections; beside each,
# the manager's processor time over the same 15 s, the connections the
# account got and the log lines the flood left.
#   - share: the default settings; the account opens 6 400 idle
#     connections from 127.0.1.1 to 127.0.1.100 (64 each);
#   - no share: MaxSessionsPerAddress = 0; the account holds 4 000
#     logged-in idle connections (the loop's cost with that many; below
#     MaxSessions for an open-file limit of 20 000, so root has room).
#
#   bench/node_ports_idle_bench.sh [BUILD_DIR]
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
require_built node_ports_attack_bench node_tree_client
# QV_BENCH_ATTACK: the attack program of another build (to measure an older manager).
attack=${QV_BENCH_ATTACK:-$build/bench/node_ports_attack_bench}
tree=$build/examples/node_tree_client

work=$(mktemp -d "${TMPDIR:-/tmp}/qvidlebench.XXXXXX")
chmod 755 "$work"
trap 'stop_programs' EXIT
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
nport=$((sport + 1))
export VENNICD_TCP_NODE_PORT=$nport VENNICD_TCP_FRAME_PORT=$((sport + 2))
ulimit -n 65536 2>/dev/null || true
load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)


row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
row "case" "get / info (ms, median of 5)" "manager CPU in 15 s (s)" "the account's connections" "load"
row "---" "---" "---" "---" "---"

one_case() {  # name security-lines count login
  local name=$1 security=$2 count=$3 login=$4 log lines0 t0 c0 c1 got
  { cat "$top/tests/e2e/vennicd_quiet.cfg"; printf '%b' "$security"; } >"$work/vennic.cfg"
  lay_root "$work/root" 0
  VENNICD_CONFIG=$work/vennic.cfg start_node_manager "$work/root"
  sleep 2
  log=$work/root/Network/quorvel.log
  row "$name: floor, no flood" "$(info_median)" "-" "-" "$(load)"
  lines0=$(wc -l <"$log")
  mkfifo "$work/hold"
  setpriv --reuid=65534 --regid=65534 --clear-groups "$attack" idle "$nport" "$count" 100 "$login" \
    <"$work/hold" >"$work/idle.out" &
  local flood_pid=$!
  exec 3>"$work/hold"
  for _ in $(seq 1 600); do
    grep -q connected "$work/idle.out" 2>/dev/null && break
    sleep 0.1
  done
  c0=$(cpu_ticks "$manager_pid")
  t0=$(now)
  local during
  during=$(info_median)
  sleep "$(awk -v a="$t0" -v b="$(now)" 'BEGIN { d = 15 - (b - a); print (d > 0 ? d : 0) }')"
  c1=$(cpu_ticks "$manager_pid")
  got=$(grep connected "$work/idle.out")
  exec 3>&-
  wait "$flood_pid" || true
  row "$name: $count idle connections of another account" "$during" \
    "$(awk -v a="$c0" -v b="$c1" -v h="$hz" 'BEGIN { printf "%.2f", (b - a) / h }')" "$got; $(grep held "$work/idle.out")" "$(load)"
  sleep 12
  row "$name: log lines the flood left" "$(($(wc -l <"$log") - lines0))" "-" "-" "$(load)"
  rm -f "$work/hold"
  stop_programs
}

one_case "share" "" 6400 0
one_case "no share" "MaxSessionsPerAddress = 0\n" 4000 1
