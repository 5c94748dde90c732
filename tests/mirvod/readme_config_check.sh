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
"$2" --check-config "$work/mirvod.toml"
