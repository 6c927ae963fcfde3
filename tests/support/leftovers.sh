#!/bin/sh
# The suite's last test: no program that this run of the tests started may
# still run. A process is this run's when its environment carries the run's
# QV_TEST_RUN (tests/support/scratch_root.sh sets it for every test), or
# its executable, working folder or command line lies in one of the run's
# scratch roots (for a program started with an environment of its own).
# Such processes are killed and named, and the test fails. Programs of the
# same build started otherwise (a benchmark's manager, another ctest run)
# are left alone. The run's scratch roots are removed, and those of this
# build whose run has ended (a run that was killed); a root of a run that
# is still going stays.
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

# The processes of the run, each as /proc/PID on a line of its own: those
# that carry the run's mark, found by one look at every environment, and
# those whose executable, working folder or command line lies in one of the
# run's scratch roots.
ours=$(grep -lzxF "QV_TEST_RUN=$run" /proc/[0-9]*/environ 2>/dev/null | sed 's,/environ$,,')
for r in $roots; do
    inRoot=$(find /proc/[0-9]*/exe /proc/[0-9]*/cwd -maxdepth 0 -printf '%p %l\n' 2>/dev/null |
        awk -v r="$r" '{ n = index($0, " "); link = substr($0, n + 1) }
            link == r || substr(link, 1, length(r) + 1) == r "/" { sub(/\/[a-z]*$/, "", $1); print $1 }')
    named=$(grep -lF "$r" /proc/[0-9]*/cmdline 2>/dev/null | sed 's,/cmdline$,,')
    ours="$ours
$inRoot
$named"
done

left=
for dir in $(printf '%s\n' "$ours" | sort -u); do
    pid=${dir#/proc/}
    case "$ancestors" in *" $pid "*) continue ;; esac
    # This shell's own subshells are not leftovers.
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "$dir/status" 2>/dev/null)
    [ "$parent" = $$ ] && continue
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline")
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
