#!/bin/sh
# Runs a test program with a scratch root of its own under the system's
# temporary folder, removed when the program ends: NW_ROOT_PATH,
# NW_ROOT_CONFIG and QV_TEST_SCRATCH point into it. The checkout and build
# tree may sit where other accounts cannot enter (root's home, mode 0700);
# the accounts some tests run programs as can enter this root (0711) when
# they are told its name, which no one can guess.
#   scratch_root.sh BUILD-DIR NAME PROGRAM [ARGUMENT...]
# The test run (tests/support/test_run.sh) marks what it starts: the root's
# name carries the run's id, and QV_TEST_RUN holds it in the environment of
# the program and of all it starts, so that the suite's last test
# (leftovers.sh) finds and removes only what this run left.
build=$1
name=$2
shift 2
. "$(dirname "$0")/test_run.sh"
run=$(qvRunOf "$PPID") || run="$PPID.0"
# The program's name stays out of the root's name: a task error travels in
# one datagram, and paths under the root must stay short enough for the
# tests that look for them in such messages.
root=$(mktemp -d "/tmp/qvtest-r$run-XXXXXX") || exit 1
if ! chmod 0711 "$root" || ! mkdir "$root/root" "$root/config" || ! printf '%s\n' "$build" >"$root/.build"; then
    rm -rf "$root"
    exit 1
fi
export NW_ROOT_PATH="$root/root/" NW_ROOT_CONFIG="$root/config/" QV_TEST_SCRATCH="$root" QV_TEST_RUN="$run"
# The program dies with this shell (ctest may stop only the process it
# started); what is then left of the root the suite's last test removes.
setpriv --pdeathsig KILL -- "$@"
status=$?
rm -rf "$root"
exit $status
