# Sourced by the benchmark scripts: checks that the programs they run are
# built and up to date in the build folder `$build` (a Ninja build of the
# source tree `$top`), names them, and stops the programs whose process ids
# the script keeps in `pids`. A benchmark never builds or re-configures what
# it measures: a build that is missing, out of date or due to be
# re-configured is refused with the command that brings it up to date.

# Stops the script unless every target named is up to date in `$build`,
# without changing anything there: the configure step's inputs and its
# globbed source lists are checked as the build would check them, and the
# targets with a dry run.
# With QV_BENCH_PREBUILT set the folder is taken as it stands, unchecked (a
# build kept for comparison whose source tree has moved on).
require_built() {  # target...
  [ -z "${QV_BENCH_PREBUILT:-}" ] || return 0
  local fix="cmake --build $build --target $*"
  if [ ! -f "$build/build.ninja" ]; then
    echo "$build is not a Ninja build folder; configure and build it first:" >&2
    echo "  cmake -S $top -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON" >&2
    echo "  $fix" >&2
    exit 2
  fi
  local scratch verdict
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvbuilt.XXXXXX")
  # The globbed lists, by CMake's own check, without the stamp it touches
  # when they changed.
  if [ -f "$build/CMakeFiles/VerifyGlobs.cmake" ]; then
    sed '/file(TOUCH/d' "$build/CMakeFiles/VerifyGlobs.cmake" >"$scratch/globs.cmake"
    if cmake -P "$scratch/globs.cmake" 2>&1 | grep -q 'GLOB mismatch'; then
      rm -rf "$scratch"
      echo "$build is due to be re-configured (its source lists changed); the benchmark does not do it. Run:" >&2
      echo "  $fix" >&2
      exit 2
    fi
  fi
  # The dry run on a copy of the build file whose own rule no longer waits
  # on the glob check (which a dry run takes as changed every time), so
  # that "build.ninja" is asked about like any other file.
  sed -e 's#^\(build build\.ninja: RERUN_CMAKE\) [^ |]*cmake\.verify_globs#\1#' \
    "$build/build.ninja" >"$scratch/build.ninja"
  verdict=$(ninja -C "$build" -f "$scratch/build.ninja" -n build.ninja "$@" 2>&1) || true
  rm -rf "$scratch"
  if ! grep -q '^ninja: no work to do\.$' <<<"$verdict"; then
    echo "$build is not up to date for $*; the benchmark measures a build as it stands and does not build it. Run:" >&2
    echo "  $fix" >&2
    sed -n 's/^\[[0-9]*\/[0-9]*\] /  due: /p' <<<"$verdict" | head -5 >&2
    exit 2
  fi
}

require_built manager server jobadapter-nouser queue_client_bench queue_floor_bench

manager_bin=$build/src/Linux/manager/manager
server_bin=$build/src/Linux/server/server
adapter_bin=$build/tools/jobadapter/jobadapter-nouser
client=$build/bench/queue_client_bench
floor=$build/bench/queue_floor_bench
pids=()

# SIGTERM to every kept program, up to 20 s for each to end, then SIGKILL.
stop_programs() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 200); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
