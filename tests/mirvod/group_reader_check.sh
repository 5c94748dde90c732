#!/usr/bin/env bash
# The service run as the shipped unit runs it (its own user and group, the
# unit's StateDirectoryMode= and UMask=) stores a run that a member of the
# group reads: the catalog and the blocks from Python (mirvo.runs),
# `mirvod --runs`, and `mirvod --status` while it runs; the catalog still
# after the service stopped. A user outside the group reads none of it.
# By default the service, the reader and the outsider are numeric ids that
# no account uses, and the data a temporary folder. With
# MIRVO_GROUP_READER=<user> (an installed package, in a throwaway root) the
# service runs as the unit's User= and Group=, the reader is that user with
# the groups the system gives it, and the data goes to the unit's
# StateDirectory= under /var/lib. Needs root and setpriv, skips (77) without
# them. Run inside a private network namespace (ports 3000/3001).
# Usage: group_reader_check.sh <mirvod.service> <install prefix> [python3]
set -u
unit=$1 prefix=$2 python=${3:-/usr/bin/python3}
skip() { echo "group_reader_check: $*; skipped" >&2; exit 77; }
fail() { echo "group_reader_check: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root to run as other users"
command -v setpriv >/dev/null || skip "no setpriv here"
[ -x "$prefix/bin/mirvod" ] || fail "no mirvod installed in $prefix"

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
[ "$(setting DynamicUser)" != yes ] ||
  fail "the unit runs as a dynamic user: its state directory is under /var/lib/private, which no group reads"
user=$(setting User) group=$(setting Group)
[ -n "$user" ] && [ -n "$group" ] || fail "the unit names no User= and Group="
mode=$(setting StateDirectoryMode) umask=$(setting UMask) state=$(setting StateDirectory)
[ -n "$mode" ] && [ -n "$umask" ] && [ -n "$state" ] ||
  fail "the unit sets no StateDirectory=, StateDirectoryMode= or UMask="

# Ids that name no user and no group here.
ids=()
for id in $(seq 47100 47199); do
  getent passwd "$id" >/dev/null || getent group "$id" >/dev/null || ids+=("$id")
  [ ${#ids[@]} -lt 3 ] || break
done
[ ${#ids[@]} = 3 ] || skip "no three free ids in 47100-47199"
# Root of a user namespace (a test run by an unprivileged user) maps no
# other ids: it cannot hand files to the service's user.
probe=$(mktemp -d)
if ! chown "${ids[0]}:${ids[1]}" "$probe" 2>/dev/null; then
  rmdir "$probe"
  skip "cannot give files to other users here (a user namespace maps no other ids)"
fi
rmdir "$probe"
stranger_as=(--reuid="${ids[2]}" --regid="${ids[2]}" --clear-groups)

work=$(mktemp -d "${TMPDIR:-/tmp}/mirvod-group.XXXXXX")
service=
cleanup() {
  if [ -n "$service" ]; then kill -KILL "$service" 2>/dev/null; wait "$service" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
if [ -n "${MIRVO_GROUP_READER:-}" ]; then
  getent passwd "$user" >/dev/null || fail "expected the package to make the user $user of the unit's User="
  getent group "$group" >/dev/null || fail "expected the package to make the group $group of the unit's Group="
  service_as=(--reuid="$user" --regid="$group" --init-groups)
  reader_as=(--reuid="$MIRVO_GROUP_READER" --regid="$MIRVO_GROUP_READER" --init-groups)
  owner=("$user" "$group")
  bin=$prefix/bin
  packages=$prefix/lib/python3/dist-packages
  data=/var/lib/$state
else
  service_as=(--reuid="${ids[0]}" --regid="${ids[0]}" --clear-groups)
  reader_as=(--reuid="${ids[1]}" --regid="${ids[1]}" --groups="${ids[0]}")
  owner=("${ids[0]}" "${ids[0]}")
  # The build tree may lie where these ids cannot look: they run a copy.
  cp -a "$prefix/bin" "$prefix/lib" "$work/"
  bin=$work/bin
  packages=$work/lib/python3/dist-packages
  data=$work/data
fi
as_reader() { setpriv "${reader_as[@]}" "$@"; }
as_stranger() { setpriv "${stranger_as[@]}" "$@"; }
export PYTHONPATH=$packages PYTHONDONTWRITEBYTECODE=1
[ ! -e "$data" ] || fail "expected no $data before the service's first start"
# What systemd makes of StateDirectory= and StateDirectoryMode=.
install -d -o "${owner[0]}" -g "${owner[1]}" -m "$mode" "$data"
cat >"$work/mirvod.toml" <<EOF
data_dir = "$data"
http = ""

[[producer]]
name = "daq-1"
host = "127.0.0.1"
verify = "stamps"
EOF
chmod 0644 "$work/mirvod.toml"

(umask "$umask" && exec setpriv "${service_as[@]}" "$bin/mirvod" --config "$work/mirvod.toml") \
  >"$work/mirvod.log" 2>&1 &
service=$!
"$bin/mirvo-produce" --blocks 20 --address group-check --wait 30 >"$work/produce.log" 2>&1 ||
  fail "mirvo-produce failed: $(tail -n 5 "$work/produce.log")"
for _ in $(seq 200); do
  grep -q 'daq-1: run 1 ended' "$work/mirvod.log" && break
  kill -0 "$service" 2>/dev/null || fail "mirvod ended: $(cat "$work/mirvod.log")"
  sleep 0.1
done
grep -q 'daq-1: run 1 ended: end-of-data, 20 blocks' "$work/mirvod.log" ||
  fail "expected run 1 of daq-1 to end with its 20 blocks; the log says: $(cat "$work/mirvod.log")"

stray=$(find "$data" -perm /o=rwx -printf '%m %p\n')
[ -z "$stray" ] || fail "expected nothing in the data directory that others may use, found: $stray"
unreadable=$(find "$data" ! -perm -g=r -printf '%m %p\n')
[ -z "$unreadable" ] || fail "expected all of the data directory readable by the group, found: $unreadable"

read_catalog='
import sys, mirvo
runs = mirvo.runs(sys.argv[1])
print(" ".join(str(x) for x in (len(runs), runs[0].producer, runs[0].block_count,
      runs[0].end_reason, runs[0].lost, runs[0].blocks().shape)))
'
expected_catalog="1 daq-1 20 end-of-data 0 (20, 16372)"
reader_reads() {
  local out
  out=$(as_reader "$python" -c "$read_catalog" "$data" 2>&1) ||
    fail "$1: the group's member cannot read the runs from Python: $out"
  [ "$out" = "$expected_catalog" ] || fail "$1: expected mirvo.runs to give '$expected_catalog', got '$out'"
  out=$(as_reader "$bin/mirvod" --runs --data-dir "$data" 2>&1) ||
    fail "$1: the group's member cannot run mirvod --runs: $out"
  grep -Eq '^daq-1 +1 .* 20 +327440 +end-of-data ' <<<"$out" ||
    fail "$1: expected mirvod --runs to list run 1 of daq-1 with 20 blocks, got: $out"
}

reader_reads "while the service runs"
out=$(as_reader "$bin/mirvod" --status --data-dir "$data" 2>&1) ||
  fail "the group's member cannot run mirvod --status: $out"
grep -q '^daq-1 ' <<<"$out" || fail "expected mirvod --status to show daq-1, got: $out"

out=$(as_stranger "$bin/mirvod" --status --data-dir "$data" 2>&1) &&
  fail "a user outside the group ran mirvod --status: $out"
grep -q 'Permission denied' <<<"$out" || fail "expected 'Permission denied' outside the group, got: $out"
out=$(as_stranger "$python" -c "$read_catalog" "$data" 2>&1) &&
  fail "a user outside the group read the runs: $out"
grep -q 'PermissionError' <<<"$out" || fail "expected a PermissionError outside the group, got: $out"

kill -TERM "$service"
for _ in $(seq 100); do
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
wait "$service" || fail "mirvod did not stop cleanly: $(tail -n 5 "$work/mirvod.log")"
service=
reader_reads "after the service stopped"

# A catalog whose WAL files went (closed by another writer) says what to do.
rm -f "$data/catalog.sqlite-wal" "$data/catalog.sqlite-shm"
out=$(as_reader "$python" -c "$read_catalog" "$data" 2>&1) && fail "read a catalog without its WAL files: $out"
grep -q "PermissionError: .*needs its catalog.sqlite-wal and -shm files, which mirvod makes when it starts" <<<"$out" ||
  fail "expected a PermissionError naming the WAL files, got: $out"
echo "group_reader_check: the group reads the run, the catalog and the state; others do not"
