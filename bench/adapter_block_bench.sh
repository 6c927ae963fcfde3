#!/usr/bin/env bash
# One command job adapter run of a 59-task block of "true" in jobs of
# several sizes, beside its floor: 59 "true" started and waited for from one
# process, the way the adapter starts its tasks (vfork, exec, wait). Prints
# one row per job size and the time LaunchApp took to index each file.
#
#   bench/adapter_block_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench; it must hold an up-to-date build of
# jobadapter-nouser, queue_floor_bench and queue_client_bench (the script
# builds nothing and refuses a build that is not up to date). From the
# environment:
#   QV_BENCH_BLOCK_JOBS    the job sizes in tasks      ("100 10000 1000000")
#   QV_BENCH_BLOCK_ROUNDS  rounds, the median is kept  (31)
#   QV_BENCH_NO_HEADER     set: no header line (queue_bench.sh prints its own)
#   QV_BENCH_BLOCK_RERUN   the job size whose block also runs over the logs
#                          of an earlier run of the same tasks, as a job run
#                          again does (10000; a size not in the list: none)
#   QV_BENCH_BLOCK_BESIDE  another adapter program (say, an earlier build)
#                          run beside in the same rounds, on copies of the
#                          same files with indexes of its own; its rows are
#                          marked "(beside)"
#   QV_BENCH_BLOCK_FRESH   set: before each block its job's details file is
#                          written anew and indexed by LaunchApp (neither
#                          timed), so that every block runs in the file's
#                          first seconds, while its index is checked by the
#                          digest of the whole file (see
#                          tools/jobadapter/details_index.h); rows marked
#                          "(fresh file)"
# Each job's details file is written as the server core writes it and gets
# its index from a LaunchApp run, as the server core starts a job. In every
# round each job runs one block (at its start, middle or end, in turn) and
# the floor runs once: the floor first, then the jobs in an order shuffled
# from round to round, so that all of them meet the same load; the load
# average is taken at the end.
# Beside the time, the processor time of each run (the program and the
# processes it waited for: perf's task-clock, when perf can count) reads
# steadier on a busy machine. The cost a task adds is
# (block - floor) / 59 microseconds. Everything stays in a scratch folder;
# nothing is sent anywhere.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
sizes=${QV_BENCH_BLOCK_JOBS:-"100 10000 1000000"}
rounds=${QV_BENCH_BLOCK_ROUNDS:-31}
rerun=${QV_BENCH_BLOCK_RERUN:-10000}
case " $sizes " in *" $rerun "*) ;; *) rerun= ;; esac
# The programs, refused unless the build is up to date (bench_programs.sh).
# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvadpbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/work"

load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { awk -v k="$2" '$1 == k { print $2 }' <<<"$1"; }
line() { printf '%-62s %-22s %-22s %s\n' "$1" "$2" "$3" "$4"; }
# Runs a command; appends its seconds to $1.s and its processor seconds to
# $1.cpu (when perf counts).
use_perf=false
if perf stat -x, -e task-clock -o /dev/null true 2>/dev/null; then use_perf=true; fi
timed() {  # file command...
  local out=$1 start
  shift
  start=$(now)
  if $use_perf; then
    perf stat -x, -e task-clock -o "$out.perf" "$@"
    seconds_since "$start" >>"$out.s"
    awk -F, '$3 == "task-clock" { printf "%.4f\n", $1 / 1000 }' "$out.perf" >>"$out.cpu"
  else
    "$@"
    seconds_since "$start" >>"$out.s"
  fi
}

beside=${QV_BENCH_BLOCK_BESIDE:-}
fresh=${QV_BENCH_BLOCK_FRESH:-}
runs=("$adapter_bin:")
[ -z "$beside" ] || runs+=("$beside:b")

declare -A bytes index
for n in $sizes; do
  out=$("$floor" details "$n" "$work/work/job$n.details")
  bytes[$n]=$(field "$out" details_bytes)
  for r in "${runs[@]}"; do
    program=${r%:*} tag=${r##*:}
    [ -z "$tag" ] || cp "$work/work/job$n.details" "$work/work/job$n$tag.details"
    [ -z "$fresh" ] || cp "$work/work/job$n$tag.details" "$work/job$n$tag.details.written"
    start=$(now)
    "$program" -o LaunchApp -l Info -j "$work/work/job$n$tag.details"
    index[$n$tag]=$(seconds_since "$start")
    : >"$work/block$n$tag.s"; : >"$work/block$n$tag.cpu"
    [ "$n" != "$rerun" ] || { : >"$work/block${n}again$tag.s"; : >"$work/block${n}again$tag.cpu"; }
  done
done
: >"$work/floor.s"; : >"$work/floor.cpu"

# The steps of one round: the floor, then every job with every program in
# an order shuffled anew each round (the same orders in every run), so that
# no job always comes right after the same step. (With one turning order,
# the 100-task block always came right after the floor or the run again,
# and measured 9 to 18 % above the other blocks in some runs.)
adapter_steps=()
for n in $sizes; do
  for r in "${runs[@]}"; do adapter_steps+=("$n:$r"); done
done
if [ -n "$rerun" ]; then
  for r in "${runs[@]}"; do adapter_steps+=("${rerun}again:$r"); done
fi
for ((round = 1; round <= rounds; round++)); do
  order=("${adapter_steps[@]}")
  RANDOM=$round
  for ((k = ${#order[@]} - 1; k > 0; k--)); do
    j=$((RANDOM % (k + 1)))
    swap=${order[k]} order[k]=${order[j]} order[j]=$swap
  done
  sync
  timed "$work/floor" "$client" spawn 59 >/dev/null
  for step in "${order[@]}"; do
    n=${step%%:*} rest=${step#*:}
    program=${rest%:*} tag=${rest##*:}
    name=$n again=false
    if [ "${n%again}" != "$n" ]; then n=${n%again} again=true; fi
    case $((round % 3)) in
      0) first=1 ;;
      1) first=$(( n > 118 ? n / 2 : 1 + (n > 59 ? (n - 59) / 2 : 0) )) ;;
      *) first=$(( n > 59 ? n - 58 : 1 )) ;;
    esac
    count=$(( n < 59 ? n : 59 ))
    # Each block writes its task logs afresh, as in a job's first run; the
    # run again finds the logs of the same block's earlier run, on disk.
    # Every block (and the floor) starts after a sync, so that the file
    # system's work for the logs removed here (and for the run again's)
    # is done before the clock starts, whichever step came before.
    rm -rf "$work/Jobs"
    if $again; then
      "$program" -o NewTask -l Info -j "$work/work/job$n$tag.details" -s "$first" -n "$count" >/dev/null
    fi
    if [ -n "$fresh" ]; then
      rm -f "$work/work/job$n$tag.details"
      cp "$work/job$n$tag.details.written" "$work/work/job$n$tag.details"
      "$program" -o LaunchApp -l Info -j "$work/work/job$n$tag.details"
    fi
    sync
    timed "$work/block$name$tag" "$program" -o NewTask -l Info -j "$work/work/job$n$tag.details" \
      -s "$first" -n "$count" >/dev/null
  done
done
blockfloor=$(median <"$work/floor.s")
cpufloor=$(median <"$work/floor.cpu")
blockload=$(load)

first_size=${sizes%% *}
base=$(median <"$work/block$first_size.s")
[ -n "${QV_BENCH_NO_HEADER:-}" ] || line "measure" "value" "floor" "load"
for r in "${runs[@]}"; do
  tag=${r##*:}
  mark=${tag:+ (beside)}${fresh:+ (fresh file)}
  for n in $sizes ${rerun:+${rerun}again}; do
    block=$(median <"$work/block$n$tag.s")
    label="job of $n tasks"
    [ "${n%again}" = "$n" ] || label="${n%again}-task job run again"
    line "adapter block of 59 tasks, $label$mark (s)" "$block" \
      "$blockfloor (x$(awk -v a="$block" -v b="$blockfloor" 'BEGIN { printf "%.2f", a / b }'), $(awk -v a="$block" -v b="$blockfloor" 'BEGIN { printf "%+.0f", (a - b) * 1e6 / 59 }') us/task; x$(awk -v a="$block" -v b="$base" 'BEGIN { printf "%.3f", a / b }') of $first_size)" \
      "$blockload"
    if $use_perf; then
      cpu=$(median <"$work/block$n$tag.cpu")
      line "  its processor time (s)" "$cpu" \
        "$cpufloor (x$(awk -v a="$cpu" -v b="$cpufloor" 'BEGIN { printf "%.2f", a / b }'), $(awk -v a="$cpu" -v b="$cpufloor" 'BEGIN { printf "%+.0f", (a - b) * 1e6 / 59 }') us/task)" \
        "$blockload"
    fi
  done
done
for r in "${runs[@]}"; do
  tag=${r##*:}
  mark=${tag:+ (beside)}
  for n in $sizes; do
    line "  job of $n tasks$mark: its index by LaunchApp (s; details ${bytes[$n]} B)" "${index[$n$tag]}" "-" "$blockload"
  done
done
