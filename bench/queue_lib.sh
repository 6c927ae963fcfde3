# Shared by the queue benchmark scripts: ports, the scratch roots with their
# configuration, starting the manager and the servers (bench_programs.sh
# checks and stops them). Expects $work and bench_programs.sh sourced first.
# Ports from the process id, clear of the test range's neighbours. Server
# instance i listens on sport - i: the script that runs more than 8 sets
# `most_servers` before it sources this file, so that no instance takes the
# manager's ports.
mport=$((20000 + ($$ % 3000) * 4))
sport=$((mport + 3 + ${most_servers:-8}))
trap 'stop_programs; rm -rf "$work"' EXIT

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
  # The manager's node server: private-range ports, no discovery
  # announcements on this host's network (unless VENNICD_CONFIG is set).
  VENNICD_CONFIG=${VENNICD_CONFIG-$top/tests/e2e/vennicd_quiet.cfg} NW_ROOT_PATH="$1/" "$manager_bin" \
    >>"$work/manager.out" 2>&1 &
  manager_pid=$!
  pids+=("$manager_pid")
}

# The manager, once its manager port answers and its node server serves.
start_node_manager() {  # root
  start_manager "$1"
  "$client" ready 127.0.0.1 "$mport" 60 >/dev/null
  for _ in $(seq 1 200); do
    grep -q "Waiting for remote connections" "$1/Network/quorvel.log" 2>/dev/null && break
    sleep 0.1
  done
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

# A fresh root, its manager answering and `n` servers registered with it.
start_queue() {  # root n
  lay_root "$1" "$2"
  start_manager "$1"
  "$client" ready 127.0.0.1 "$mport" 60 >/dev/null
  start_servers "$1" "$2"
  wait_registered "$1" "$2"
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

field() {  # text key -> value after the key (keys and values in pairs, one or more pairs a line)
  awk -v k="$2" '{ for (i = 1; i < NF; i += 2) if ($i == k) { print $(i + 1); exit } }' <<<"$1"
}


# The size of a job log beside its state blocks: prints "bytes B block K
# blocks N progress P target T" — the file's bytes, the bytes of its last
# complete state block, the blocks in the file, its progress lines and the
# target of three blocks plus one progress line (of the file's average
# length) per task.
job_log_size() {  # log tasks
  awk -v tasks="$2" '
    / INF STA BEGIN$/ { inb = 1; b = 0 }
    inb { b += length($0) + 1 }
    / INF STA END:/ { if (inb) { last = b; n++ } inb = 0 }
    / PRG TS:/ { p += length($0) + 1; np++ }
    { bytes += length($0) + 1 }
    END {
      avg = np ? p / np : 0
      printf "bytes %d block %d blocks %d progress %d target %d\n", bytes, last, n, np, 3 * last + tasks * avg
    }' "$1"
}

# Root's `node_tree_client get / info` ($tree) against the node port
# $nport of 127.0.0.1 in milliseconds, "failed " on standard error when it
# failed or took more than 30 s; and the median of five.
info_ms() {
  local t0 t1
  t0=$(date +%s.%N)
  timeout 30 "$tree" "127.0.0.1:$nport" get / info >/dev/null 2>&1 || printf 'failed ' >&2
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f\n", (b - a) * 1000 }'
}
info_median() {
  local i
  for i in 1 2 3 4 5; do info_ms; done | sort -n | sed -n 3p
}
