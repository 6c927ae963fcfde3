#!/usr/bin/env bash
# Jobs per second made through the manager's node tree (a "JOB" node, its
# "info" and "xmlDetails" streams, "waiting" into "state"), beside the same
# number of jobs submitted through the client API (queue_client_bench
# submit: queue_bench.sh's figure), the floor. Each side runs against a
# fresh manager on 127.0.0.1 in a scratch root. Prints a table with the
# 1-minute load average taken right after each figure.
#
#   bench/node_tree_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench. QV_BENCH_JOBS sets the job count (1000).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
jobs=${QV_BENCH_JOBS:-1000}
# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built node_tree_bench
tree=$build/bench/node_tree_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/qvtreebench.XXXXXX")
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
export VENNICD_TCP_NODE_PORT=$((sport + 1)) VENNICD_TCP_FRAME_PORT=$((sport + 2))
load() { cut -d' ' -f1 /proc/loadavg; }

# The floor: the client API's submissions.
lay_root "$work/api" 0
start_manager "$work/api"
"$client" ready 127.0.0.1 "$mport" 60 >/dev/null
out=$("$client" submit 127.0.0.1 "$mport" "$jobs" 0)
api_rate=$(field "$out" jobs_per_s)
api_load=$(load)
stop_programs

# The node tree, once its node server serves.
lay_root "$work/tree" 0
start_node_manager "$work/tree"
# The first job as soon as the node server serves, beside the next one.
out=$("$tree" "127.0.0.1:$VENNICD_TCP_NODE_PORT" 1 "$jobs")
first_s=$(awk '{ print $4 }' <<<"$out")
out=$("$tree" "127.0.0.1:$VENNICD_TCP_NODE_PORT" 1 $((jobs + 1)))
second_s=$(awk '{ print $4 }' <<<"$out")
first_load=$(load)
out=$("$tree" "127.0.0.1:$VENNICD_TCP_NODE_PORT" "$jobs")
tree_rate=$(field "$out" jobs_per_s)
tree_load=$(load)
stop_programs

printf '| %s | %s | %s | %s |\n' "what" "jobs per s" "floor (client API, jobs per s)" "load"
printf '| %s | %s | %s | %s |\n' "---" "---" "---" "---"
printf '| %s | %s | %s | %s |\n' "$jobs jobs through the node tree" "$tree_rate" "$api_rate" "$tree_load / $api_load"
printf '| %s | %s | %s | %s |\n' "first job after the start (s)" "$first_s" "the next job: $second_s s" "$first_load"
awk -v t="$tree_rate" -v a="$api_rate" 'BEGIN { if (a > 0) printf "ratio tree/API: %.2f\n", t / a }'
