#!/usr/bin/env bash
# The node port shared with floods of other accounts, against a manager on
# loopback in network and mount namespaces of its own (no server runs, so
# the job waits), the example's log levels (no debug lines): a job of
# QV_BENCH_TASKS tasks (default 200 000) is submitted through the manager
# API, then root's "get / info" (node_tree_client) is timed with no flood
# (the floor) and during each flood:
#   - pieces: 60 connections of the account "nobody" read the job's "tasks"
#     stream piece after piece, over and over;
#   - log: 160 000 questions about a job that does not exist and 500 logins
#     on the node port, the log's lines and rotated copies before and after;
#   - slow: 1 024 connections of 16 accounts (64 each) ask for a piece of
#     the stream and take nothing of it; the manager's resident size before
#     and with them.
# Prints a table with the 1-minute load average beside each figure.
#
#   bench/node_port_fair_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
# shellcheck source=bench/bench_netns.sh
source "$top/bench/bench_netns.sh"
bench_in_netns "$0" "$build"

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built node_tree_client node_port_floods_bench
tree_client=$build/examples/node_tree_client
floods=$build/bench/node_port_floods_bench
tasks=${QV_BENCH_TASKS:-200000}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvfairbench.XXXXXX")
chmod 755 "$work"
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
nport=$((sport + 1))
export VENNICD_TCP_NODE_PORT=$nport VENNICD_TCP_FRAME_PORT=$((sport + 2))
ulimit -n 65536 2>/dev/null || true
load() { cut -d' ' -f1 /proc/loadavg; }
rss() { awk '/VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
rss_kib() { awk '/VmRSS/ { printf "%d", $2 }' "/proc/$1/status"; }
# The flood program's own last line (its library prints a start line).
said() { tail -n 1 "$1"; }
now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
timed() {
  local t0 t1
  t0=$(now)
  "$tree_client" "127.0.0.1:$nport" get / info >/dev/null 2>&1 || { echo failed; return; }
  t1=$(now)
  echo "$(ms "$t0" "$t1")"
}
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%s (highest %s, %d calls)", v[int((NR + 1) / 2)], v[NR], NR }'; }
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
log_lines() { cat "$work/root/Network/quorvel.log"* 2>/dev/null | wc -l; }
rotated() { find "$work/root/Network" -name 'quorvel.log.*' | wc -l; }

lay_root "$work/root" 0
start_node_manager "$work/root"
sleep 2

row() { printf '| %s | %s | %s |\n' "$@"; }
row "what" "figure" "load"
row "---" "---" "---"

for _ in $(seq 1 10); do timed; done >"$work/floor"
row "root's \"get / info\", no flood (ms): median" "$(spread <"$work/floor")" "$(load)"

"$client" submitone 127.0.0.1 "$mport" "$tasks" >"$work/submit.out"
job=$((16#$(awk '/^handle/ { print $2 }' "$work/submit.out")))
sleep 5

# Piece readers of one account.
exec 3> >(as 65534 "$floods" pieces "$nport" "$job" 60 >"$work/pieces.out")
sleep 3
for _ in $(seq 1 10); do timed; sleep 0.2; done >"$work/during_pieces"
exec 3>&-
sleep 2
row "root's \"get / info\" during 60 piece readers of \"nobody\" (ms): median" "$(spread <"$work/during_pieces")" "$(load)"
row "the readers: $(said "$work/pieces.out")" "-" "$(load)"

# Logged requests.
lines_before=$(log_lines)
rot_before=$(rotated)
(as 65534 "$floods" unknown "$nport" 160000 >"$work/unknown.out"; as 65534 "$floods" logins "$nport" 500 >"$work/logins.out") &
flood=$!
: >"$work/during_log"
while kill -0 "$flood" 2>/dev/null; do timed >>"$work/during_log"; sleep 0.2; done
wait "$flood"
sleep 11  # the counts of the interval are posted
row "root's \"get / info\" during 160 000 unknown-job requests and 500 logins (ms): median" "$(spread <"$work/during_log")" "$(load)"
row "the flood: $(said "$work/unknown.out"), $(said "$work/logins.out"); log lines added, rotations" \
  "$(($(log_lines) - lines_before)), $(($(rotated) - rot_before))" "$(load)"

# Readers that take nothing.
before=$(rss_kib "$manager_pid")
slow_pids=()
for a in $(seq 1 16); do
  uid=$((40000 + a))
  exec {fd}> >(as "$uid" "$floods" slow "$nport" "$job" 64 >"$work/slow$a.out")
  slow_pids+=("$fd")
done
for _ in $(seq 1 600); do
  [ "$(cat "$work"/slow*.out 2>/dev/null | grep -c '^asked' || true)" -ge 16 ] && break
  sleep 0.2
done
sleep 1
during=$(rss_kib "$manager_pid")
for _ in $(seq 1 10); do timed; sleep 0.2; done >"$work/during_slow"
asked=$(cat "$work"/slow*.out | awk '/^asked/ { n += $2 } END { print n + 0 }')
for fd in "${slow_pids[@]}"; do exec {fd}>&-; done
sleep 2
row "root's \"get / info\" beside $asked readers that take nothing (ms): median" "$(spread <"$work/during_slow")" "$(load)"
row "manager RSS before / with them / 2 s after (MiB); KiB per reader" \
  "$((before / 1024)) / $((during / 1024)) / $(rss "$manager_pid"); $(( (during - before) / (asked > 0 ? asked : 1) ))" "$(load)"
