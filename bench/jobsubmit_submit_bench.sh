#!/usr/bin/env bash
# jobsubmit against a manager on loopback, beside the client API (the
# floor, queue_client_bench submitone: one job of the same no-op tasks made
# over the manager's own protocol):
#   - one job of 10 000 and of 100 000 generated tasks, to its success
#     line, with the peak memory of jobsubmit and of the manager;
#   - 100 one-task jobs one after another and ten at a time.
# No server runs: the figures are those of the submission alone. The whole
# run happens in network and mount namespaces of its own (loopback with
# multicast, a private /var/tmp), since the client library asks discovery
# on its way. Prints a table with the 1-minute load average beside each
# figure.
#
#   bench/jobsubmit_submit_bench.sh [BUILD_DIR] [ROWS]
#
# BUILD_DIR defaults to build/bench. ROWS "one-task" runs only the rows of
# one-task jobs; the default, "all", runs every row.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
# shellcheck source=bench/bench_netns.sh
source "$top/bench/bench_netns.sh"
bench_in_netns --multicast "$0" "$build" "${2:-all}"
rows=${2:-all}

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built jobsubmit
submit=$build/tools/jobsubmit/jobsubmit

work=$(mktemp -d "${TMPDIR:-/tmp}/qvsubmitbench.XXXXXX")
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
export VENNICD_TCP_NODE_PORT=$((sport + 1)) VENNICD_TCP_FRAME_PORT=$((sport + 2))
load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }

lay_root "$work/root" 0
start_node_manager "$work/root"
# The manager takes new jobs into its queue only after its first 5 s.
sleep 6

row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
row "what" "jobsubmit" "floor (client API)" "ratio" "load"
row "---" "---" "---" "---" "---"

js() {  # jobsubmit arguments...
  local out
  out=$(mktemp "$work/js.XXXXXX")
  "$submit" -manager 127.0.0.1 -port "$VENNICD_TCP_NODE_PORT" -suspended "$@" >"$out" 2>&1 ||
    { cat "$out" >&2; exit 1; }
  grep -q "Successfully submitted job" "$out"
}

big=(10000 100000)
[ "$rows" = one-task ] && big=()
for tasks in "${big[@]}"; do
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$submit" -manager 127.0.0.1 -port "$VENNICD_TCP_NODE_PORT" \
    -suspended -jobName "big$tasks" -numTasks "$tasks" true >"$work/js.out" 2>&1
  t1=$(now)
  grep -q "Successfully submitted job" "$work/js.out"
  js_s=$(secs "$t0" "$t1")
  t0=$(now)
  "$client" submitone 127.0.0.1 "$mport" "$tasks" >/dev/null
  t1=$(now)
  api_s=$(secs "$t0" "$t1")
  row "one job of $tasks tasks (s)" "$js_s" "$api_s" "$(awk -v a="$js_s" -v b="$api_s" 'BEGIN{printf "%.2f", a/b}')" "$(load)"
  row "  peak memory (KiB): jobsubmit, manager so far" "$(cat "$work/rss")" "$(hwm "$manager_pid")" "" ""
done

t0=$(now)
for i in $(seq 1 100); do js -jobName "one$i" true; done
t1=$(now)
js_s=$(secs "$t0" "$t1")
t0=$(now)
for i in $(seq 1 100); do "$client" submitone 127.0.0.1 "$mport" 1 >/dev/null; done
t1=$(now)
api_s=$(secs "$t0" "$t1")
row "100 one-task jobs in turn (s)" "$js_s" "$api_s" "$(awk -v a="$js_s" -v b="$api_s" 'BEGIN{printf "%.2f", a/b}')" "$(load)"

t0=$(now)
# Each batch waits for its own ten runs only (a bare `wait` would wait for
# the manager as well).
for b in $(seq 1 10); do
  batch=()
  for i in $(seq 1 10); do js -jobName "par${b}_$i" true & batch+=($!); done
  for p in "${batch[@]}"; do wait "$p"; done
done
t1=$(now)
js_s=$(secs "$t0" "$t1")
t0=$(now)
for b in $(seq 1 10); do
  batch=()
  for i in $(seq 1 10); do "$client" submitone 127.0.0.1 "$mport" 1 >/dev/null & batch+=($!); done
  for p in "${batch[@]}"; do wait "$p"; done
done
t1=$(now)
api_s=$(secs "$t0" "$t1")
row "100 one-task jobs ten at a time (s)" "$js_s" "$api_s" "$(awk -v a="$js_s" -v b="$api_s" 'BEGIN{printf "%.2f", a/b}')" "$(load)"
stop_programs
