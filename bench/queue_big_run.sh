#!/usr/bin/env bash
# One large job of no-op tasks through the real programs, run by hand (never
# in CI): a manager and N server instances on loopback, the job submitted
# through the client API, assigned, run by the command job adapter, its
# results reported and written to the job log. Prints the progress every
# QV_BIG_EVERY seconds (tasks logged complete, rate, the resident memory of
# the manager, of each server and of the adapters they run, the load
# average) until the job completes or QV_BIG_LIMIT seconds have passed
# since the end of the submission (the rates count from there too); then
# each process's peak resident size (VmHWM) and the size of the job log
# beside its state blocks.
#
#   bench/queue_big_run.sh [BUILD_DIR]
#
#   QV_BIG_TASKS    tasks of the job            (1000000)
#   QV_BIG_SERVERS  server instances            (4)
#   QV_BIG_LIMIT    seconds to follow the job   (3600)
#   QV_BIG_EVERY    seconds between two looks   (60)
#   QV_BIG_PEER_MIB the manager's PeerMemoryMiB (unset: its default, under
#                   which it refuses a job of a million tasks as too big)
#   QV_BIG_SUBMIT_AT seconds after the manager's start to submit the job
#                   (unset: at once). The manager's heap trimmer looks every
#                   10 s from its start; 13 puts its look at 20 s inside the
#                   job's intake, which is what some runs meet by chance.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
tasks=${QV_BIG_TASKS:-1000000}
servers=${QV_BIG_SERVERS:-4}
limit=${QV_BIG_LIMIT:-3600}
every=${QV_BIG_EVERY:-60}

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
client=$build/bench/queue_client_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/qvbig.XXXXXX")
most_servers=$servers
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"

mib() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "-"; }
rss() { mib "$manager_pid" VmRSS; }
# The servers' resident sizes (MiB), one after another.
server_rss() {
  local p out=""
  for p in "${server_pids[@]}"; do out+="$(mib "$p" "${1:-VmRSS}") "; done
  echo "${out% }"
}
# The adapters' resident sizes (MiB): the processes each server started.
adapter_rss() {
  local p c out=""
  for p in "${server_pids[@]}"; do
    for c in $(pgrep -P "$p" 2>/dev/null); do out+="$(mib "$c" VmRSS) "; done
  done
  echo "${out% }"
}
load() { cut -d' ' -f1 /proc/loadavg; }

root=$work/big
if [ -n "${QV_BIG_PEER_MIB:-}" ]; then
  lay_root "$root" "$servers"
  sed -i "s|<ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC>|&<PeerMemoryMiB>$QV_BIG_PEER_MIB</PeerMemoryMiB>|" \
    "$root/Network/quorvel.xml"
  start_manager "$root"
  "$client" ready 127.0.0.1 "$mport" 60 >/dev/null
  start_servers "$root" "$servers"
  wait_registered "$root" "$servers"
else
  start_queue "$root" "$servers"
fi
server_pids=("${pids[@]:1}")
if [ -n "${QV_BIG_SUBMIT_AT:-}" ]; then
  # The manager's age from its start time in clock ticks since boot.
  ticks=$(getconf CLK_TCK)
  started=$(awk '{ print $22 }' "/proc/$manager_pid/stat")
  up=$(awk '{ print $1 }' /proc/uptime)
  wait_s=$(awk -v s="$started" -v t="$ticks" -v u="$up" -v at="$QV_BIG_SUBMIT_AT" 'BEGIN { w = at - (u - s / t); printf "%.2f", (w > 0 ? w : 0) }')
  sleep "$wait_s"
fi
echo "resident memory before the job: manager $(rss) MiB, servers $(server_rss) MiB (load $(load))"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
submitted=$(now)
out=$("$client" submitone 127.0.0.1 "$mport" "$tasks")
# The rates count from the end of the submission: its own time is printed
# apart.
start=$(now)
echo "submitted $tasks tasks in $(awk -v a="$submitted" -v b="$start" 'BEGIN { printf "%.1f", b - a }') s: $out; manager $(rss) MiB (load $(load))"
done_count=0
while :; do
  elapsed=$(since "$start")
  log=$(find "$root/Network/Jobs" -name 'bench-big-*.log' | head -1)
  done_count=0
  if [ -n "$log" ]; then done_count=$(grep -c ' PRG TS:' "$log" || true); fi
  rate=$(awk -v d="$done_count" -v s="$elapsed" 'BEGIN { printf "%.1f", (s > 0 ? d / s : 0) }')
  echo "after ${elapsed} s: $done_count of $tasks tasks logged complete, $rate tasks/s, manager $(rss) MiB, servers $(server_rss) MiB, adapters $(adapter_rss) MiB, load $(load)"
  [ "$done_count" -ge "$tasks" ] && break
  # The last look comes at the limit, not up to a whole interval after it.
  left=$(awk -v l="$limit" -v e="$elapsed" 'BEGIN { printf "%.1f", l - e }')
  awk -v l="$left" 'BEGIN { exit !(l <= 0) }' && break
  sleep "$(awk -v l="$left" -v e="$every" 'BEGIN { print (l < e ? l : e) }')"
done
if [ "$done_count" -ge "$tasks" ]; then
  echo "complete: $tasks tasks in $(since "$start") s after the submission"
else
  echo "stopped after $(since "$start") s (limit $limit s) with $done_count of $tasks tasks complete"
fi
echo "peak resident memory: manager $(mib "$manager_pid" VmHWM) MiB, servers $(server_rss VmHWM) MiB"
# The job log at the job's end and once the manager has stopped, beside one
# state block and the target of three blocks plus one progress line per task.
if [ -n "$log" ]; then
  echo "job log at the end: $(job_log_size "$log" "$tasks") (load $(load))"
  stop_programs
  echo "job log after the manager stopped: $(job_log_size "$log" "$tasks")"
fi
