#!/usr/bin/env bash
# The job details and edit pages of a big job through lighttpd: one job of
# TASKS tasks (100 000) whose job log holds LOG_MIB MiB (10) of entries as
# the manager writes them (task errors each with its "END" entry, job
# errors, progress entries), beside two floors:
#   static     a static file of the page's size from the same server
#   client     the same data (the job with its task table, its log and the
#              server list) fetched through the client library by a program
#              of its own (webmonitor_job_fetch), without a page
# Peak memory (maximum resident set) of the webmonitor process per page
# comes from a second pass that runs the program under /usr/bin/time, beside
# the about page's (start, client, one manager connection, no job) and the
# client floor's.
#
#   bench/webmonitor_details_bench.sh BUILD_DIR [REQUESTS] [TASKS] [LOG_MIB]
# Needs root; runs itself in network and mount namespaces of its own
# (loopback only, private /var/tmp). lighttpd, curl and /usr/bin/time from
# scripts/install-deps.sh; the job comes from the test tool job_owner_tool.
set -euo pipefail
source "$(dirname "$0")/webmonitor_bench_netns.sh"
build=$(cd "${1:?usage: $0 BUILD_DIR [REQUESTS] [TASKS] [LOG_MIB]}" && pwd)
n=${2:-5}
tasks=${3:-100000}
mib=${4:-10}
work=$(mktemp -d /tmp/qvdetailsbench.XXXXXX)
chmod 755 "$work"
node_tree=1
source "$(dirname "$0")/webmonitor_bench_setup.sh"

handle=$("$build/tests/job_owner_tool" 127.0.0.1 "$mport" 1 big 50 "Command Line Tool" "$tasks" true)
hex=$(printf '%08X' "$handle")
link="$base/cgi-bin/webmonitor?LANG=EN&MGRPORT=$mport&MGR=127.0.0.1"
details_url="$link&GETJOBDETAILS=$hex"
edit_url="$link&EDITJOBATTRIBUTES=$hex"
about_url="$link&SHOWABOUTINFO=1"
# The manager lists a new job once its main loop has taken it.
for _ in $(seq 600); do
  "$build/bench/webmonitor_job_fetch" 127.0.0.1 "$mport" "$handle" > /dev/null 2>&1 && break
  sleep 0.2
done

# The job log: LOG_MIB MiB appended to the file the manager keeps for it.
log=$(find "$work/mgr" -name 'big-01.log' | head -1)
[ -n "$log" ] || { echo "no job log under $work/mgr" >&2; exit 1; }
awk -v tasks="$tasks" -v bytes=$(( mib << 20 )) 'BEGIN {
  srand(42)
  for (n = 0; size < bytes; ++n) {
    task = int(rand() * tasks) + 1
    t = sprintf("2026/12/14 09:%02d:%02d", n % 60, int(n / 60) % 60)
    if (n % 5 == 4)
      line = sprintf("%s INF Task %d complete\n", t, task)
    else if (n % 50 == 7)
      line = sprintf("%s ERR TS:-------- SR:node-%02d ER:job archive missing\n%s ERR END\n", t, task % 40, t)
    else
      line = sprintf("%s ERR TS:%08d SR:node-%02d ER:Jobsubmit adapter: Process exit abnormally,Exit code is %d\n%s ERR END\n",
                     t, task, task % 40, task % 7, t)
    printf "%s", line
    size += length(line)
  }
}' >> "$log"

curl -s -u bench:bench-pw "$details_url" > "$work/details.html"
curl -s -u bench:bench-pw "$edit_url" > "$work/edit.html"
rows=$(grep -o '<tr class="\(odd\|even\)"><td>[0-9]*</td>' "$work/details.html" | wc -l)
[ "$rows" -eq "$tasks" ] || { echo "details page holds $rows task rows: $(head -c 300 "$work/details.html")" >&2; exit 1; }
grep -q 'class="jobMessages"' "$work/details.html" || { echo "details page shows no task errors" >&2; exit 1; }
grep -q 'name="md5"' "$work/edit.html" || { echo "edit page failed: $(head -c 300 "$work/edit.html")" >&2; exit 1; }
for page in details edit; do
  head -c "$(stat -c %s "$work/$page.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/$page-size.html"
done
chmod a+r "$work/htdocs/"*

fetch_time() {
  local start end i
  start=$(date +%s%N)
  for i in $(seq "$n"); do "$build/bench/webmonitor_job_fetch" 127.0.0.1 "$mport" "$handle" > /dev/null; done
  end=$(date +%s%N)
  echo "scale=1; ($end - $start) / 1000000 / $n" | bc
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
static_details=$(per_request "$base/details-size.html")
static_edit=$(per_request "$base/edit-size.html")
fetch=$(fetch_time)
details=$(per_request "$details_url")
edit=$(per_request "$edit_url")
about=$(per_request "$about_url")

# Peak memory: the program again, under /usr/bin/time.
mv "$work/cgi-bin/webmonitor" "$work/cgi-bin/webmonitor.bin"
printf '#!/bin/sh\nexec /usr/bin/time -f %%M -o "%s/rss.$$" "%s/cgi-bin/webmonitor.bin" "$@"\n' "$work" "$work" \
  > "$work/cgi-bin/webmonitor"
chmod 755 "$work/cgi-bin/webmonitor"
chmod 777 "$work"
rss() { rm -f "$work"/rss.*; curl -s -o /dev/null -u bench:bench-pw "$1"; cat "$work"/rss.*; }
rss_details=$(rss "$details_url")
rss_edit=$(rss "$edit_url")
rss_about=$(rss "$about_url")
rss_fetch=$( { /usr/bin/time -f %M "$build/bench/webmonitor_job_fetch" 127.0.0.1 "$mport" "$handle" > /dev/null; } 2>&1 )

echo "webmonitor job pages through lighttpd, one job of $tasks tasks, job log $(stat -c %s "$log") B, $n requests each, load average $load"
echo "  floor: client library fetch of job, tasks, log, servers  ${fetch} ms   peak RSS ${rss_fetch} kB"
echo "  details page ($(stat -c %s "$work/details.html") B)   ${details} ms   static same size ${static_details} ms (ratio $(echo "scale=1; $details / $static_details" | bc)), client floor ratio $(echo "scale=2; $details / $fetch" | bc)   peak RSS ${rss_details} kB"
echo "  edit page ($(stat -c %s "$work/edit.html") B)       ${edit} ms   static same size ${static_edit} ms (ratio $(echo "scale=1; $edit / $static_edit" | bc)), client floor ratio $(echo "scale=2; $edit / $fetch" | bc)   peak RSS ${rss_edit} kB"
echo "  about page (process start, client, one connection)  ${about} ms   peak RSS ${rss_about} kB"
