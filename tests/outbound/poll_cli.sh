#!/bin/bash
# -P writes polls before -n ends the run; text that is no address creates
# nothing, and an existing flow file keeps its contents.
set -u
dir=$(mktemp -d /tmp/quorv-poll-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/out" "$dir/in"
printf '/keep/this\n' > "$dir/out/139c0081.dlo"
cat > "$dir/quorv.conf" <<CONF
log $dir/quorv.log
loglevel 6
conlog 0
domain fidonet $dir/out 2
address 2:5020/1@fidonet
sysname test
sysop test
location test
nodeinfo test
inbound $dir/in
CONF
fail() { echo "FAIL: $*"; cat "$dir/quorv.log" 2>/dev/null; exit 1; }

"$QUORV_BIN" -n -P 2:5020/128 -Pnot-an-address -P 129 -P 3:1/2 "$dir/quorv.conf" >/dev/null 2>&1
status=$?
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
[ -f "$dir/out/139c0080.dlo" ] || fail "no poll for 2:5020/128"
[ -s "$dir/out/139c0080.dlo" ] && fail "new poll is not empty"
[ "$(cat "$dir/out/139c0081.dlo")" = "/keep/this" ] || fail "existing flow file changed"
[ -f "$dir/out.003/00010002.dlo" ] || fail "no poll in the zone-3 outbound"
grep -q "\`not-an-address' cannot be parsed as a Fido-style address" "$dir/quorv.log" \
  || fail "parse failure not logged"
grep -q "Exit on option '-n'" "$dir/quorv.log" || fail "-n did not end the run"
ls "$dir/out" | grep -qv '^139c008[01]\.dlo$' && fail "unexpected files: $(ls "$dir/out")"
echo ok
