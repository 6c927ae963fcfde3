#!/usr/bin/env bash
# How long a well-behaved client of the manager's frame port waits for its
# answers (frame_port_bench): alone (the floor), while ten clients drip
# commands a byte at a time, and while three clients each ask for three
# 1 GiB frames and never read them; with the load average after each case
# and the manager's peak resident size. The manager runs on 127.0.0.1 in a
# scratch root.
#
#   bench/frame_port_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench. QV_BENCH_ROUNDS sets the rounds of each
# case (50).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
rounds=${QV_BENCH_ROUNDS:-50}
# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built frame_port_bench
bench=$build/bench/frame_port_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/qvframebench.XXXXXX")
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
export VENNICD_TCP_NODE_PORT=$((sport + 1)) VENNICD_TCP_FRAME_PORT=$((sport + 2))

lay_root "$work/root" 0
start_node_manager "$work/root"
out=$("$bench" "$VENNICD_TCP_FRAME_PORT" "$rounds")
hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$manager_pid/status")
stop_programs

printf '| %s | %s | %s | %s | %s |\n' "case" "median wait (ms)" "longest wait (ms)" "failed rounds" "load"
printf '| %s | %s | %s | %s | %s |\n' "---" "---" "---" "---" "---"
for c in floor dripping greedy; do
  printf '| %s | %s | %s | %s | %s |\n' "$c" "$(field "$out" "${c}_median_ms")" "$(field "$out" "${c}_max_ms")" \
    "$(field "$out" "${c}_failed")" "$(field "$out" "${c}_load")"
done
echo "manager peak resident size: $((hwm / 1024)) MiB"
