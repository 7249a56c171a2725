#!/bin/bash
# The bundled example configuration reads from a fresh directory with the
# run/ tree the run script creates; -n, -d and -v behave on it as the
# operator expects, and a broken configuration stops the program.
set -u
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-example-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || fail "no work directory"
mkdir -p run/outbound run/inbound run/inbound/insecure run/temp run/log
conf="$QUORV_SOURCE_DIR/examples/quorv.conf"

"$QUORV_BIN" -n "$conf" >out 2>err
rc=$?
[ $rc -eq 1 ] || fail "-n exit status $rc"
grep -q "Exit on option '-n'" err || fail "-n: no exit line: $(cat err)"
grep -q "error in configuration" err && fail "-n: $(cat err)"
grep -q "Exit on option '-n'" run/log/quorv.log || fail "-n: the log file lacks the exit line"

"$QUORV_BIN" -d "$conf" >out 2>err
rc=$?
[ $rc -eq 0 ] || fail "-d exit status $rc: $(cat err)"
grep -q '^sysname                  "Example quorv system"$' out || fail "-d: $(cat out)"
grep -q '^conlog                   3$' out || fail "-d conlog: $(grep conlog out)"

# With a configuration, -v raises the log levels instead of printing the version.
"$QUORV_BIN" -v -d "$conf" >out 2>err || fail "-v -d failed"
grep -q '^conlog                   4$' out || fail "-v conlog: $(grep conlog out)"
grep -q '^loglevel                 4$' out || fail "-v loglevel: $(grep loglevel out)"
grep -q '^Quorv' out && fail "-v with a configuration printed the version"
"$QUORV_BIN" -vv -d "$conf" >out 2>err || fail "-vv -d failed"
grep -q '^conlog                   6$' out || fail "-vv conlog: $(grep conlog out)"

printf 'domain fidonet run/outbound 2\ntimeout 0\n' >bad.conf
"$QUORV_BIN" -n bad.conf >out 2>err
rc=$?
[ $rc -eq 1 ] || fail "broken configuration: exit status $rc"
grep -q 'bad.conf: line 2: error in configuration files' err || fail "no file and line: $(cat err)"
grep -q '0: incorrect value' err || fail "no message: $(cat err)"
grep -q 'error in configuration, aborting' err || fail "no abort line: $(cat err)"
grep -q "Exit on option" err && fail "went on after a broken configuration"
echo PASS
