#!/usr/bin/env bash
# One job's road as its users meet it, run from an installed tree:
#
#   - `manager` and one `server` of the tree, with the example settings;
#   - lighttpd on a loopback port with basic authentication, set up from the
#     tree's example "examples/web/lighttpd-webmonitor.conf" (only its paths
#     changed), running the tree's CGI programs as its own unprivileged
#     account ("www-data"), which the manager's "vennic.cfg" names in
#     TrustedProxyUsers;
#   - an unprivileged demo user who submits a job with `jobsubmit -progress`
#     (an attached script, a two-column task list, a job parameter file);
#   - while a task of it runs, the job list and the job's details fetched through the
#     web server and shot in headless Chromium, and the finished job too;
#   - the job listed by `nodebrowse`, and each task's result;
#   - with --apache, the main page and a `nodemeta` request served again by
#     apache2 from the tree's example "examples/web/apache2-webmonitor.conf".
#
#   scripts/demo-road.sh ROOT OUT [--apache]
#
# ROOT is the installation root as the programs see it, OUT the folder that
# keeps the screenshots (and the logs when the road fails). It runs as root
# inside network and mount namespaces made for it (scripts/demo.sh makes
# them), with /var/tmp private: the accounts it adds, the ports it takes and
# its scratch folder vanish with them. Exit status 0 only when the job
# completed and the pages showed it. Everything it starts it stops.
set -uo pipefail
root=${1:?usage: demo-road.sh ROOT OUT [--apache]}
root=${root%/}
out=${2:?usage: demo-road.sh ROOT OUT [--apache]}
with_apache=${3:-}

if [ "${QV_DEMO_NAMESPACES:-}" != 1 ] || [ "$(id -u)" != 0 ]; then
  echo "demo-road.sh runs as root inside the namespaces that scripts/demo.sh makes" >&2
  exit 2
fi
for p in manager server jobsubmit cgi-bin/webmonitor cgi-bin/nodemeta cgi-bin/nodebrowse Adapters/jobadapter; do
  [ -x "$root/$p" ] || { echo "not installed: $root/$p" >&2; exit 2; }
done

web_user=www-data
demo_user=qvdemo
web_port=8080
apache_port=8081
node_port=7549
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d /var/tmp/quorvel-road.XXXXXX)
chmod 0755 "$work"
status=0
fail() { echo "demo: $*" >&2; status=1; }

# --- accounts -----------------------------------------------------------
# The demo user exists only inside this mount namespace: copies of the
# account files with one line more are bound over the host's.
getent passwd "$web_user" >/dev/null || { echo "no account $web_user" >&2; exit 2; }
web_group=$(id -gn "$web_user")
uid=61000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
echo "$demo_user:x:$uid:$uid:Quorvel demo user:/nonexistent:/usr/sbin/nologin" >> "$work/passwd"
echo "$demo_user:x:$uid:" >> "$work/group"
chmod 0644 "$work/passwd" "$work/group"
mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/group" /etc/group ||
  { echo "cannot add the demo user" >&2; exit 2; }
password=$(openssl rand -hex 8)
# The password file, in the form both web servers read ("user:hash").
printf '%s:%s\n' "$demo_user" "$(printf '%s' "$password" | openssl passwd -6 -stdin)" > "$work/users"
chown "$web_user:$web_group" "$work/users"
chmod 0600 "$work/users"

# --- the queue ------------------------------------------------------------
# The example settings; a namespace has no hardware address to make the
# machine tags from, so they are set.
sed -e 's#<!-- <ManagerMAC>\(.*\)</ManagerMAC> -->#<ManagerMAC>\1</ManagerMAC>#' \
    -e 's#<!-- <ServerMAC>\(.*\)</ServerMAC> -->#<ServerMAC>\1</ServerMAC>#' \
    "$root/examples/quorvel.xml" > "$root/Network/quorvel.xml"
grep -q '<ServerMAC>' "$root/Network/quorvel.xml" && grep -q '<ManagerMAC>' "$root/Network/quorvel.xml" ||
  { echo "the example settings hold no machine tags to set" >&2; exit 2; }
# The node server's settings: the web server's account may speak for the
# signed-in user.
sed -e "s/^TrustedProxyUsers =.*/TrustedProxyUsers = $web_user/" \
  "$root/cfg/vennic.cfg.sample" > "$root/Network/vennic.cfg"

pids=()
names=()
start() {  # name log program...: runs it in the background
  local name=$1 log=$2; shift 2
  "$@" > "$log" 2>&1 &
  pids+=($!)
  names+=("$name")
}
stop_all() {  # last started first; SIGTERM, then at most 20 s
  local i pid name n
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]} name=${names[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for n in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "$name did not stop in time; killing it" >&2
      kill -KILL "$pid" 2>/dev/null
      status=1
    fi
    wait "$pid" 2>/dev/null
  done
  pids=()
  names=()
}
keep_logs() {
  local f
  mkdir -p "$out/logs"
  for f in "$work"/*.out "$work"/*.log "$work"/lighttpd/*.log "$work"/apache2/*.log \
           "$root"/Network/quorvel.log "$root"/Network/quorvelServer.log; do
    [ -f "$f" ] && cp "$f" "$out/logs/"
  done
  echo "demo: the logs are in $out/logs"
}
finish() {
  stop_all
  [ $status -eq 0 ] || keep_logs
  umount /etc/group /etc/passwd 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

wait_for() {  # seconds command...: true once the command succeeds
  local end=$((SECONDS + $1)); shift
  until "$@" 2>/dev/null; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1"); }
in_file() { grep -qF -- "$2" "$1"; }

# QV_TEST_RUN: the mark of a test run (tests/support/leftovers.sh) when a
# test runs the road.
env_queue=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "NW_ROOT_CONFIG=$root/nrapi.conf"
           ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"})
start manager "$work/manager.out" "${env_queue[@]}" "$root/manager"
wait_for 30 in_file "$work/manager.out" "manager: Serving on port 3234" &&
  wait_for 30 listening "$node_port" || { fail "the manager did not start"; exit 1; }
start server "$work/server.out" "${env_queue[@]}" "$root/server"
wait_for 30 in_file "$work/server.out" "server: TCP server started listening on port" ||
  { fail "the server did not start"; exit 1; }
echo "manager and server of $root are up (manager port 3234, node port $node_port, loopback of a private network)"

# --- the web server -------------------------------------------------------
# The CGI programs' folders belong to the web server's account.
chown "$web_user:$web_group" "$root/web/client" "$root/cgi-bin/account"
chmod 0700 "$root/cgi-bin/account"
mkdir -p "$work/lighttpd" "$work/htdocs"
cat > "$work/htdocs/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><title>Quorvel</title></head>
<body><p><a href="/cgi-bin/webmonitor">The web monitor</a></p></body></html>
HTML
sed -e "s#/usr/tollis/quorvel/#$root/#g" -e "s#/etc/lighttpd/quorvel-users#$work/users#" \
  -e "s#/var/log/lighttpd/#$work/lighttpd/#" \
  "$root/examples/web/lighttpd-webmonitor.conf" > "$work/lighttpd/quorvel.conf"
touch "$work/lighttpd/error.log" "$work/lighttpd/access.log"
chown "$web_user:$web_group" "$work/lighttpd/error.log" "$work/lighttpd/access.log"
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_accesslog")
server.document-root = "$work/htdocs"
server.bind = "127.0.0.1"
server.port = $web_port
server.username = "$web_user"
server.groupname = "$web_group"
server.errorlog = "$work/lighttpd/error.log"
accesslog.filename = "$work/lighttpd/access.log"
index-file.names = ("index.html")
mimetype.assign = (".css" => "text/css", ".gif" => "image/gif", ".png" => "image/png",
                   ".jpg" => "image/jpeg", ".html" => "text/html")
include "$work/lighttpd/quorvel.conf"
CONF
lighttpd -tt -f "$work/lighttpd/lighttpd.conf" > "$work/lighttpd-check.out" 2>&1 ||
  { fail "lighttpd refuses the example: $(cat "$work/lighttpd-check.out")"; exit 1; }
start lighttpd "$work/lighttpd.out" lighttpd -D -f "$work/lighttpd/lighttpd.conf"
wait_for 20 listening "$web_port" || { fail "lighttpd did not start"; exit 1; }
# The address is the loopback of the demo's own network: a browser of this
# host does not reach it. Say so, with the way to reach it while the demo
# runs; the screenshots are the way to see the pages.
echo "lighttpd serves the web monitor at http://127.0.0.1:$web_port/cgi-bin/webmonitor as $web_user," \
     "inside the demo's private network: a browser on this host cannot open it; the screenshots listed" \
     "at the end show its pages (while the demo runs, as root: nsenter --net=/proc/${pids[-1]}/ns/net" \
     "curl -u $demo_user:PASSWORD http://127.0.0.1:$web_port/cgi-bin/webmonitor)"

fetch() {  # port path file: the page as the demo user sees it; prints the status
  curl -s -m 30 -u "$demo_user:$password" -o "$3" -w '%{http_code}' "http://127.0.0.1:$1$2"
}
shoot() {  # path png...: headless Chromium screenshots of the pages, logged in, taken at once
  local i=0 pid waits=()
  while [ $# -ge 2 ]; do
    rm -f "$2"
    timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
      --user-data-dir="$work/chromium-$i" --window-size=1440,900 --screenshot="$2" \
      "http://$demo_user:$password@127.0.0.1:$web_port$1" > "$work/chromium-$i.out" 2>&1 &
    waits+=("$!:$1:$2")
    i=$((i + 1))
    shift 2
  done
  for pid in "${waits[@]}"; do
    wait "${pid%%:*}"
    pid=${pid#*:}
    if [ -s "${pid#*:}" ]; then
      shots+=("${pid#*:}")
    else
      fail "no screenshot of ${pid%%:*}"
    fi
  done
}
shots=()

# --- the demo user's job ----------------------------------------------------
job=$work/job
mkdir -p "$job/results" "$job/tmp"
cat > "$job/render.sh" <<'SH'
#!/bin/sh
# One task of the demo job: "renders" a shot's frames into a result line.
# $1 the shot, $2 its frames (the task list's two columns), $3 the quality
# and $4 the output folder (the job parameters). Long enough for the pages to
# be shot while it runs.
sleep 8
echo "shot $1, frames $2, $3 quality: rendered by $(id -un) on $(hostname)" > "$4/$1.txt"
SH
chmod 0755 "$job/render.sh"
printf 'opening\t1-24\nchase\t25-48\nrooftop\t49-72\nfinale\t73-96\n' > "$job/shots.txt"
printf 'quality\tdraft\noutput\t%s\n' "$job/results" > "$job/settings.txt"
chown -R "$demo_user:$demo_user" "$job"
job_name=demo-render
echo "--- $demo_user submits: jobsubmit -jobName $job_name -userRights -attach -taskList shots.txt -taskName 1 -jobParamFile settings.txt -progress render.sh %tp1 %tp2 %jp1 %jp2 ---"
(cd "$job" && exec setpriv --reuid="$demo_user" --regid="$demo_user" --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$job" USER="$demo_user" TEMP="$job/tmp" ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} \
  "$root/jobsubmit" -manager 127.0.0.1 -port "$node_port" -jobName "$job_name" \
  -description "The demo's render job" -userRights -attach -taskList shots.txt -taskName 1 \
  -jobParamFile settings.txt -workPath "$job" -progress render.sh %tp1 %tp2 %jp1 %jp2) \
  > "$work/jobsubmit.out" 2>&1 &
submit_pid=$!
pids+=($submit_pid)
names+=(jobsubmit)

wait_for 60 in_file "$work/jobsubmit.out" "Successfully submitted job " ||
  { cat "$work/jobsubmit.out"; fail "the job was not submitted"; exit 1; }
handle=$(sed -n 's/^Successfully submitted job \([0-9]*\).*/\1/p' "$work/jobsubmit.out" | head -n1)
hex=$(printf '%08X' "$handle")
details="/cgi-bin/webmonitor?GETJOBDETAILS=$hex"

# While a task runs: the job list and the job's details through the web
# server, shot once the details show a task assigned to the server.
list_shows_job() {
  [ "$(fetch "$web_port" "/cgi-bin/webmonitor?GETALLJOBS=1" "$work/list.html")" = 200 ] &&
    grep -qF ">$job_name<" "$work/list.html"
}
task_running() {
  [ "$(fetch "$web_port" "$details" "$work/details.html")" = 200 ] &&
    grep -qF "$job_name" "$work/details.html" && grep -qF '>Assigned<' "$work/details.html"
}
wait_for 30 list_shows_job || fail "the job list does not show $job_name"
if wait_for 60 task_running; then
  echo "the job's details showed $job_name with a task running (Assigned)"
  shoot "/cgi-bin/webmonitor" "$out/job-list.png" "$details" "$out/job-details.png"
  if task_running; then
    echo "a task was still running after the shots: job-list.png and job-details.png show $job_name while it ran"
  else
    fail "no task ran any more once the pages were shot"
  fi
else
  fail "the job's details never showed a task of $job_name running"
fi

# The job's tasks take eight seconds each; a job that does not end in three
# minutes has gone wrong (jobsubmit, stopped, removes it).
gone() { ! kill -0 "$submit_pid"; }
if ! wait_for 180 gone; then
  kill -TERM "$submit_pid" 2>/dev/null
  fail "the job did not end in time"
fi
wait "$submit_pid"
submit_status=$?
unset 'pids[-1]' 'names[-1]'
cat "$work/jobsubmit.out"
[ $submit_status -eq 0 ] || fail "jobsubmit ended with status $submit_status"

# The finished job: every task row complete.
tasks=$(wc -l < "$job/shots.txt")
details_complete() {
  [ "$(fetch "$web_port" "$details" "$work/details.html")" = 200 ] &&
    [ "$(grep -o '>Complete<' "$work/details.html" | wc -l)" -ge "$tasks" ]
}
if wait_for 30 details_complete; then
  echo "the job's details show its $tasks tasks complete"
  shoot "$details" "$out/job-finished.png"
  echo "job-finished.png shows $job_name after its end"
else
  fail "the job's details do not show the job complete"
fi

# --- nodebrowse -------------------------------------------------------------
echo "--- the queue's jobs as nodebrowse lists them (/cgi-bin/nodebrowse?host=localhost:Quorvel&nodeId=/jobs) ---"
code=$(fetch "$web_port" "/cgi-bin/nodebrowse?host=localhost:Quorvel&nodeId=/jobs" "$work/browse.xml")
cat "$work/browse.xml"
{ [ "$code" = 200 ] && grep -qF "label=\"$job_name\"" "$work/browse.xml"; } ||
  fail "nodebrowse does not list $job_name (HTTP $code)"

# --- apache2 ----------------------------------------------------------------
if [ "$with_apache" = --apache ]; then
  mods=/usr/lib/apache2/modules
  mkdir -p "$work/apache2"
  sed -e "s#/usr/tollis/quorvel/#$root/#g" -e "s#/usr/tollis/quorvel\"#$root\"#g" \
    -e "s#/etc/apache2/quorvel-users#$work/users#" \
    "$root/examples/web/apache2-webmonitor.conf" > "$work/apache2/quorvel.conf"
  cat > "$work/apache2/apache2.conf" <<CONF
ServerRoot "$work/apache2"
ServerName 127.0.0.1
Listen 127.0.0.1:$apache_port
PidFile "$work/apache2/apache2.pid"
ErrorLog "$work/apache2/error.log"
LogLevel warn
User $web_user
Group $web_group
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule alias_module $mods/mod_alias.so
LoadModule cgi_module $mods/mod_cgi.so
LoadModule env_module $mods/mod_env.so
LoadModule mime_module $mods/mod_mime.so
TypesConfig /dev/null
AddType text/css .css
AddType image/gif .gif
AddType image/png .png
DocumentRoot "$work/htdocs"
<Directory />
    Require all denied
</Directory>
<Directory "$work/htdocs">
    Require all granted
</Directory>
Include "$work/apache2/quorvel.conf"
CONF
  apache2 -t -f "$work/apache2/apache2.conf" > "$work/apache2-check.out" 2>&1 ||
    { fail "apache2 refuses the example: $(cat "$work/apache2-check.out")"; exit 1; }
  # In a session of its own: on its way down apache2 signals its whole
  # process group.
  start apache2 "$work/apache2.out" setsid apache2 -f "$work/apache2/apache2.conf" -DFOREGROUND
  if wait_for 20 listening "$apache_port"; then
    code=$(fetch "$apache_port" "/cgi-bin/webmonitor" "$work/apache-main.html")
    if [ "$code" = 200 ] && grep -qF "name=\"Content\"" "$work/apache-main.html"; then
      echo "apache2 serves the web monitor's main page"
    else
      fail "apache2 does not serve the main page (HTTP $code)"
    fi
    code=$(fetch "$apache_port" "/cgi-bin/nodemeta?mode=isAdmin&host=localhost:Quorvel&nodeId=/" "$work/apache-meta.xml")
    echo "apache2, nodemeta isAdmin for $demo_user: $(cat "$work/apache-meta.xml")"
    { [ "$code" = 200 ] && grep -qF "<response>" "$work/apache-meta.xml" && grep -qF "<response>false</response>" "$work/apache-meta.xml" &&
        ! grep -qF "<error>" "$work/apache-meta.xml"; } || fail "apache2 does not answer nodemeta (HTTP $code)"
    code=$(curl -s -m 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$apache_port/quorvel/css/qvStyles.css")
    [ "$code" = 200 ] || fail "apache2 does not serve the style sheet (HTTP $code)"
  else
    fail "apache2 did not start"
  fi
fi

# --- what the job did ---------------------------------------------------------
echo "--- task results ---"
while IFS=$'\t' read -r shot frames; do
  if [ -f "$job/results/$shot.txt" ]; then
    cat "$job/results/$shot.txt"
  else
    fail "task $shot: no result"
  fi
done < "$job/shots.txt"
echo "--- screenshots (the web monitor's pages as the demo user saw them) ---"
printf '%s\n' "${shots[@]}"

trap - EXIT INT TERM
finish
if [ $status -eq 0 ]; then
  echo "demo: the job completed and the web pages showed it"
else
  echo "demo: the road failed (see above)"
fi
exit $status
