#!/usr/bin/env bash
# The node port under heavy readers, against a manager on loopback in
# network and mount namespaces of its own (no server runs, so the job
# waits): a job of QV_BENCH_TASKS tasks (default 1 000 000) is submitted
# through the manager API, then its "tasks" stream is read by one and by three
# node_tree_client readers at once while another client asks "get / info"
# and "list /" every half second. Prints a table: the good client's times
# without readers (the floor) and during the reads, each read's time and
# size, and the manager's resident size before, at its highest during (the
# kernel's high-water mark, reset before each read) and after the reads,
# then the job's "info", "state" and "xmlDetails" (the good client asked
# meanwhile), with the 1-minute load average beside each figure. The good
# client and the memory are sampled until the last of the readers ends.
#
#   bench/node_port_heavy_reader_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench. With QV_BENCH_PREBUILT=1 the build is
# taken as it stands, unchecked (a build of an earlier commit to compare with).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
# shellcheck source=bench/bench_netns.sh
source "$top/bench/bench_netns.sh"
bench_in_netns "$0" "$build"

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built node_tree_client
tree_client=$build/examples/node_tree_client
tasks=${QV_BENCH_TASKS:-1000000}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvreaderbench.XXXXXX")
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
nport=$((sport + 1))
export VENNICD_TCP_NODE_PORT=$nport VENNICD_TCP_FRAME_PORT=$((sport + 2))
load() { cut -d' ' -f1 /proc/loadavg; }
rss() { awk '/VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
# The highest resident size since the last reset_peak (MiB): the kernel's
# own high-water mark, so no peak between two samples is missed. Where it
# cannot be reset, the highest of the samples taken meanwhile stands in.
reset_peak() { { echo 5 >"/proc/$1/clear_refs"; } 2>/dev/null && peak_kept=1 || peak_kept=0; }
peak_since_reset() { awk '/VmHWM/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
# Whether any of the processes named is still running.
any_running() {
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
node() { "$tree_client" "127.0.0.1:$nport" "$@"; }
# The time of one good client's call, in ms ("failed" when it failed).
timed() {
  local t0 t1
  t0=$(now)
  node "$@" >/dev/null 2>&1 || { echo failed; return; }
  t1=$(now)
  echo "$(ms "$t0" "$t1")"
}
# Median and highest of the numbers on standard input.
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%s (highest %s, %d calls)", v[int((NR + 1) / 2)], v[NR], NR }'; }

lay_root "$work/root" 0
start_node_manager "$work/root"
sleep 2
started_rss=$(rss "$manager_pid")

row() { printf '| %s | %s | %s |\n' "$@"; }
row "what" "figure" "load"
row "---" "---" "---"

for _ in $(seq 1 5); do timed get / info; done >"$work/floor_info"
for _ in $(seq 1 5); do timed list /; done >"$work/floor_list"
row "good client \"get / info\", no reader (ms): median" "$(spread <"$work/floor_info")" "$(load)"
row "good client \"list /\", no reader (ms): median" "$(spread <"$work/floor_list")" "$(load)"

t0=$(now)
"$client" submitone 127.0.0.1 "$mport" "$tasks" >"$work/submit.out"
t1=$(now)
job=$((16#$(awk '/^handle/ { print $2 }' "$work/submit.out")))
row "submission of $tasks tasks through the manager API (ms)" "$(ms "$t0" "$t1")" "$(load)"
# Resident size once the submission's memory has been given back.
sleep 12

for readers in 1 3; do
  before=$(rss "$manager_pid")
  peak=$before
  reset_peak "$manager_pid"
  reader_pids=()
  t0=$(now)
  for i in $(seq 1 "$readers"); do
    (node get "$job" tasks >"$work/tasks$i.xml" 2>&1; echo "$? $(ms "$t0" "$(now)")" >"$work/read$i") &
    reader_pids+=("$!")
  done
  : >"$work/during_info"
  : >"$work/during_list"
  # Sampled until the last reader ends, not the first.
  while any_running "${reader_pids[@]}"; do
    timed get / info >>"$work/during_info"
    timed list / >>"$work/during_list"
    r=$(rss "$manager_pid")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.5
  done
  wait "${reader_pids[@]}"
  if [ "$peak_kept" = 1 ]; then peak=$(peak_since_reset "$manager_pid"); fi
  sleep 1
  after=$(rss "$manager_pid")
  row "good client \"get / info\" during $readers read(s) (ms): median" "$(spread <"$work/during_info")" "$(load)"
  row "good client \"list /\" during $readers read(s) (ms): median" "$(spread <"$work/during_list")" "$(load)"
  for i in $(seq 1 "$readers"); do
    read -r status took <"$work/read$i"
    row "read $i of $readers: status, time (ms), bytes, tasks" \
      "$status, $took, $(wc -c <"$work/tasks$i.xml"), $(grep -c '^<task>$' "$work/tasks$i.xml")" "$(load)"
  done
  row "manager RSS before / highest during / 1 s after $readers read(s) (MiB)" "$before / $peak / $after" "$(load)"
done

# The job's other streams: "info" and "state" read only its record;
# "xmlDetails" reads its details, which hold a row per task for the command
# plug-in, while the good client asks "get / info" again and again.
for stream in info state; do
  row "the job's \"$stream\" (ms)" "$(timed get "$job" "$stream")" "$(load)"
done
before=$(rss "$manager_pid")
t0=$(now)
(node get "$job" xmlDetails >"$work/details.xml" 2>&1; echo "$? $(ms "$t0" "$(now)")" >"$work/details.read") &
details_pid=$!
sleep 0.1
: >"$work/during_details"
while kill -0 "$details_pid" 2>/dev/null; do
  timed get / info >>"$work/during_details"
  sleep 0.05
done
wait "$details_pid"
sleep 1
read -r status took <"$work/details.read"
row "the job's \"xmlDetails\": status, time (ms), bytes" "$status, $took, $(wc -c <"$work/details.xml")" "$(load)"
row "good client \"get / info\" during it (ms): median" "$(spread <"$work/during_details")" "$(load)"
row "manager RSS before / 1 s after it (MiB)" "$before / $(rss "$manager_pid")" "$(load)"
row "manager RSS at its start, before the job (MiB)" "$started_rss" "$(load)"
