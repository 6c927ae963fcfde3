#!/usr/bin/env bash
# Runs the main job of the system on loopback, in a scratch folder.
set -euo pipefail
build=$1
missing=()
for p in src/Linux/manager/manager src/Linux/server/server tools/jobadapter/jobadapter; do
  [ -x "$build/$p" ] || missing+=("$(basename "$p")")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "The demo needs programs that are not built yet: ${missing[*]}."
  echo "Built so far: libqueuecore ($(ls "$build"/src/libqueuecore.so* 2>/dev/null | head -n1))."
  exit 1
fi
# The demo runs in a network namespace of its own (and, as root, a mount
# namespace with a private /var/tmp): nothing it sends leaves it.
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" = 0 ] && unshare -n -m true 2>/dev/null; then
  exec unshare -n -m bash -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /var/tmp &&
    ip link set lo up && exec bash "$1/demo-run.sh" "$2"' demo "$here" "$build"
elif unshare -r -n true 2>/dev/null; then
  exec unshare -r -n bash -c 'ip link set lo up && exec bash "$1/demo-run.sh" "$2"' demo "$here" "$build"
fi
echo "demo: no network namespace can be made here; running on this host's loopback" >&2
exec bash "$here/demo-run.sh" "$build"
