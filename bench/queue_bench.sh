#!/usr/bin/env bash
# The queue's figures on this machine: a manager and N server instances on
# loopback in a scratch root, driven through the client API. Prints a table.
#
#   bench/queue_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench (configured RelWithDebInfo with the
# benchmarks when it does not exist yet). Sizes, from the environment:
#   QV_BENCH_TASKS    tasks of the no-op job            (10000)
#   QV_BENCH_SERVERS  server instance counts to try     ("1 2 4")
#   QV_BENCH_JOBS     empty jobs submitted and timed    (1000)
#   QV_BENCH_QUEUE    jobs in the folders at start-up   (10000)
#   QV_BENCH_DETAILS  tasks of the largest job of the adapter block rows,
#                     beside jobs of 100 and 10000 tasks (1000000; 0 skips)
#   QV_BENCH_RESTART_SERVERS  servers of the restart pick-up (2)
# The job log of each run is measured once its manager has stopped, beside
# the size of one state block and the target of three blocks plus one
# progress line per task.
# The manager's processor time per task of each run (all its threads, from
# /proc) is printed beside a process start of the serial floor.
# Every figure is printed beside its floor (the same work without the
# queue, measured in the same run) and the 1-minute load average taken
# right after it.
# All traffic stays on 127.0.0.1; every process started here is stopped at
# the end, also on failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
tasks=${QV_BENCH_TASKS:-10000}
server_counts=${QV_BENCH_SERVERS:-"1 2 4"}
jobs=${QV_BENCH_JOBS:-1000}
queue=${QV_BENCH_QUEUE:-10000}

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
details_tasks=${QV_BENCH_DETAILS:-1000000}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
# The server instances' ports lie below the server port, one each.
most_servers=$(printf '%s\n' $server_counts "${QV_BENCH_RESTART_SERVERS:-2}" 8 | sort -n | tail -1)
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"

declare -A row

load() { cut -d' ' -f1 /proc/loadavg; }
# The processor time (user + system) a process has had, all its threads,
# those ended too (ns; counted by the kernel in clock ticks).
hz=$(getconf CLK_TCK)
cpu_ns() { awk -v hz="$hz" '{ printf "%.0f", ($14 + $15) * 1e9 / hz }' "/proc/$1/stat"; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The serial floor: "true" started and waited for, without the queue, the
# way the adapter starts its tasks (vfork, exec, wait).
out=$("$client" spawn "$tasks")
row[floor]=$(field "$out" spawn_per_s)
row[floorload]=$(load)

# The parallel floor: N such spawn loops at once, one for each server, each
# starting its share of the tasks; tasks per second over all of them.
parallel_spawn() {  # loops -> tasks per second
  local i start loops=()
  start=$(date +%s.%N)
  for ((i = 0; i < $1; i++)); do
    "$client" spawn $((tasks / $1)) >/dev/null &
    loops+=("$!")
  done
  wait "${loops[@]}"
  awk -v t="$(( tasks / $1 * $1 ))" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.1f", t / s }'
}

# Tasks per second for one job of no-op tasks, each beside the parallel
# floor of as many spawn loops as there are servers, taken just before and
# just after the run (the mean of the two: a process start moves with the
# machine's load).
for n in $server_counts; do
  before_floor=$(parallel_spawn "$n")
  root=$work/run$n
  start_queue "$root" "$n"
  cpu_before=$(cpu_ns "$manager_pid")
  out=$("$client" run 127.0.0.1 "$mport" "$tasks" 7200)
  row[cpu$n]=$(awk -v a="$cpu_before" -v b="$(cpu_ns "$manager_pid")" -v t="$tasks" 'BEGIN { printf "%.1f", (b - a) / 1000 / t }')
  row[run$n]=$(field "$out" tasks_per_s)
  row[runload$n]=$(load)
  stop_programs
  row[par$n]=$(awk -v a="$before_floor" -v b="$(parallel_spawn "$n")" 'BEGIN { printf "%.1f", (a + b) / 2 }')
  # The job's log once the manager has stopped, beside one state block.
  out=$(job_log_size "$(find "$root/Network/Jobs" -name 'bench-run-*.log' | head -1)" "$tasks")
  row[logbytes$n]=$(field "$out" bytes)
  row[logblock$n]=$(field "$out" block)
  row[logblocks$n]=$(field "$out" blocks)
  row[logtarget$n]=$(field "$out" target)
done

# Restart pick-up: the manager stopped (SIGTERM: it tells its servers it
# goes) and started again under a running job; the time from its start
# until every server has taken a task from it, beside the floor: the same
# start until its manager port answers.
restart_servers=${QV_BENCH_RESTART_SERVERS:-2}
assigned() {  # root instance -> lines of task assignments in its log
  local dir=$1/Network
  if [ "$2" -gt 0 ]; then dir=$dir-$2; fi
  grep -c ' assigned\.$' "$dir/quorvelServer.log" 2>/dev/null || true
}
root=$work/restart
start_queue "$root" "$restart_servers"
"$client" submitone 127.0.0.1 "$mport" $((tasks * 10)) >/dev/null
# Every server at work on the job before the stop.
for _ in $(seq 1 600); do
  busy=0
  for ((i = 0; i < restart_servers; i++)); do
    [ "$(assigned "$root" "$i")" -gt 0 ] && busy=$((busy + 1))
  done
  [ "$busy" -ge "$restart_servers" ] && break
  sleep 0.1
done
sleep 1
kill -TERM "$manager_pid"
wait "$manager_pid" 2>/dev/null || true
declare -a before
for ((i = 0; i < restart_servers; i++)); do before[i]=$(assigned "$root" "$i"); done
start=$(date +%s.%N)
start_manager "$root"
"$client" ready 127.0.0.1 "$mport" 60 >/dev/null
row[restartfloor]=$(seconds_since "$start")
row[restart]=-
for _ in $(seq 1 3000); do
  back=0
  for ((i = 0; i < restart_servers; i++)); do
    [ "$(assigned "$root" "$i")" -gt "${before[i]}" ] && back=$((back + 1))
  done
  if [ "$back" -ge "$restart_servers" ]; then
    row[restart]=$(seconds_since "$start")
    break
  fi
  sleep 0.02
done
row[restartload]=$(load)
stop_programs

# Jobs per second for empty jobs; then the queue filled up for the start-up.
root=$work/queue
lay_root "$root" 0
start_manager "$root"
"$client" ready 127.0.0.1 "$mport" 60 >/dev/null
out=$("$client" submit 127.0.0.1 "$mport" "$jobs" 0)
row[submit]=$(field "$out" jobs_per_s)
row[submitload]=$(load)
if [ "$queue" -gt "$jobs" ]; then
  "$client" submit 127.0.0.1 "$mport" $((queue - jobs)) "$jobs" >/dev/null
fi
stop_programs

# Start-up beside its floor: the same job files read and parsed once.
out=$("$floor" parse "$root")
row[parse]=$(field "$out" parse_s)
start=$(date +%s.%N)
start_manager "$root"
out=$("$client" ready 127.0.0.1 "$mport" 600)
row[startup]=$(seconds_since "$start")
row[startload]=$(load)
row[startjobs]=$(field "$out" jobs)
sleep 1
row[rss]=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$manager_pid/status")
# The job list beside its floor: the same rows formatted and sent over
# loopback.
out=$("$client" joblist 127.0.0.1 "$mport" 20)
row[joblist]=$(awk '{ print $2 }' <<<"$out")
row[joblistmax]=$(awk '{ print $3 }' <<<"$out")
row[joblistcount]=$(awk '{ print $4 }' <<<"$out")
row[listload]=$(load)
out=$("$floor" listfloor 127.0.0.1 "$mport" 20)
row[listfloor]=$(awk '{ print $2 }' <<<"$out")
stop_programs

# One adapter run of a 59-task block of "true" in jobs of 100, 10 000 and
# $details_tasks tasks, beside 59 "true" started from one process
# (bench/adapter_block_bench.sh: its rows close the table).
block_sizes="100 10000"
if [ "$details_tasks" -gt 0 ] && [ "$details_tasks" != 100 ] && [ "$details_tasks" != 10000 ]; then
  block_sizes="$block_sizes $details_tasks"
fi
block_rows=$(QV_BENCH_BLOCK_JOBS=$block_sizes QV_BENCH_NO_HEADER=1 "$top/bench/adapter_block_bench.sh" "$build")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
line() { printf '%-62s %-22s %-22s %s\n' "$1" "$2" "$3" "$4"; }
line "measure" "value" "floor" "load"
line "process floor: start and wait for true (per s)" "${row[floor]}" "-" "${row[floorload]}"
# What a task costs a server beyond its process start, in microseconds: it
# reads the same on any machine, where the ratio moves with the machine's
# process start. Rates over all n servers (or loops) at once.
cost_us() {  # rate floor n
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { if (a > 0 && b > 0) printf "%.0f", n * (1e6 / a - 1e6 / b); else print "-" }'
}
for n in $server_counts; do
  floor_n=${row[par$n]}
  line "$tasks no-op tasks, $n server(s) (tasks per s)" "${row[run$n]}" \
    "$n spawn loop(s) ${floor_n} (x$(ratio "${row[run$n]}" "$floor_n"), +$(cost_us "${row[run$n]}" "$floor_n" "$n") us/task)" \
    "${row[runload$n]}"
done
for n in $server_counts; do
  line "manager processor time per task, $n server(s) (us)" "${row[cpu$n]}" \
    "a process start: $(awk -v f="${row[floor]}" 'BEGIN { if (f > 0) printf "%.0f", 1e6 / f; else print "-" }') us" \
    "${row[runload$n]}"
done
for n in $server_counts; do
  line "job log of the $tasks-task job, $n server(s), at its end (B)" "${row[logbytes$n]}" \
    "block ${row[logblock$n]}; target ${row[logtarget$n]} (x$(ratio "${row[logbytes$n]}" "${row[logtarget$n]}")); ${row[logblocks$n]} block(s) in it" \
    "${row[runload$n]}"
done
line "restart pick-up: manager start to $restart_servers servers at work (s)" "${row[restart]}" \
  "manager port answers: ${row[restartfloor]}" "${row[restartload]}"
line "$jobs empty jobs submitted (jobs per s)" "${row[submit]}" "-" "${row[submitload]}"
line "manager start-up with ${row[startjobs]} jobs (s)" "${row[startup]}" \
  "${row[parse]} (x$(ratio "${row[startup]}" "${row[parse]}"))" "${row[startload]}"
line "manager resident memory with ${row[startjobs]} jobs (MiB)" "${row[rss]}" "-" "${row[startload]}"
line "get job list of ${row[joblistcount]} jobs, median / max (ms)" "${row[joblist]} / ${row[joblistmax]}" \
  "${row[listfloor]} (x$(ratio "${row[joblist]}" "${row[listfloor]}"))" "${row[listload]}"
printf '%s\n' "$block_rows"
