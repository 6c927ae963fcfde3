# Sourced by the benchmark scripts: builds the programs they run in the build
# folder `$build` (configured RelWithDebInfo with the benchmarks when it has
# no build yet, from the source tree `$top`), names them, and stops the
# programs whose process ids the script keeps in `pids`.

# With QV_BENCH_PREBUILT set the folder is used as it is, never built (a
# build kept for comparison, which must stay as it is).
if [ -z "${QV_BENCH_PREBUILT:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target manager server jobadapter-nouser queue_client_bench queue_floor_bench >/dev/null
fi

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
