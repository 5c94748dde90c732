#!/usr/bin/env bash
# The demo command, run small on an existing build: it must succeed and end
# with the receiver's summary showing every block and no loss.
# Usage: demo_summary.sh <tools/demo> <build dir>
set -u
output=$("$1" --blocks 3000 --no-build --build-dir "$2" 2>&1)
status=$?
printf '%s\n' "$output"
fail() { echo "demo_summary: $1" >&2; exit 1; }
[ $status = 0 ] || fail "tools/demo exited with status $status"
grep -q 'received 3000 blocks, 49116000 bytes' <<<"$output" || fail "no summary of 3000 blocks"
grep -q 'verified: 0 lost, 0 duplicated, 0 reordered, 0 corrupt' <<<"$output" || fail "loss or damage reported"
grep -q 'mirvo-produce: 3000 blocks accepted' <<<"$output" || fail "no producer summary"
