#!/usr/bin/env bash
# The web monitor's server list through lighttpd with 100 servers registered
# with the manager (one record request per row), beside the floor: a static
# file of the same size from the same server. The about page (process start,
# client start, one manager connection, no server request) and the details
# page of one server (its record twice, its modules, the administrators from
# the node tree) split off the fixed cost of a request.
#
#   bench/webmonitor_serverlist_bench.sh BUILD_DIR [REQUESTS] [SERVERS]
# Needs root; runs itself in network and mount namespaces of its own
# (loopback only, private /var/tmp). lighttpd and curl from
# scripts/install-deps.sh; the registrations come from the test tool
# server_register_tool.
set -euo pipefail
if [ -z "${QV_BENCH_NS:-}" ]; then
  exec unshare -n -m env QV_BENCH_NS=1 "$0" "$@"
fi
mount --make-rprivate /
ip link set lo up
# The manager runs its node tree, which the monitor asks for the
# administrators (the Settings and Delete controls of each row), found by
# discovery on the namespace's loopback.
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
mount -t tmpfs tmpfs /var/tmp
export VENNICD_CONFIG=""
build=$(cd "${1:?usage: $0 BUILD_DIR [REQUESTS] [SERVERS]}" && pwd)
n=${2:-20}
servers=${3:-100}
work=$(mktemp -d /tmp/qvsrvbench.XXXXXX)
chmod 755 "$work"
source "$(dirname "$0")/webmonitor_bench_setup.sh"

"$build/tests/server_register_tool" "$mport" "$servers" bench 40000
link="$base/cgi-bin/webmonitor?LANG=EN&MGRPORT=$mport&MGR=127.0.0.1"
about_url="$link&SHOWABOUTINFO=1"
list_url="$link&GETALLSERVERS=1"
curl -s -u bench:bench-pw "$list_url" > "$work/list.html"
rows=$(grep -o 'class="jobLink">bench-[0-9]*<' "$work/list.html" | wc -l)
[ "$rows" -eq "$servers" ] || { echo "the list shows $rows of $servers servers: $(head -c 300 "$work/list.html")" >&2; exit 1; }
details_url="$link&$(grep -o 'GETSERVERDETAILS=[0-9_]*' "$work/list.html" | head -1)"
head -c "$(stat -c %s "$work/list.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/list-size.html"
chmod a+r "$work/htdocs/"*

load=$(cut -d' ' -f1-3 /proc/loadavg)
static=$(per_request "$base/list-size.html")
about=$(per_request "$about_url")
details=$(per_request "$details_url")
list=$(per_request "$list_url")
echo "webmonitor server list through lighttpd, $servers servers, $n requests each, load average $load"
echo "  static file, list page size ($(stat -c %s "$work/list.html") B)  ${static} ms   (floor)"
echo "  server list                                ${list} ms   ratio $(echo "scale=1; $list / $static" | bc)"
echo "  split: request to a manager connection ${about} ms, one server's details ${details} ms,"
echo "         list and $servers record requests $(echo "$list - $details" | bc) ms above the details ($(echo "scale=3; ($list - $details) / $servers" | bc) ms per row)"
