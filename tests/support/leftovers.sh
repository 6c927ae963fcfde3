#!/bin/sh
# The suite's last test: no program that this run of the tests started may
# still run. A process is this run's when its environment carries the run's
# QV_TEST_RUN (tests/support/scratch_root.sh sets it for every test, and
# what a test starts with an environment of its own passes it on). Such
# processes are killed and named, and the test fails. Nothing else is
# touched: not a program that merely names or stands in a scratch root (an
# operator's "tail -f" of a test's log, a shell in its folder), nor the
# programs of the same build started otherwise (a benchmark's manager,
# another ctest run). A process id can be taken by a new process between
# the look and the kill: right before its kill each process is looked at
# again, its mark and its start time, and one that changed is left alone.
# The run's scratch roots are removed, and those of this build whose run
# has ended (a run that was killed); a root of a run that is still going
# stays.
#   leftovers.sh BUILD-DIR [RUN-ID]
# RUN-ID defaults to the run of the ctest process that started this script.
build=$1
. "$(dirname "$0")/test_run.sh"
run=${2:-$(qvRunOf "$PPID")} || {
    echo "Cannot tell the test run of process $PPID."
    exit 1
}

# This shell, its own subshells and its ancestors (ctest) are not leftovers.
ancestors=" $$ "
p=$$
while [ "$p" -gt 1 ] 2>/dev/null; do
    p=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null)
    [ -n "$p" ] || break
    ancestors="$ancestors$p "
done

roots=
ended=
for marker in /tmp/qvtest-r*/.build; do
    [ -f "$marker" ] && [ "$(cat "$marker" 2>/dev/null)" = "$build" ] || continue
    r=${marker%/.build}
    id=${r#/tmp/qvtest-r}
    id=${id%%-*}
    if [ "$id" = "$run" ]; then
        roots="$roots $r"
    elif [ "$(qvRunOf "${id%%.*}")" != "$id" ]; then
        ended="$ended $r"
    fi
done

# The processes that carry the run's mark, each as /proc/PID on a line of
# its own, found by one look at every environment.
ours=$(grep -lzxF "QV_TEST_RUN=$run" /proc/[0-9]*/environ 2>/dev/null | sed 's,/environ$,,')

# The start time of process PID (field 22 of its stat; the command name in
# parentheses may hold blanks), or nothing when it is gone.
startOf() {
    qvStat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    set -- ${qvStat##*) }
    [ $# -ge 20 ] && echo "${20}"
}

left=
for dir in $(printf '%s\n' "$ours" | sort -u); do
    pid=${dir#/proc/}
    case "$ancestors" in *" $pid "*) continue ;; esac
    # This shell's own subshells are not leftovers.
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "$dir/status" 2>/dev/null)
    [ "$parent" = $$ ] && continue
    started=$(startOf "$pid") || continue
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline")
    # Still the process that was looked at, right before the kill: it
    # carries the mark and started when the one named above did.
    grep -qzxF "QV_TEST_RUN=$run" "$dir/environ" 2>/dev/null || continue
    [ "$(startOf "$pid")" = "$started" ] || continue
    kill -KILL "$pid" 2>/dev/null
    left="$left
  $pid $exe ($cmd)"
done

for r in $roots $ended; do
    rm -rf "$r"
done

if [ -n "$left" ]; then
    echo "Programs of this test run were still running (now killed):$left"
    exit 1
fi
echo "No program of this test run is left running."
