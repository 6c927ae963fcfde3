# Sourced by scratch_root.sh and leftovers.sh: the id of the test run that
# a test belongs to. ctest starts every test as a child of its own, so a
# run is its ctest process, told apart from a later process of the same
# number by that process's start time.
#   qvRunOf PID: prints "PID.STARTTIME", or fails when PID is gone.
qvRunOf() {
    qvPid=$1
    qvStat=$(cat "/proc/$qvPid/stat" 2>/dev/null) || return 1
    # The command name in parentheses may hold blanks: the fields after it,
    # the state first and the start time twentieth.
    set -- ${qvStat##*) }
    [ $# -ge 20 ] || return 1
    echo "$qvPid.${20}"
}
