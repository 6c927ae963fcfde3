#!/usr/bin/env bash
# The web monitor's job list through lighttpd with 1000 jobs in the queue,
# unfiltered and with the pending filter (one state request per job), beside
# the floor: a static file of the same size from the same server. Where the
# time goes comes from requests that stop at different points:
#   about page       process start, client start, one manager connection
#   job list         + loading the monitor's tables and 20 state requests
#   pending filter   + one state request per job in the queue
#
#   bench/webmonitor_joblist_bench.sh BUILD_DIR [REQUESTS] [JOBS]
# Needs root; runs itself in network and mount namespaces of its own
# (loopback only, private /var/tmp). lighttpd and curl from
# scripts/install-deps.sh; the jobs come from the test tool job_owner_tool.
set -euo pipefail
if [ -z "${QV_BENCH_NS:-}" ]; then
  exec unshare -n -m env QV_BENCH_NS=1 "$0" "$@"
fi
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /var/tmp
build=$(cd "${1:?usage: $0 BUILD_DIR [REQUESTS] [JOBS]}" && pwd)
n=${2:-20}
jobs=${3:-1000}
work=$(mktemp -d /tmp/qvlistbench.XXXXXX)
chmod 755 "$work"
source "$(dirname "$0")/webmonitor_bench_setup.sh"

"$build/tests/job_owner_tool" 127.0.0.1 "$mport" "$jobs" bench > /dev/null
link="$base/cgi-bin/webmonitor?LANG=EN&MGRPORT=$mport&MGR=127.0.0.1"
about_url="$link&SHOWABOUTINFO=1"
list_url="$link&GETALLJOBS=1"
pending_url="$link&GETALLJOBS=1&predicate=pending"
# The manager lists new jobs once its main loop has taken them.
for _ in $(seq 300); do
  rows=$(curl -s -u bench:bench-pw "$list_url" | { grep -o 'class="pageLink">[0-9]*<' || true; } | tail -1 | tr -dc 0-9)
  [ "${rows:-0}" -ge $(( (jobs + 19) / 20 < 9 ? (jobs + 19) / 20 : 9 )) ] && break
  sleep 0.2
done
curl -s -u bench:bench-pw "$list_url" > "$work/list.html"
curl -s -u bench:bench-pw "$pending_url" > "$work/pending.html"
grep -q 'class="jobLink">bench-' "$work/pending.html" || { echo "pending list failed: $(head -c 300 "$work/pending.html")" >&2; exit 1; }
head -c "$(stat -c %s "$work/list.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/list-size.html"
chmod a+r "$work/htdocs/"*

load=$(cut -d' ' -f1-3 /proc/loadavg)
static=$(per_request "$base/list-size.html")
about=$(per_request "$about_url")
list=$(per_request "$list_url")
pending=$(per_request "$pending_url")
echo "webmonitor job list through lighttpd, $jobs jobs, $n requests each, load average $load"
echo "  static file, list page size ($(stat -c %s "$work/list.html") B)  ${static} ms   (floor)"
echo "  job list, unfiltered                       ${list} ms   ratio $(echo "scale=1; $list / $static" | bc)"
echo "  job list, pending filter                   ${pending} ms   ratio $(echo "scale=1; $pending / $static" | bc)"
echo "  split: request to a manager connection ${about} ms, table load and 20 rows $(echo "$list - $about" | bc) ms, pending filter $(echo "$pending - $list" | bc) ms ($(echo "scale=3; ($pending - $list) / $jobs" | bc) ms per job)"
