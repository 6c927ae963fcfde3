#!/usr/bin/env bash
# The web monitor on a big queue through lighttpd: JOBS jobs (10 000), one of
# them with BIG_TASKS tasks (5 200), and each page and command as a ratio to
# the manager's bare job list request ("get joblist" on a logged-in
# connection) measured in the same run, beside the static-file floor of the
# page's size:
#   pages     job list, pending filter, details and edit of the big job,
#             server list, server edit          (target: at most 25x)
#   commands  suspend, clone, delete            (target: at most 15x)
#   four job lists at once against one          (target: under 4x)
#   the CGI's peak resident size (VmHWM) on the job list (target: 64 MB)
#
#   bench/webmonitor_queue_bench.sh BUILD_DIR [REQUESTS] [JOBS] [BIG_TASKS]
# Needs root; runs itself in network and mount namespaces of its own
# (loopback only, private /var/tmp). lighttpd, curl and python3 from
# scripts/install-deps.sh; the jobs come from the test tool job_owner_tool
# and the registered servers from server_register_tool. The web user
# "bench" is an administrator, as the server edit page needs. Every page is
# checked for what it shows and every command for its effect on the queue
# before anything is timed: the benchmark stops at the first that fails.
set -euo pipefail
source "$(dirname "$0")/webmonitor_bench_netns.sh"
build=$(cd "${1:?usage: $0 BUILD_DIR [REQUESTS] [JOBS] [BIG_TASKS]}" && pwd)
n=${2:-5}
jobs=${3:-10000}
big_tasks=${4:-5200}
work=$(mktemp -d /tmp/qvqueuebench.XXXXXX)
chmod 755 "$work"
node_tree=1
administrators=bench
source "$(dirname "$0")/webmonitor_bench_setup.sh"

# The manager takes jobs once it has loaded its queue.
big=
for _ in $(seq 60); do
  big=$("$build/tests/job_owner_tool" 127.0.0.1 "$mport" 1 big 50 "Command Line Tool" "$big_tasks" true 2>/dev/null) && break
  sleep 1
done
[ -n "$big" ] || { echo "the manager took no job: $(tail -5 "$work/manager.out")" >&2; exit 1; }
"$build/tests/job_owner_tool" 127.0.0.1 "$mport" $(( jobs - 1 )) bench > /dev/null
"$build/tests/server_register_tool" "$mport" 3 bench $(( port + 100 )) ||
  { echo "the servers did not register: $(tail -5 "$work/manager.out")" >&2; exit 1; }
hex=$(printf '%08X' "$big")
link="$base/cgi-bin/webmonitor?LANG=EN&MGRPORT=$mport&MGR=127.0.0.1"

# Milliseconds of one bare "get joblist" (mean of REQUESTS on one logged-in
# connection), and the number of jobs it lists.
bare_list() {
  python3 - "$mport" "$n" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
def code():
    while True:
        line = f.readline().decode("latin-1").strip()
        if line[:3].isdigit():
            return line
s.sendall(b"new login\r\n")
while not code().startswith("200"):
    pass
start = time.perf_counter()
for _ in range(n):
    s.sendall(b"get joblist\r\n")
    reply = code()
    body = f.read(int(reply.split()[1]))
elapsed = (time.perf_counter() - start) / n * 1000
print("%.3f %d" % (elapsed, body.count(b"<Job>")))
PY
}
# The manager lists new jobs once its main loop has taken them.
for _ in $(seq 600); do
  listed=$(bare_list | cut -d' ' -f2)
  [ "${listed:-0}" -ge "$jobs" ] && break
  sleep 0.5
done
[ "${listed:-0}" -ge "$jobs" ] || { echo "the manager lists ${listed:-0} of $jobs jobs" >&2; exit 1; }

# The manager's one-line answer to a request on a logged-in connection.
ask() {
  python3 - "$mport" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
f = s.makefile("rb")
def code():
    while True:
        line = f.readline().decode("latin-1").strip()
        if not line:
            raise SystemExit("the manager closed the connection")
        if line[:3].isdigit():
            return line
s.sendall(b"new login\r\n")
while not code().startswith("200"):
    pass
s.sendall(sys.argv[2].encode() + b"\r\n")
print(code())
PY
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
# a / b rounded to `places` decimals.
ratio() { awk -v a="$1" -v b="$2" -v p="${3:-1}" 'BEGIN { if (b > 0) printf "%.*f", p, a / b; else print "-" }'; }
floor_of() {
  local page=$1 name=$2
  curl -s -u bench:bench-pw "$page" > "$work/$name.html"
  head -c "$(stat -c %s "$work/$name.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/$name-size.html"
  chmod a+r "$work/htdocs/$name-size.html"
  per_request "$base/$name-size.html"
}
read -r bare _ < <(bare_list)
printf '%s\n' "webmonitor on $jobs jobs (one of $big_tasks tasks), $n requests each, load average $load"
printf '  %-34s %10s %10s %8s\n' "request" "ms" "floor ms" "ratio"
printf '  %-34s %10s %10s %8s\n' "manager: bare get joblist" "$bare" "" "1.0"
# A page that does not show what it must (an error page, a refusal) stops
# the benchmark instead of being timed.
page() {
  local slug=$1 label=$2 url=$3 shows=$4 floor t
  floor=$(floor_of "$url" "$slug")
  grep -q -- "$shows" "$work/$slug.html" ||
    { echo "$label: the page does not show '$shows': $(head -c 600 "$work/$slug.html")" >&2; exit 1; }
  t=$(per_request "$url")
  printf '  %-34s %10s %10s %8s\n' "$label" "$t" "$floor" "$(ratio "$t" "$bare")"
}
page list "job list" "$link&GETALLJOBS=1" 'class="jobLink">bench-'
page pending "job list, pending filter" "$link&GETALLJOBS=1&predicate=pending" 'class="jobLink">bench-'
page details "details, $big_tasks tasks" "$link&GETJOBDETAILS=$hex" 'class="jLink">big-'
page edit "edit, $big_tasks tasks" "$link&EDITJOBATTRIBUTES=$hex" 'name="jobDependAvailableList"'
page servers "server list" "$link&GETALLSERVERS=1" 'EDITSERVERATTRIBUTES='
server=$(grep -o 'EDITSERVERATTRIBUTES=[0-9_]*' "$work/servers.html" | head -1 | cut -d= -f2)
page serveredit "server edit" "$link&EDITSERVERATTRIBUTES=$server" 'name="serverJobAvailableList"'

# Commands: a POST with the form token of a page of this server.
jar="$work/jar"
curl -s -u bench:bench-pw -c "$jar" "$link&GETALLJOBS=1" > /dev/null
token=$(awk '$6 == "FORM-TOKEN" { print $7 }' "$jar" | tail -1)
[ -n "$token" ] || { echo "the job list set no form token" >&2; exit 1; }
# Each command must have changed the queue as it says (`check NAME HANDLE
# COUNT_BEFORE`), or the benchmark stops.
# A new job counts once the manager's main loop has taken it: each wait is
# bounded (10 s).
check() {
  local name=$1 handle=$2 before=$3 got ok=1 _
  for _ in $(seq 100); do
    case $name in
    suspend) got=$(ask "get jobstate 0x$handle"); [ "$got" = "200 3" ] ;;
    delete) got=$(ask "get jobstate 0x$handle"); [ "${got%% *}" = 404 ] ;;
    clone) got=$(ask "get jobcount"); [ "$got" = "200 $(( before + 1 ))" ] ;;
    esac && { ok=0; break; }
    sleep 0.1
  done
  [ "$ok" = 0 ] || { echo "command $name on job $handle did not take effect (the manager says '$got')" >&2; exit 1; }
}
# A job for a command, once the manager counts it.
command_job() {
  local handle _
  handle=$(printf '%08X' "$("$build/tests/job_owner_tool" 127.0.0.1 "$mport" 1 "$1")")
  for _ in $(seq 100); do
    [ "$(ask "get jobstate 0x$handle" | cut -d' ' -f1)" = 200 ] && { echo "$handle"; return; }
    sleep 0.1
  done
  echo "the manager did not take the job $1" >&2
  exit 1
}
command() {
  local name=$1 opcode=$2 i took total=0 handle before
  for i in $(seq "$n"); do
    handle=$(command_job "cmd-$name-$i")
    before=$(ask "get jobcount" | cut -d' ' -f2)
    # The request's own time as curl measures it: like the pages' figures
    # it holds no start-up of curl.
    took=$(curl -s -o "$work/command.html" -w '%{time_total}' -u bench:bench-pw -b "$jar" \
      -e "$base/cgi-bin/webmonitor" --data "$opcode=$handle&FORMTOKEN=$token&LANG=EN&MGRPORT=$mport&MGR=127.0.0.1" \
      "$base/cgi-bin/webmonitor")
    total=$(awk -v a="$total" -v b="$took" 'BEGIN { print a + b }')
    check "$name" "$handle" "$before"
    grep -q 'class="status"' "$work/command.html" &&
      { echo "command $name: $(grep -o '<div class="status">.\{0,200\}' "$work/command.html")" >&2; exit 1; }
  done
  local t
  t=$(awk -v s="$total" -v n="$n" 'BEGIN { printf "%.3f", s * 1000 / n }')
  printf '  %-34s %10s %10s %8s\n' "command: $name" "$t" "" "$(ratio "$t" "$bare")"
}
command suspend JOB_SUSPEND
command clone JOB_CLONE
command delete JOB_DELETE

# Four job lists at once against one.
one=$(per_request "$link&GETALLJOBS=1")
start=$(date +%s%N)
four_pids=()
for i in 1 2 3 4; do
  per_request "$link&GETALLJOBS=1" > "$work/four.$i" &
  four_pids+=($!)
done
wait "${four_pids[@]}"
four=$(cat "$work"/four.* | sort -n | tail -1)
printf '  %-34s %10s %10s %8s\n' "four job lists at once (slowest)" "$four" "$one" "$(ratio "$four" "$one" 2)"

# The CGI's peak resident size on the job list, with the request's
# environment: the child's maximum resident set, which is its VmHWM.
hwm=$(cd "$work/cgi-bin" && env -i REMOTE_USER=bench REQUEST_METHOD=GET QUERY_STRING="LANG=EN&GETALLJOBS=1" \
  NW_ROOT_PATH="$work/client/" NW_ROOT_CONFIG="$work/client/" python3 -c '
import resource, subprocess
subprocess.run(["./webmonitor"], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)')
printf '  %-34s %10s\n' "CGI peak resident size (VmHWM)" "$(( hwm / 1024 )) MB"
