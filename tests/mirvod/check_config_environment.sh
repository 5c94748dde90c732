#!/usr/bin/env bash
# mirvod --check-config against a table of environments: what the file says
# and what the machine allows, each with the exit status and the line the
# operator reads. Runs inside its own network namespace (netns-run); the
# read-only data directory is a tmpfs in a mount namespace of its own.
# Usage: check_config_environment.sh <mirvod>
set -u
mirvod=$1
PATH=$PATH:/usr/sbin:/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/mirvod-check.XXXXXX")
nats_pid=
cleanup() {
  [ -n "$nats_pid" ] && kill "$nats_pid" 2>/dev/null && wait "$nats_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
failures=0 skipped=0

producers() {  # name host ...
  while [ $# -ge 2 ]; do
    printf '[[producer]]\nname = "%s"\nhost = "%s"\n' "$1" "$2"
    shift 2
  done
}

# expect <case> <status> <text on stderr or stdout> <command...>
expect() {
  local name=$1 status=$2 text=$3
  shift 3
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" != "$status" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: expected exit $status and \"$text\"; got exit $rc:" >&2
    echo "$out" | sed 's/^/    /' >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

skip() { echo "skip $1: $2"; skipped=$((skipped + 1)); }

config() {  # <file> <data_dir> <extra text>
  { printf 'data_dir = "%s"\n' "$2"; printf '%s' "$3"; } >"$1"
  chmod 644 "$1"
}

# A directory that exists and one yet to be made are both fine.
config "$work/good.toml" "$work/data/new" "$(producers daq-1 192.0.2.11)"
expect GoodFileWithDataDirToCreate 0 ": valid" "$mirvod" --check-config "$work/good.toml"

# A name DNS does not know (yet) is a warning: the exit status stays 0.
config "$work/dns.toml" "$work/data" "$(producers daq-1 192.0.2.11 daq-2 daq-2.mirvo-test.invalid)"
expect UnresolvableHostWarnsAndPasses 0 \
  'producer[2].host: "daq-2.mirvo-test.invalid" of producer "daq-2" does not resolve' \
  "$mirvod" --check-config "$work/dns.toml"
expect UnresolvableHostStillDescribesTheFile 0 "2 producers:" "$mirvod" --check-config "$work/dns.toml"

# An empty file receives from nobody.
: >"$work/empty.toml"
expect EmptyFileIsRefused 2 "no [[producer]] table: mirvod would receive from nobody" \
  "$mirvod" --check-config "$work/empty.toml"

# Each name mirvod keeps in data_dir itself, as a producer's name.
for reserved in catalog.sqlite catalog.sqlite-wal catalog.sqlite-shm catalog.sqlite-journal \
  catalog.lock mirvod.sock; do
  config "$work/reserved.toml" "$work/data" "$(producers "$reserved" 192.0.2.11)"
  expect "ReservedName_$reserved" 2 \
    "reserved.toml:3: producer[1].name: \"$reserved\" is a file mirvod keeps in data_dir itself" \
    "$mirvod" --check-config "$work/reserved.toml"
done

# A data directory on a read-only file system.
mkdir -p "$work/ro"
config "$work/ro.toml" "$work/ro" "$(producers daq-1 192.0.2.11)"
if unshare --mount true 2>/dev/null; then
  expect ReadOnlyDataDirCannotRun 1 \
    "ro.toml:1: data_dir: cannot write in $work/ro: Read-only file system: run as the service's user, or set data_dir" \
    unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o ro,size=64k mirvo-check "$1" && exec "$2" --check-config "$3"' \
    sh "$work/ro" "$mirvod" "$work/ro.toml"
else
  skip ReadOnlyDataDirCannotRun "no mount namespace here"
fi

# A data directory the checking user may not create: as an unprivileged
# user (nobody) where this runs as root, else in a directory of mode 0555.
mkdir -p "$work/locked"
config "$work/locked.toml" "$work/locked/data" "$(producers daq-1 192.0.2.11)"
expected="locked.toml:1: data_dir: cannot create $work/locked/data: Permission denied: run as the service's user, or set data_dir"
if [ "$(id -u)" = 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  expect UncreatableDataDirCannotRun 1 "$expected" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$mirvod" --check-config "$work/locked.toml"
  # The service itself, started so, says the same next step.
  expect ServiceOnUncreatableDataDirSaysTheNextStep 1 \
    "cannot create $work/locked/data: Permission denied: run as the service's user, or set data_dir" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$mirvod" --config "$work/locked.toml"
elif [ "$(id -u)" != 0 ]; then
  chmod 555 "$work/locked"
  expect UncreatableDataDirCannotRun 1 "$expected" "$mirvod" --check-config "$work/locked.toml"
  chmod 755 "$work/locked"
else
  skip UncreatableDataDirCannotRun "no unprivileged user to run as"
fi

# --connect: a real nats-server on this namespace's loopback, up and then down.
printf '[nats]\nservers = ["nats://127.0.0.1:4222"]\n' >"$work/nats-part"
config "$work/nats.toml" "$work/data" "$(producers daq-1 192.0.2.11)
$(cat "$work/nats-part")
"
if ! command -v nats-server >/dev/null; then
  skip ConnectToAnsweringServer "nats-server is not installed (scripts/install-deps nats)"
elif "$mirvod" --check-config "$work/nats.toml" 2>&1 | grep -q "built without libnats"; then
  skip ConnectToAnsweringServer "this mirvod has no JetStream sink"
else
  expect ConnectWithoutServerCannotRun 1 \
    'nats.servers: nats://127.0.0.1:4222: does not answer' \
    "$mirvod" --check-config "$work/nats.toml" --connect
  # Without --connect the servers are not tried.
  expect NoConnectDoesNotTryTheServers 0 ": valid" "$mirvod" --check-config "$work/nats.toml"
  nats-server -a 127.0.0.1 -p 4222 >"$work/nats.log" 2>&1 &
  nats_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/4222) 2>/dev/null && break
    sleep 0.1
  done
  expect ConnectToAnsweringServer 0 ": valid" "$mirvod" --check-config "$work/nats.toml" --connect
  kill "$nats_pid"
  wait "$nats_pid" 2>/dev/null
  nats_pid=
  expect ConnectAfterTheServerStopped 1 'does not answer' \
    "$mirvod" --check-config "$work/nats.toml" --connect
fi

echo "check_config_environment: $failures failed, $skipped skipped"
[ "$failures" = 0 ]
