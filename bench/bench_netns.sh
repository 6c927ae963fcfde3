# Sourced by the benchmark scripts that run in network and mount namespaces
# of their own, so that their traffic stays on a private loopback and their
# programs' files in a private /var/tmp.
#
#   bench_in_netns [--multicast] SCRIPT ARGUMENT...
#
# Outside such namespaces: runs SCRIPT again with its arguments inside new
# ones (loopback up, /var/tmp a fresh tmpfs; with --multicast also a
# multicast route on loopback, for discovery) and never returns. Inside
# them: returns at once.
bench_in_netns() {
  local setup='mount -t tmpfs tmpfs /var/tmp && ip link set lo up'
  if [ "${1:-}" = --multicast ]; then
    setup="$setup && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"
    shift
  fi
  [ -z "${QV_BENCH_IN_NETNS:-}" ] || return 0
  exec unshare -n -m sh -c "$setup"' && QV_BENCH_IN_NETNS=1 exec "$0" "$@"' "$@"
}
