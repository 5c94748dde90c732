#!/usr/bin/env bash
# tools/demo --service, run small on an existing build: three runs in the
# catalog, the killed producer's run closed with what reached the service,
# the others whole and verified.
# Usage: demo_service.sh <tools/demo> <build dir>
set -u
output=$("$1" --service --blocks 2000 --no-build --build-dir "$2" 2>&1)
status=$?
printf '%s\n' "$output"
fail() { echo "demo_service: $1" >&2; exit 1; }
[ $status = 0 ] || fail "tools/demo --service exited with status $status"
grep -Eq '^demo +1 +.* 2000 +32744000 +end-of-data +1 +0 +0 +0 +0$' <<<"$output" || fail "run 1 is not 2000 blocks to the end"
grep -Eq '^demo +2 +.* (closed|failed) +1 +0 +0 +0 +0' <<<"$output" || fail "run 2 is not the killed producer's"
grep -Eq '^demo +3 +.* 2000 +32744000 +end-of-data +1 +0 +0 +0 +0$' <<<"$output" || fail "run 3 is not 2000 blocks to the end"
grep -q 'mirvod: stopped' <<<"$output" || fail "the service did not stop cleanly"
