#!/usr/bin/env bash
# The configuration shown in README.md's "Operating a receiving service", as
# written there, passes mirvod --check-config.
# Usage: readme_config_check.sh <README.md> <mirvod>
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/mirvod-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
awk '/^## Operating a receiving service/ { section = 1 }
     section && /^```toml/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$1" >"$work/mirvod.toml"
[ -s "$work/mirvod.toml" ] || { echo "readme_config_check: no toml block in the section" >&2; exit 1; }
# The check also asks whether this user could create the README's data_dir;
# that answer belongs to the machine, not to the README.
status=0
out=$("$2" --check-config "$work/mirvod.toml" 2>&1) || status=$?
if [ "$status" != 0 ]; then
  echo "$out"
  if [ "$status" = 1 ] && [ "$(id -u)" != 0 ] && ! grep -v ": data_dir: cannot " <<<"$out" | grep -q "^mirvod: .*mirvod.toml"; then
    echo "readme_config_check: valid; data_dir is not this user's to create" >&2
    exit 0
  fi
  exit "$status"
fi
echo "$out"
