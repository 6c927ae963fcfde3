#!/usr/bin/env bash
# The web monitor's pages through lighttpd on the loopback, beside the floor:
# a static file of the same size from the same server. The per-request time
# is split by three CGI requests that stop at different points:
#   refused input (PUT)  process start and dynamic loading only
#   main page            + the manager client and media-access client start
#   about page           + one manager connection
#
#   bench/webmonitor_bench.sh BUILD_DIR [REQUESTS]
# Needs root (lighttpd runs the program as nobody), lighttpd and curl.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [REQUESTS]}" && pwd)
n=${2:-200}
work=$(mktemp -d /tmp/qvwebbench.XXXXXX)
chmod 755 "$work"
source "$(dirname "$0")/webmonitor_bench_setup.sh"

main_url="$base/cgi-bin/webmonitor"
about_url="$base/cgi-bin/webmonitor?LANG=EN&MGRPORT=$mport&MGR=127.0.0.1&SHOWABOUTINFO=1"
curl -s -u bench:bench-pw "$main_url" > "$work/main.html"
curl -s -u bench:bench-pw "$about_url" > "$work/about.html"
grep -q 'textarea name="about"' "$work/about.html" || { echo "about page failed: $(head -c 300 "$work/about.html")" >&2; exit 1; }
head -c "$(stat -c %s "$work/main.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/main-size.html"
head -c "$(stat -c %s "$work/about.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/about-size.html"
chmod a+r "$work/htdocs/"*

load=$(cut -d' ' -f1-3 /proc/loadavg)
static_main=$(per_request "$base/main-size.html")
static_about=$(per_request "$base/about-size.html")
refused=$(per_request "$main_url" -X PUT)
main=$(per_request "$main_url")
about=$(per_request "$about_url")
echo "webmonitor through lighttpd, $n requests each, load average $load"
echo "  static file, main page size ($(stat -c %s "$work/main.html") B)  ${static_main} ms   (floor)"
echo "  main page                                  ${main} ms   ratio $(echo "scale=1; $main / $static_main" | bc)"
echo "  static file, about page size ($(stat -c %s "$work/about.html") B) ${static_about} ms   (floor)"
echo "  about page                                 ${about} ms   ratio $(echo "scale=1; $about / $static_about" | bc)"
echo "  split: process start ${refused} ms, client start $(echo "$main - $refused" | bc) ms, manager connection $(echo "$about - $main" | bc) ms"
