#!/usr/bin/env bash
# `./run demo`: installs the build (`cmake --install`) into a folder of its
# own and runs one job's road from that tree (scripts/demo-road.sh): the
# manager, a server, lighttpd with the web monitor, a job submitted by an
# unprivileged demo user and watched in headless Chromium.
#
#   scripts/demo.sh BUILD_FOLDER [OUT]
#
# Everything runs in network and mount namespaces made here: the programs
# speak only on the loopback of a private network, and the installed tree,
# the demo user and every scratch file live on a private /var/tmp that goes
# when the demo ends. OUT (default BUILD_FOLDER/demo) keeps the screenshots.
# Needs root, for the namespaces and the accounts the programs run as.
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_FOLDER [OUT]}" && pwd)
out=${2:-$build/demo}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo -n bash "$0" "$build" "$out"
  fi
  echo "demo: runs as root (it makes network and mount namespaces and runs programs as other accounts)" >&2
  exit 1
fi
if ! unshare -n -m true 2>/dev/null; then
  echo "demo: no network and mount namespace can be made here" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
exec unshare -n -m bash -c '
  set -e
  mount --make-rprivate /
  mount -t tmpfs -o mode=1777 quorvel-demo /var/tmp
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  cmake --install "$1" --prefix /var/tmp/quorvel > /var/tmp/install.log 2>&1 ||
    { cat /var/tmp/install.log; exit 1; }
  echo "cmake --install: the tree is in /var/tmp/quorvel (private to the demo)"
  QV_DEMO_NAMESPACES=1 exec bash "$2/demo-road.sh" /var/tmp/quorvel "$3"
' demo "$build" "$here" "$out"
