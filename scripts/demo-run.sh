#!/usr/bin/env bash
# Runs a manager and one server on loopback in a scratch folder, submits a
# command-line job of 20 tasks through the client API (examples/submit_job),
# follows it to its end, lists it through the manager's node tree
# (examples/node_tree_client), then stops both programs.
#
#   scripts/demo-run.sh BUILD_FOLDER
#
# Exit status 0 only when every task finished.
set -uo pipefail
build=${1:?usage: demo-run.sh BUILD_FOLDER}
build=$(cd "$build" && pwd)
manager_bin=$build/src/Linux/manager/manager
server_bin=$build/src/Linux/server/server
adapter_bin=$build/tools/jobadapter/jobadapter
submit_bin=$build/examples/submit_job
tree_bin=$build/examples/node_tree_client
for p in "$manager_bin" "$server_bin" "$adapter_bin" "$submit_bin" "$tree_bin"; do
  [ -x "$p" ] || { echo "missing program: $p" >&2; exit 1; }
done

tmp=${TMPDIR:-/tmp}
tmp=${tmp%/}
scratch=$(mktemp -d "${tmp:-/tmp}/quorvel-demo.XXXXXX")
root=$scratch/root
export NW_ROOT_PATH=$root/
export NW_ROOT_CONFIG=$scratch/config/
mkdir -p "$root/Network" "$root/Adapters" "$NW_ROOT_CONFIG" "$scratch/results"
# The job runs as an unprivileged account ("nobody" when the demo runs as
# root): it must reach the task script and write its results.
chmod 0755 "$scratch"
chmod 0777 "$scratch/results"

# A free TCP port that is also free for UDP, away from the default ports.
free_port() {
  python3 - "$@" <<'PY'
import socket, sys
taken = {int(a) for a in sys.argv[1:]} | {3233, 3234, 3235}
while True:
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        t.close(); u.close(); continue
    t.close(); u.close()
    if port not in taken and port < 65000:
        print(port); break
PY
}
manager_port=$(free_port)
server_port=$(free_port "$manager_port")
node_port=$(free_port "$manager_port" "$server_port")
frame_port=$(free_port "$manager_port" "$server_port" "$node_port")
echo "scratch folder: $scratch"
echo "manager port $manager_port, server port $server_port, node port $node_port (loopback)"
# The manager's node server: its ports, and the installed settings sample it
# copies into the network folder at first start.
export VENNICD_TCP_NODE_PORT=$node_port VENNICD_TCP_FRAME_PORT=$frame_port
mkdir -p "$root/cfg"
cp "$(dirname "$0")/../res/cfg/vennic.cfg.sample" "$root/cfg/"

# One configuration file serves the manager and the server of this host: the
# server registers with 127.0.0.1 and does not search for a manager.
cat > "$root/Network/quorvel.xml" <<XML
<?xml version="1.0" ?>
<SystemConfiguration>
    <GeneralCfg>
        <ManagerPort>$manager_port</ManagerPort>
        <ServerPort>$server_port</ServerPort>
        <MaxBlockSize>128000</MaxBlockSize>
        <NetworkMask>255.255.255.0</NetworkMask>
        <HttpRedirection></HttpRedirection>
    </GeneralCfg>
    <TimerCfg>
        <AckTimeout>20000</AckTimeout>
        <AckRetries>6</AckRetries>
        <FastTimeout>4000</FastTimeout>
    </TimerCfg>
    <LogCfg>
        <LogError>1</LogError>
        <LogWarning>1</LogWarning>
        <LogInfo>1</LogInfo>
        <LogDebug>0</LogDebug>
        <LogDebugex>0</LogDebugex>
        <LogMaxFileSize>10485760</LogMaxFileSize>
    </LogCfg>
    <AppDetails>
        <ManagerSettings>
            <ManagerMAC>0A0B0C0D0E0F0001</ManagerMAC>
            <AllowedClients>127.0.0.1</AllowedClients>
        </ManagerSettings>
        <ServerSettings>
            <ManagerName>127.0.0.1</ManagerName>
            <AutoSearch>0</AutoSearch>
            <ServerName>127.0.0.1</ServerName>
            <ServerMAC>0A0B0C0D0E0F0002</ServerMAC>
            <Description>demo server</Description>
        </ServerSettings>
    </AppDetails>
</SystemConfiguration>
XML

# The command job adapter that runs tasks as the job's user, found by the
# plug-in manager in "Adapters".
cp "$adapter_bin" "$root/Adapters/"

# What each task runs: it records its number and parameter.
cat > "$scratch/task.sh" <<SH
#!/bin/sh
echo "task \$1 ran with \$2 on \$(hostname)" > "$scratch/results/task-\$1.txt"
SH
chmod 755 "$scratch/task.sh"

manager_pid=
server_pid=
submit_pid=
stop() {  # pid name: SIGTERM, then wait at most 20 s
  local pid=$1 name=$2 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "$name stopped (exit $?)"; return 0; }
    sleep 0.1
  done
  echo "$name did not stop in time; killing it" >&2
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 1
}
cleanup() {
  stop "$submit_pid" submit_job
  stop "$server_pid" server
  stop "$manager_pid" manager
}
# Stopped early (Ctrl-C, an error): the programs stop and the scratch
# folder goes.
on_exit() {
  cleanup
  rm -rf "$scratch"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

"$manager_bin" > "$scratch/manager.out" 2>&1 &
manager_pid=$!
for i in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$manager_port) 2>/dev/null && break
  sleep 0.1
done
"$server_bin" > "$scratch/server.out" 2>&1 &
server_pid=$!

status=0
# Waited for in the background, so that a signal to this script stops it
# at once.
"$submit_bin" 127.0.0.1 "$manager_port" demo-command-job "$scratch/task.sh %tn %tp1" 20 300 &
submit_pid=$!
wait "$submit_pid" || status=1
submit_pid=

# The job as the node tree shows it: the children of "/jobs", then the job's
# "state" stream.
echo "--- the job in the node tree (node_tree_client 127.0.0.1:$node_port list /jobs) ---"
listing=$("$tree_bin" "127.0.0.1:$node_port" list /jobs) || status=1
echo "$listing"
job_id=$(printf '%s\n' "$listing" | awk -F'\t' '$2 == "demo-command-job" { print $1 }')
if [ -n "$job_id" ]; then
  echo "state of node $job_id: $("$tree_bin" "127.0.0.1:$node_port" get "$job_id" state)"
else
  echo "the job is not in the node tree"; status=1
fi

echo "--- task results ---"
for n in $(seq 1 20); do
  if [ -f "$scratch/results/task-$n.txt" ]; then
    cat "$scratch/results/task-$n.txt"
  else
    echo "task $n: no result"; status=1
  fi
done
# The job's own log sits in its folder; the adapter's task logs in a folder
# of the job's user beside the manager's jobs folder ("Jobs-<user>/<job>"),
# since that user cannot write the manager's own. Both are shown here: the
# scratch folder goes when the demo succeeds.
log=$(find "$root/Network/Jobs" -mindepth 2 -maxdepth 2 -name '*.log' 2>/dev/null | head -n1)
tasklog=$(find "$root/Network" -path '*/Jobs-*' -name 'Task 1.log' 2>/dev/null | head -n1)
echo "--- task log of task 1 (${tasklog#"$scratch"/}) ---"
[ -n "$tasklog" ] && { cat "$tasklog"; echo; }
echo "(the job log, ${log#"$scratch"/}, is printed above)"

trap - EXIT INT TERM
cleanup || status=1
if [ $status -eq 0 ]; then
  rm -rf "$scratch"
  echo "demo: every task finished"
else
  echo "demo: the job did not finish (see $scratch: manager.out, server.out, root/Network/quorvel.log, root/Network/quorvelServer.log)"
fi
exit $status
