#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Needs root (or sudo) only when something is missing; reads no standard input.
#
#   scripts/install-deps.sh demo   what `./run demo` needs: the compiler, the
#                                  build tools, the libraries the programs
#                                  link, the web server, curl and the browser
#                                  that takes the screenshots
#   scripts/install-deps.sh build  what building everything needs (also the
#                                  tests and benchmarks), and nothing the
#                                  tests need only when they run
#   scripts/install-deps.sh        all of it: also the tests' tools and peers
#                                  (browser, web servers, fuzzing compiler)
set -euo pipefail

demo_packages=(
  g++ cmake ninja-build ccache pkg-config
  zlib1g-dev libminizip-dev libtinyxml-dev uuid-dev libboost-dev
  python3 iproute2 curl openssl lighttpd chromium fonts-dejavu-core
)

# Building the programs, the tests and the benchmarks.
build_packages=(
  g++ cmake ninja-build ccache pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libminizip-dev libtinyxml-dev uuid-dev libboost-dev python3
)

# Running the tests (the demo's and the build's come too).
packages=(
  zip unzip libxml2-utils iproute2 curl python3-aiosmtpd
  clang libclang-rt-14-dev chromium chromium-driver fonts-dejavu-core
  lighttpd tidy python3-html5lib
  apache2-bin
  strace xfsprogs locales
  fonts-noto-cjk
)

case "${1:-all}" in
  demo) wanted=("${demo_packages[@]}") ;;
  build) wanted=("${build_packages[@]}") ;;
  all) wanted=("${demo_packages[@]}" "${build_packages[@]}" "${packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [demo | build]" >&2; exit 2 ;;
esac

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "missing packages and not root: ${missing[*]}" >&2; exit 1; }
  sudo="sudo -n"
fi
export DEBIAN_FRONTEND=noninteractive
# Packages are installed for our own scripts to start: the web servers'
# packages must not start a service of their own on this host's port 80.
# A policy that refuses every start holds while apt runs, unless the host
# has a policy of its own.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -q </dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
