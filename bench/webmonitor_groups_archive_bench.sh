#!/usr/bin/env bash
# The web monitor's server group edit page with SERVERS servers known to the
# manager and its archive page with JOBS archived jobs, through lighttpd,
# beside two floors measured in the same run:
#   static    a static file of the page's size from the same server
#   API       the same manager data fetched through the client API over one
#             connection (group_archive_tool): the groups, the server list
#             and each server's record twice; the archive list
#
#   bench/webmonitor_groups_archive_bench.sh BUILD_DIR [REQUESTS] [SERVERS] [JOBS]
# Needs root; runs itself in network and mount namespaces of its own
# (loopback only, private /var/tmp). lighttpd and curl from
# scripts/install-deps.sh; the jobs and the group come from the test tools
# job_owner_tool and group_archive_tool.
#
# One real server registers; its registration file, copied under other
# machine tags and names, stands for the other servers when the manager
# reads its registration files again at its next start (they show as not
# running, which changes nothing in what the edit page asks for).
set -euo pipefail
if [ -z "${QV_BENCH_NS:-}" ]; then
  exec unshare -n -m env QV_BENCH_NS=1 "$0" "$@"
fi
mount --make-rprivate /
ip link set lo up
# Discovery of the manager's node tree (the administrator list) runs over
# loopback multicast.
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
mount -t tmpfs tmpfs /var/tmp
build=$(cd "${1:?usage: $0 BUILD_DIR [REQUESTS] [SERVERS] [JOBS]}" && pwd)
n=${2:-20}
servers=${3:-100}
jobs=${4:-1000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qvgroupbench.XXXXXX)
chmod 755 "$work"
source "$here/webmonitor_bench_setup.sh"
tool="$build/tests/group_archive_tool"
quiet="$here/../tests/e2e/vennicd_quiet.cfg"
# The jobs' owner logs in too, so the archive rows carry their commands.
printf 'nobody:nobody-pw\n' >> "$work/users"

# The real server.
mkdir -p "$work/srv/Network" "$work/srv/Adapters"
cat > "$work/srv/Network/quorvel.xml" <<XML
<?xml version="1.0" ?>
<SystemConfiguration><GeneralCfg><ManagerPort>$mport</ManagerPort><ServerPort>$((port + 2))</ServerPort>
<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask><HttpRedirection></HttpRedirection></GeneralCfg>
<AppDetails><ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch><ServerName>127.0.0.1</ServerName>
<ServerMAC>0A0B0C0D0E0F0102</ServerMAC><Description>bench</Description></ServerSettings></AppDetails></SystemConfiguration>
XML
VENNICD_CONFIG=$quiet NW_ROOT_PATH="$work/srv/" "$build/src/Linux/server/server" > "$work/server.out" 2>&1 &
spid=$!
reg="$work/mgr/Network/Servers"
for _ in $(seq 300); do [ -s "$reg/0A0B0C0D0E0F0102.xml" ] && break; sleep 0.1; done
[ -s "$reg/0A0B0C0D0E0F0102.xml" ] || { echo "the server did not register: $(tail -5 "$work/server.out")" >&2; exit 1; }
sleep 1
kill "$spid"; wait "$spid" 2>/dev/null || true
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
for i in $(seq 1 $((servers - 1))); do
  mac=$(printf '0A0B0C0D0E0F%04X' $((0x1000 + i)))
  sed -e "s/0A0B0C0D0E0F0102/$mac/" -e "s|<Name>[^<]*</Name>|<Name>bench-$i</Name>|" \
    "$reg/0A0B0C0D0E0F0102.xml" > "$reg/$mac.xml"
  cp "$reg/0A0B0C0D0E0F0102.minfo" "$reg/$mac.minfo"
done
# From here on the manager runs its node tree, as an installation does; it
# names the jobs' owner among the administrators, so the group page is the
# administrator's form.
sed 's/^QuorvelAdministrators =.*/QuorvelAdministrators = root,nobody/' "$here/../res/cfg/vennic.cfg.sample" \
  > "$work/mgr/Network/vennic.cfg"
VENNICD_CONFIG= VENNICD_TCP_NODE_PORT=$((port + 3)) VENNICD_TCP_FRAME_PORT=$((port + 4)) NW_ROOT_PATH="$work/mgr/" \
  "$build/src/Linux/manager/manager" >> "$work/manager.out" 2>&1 &
pids[0]=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$mport) 2>/dev/null && break; sleep 0.1; done

"$tool" 127.0.0.1 "$mport" group Bench
setpriv --reuid=nobody --regid=nogroup --clear-groups "$build/tests/job_owner_tool" 127.0.0.1 "$mport" "$jobs" shot \
  > /dev/null
link="$base/cgi-bin/webmonitor?LANG=EN&MGRPORT=$mport&MGR=127.0.0.1"
group_url="$link&GETSERVERGROUP=Bench"
archive_url="$link&GETARCHIVEJOBS=1"
rows() { curl -s -u nobody:nobody-pw "$archive_url" | grep -o '<tr class="\(ODD\|EVEN\)">' | wc -l; }
# The manager queues new jobs in its main loop: archive until all are in.
for _ in $(seq 300); do
  [ "$(rows)" -ge "$jobs" ] && break
  "$tool" 127.0.0.1 "$mport" archive > /dev/null 2>&1 || true
  sleep 0.2
done
curl -s -u nobody:nobody-pw "$group_url" > "$work/group.html"
curl -s -u nobody:nobody-pw "$archive_url" > "$work/archive.html"
listed=$(grep -o '<option value="[0-9]*_[0-9]*">' "$work/group.html" | wc -l)
archived=$(grep -o '<tr class="\(ODD\|EVEN\)">' "$work/archive.html" | wc -l)
[ "$listed" -eq "$servers" ] || { echo "group page lists $listed servers: $(head -c 400 "$work/group.html")" >&2; exit 1; }
[ "$archived" -eq "$jobs" ] || { echo "archive page shows $archived jobs" >&2; exit 1; }
grep -q 'name="ACTARCH"' "$work/archive.html" || { echo "archive rows without commands" >&2; exit 1; }
grep -q 'name="addServerToGroup"' "$work/group.html" || { echo "not the administrator's group form" >&2; exit 1; }
head -c "$(stat -c %s "$work/group.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/group-size.html"
head -c "$(stat -c %s "$work/archive.html")" /dev/zero | tr '\0' 'x' > "$work/htdocs/archive-size.html"
chmod a+r "$work/htdocs/"*

per_request() {
  local url=$1 args=() i
  for i in $(seq "$n"); do args+=(-o /dev/null "$url"); done
  local start end
  start=$(date +%s%N)
  curl -s -u nobody:nobody-pw "${args[@]}"
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000 / $n" | bc
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
about=$(per_request "$link&SHOWABOUTINFO=1")
static_group=$(per_request "$base/group-size.html")
group=$(per_request "$group_url")
api_group=$("$tool" 127.0.0.1 "$mport" time-group Bench "$n")
static_archive=$(per_request "$base/archive-size.html")
archive=$(per_request "$archive_url")
api_archive=$("$tool" 127.0.0.1 "$mport" time-archive "$n")
ratio() { echo "scale=1; $1 / $2" | bc; }
echo "webmonitor group edit page ($servers servers) and archive page ($jobs jobs) through lighttpd, $n requests each, load average $load"
echo "  group edit page ($(stat -c %s "$work/group.html") B)   ${group} ms"
echo "    floor: static file of its size           ${static_group} ms   ratio $(ratio "$group" "$static_group")"
echo "    floor: same data through the client API  ${api_group} ms   ratio $(ratio "$group" "$api_group")"
echo "  archive page ($(stat -c %s "$work/archive.html") B)    ${archive} ms"
echo "    floor: static file of its size           ${static_archive} ms   ratio $(ratio "$archive" "$static_archive")"
echo "    floor: same data through the client API  ${api_archive} ms   ratio $(ratio "$archive" "$api_archive")"
echo "  about page (process start, client start, one manager connection) ${about} ms"
