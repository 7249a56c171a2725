#!/bin/bash
# The two-node demo runs as a newcomer would start it and ends with the
# attached file and the netmail packet in beta's inbound, alpha's
# outbound empty, and both systems stopped with nothing left behind.
set -u
fail() { echo "FAIL: $*"; [ -n "${out:-}" ] && tail -60 "$out"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-demo-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
out="$work/output.txt"
demo="$work/demo"

timeout 300 sh "$QUORV_SOURCE_DIR/scripts/demo.sh" "$demo" >"$out" 2>&1
rc=$?
[ $rc -eq 0 ] || fail "demo ended with status $rc"

[ "$(cat "$demo/beta/inbound/readme-from-alpha.txt" 2>/dev/null)" = \
  "This file travels as a file attach from alpha to beta." ] || fail "the attached file did not arrive intact"
pkts=("$demo"/beta/inbound/*.pkt)
[ ${#pkts[@]} -eq 1 ] && [ -f "${pkts[0]}" ] || fail "packets in beta's inbound: ${pkts[*]}"
grep -q "this netmail came with a file attached" "${pkts[0]}" || fail "the packet lost its message"
[ -z "$(ls -A "$demo/alpha/outbound")" ] || fail "alpha's outbound not empty: $(ls -A "$demo/alpha/outbound")"
[ -z "$(ls -A "$demo/alpha/files")" ] || fail "the sent attach was not removed"
find "$demo" -name '*.bsy' -o -name '*.csy' | grep -q . && fail "busy flags left behind"
[ -e "$demo/beta/quorv.pid" ] && fail "beta's pid file left behind"
grep -q "Interrupted by Close" "$demo/beta/quorv.log" || fail "beta was not stopped by the demo"
grep -q "done (to 2:5020/2@fidonet, OK" "$demo/alpha/quorv.log" || fail "alpha's session summary missing"
grep -q "rcvd: readme-from-alpha.txt" "$out" || fail "the demo did not show beta's log"
grep -q "Subj: .*readme-from-alpha.txt (file attached)" "$out" || fail "the demo did not show the netmail"
if grep -q -e "ERROR: AddressSanitizer" -e "runtime error:" "$demo"/*/console.txt; then
  fail "sanitizer report: $(cat "$demo"/*/console.txt)"
fi
echo PASS
