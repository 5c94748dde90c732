#!/usr/bin/env bash
# Builds the C server of README.md's "Writing a server" against the built
# receiver library and runs it against the demo producer: it must name the
# producer's address and count every block.
# Usage: readme_server_example.sh README CC INCLUDE_DIR LIBRARY_DIR MIRVO_PRODUCE WORKDIR
set -u
readme=$1 cc=$2 include_dir=$3 library_dir=$4 produce=$5 work=$6
fail() { echo "readme_server_example: $1" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
awk '/^## Writing a server/ { section = 1; next }
     section && /^## / { exit }
     section && /^```c$/ { copying = 1; next }
     copying && /^```$/ { exit }
     copying { print }' "$readme" >"$work/server.c"
[ -s "$work/server.c" ] || fail "no C example under \"## Writing a server\" in $readme"
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror ${CFLAGS:-} -I"$include_dir" -o "$work/server" \
  "$work/server.c" -L"$library_dir" -Wl,-rpath,"$library_dir" ${LDFLAGS:-} -lmirvoreceive ||
  fail "the example does not build"

blocks=300
timeout 90 "$produce" --blocks $blocks --address readme-producer --wait 60 \
  >"$work/produce.out" 2>"$work/produce.err" &
producer=$!
# The example connects once: start it when the producer says it listens.
for _ in $(seq 600); do
  grep -q 'waiting for a server session' "$work/produce.err" 2>/dev/null && break
  kill -0 "$producer" 2>/dev/null || break
  sleep 0.1
done
timeout 60 "$work/server" 127.0.0.1 >"$work/server.out" 2>"$work/server.err"
status=$?
wait $producer
producer_status=$?
cat "$work/server.out" "$work/server.err"
[ $status = 0 ] || { cat "$work/produce.err"; fail "the server exited with status $status"; }
[ $producer_status = 0 ] || { cat "$work/produce.err"; fail "the producer exited with status $producer_status"; }
grep -qx 'producer address: readme-producer' "$work/server.out" || fail "no producer address line"
grep -qx "received $blocks blocks" "$work/server.out" || fail "not every block counted"
echo "readme_server_example: OK"
