#!/usr/bin/env bash
# Start-up and job list of builds of the manager taking turns on one queue,
# each figure beside its floor taken just before it, by hand (never in CI).
#
#   bench/queue_turns.sh ROUNDS DIR...
#
# Each DIR holds a `manager` and the `libqueuecore.so.1` it runs with (copies
# out of a RelWithDebInfo build, so that builds of two versions can take
# turns). Every round starts each DIR's manager in turn on the same queue of
# QV_TURNS_QUEUE jobs (10000; made once in QV_TURNS_ROOT, default
# /var/tmp/qvturns, and kept there for the next call) and prints one line:
# the start-up until it answers a job count beside the parse floor
# (queue_floor_bench parse, run just before: the same descriptions and logs
# read and parsed on as many threads as the manager reads them with, the
# lowest of QV_TURNS_FLOOR_RUNS runs, default 3), the manager's processor time
# (user+system) at that moment and its resident memory a second later, then
# the median and largest of 20 "get" requests of the job list beside the
# list floor (queue_floor_bench listfloor), the manager's processor time per
# request, and the 1-minute load average. The client programs come from
# BUILD_DIR (QV_TURNS_BUILD, default build/bench). All traffic stays on
# 127.0.0.1; every manager started here is stopped before the next.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_TURNS_BUILD:-$top/build/bench}
rounds=${1:?rounds}
shift
dirs=("$@")
[ "${#dirs[@]}" -gt 0 ] || { echo "usage: $0 ROUNDS DIR..." >&2; exit 2; }
queue=${QV_TURNS_QUEUE:-10000}
root=${QV_TURNS_ROOT:-/var/tmp/qvturns}
floor_runs=${QV_TURNS_FLOOR_RUNS:-3}

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvturns.XXXXXX")
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# The queue, once: its jobs submitted to a manager of the build.
if [ ! -f "$root/.complete" ]; then
  lay_root "$root" 0
  start_manager "$root"
  "$client" ready 127.0.0.1 "$mport" 60 >/dev/null
  "$client" submit 127.0.0.1 "$mport" "$queue" 0 >/dev/null
  stop_programs
  touch "$root/.complete"
fi
# This call's ports.
config 0A0B0C0D0E0F0102 >"$root/Network/quorvel.xml"
hz=$(getconf CLK_TCK)

for ((r = 1; r <= rounds; r++)); do
  for d in "${dirs[@]}"; do
    parse=$("$floor" parse "$root" 0 "$floor_runs" | awk '$1 == "parse_s" { print $2 }')
    start=$(date +%s.%N)
    LD_LIBRARY_PATH=$d VENNICD_CONFIG=$top/tests/e2e/vennicd_quiet.cfg NW_ROOT_PATH="$root/" "$d/manager" \
      >>"$work/manager.out" 2>&1 &
    manager_pid=$!
    pids+=("$manager_pid")
    "$client" ready 127.0.0.1 "$mport" 600 >/dev/null
    startup=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
    cpu=$(awk -v hz="$hz" '{ printf "%.2f+%.2f", $14 / hz, $15 / hz }' "/proc/$manager_pid/stat")
    sleep 1
    rss=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$manager_pid/status")
    before=$(ticks "$manager_pid")
    list=$("$client" joblist 127.0.0.1 "$mport" 20)
    after=$(ticks "$manager_pid")
    listfloor=$("$floor" listfloor 127.0.0.1 "$mport" 20 | awk '{ print $2 }')
    median=$(awk '{ print $2 }' <<<"$list")
    printf '%-24s start %s s, floor %s (x%s), cpu %s s, rss %s MiB | list %s / %s ms, floor %s (x%s), manager %.1f ms a request | load %s\n' \
      "$(basename "$d")" "$startup" "$parse" "$(ratio "$startup" "$parse")" "$cpu" "$rss" \
      "$median" "$(awk '{ print $3 }' <<<"$list")" "$listfloor" "$(ratio "$median" "$listfloor")" \
      "$(awk -v a="$before" -v b="$after" -v hz="$hz" 'BEGIN { print (b - a) * 1000 / hz / 20 }')" \
      "$(cut -d' ' -f1 /proc/loadavg)"
    stop_programs
  done
done
