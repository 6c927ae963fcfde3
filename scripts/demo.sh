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
exec bash "$(dirname "$0")/demo-run.sh" "$build"
