#!/bin/sh
# The suite's last test: no program that its tests started may still run.
# A process counts as the suite's when its executable lies in the build
# tree, or its executable, working folder or command line in a scratch root
# that a run of this build made under the temporary folder
# (tests/support/scratch_root.sh). (A build running in the tree has its
# working folder there: that alone does not count.) Such processes are killed and
# named, and the test fails; the scratch roots of this build that runs left
# behind are removed.
#   leftovers.sh BUILD-DIR
build=$1

# This shell, its own subshells and its ancestors (ctest) are not leftovers.
ancestors=" $$ "
p=$$
while [ "$p" -gt 1 ] 2>/dev/null; do
    p=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null)
    [ -n "$p" ] || break
    ancestors="$ancestors$p "
done

roots=
for marker in /tmp/qvtest-*/.build; do
    [ -f "$marker" ] && [ "$(cat "$marker" 2>/dev/null)" = "$build" ] && roots="$roots ${marker%/.build}"
done

inRoots() {  # path: true when it lies in a scratch root of this build
    for r in $roots; do
        case "$1" in "$r" | "$r"/*) return 0 ;; esac
    done
    return 1
}

left=
for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    case "$ancestors" in *" $pid "*) continue ;; esac
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "$dir/status" 2>/dev/null)
    [ "$parent" = $$ ] && continue
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    cwd=$(readlink "$dir/cwd" 2>/dev/null)
    cmd=$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)
    ours=
    case "$exe" in "$build"/*) ours=1 ;; esac
    if inRoots "$exe" || inRoots "$cwd"; then
        ours=1
    else
        for r in $roots; do
            case "$cmd" in *"$r"*) ours=1 ;; esac
        done
    fi
    [ -n "$ours" ] || continue
    kill -KILL "$pid" 2>/dev/null
    left="$left
  $pid $exe ($cmd)"
done

for r in $roots; do
    rm -rf "$r"
done

if [ -n "$left" ]; then
    echo "Programs of this build's tests were still running (now killed):$left"
    exit 1
fi
echo "No program of this build's tests is left running."
