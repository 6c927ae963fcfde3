# Shared by the web monitor benchmarks, sourced with `build` (the build
# folder) and `work` (an empty scratch folder) set: starts `manager` and
# lighttpd on loopback ports, lighttpd running the built webmonitor as nobody
# behind a basic-auth login (bench:bench-pw), and waits for both. Sets
# `port`, `mport` (the manager's), `base` (the server's URL) and `pids`, and
# stops what it started when the script exits. `per_request URL` prints the
# mean time in ms of `n` requests of the URL over one curl connection (as
# curl times each request: its start-up is not in the figure), logged
# in as `bench_login` (default bench:bench-pw).
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

port=$(( 20000 + RANDOM % 10000 ))
mport=$(( port + 1 ))
mkdir -p "$work/cgi-bin" "$work/htdocs" "$work/mgr/Network" "$work/client"
# The CGI runs as nobody, who may not enter the build folder (a checkout
# in root's home): it gets a copy of its library beside it.
cp "$build/src/WebMonitor/webmonitor" "$work/cgi-bin/"
mkdir -p "$work/lib"
cp -P "$build"/src/libqueuecore.so* "$work/lib/"
printf '<WebMonitor><Manager>127.0.0.1</Manager><Port>%s</Port></WebMonitor>\n' "$mport" > "$work/cgi-bin/monitorCGI.cfg"
printf 'bench:bench-pw\n' > "$work/users"
touch "$work/error.log"
chown nobody:nogroup "$work/users" "$work/error.log" "$work/client"
chmod -R a+rX "$work/cgi-bin" "$work/htdocs" "$work/lib"
cat > "$work/mgr/Network/quorvel.xml" <<XML
<?xml version="1.0" ?>
<SystemConfiguration><GeneralCfg><ManagerPort>$mport</ManagerPort><ServerPort>$((port + 2))</ServerPort>
<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask><HttpRedirection></HttpRedirection></GeneralCfg>
<AppDetails><ManagerSettings><ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC></ManagerSettings></AppDetails></SystemConfiguration>
XML
# With `node_tree=1`, the manager serves its node tree as an installed one
# does (found by discovery over a loopback that carries multicast), so the
# pages' administrator lookups get their answer (the administrators are
# `administrators`, default root) and the CGI's account (nobody) is a trusted
# proxy, so the web user it names acts on the manager port; otherwise its
# node server stays quiet and such a lookup waits for discovery to give up.
if [ "${node_tree:-0}" = 1 ]; then
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  sed -e 's/^\[Server\]$/[Server]\nNodeIP = 127.0.0.1/' \
    -e "s/^QuorvelAdministrators =.*/QuorvelAdministrators = ${administrators:-root}/" \
    -e "s/^TrustedProxyUsers =.*/TrustedProxyUsers = nobody/" \
    "$(dirname "$0")/../res/cfg/vennic.cfg.sample" > "$work/mgr/Network/vennic.cfg"
  export VENNICD_CONFIG=
fi
VENNICD_CONFIG=${VENNICD_CONFIG-$(dirname "$0")/../tests/e2e/vennicd_quiet.cfg} NW_ROOT_PATH="$work/mgr/" \
  "$build/src/Linux/manager/manager" > "$work/manager.out" 2>&1 &
pids+=($!)
cat > "$work/lighttpd.conf" <<CONF
server.modules = ("mod_access", "mod_alias", "mod_auth", "mod_authn_file", "mod_setenv", "mod_cgi")
server.document-root = "$work/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.username = "nobody"
server.groupname = "nogroup"
server.errorlog = "$work/error.log"
alias.url = ("/cgi-bin/" => "$work/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
auth.backend = "plain"
auth.backend.plain.userfile = "$work/users"
auth.require = ("/" => ("method" => "basic", "realm" => "Quorvel", "require" => "valid-user"))
setenv.add-environment = ("NW_ROOT_PATH" => "$work/client/", "NW_ROOT_CONFIG" => "$work/client/",
                          "LD_LIBRARY_PATH" => "$work/lib")
CONF
lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s -o /dev/null -u bench:bench-pw "$base/" && break; sleep 0.1; done
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$mport) 2>/dev/null && break; sleep 0.1; done
# A CGI that cannot start would be timed as an error page: stop at once.
status=$(curl -s -o /dev/null -w '%{http_code}' -u bench:bench-pw "$base/cgi-bin/webmonitor?LANG=EN" || true)
if [ "$status" != 200 ]; then
  echo "the web monitor answered $status: $(tail -3 "$work/error.log")" >&2
  exit 1
fi
if [ "${node_tree:-0}" = 1 ]; then
  for _ in $(seq 200); do grep -q 'Waiting for remote connections' "$work/mgr/Network/quorvel.log" 2>/dev/null && break; sleep 0.1; done
fi

# Milliseconds per request of the URL over n requests, one curl process for
# all (so the figure holds no curl start-up); further arguments go to curl.
# The login is bench_login's, when set.
per_request() {
  local url=$1 args=() i
  shift
  for i in $(seq "$n"); do args+=(-o /dev/null "$url"); done
  # Each request's own time as curl measures it (one line per transfer), so
  # that curl's start-up is in no figure.
  curl -s -u "${bench_login:-bench:bench-pw}" -w '%{time_total}\n' "$@" "${args[@]}" |
    awk '{ s += $1; c++ } END { if (c) printf "%.3f\n", s * 1000 / c }'
}
