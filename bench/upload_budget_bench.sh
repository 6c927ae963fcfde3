#!/usr/bin/env bash
# Six compressed uploads of one account at once against the manager port,
# each a "new job" of a few KB that inflates to a document of 3 900 000
# empty elements (under the default MaxJobDocumentNodes): the manager's
# peak beside the budget set (PeerMemoryMiB), and beside the floor (one
# TinyXML tree of the same document, read alone in a fresh process), with
# the load average. Two budgets: the default (1024 MiB, 256 for one
# account: each upload needs more than the share and is refused at once),
# and one whose share takes one such upload (2560 MiB, 1280 for one
# account: they are read one after the other, or refused when they waited
# 10 s). The uploads come from another account (nobody), in a network and
# mount namespace of the benchmark's own; the manager runs as root.
#
#   bench/upload_budget_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench. QV_BENCH_NODES sets the elements of a
# document (default 3900000), QV_BENCH_UPLOADS the uploads (default 6).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
# shellcheck source=bench/bench_netns.sh
source "$top/bench/bench_netns.sh"
bench_in_netns "$0" "$build"

# shellcheck source=bench/bench_programs.sh
source "$top/bench/bench_programs.sh"
require_built upload_budget_bench
attack=$build/bench/upload_budget_bench
client=$build/bench/queue_client_bench
nodes=${QV_BENCH_NODES:-3900000}
uploads=${QV_BENCH_UPLOADS:-6}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvuploadbench.XXXXXX")
chmod 755 "$work"
trap 'stop_programs' EXIT
# shellcheck source=bench/queue_lib.sh
source "$top/bench/queue_lib.sh"
load() { cut -d' ' -f1 /proc/loadavg; }
kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
floor=$("$attack" floor "$nodes")
row "budget (PeerMemoryMiB / one account)" "answers" "the manager's peak growth" "floor: one tree, alone" "peak / floor" "load"
row "---" "---" "---" "---" "---" "---"
for budget in "1024 256" "2560 1280" "4096 0"; do
  set -- $budget
  root=$work/root-$1
  lay_root "$root" 0
  settings="<PeerMemoryMiB>$1</PeerMemoryMiB><PeerMemoryAccountMiB>$2</PeerMemoryAccountMiB>"
  sed -i "s|<ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC>|&$settings|" "$root/Network/quorvel.xml"
  start_manager "$root"
  "$client" ready 127.0.0.1 "$mport" 60 >/dev/null
  sleep 1
  echo 5 >"/proc/$manager_pid/clear_refs"
  base=$(kib "$manager_pid" VmRSS)
  answers=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$attack" attack "$mport" "$uploads" "$nodes")
  sleep 1
  peak=$(kib "$manager_pid" VmHWM)
  taken=$(grep -c ': 201 ' <<<"$answers" || true)
  refused=$(grep -c ': 500 ' <<<"$answers" || true)
  growth=$(( (peak - base) / 1024 ))
  share=$2
  [ "$share" -eq 0 ] && share=$(( $1 / 2 ))
  row "$1 / $share" "$taken taken, $refused refused ($(head -1 <<<"$answers"))" \
      "$growth MiB (bound $1 MiB)" "$(( floor / 1024 )) MiB" \
      "$(awk -v a="$growth" -v b="$floor" 'BEGIN { printf "%.2f", a * 1024 / b }')" "$(load)"
  echo "$answers" | sed 's/^/    /' >&2
  stop_programs
  pids=()
done
