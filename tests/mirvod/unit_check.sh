#!/usr/bin/env bash
# The shipped systemd unit passes systemd-analyze verify, with ExecStart on
# the mirvod of this build. Skips (77) where systemd-analyze is missing.
# Usage: unit_check.sh <mirvod.service> <mirvod>
set -eu
command -v systemd-analyze >/dev/null || { echo "unit_check: no systemd-analyze here" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/mirvod-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/mirvod|$2|g" "$1" >"$work/mirvod.service"
grep -q '^Type=notify$' "$work/mirvod.service"
grep -q '^WatchdogSec=' "$work/mirvod.service"
output=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$work/mirvod.service" 2>&1) || {
  printf '%s\n' "$output" >&2
  exit 1
}
# verify reports some problems without failing: any line about the unit is one.
if grep -q 'mirvod.service' <<<"$output"; then printf '%s\n' "$output" >&2; exit 1; fi
