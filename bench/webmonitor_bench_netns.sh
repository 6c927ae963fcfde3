# Sourced first by the web monitor benchmarks: runs the calling script again
# in network and mount namespaces of its own (loopback up, nothing else), with
# a private /var/tmp.
if [ -z "${QV_BENCH_NS:-}" ]; then
  exec unshare -n -m env QV_BENCH_NS=1 "$0" "$@"
fi
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /var/tmp
