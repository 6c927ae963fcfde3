#!/usr/bin/env bash
# The queue on a farm of hosts made of network namespaces: one manager host,
# one client host and N server hosts on a bridge (10.77.0.0/24, inside the
# namespaces only). For each N, a job of no-op tasks is run and timed, and
# the manager is restarted to time the servers' registration. Prints a table.
#
#   bench/farm_bench.sh [BUILD_DIR]
#
# Needs root. BUILD_DIR defaults to build/bench (a RelWithDebInfo build
# with the benchmarks, up to date: it is refused otherwise). Sizes, from the
# environment:
#   QV_FARM_SERVERS  server host counts to try     ("8 32 64")
#   QV_FARM_TASKS    tasks of the no-op job        (2000)
#   QV_FARM_FLOOR    "true" processes per worker for the floor (300)
#
# Each namespace is held by a process of this script that dies with it
# (parent-death signal), so the bridge, the veth pairs and the addresses go
# away when the script ends, also when it fails or is killed; every program
# started here is stopped at the end. Nothing is made in the script's own
# namespaces.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
server_counts=${QV_FARM_SERVERS:-"8 32 64"}
tasks=${QV_FARM_TASKS:-2000}
floor_each=${QV_FARM_FLOOR:-300}

if [ "$(id -u)" -ne 0 ]; then
  echo "farm_bench.sh: needs root (network namespaces)" >&2
  exit 1
fi
# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvfarm.XXXXXX")
holders=()

teardown() {
  local p
  stop_programs
  for p in "${holders[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  holders=()
}
trap 'teardown; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# A process holding new network and host-name namespaces; dies with this
# script. Sets $holder to its process id.
new_holder() {  # host-name
  setpriv --pdeathsig KILL unshare -n -u sleep infinity &
  local pid=$!
  for _ in $(seq 1 100); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  nsenter -t "$pid" -n -u -- hostname "$1"
  nsenter -t "$pid" -n -- ip link set lo up
  holders+=("$pid")
  holder=$pid
}
on() {  # holder command...
  local pid=$1
  shift
  nsenter -t "$pid" -n -u -- "$@"
}

# The switch: one bridge that floods multicast.
new_holder switch
switch=$holder
on "$switch" ip link add br0 type bridge mcast_snooping 0
on "$switch" ip link set br0 up
links=0
# A host on the bridge with address 10.77.0.$2; sets $holder.
add_host() {  # name number
  new_holder "$1"
  links=$((links + 1))
  on "$switch" ip link add "v$links" type veth peer name eth0 netns "$holder"
  on "$switch" ip link set "v$links" master br0
  on "$switch" ip link set "v$links" up
  on "$holder" ip addr add "10.77.0.$2/24" dev eth0
  on "$holder" ip link set eth0 up
  on "$holder" ip route add 224.0.0.0/4 dev eth0
}

config() {  # server section
  cat <<EOF
<?xml version="1.0" ?>
<SystemConfiguration><LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>0</LogDebug><LogDebugex>0</LogDebugex><LogMaxFileSize>104857600</LogMaxFileSize></LogCfg><AppDetails>$1</AppDetails></SystemConfiguration>
EOF
}

# Manager and client hosts, and as many server hosts as the largest run.
max=0
for n in $server_counts; do [ "$n" -gt "$max" ] && max=$n; done
if [ "$max" -gt 240 ]; then
  echo "farm_bench.sh: at most 240 server hosts" >&2
  exit 1
fi
add_host mgr 1
mgr=$holder
add_host client 2
cli=$holder
servers=()
for ((i = 1; i <= max; i++)); do
  add_host "srv$i" $((10 + i))
  servers+=("$holder")
done

proc_cpu_ms() {  # pid: user + system time in ms
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f", ($12 + $13) * 1000 / hz }' "/proc/$1/stat"
}
proc_kib() {  # pid key
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}
registered_since() {  # log line-offset: servers registered after that line
  tail -n +"$(($2 + 1))" "$1" | grep -c "registered\." || true
}
wait_registrations() {  # log offset count limit-s
  local end=$((SECONDS + $4))
  while [ "$SECONDS" -lt "$end" ]; do
    [ "$(registered_since "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "only $(registered_since "$1" "$2") of $3 servers registered" >&2
  return 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

declare -A row

# The floor: as many workers as processors start and wait for "true", all
# at once; the sum of their rates is what the machine gives in parallel.
workers=$(nproc)
floor_start=$(now)
floor_pids=()
for ((w = 0; w < workers; w++)); do
  "$client" spawn "$floor_each" >/dev/null &
  floor_pids+=("$!")
done
wait "${floor_pids[@]}"
row[floor]=$(awk -v n=$((workers * floor_each)) -v a="$floor_start" -v b="$(now)" 'BEGIN { printf "%.1f", n / (b - a) }')
row[floor1]=$("$client" spawn "$floor_each" | awk '{ print $2 }')

for n in $server_counts; do
  # Fresh roots for the manager and the first n servers.
  root=$work/run$n
  mkdir -p "$root/mgr/Network"
  config "" >"$root/mgr/Network/quorvel.xml"
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$root/srv$i/Network" "$root/srv$i/Adapters"
    cp "$adapter_bin" "$root/srv$i/Adapters/"
    config "<ServerSettings><ManagerName>10.77.0.1</ManagerName><AutoSearch>0</AutoSearch></ServerSettings>" \
      >"$root/srv$i/Network/quorvel.xml"
  done
  log=$root/mgr/Network/quorvel.log

  NW_ROOT_PATH="$root/mgr/" nsenter -t "$mgr" -n -u -- "$manager_bin" >>"$work/manager$n.out" 2>&1 &
  pids+=("$!")
  manager_pid=$!
  on "$cli" "$client" ready 10.77.0.1 3234 60 >/dev/null
  start=$(now)
  for ((i = 1; i <= n; i++)); do
    NW_ROOT_PATH="$root/srv$i/" nsenter -t "${servers[$((i - 1))]}" -n -u -- "$server_bin" >>"$work/server$i.out" 2>&1 &
    pids+=("$!")
  done
  wait_registrations "$log" 0 "$n" 600
  row[reg$n]=$(since "$start")

  # The job, and the manager's processor time and memory over it (nsenter
  # becomes the manager: same process).
  mpid=$manager_pid
  cpu0=$(proc_cpu_ms "$mpid")
  out=$(on "$cli" "$client" run 10.77.0.1 3234 "$tasks" 3600)
  cpu1=$(proc_cpu_ms "$mpid")
  row[tps$n]=$(awk '{ print $2 }' <<<"$out")
  row[cpu$n]=$(awk -v c=$((cpu1 - cpu0)) -v t="$tasks" 'BEGIN { printf "%.2f", c / t }')
  row[rss$n]=$(awk -v k="$(proc_kib "$mpid" VmRSS)" 'BEGIN { printf "%.1f", k / 1024 }')
  row[hwm$n]=$(awk -v k="$(proc_kib "$mpid" VmHWM)" 'BEGIN { printf "%.1f", k / 1024 }')

  # The manager stops cleanly (its servers are told) and starts again: how
  # long until every server has registered again.
  kill -TERM "$manager_pid"
  wait "$manager_pid" 2>/dev/null || true
  offset=$(wc -l <"$log")
  NW_ROOT_PATH="$root/mgr/" nsenter -t "$mgr" -n -u -- "$manager_bin" >>"$work/manager$n.out" 2>&1 &
  pids+=("$!")
  manager_pid=$!
  start=$(now)
  wait_registrations "$log" "$offset" "$n" 600
  row[rereg$n]=$(since "$start")
  # Registrations the manager put off (more dialogues at once than
  # MaxConcurrentAssignments): such a server tries again with its next
  # datagram, 30 s later.
  row[postponed$n]=$(tail -n +"$((offset + 1))" "$log" | grep -c "is postponed" || true)
  stop_programs
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '\nfarm: 1 manager host, 1 client host, N server hosts on a bridge; %s no-op tasks; load average %s; %s processors\n\n' \
  "$tasks" "$load" "$(nproc)"
printf '| measure | %s |\n' "$(tr ' ' '\n' <<<"$server_counts" | sed 's/$/ servers/' | paste -sd'|' | sed 's/|/ | /g')"
printf '|---|%s\n' "$(for n in $server_counts; do printf -- '---|'; done)"
line() {  # label key
  printf '| %s |' "$1"
  for n in $server_counts; do printf ' %s |' "${row[$2$n]}"; done
  printf '\n'
}
line "tasks per second" tps
line "manager CPU per task (ms)" cpu
line "manager resident memory after the job (MiB)" rss
line "manager peak resident memory (MiB)" hwm
line "first registration of all servers (s)" reg
line "registration of all servers after a manager restart (s)" rereg
line "registrations postponed during it" postponed
printf '\nfloor: %s "true" processes per second from %s workers at once (%s from one)\n' "${row[floor]}" "$workers" "${row[floor1]}"
