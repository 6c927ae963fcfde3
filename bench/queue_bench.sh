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

work=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
# Ports from the process id, clear of the test range's neighbours.
mport=$((20000 + ($$ % 3000) * 4))
sport=$((mport + 3 + 8))

trap 'stop_programs; rm -rf "$work"' EXIT

# The benchmark measures the queue with jobs of no-op tasks for the adapter
# that runs them under the server's own account (plug-in version 300); its
# scratch settings allow that when it runs as root (AllowRootJobs).
config() {  # server machine tag
  cat <<EOF
<?xml version="1.0" ?>
<SystemConfiguration><GeneralCfg><ManagerPort>$mport</ManagerPort><ServerPort>$sport</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask><HttpRedirection></HttpRedirection></GeneralCfg><TimerCfg><AckTimeout>20000</AckTimeout><AckRetries>6</AckRetries><FastTimeout>4000</FastTimeout></TimerCfg><LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>0</LogDebug><LogDebugex>0</LogDebugex><LogMaxFileSize>10485760</LogMaxFileSize></LogCfg><AppDetails><ManagerSettings><ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC></ManagerSettings><ServerSettings><AllowRootJobs>1</AllowRootJobs><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch><ServerName>127.0.0.1</ServerName><ServerMAC>$1</ServerMAC><Description>bench</Description></ServerSettings></AppDetails></SystemConfiguration>
EOF
}

# A fresh root with the manager's configuration and `n` server instances.
lay_root() {  # dir n
  local root=$1 n=$2 i suffix
  rm -rf "$root"
  mkdir -p "$root/Network"
  config 0A0B0C0D0E0F0102 >"$root/Network/quorvel.xml"
  for ((i = 0; i < n; i++)); do
    suffix=""
    if [ "$i" -gt 0 ]; then suffix="-$i"; fi
    mkdir -p "$root/Network$suffix" "$root/Adapters$suffix"
    cp "$adapter_bin" "$root/Adapters$suffix/"
    if [ "$i" -gt 0 ]; then config "$(printf "0A0B0C0D0E0F01%02X" $((2 + i)))" >"$root/Network$suffix/quorvel.xml"; fi
  done
}

start_manager() {  # root
  NW_ROOT_PATH="$1/" "$manager_bin" >>"$work/manager.out" 2>&1 &
  manager_pid=$!
  pids+=("$manager_pid")
}

start_servers() {  # root n
  local i
  for ((i = 0; i < $2; i++)); do
    if [ "$i" -eq 0 ]; then
      NW_ROOT_PATH="$1/" "$server_bin" >>"$work/server$i.out" 2>&1 &
    else
      NW_ROOT_PATH="$1/" "$server_bin" -n "$i" >>"$work/server$i.out" 2>&1 &
    fi
    pids+=("$!")
  done
}

wait_registered() {  # root n
  for _ in $(seq 1 600); do
    local count
    count=$(find "$1/Network/Servers" -maxdepth 1 -name '*.xml' 2>/dev/null | wc -l)
    [ "$count" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "servers did not register" >&2
  return 1
}

field() {  # text key -> value after the key
  awk -v k="$2" '$1 == k { print $2 }' <<<"$1"
}

declare -A row

# The floor: "true" started and waited for, without the queue.
out=$("$client" spawn "$tasks")
row[floor]=$(field "$out" spawn_per_s)

# Tasks per second for one job of no-op tasks.
for n in $server_counts; do
  root=$work/run$n
  lay_root "$root" "$n"
  start_manager "$root"
  "$client" ready 127.0.0.1 "$mport" 60 >/dev/null
  start_servers "$root" "$n"
  wait_registered "$root" "$n"
  out=$("$client" run 127.0.0.1 "$mport" "$tasks" 1800)
  row[run$n]=$(field "$out" tasks_per_s)
  stop_programs
done

# Jobs per second for empty jobs; then the queue filled up for the start-up.
root=$work/queue
lay_root "$root" 0
start_manager "$root"
"$client" ready 127.0.0.1 "$mport" 60 >/dev/null
out=$("$client" submit 127.0.0.1 "$mport" "$jobs" 0)
row[submit]=$(field "$out" jobs_per_s)
if [ "$queue" -gt "$jobs" ]; then
  "$client" submit 127.0.0.1 "$mport" $((queue - jobs)) "$jobs" >/dev/null
fi
stop_programs

start=$(date +%s.%N)
start_manager "$root"
out=$("$client" ready 127.0.0.1 "$mport" 600)
end=$(date +%s.%N)
row[startup]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
row[startjobs]=$(field "$out" jobs)
sleep 1
row[rss]=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$manager_pid/status")
out=$("$client" joblist 127.0.0.1 "$mport" 20)
row[joblist]=$(awk '{ print $2 }' <<<"$out")
row[joblistmax]=$(awk '{ print $3 }' <<<"$out")
row[joblistcount]=$(awk '{ print $4 }' <<<"$out")
stop_programs

printf '%-58s %s\n' "measure" "value"
printf '%-58s %s\n' "process floor: start and wait for true (per s)" "${row[floor]}"
for n in $server_counts; do
  printf '%-58s %s\n' "$tasks no-op tasks, $n server(s) (tasks per s)" "${row[run$n]}"
done
printf '%-58s %s\n' "$jobs empty jobs submitted (jobs per s)" "${row[submit]}"
printf '%-58s %s\n' "manager start-up with ${row[startjobs]} jobs (s)" "${row[startup]}"
printf '%-58s %s\n' "manager resident memory with ${row[startjobs]} jobs (MiB)" "${row[rss]}"
printf '%-58s %s\n' "get job list of ${row[joblistcount]} jobs, median / max (ms)" "${row[joblist]} / ${row[joblistmax]}"
