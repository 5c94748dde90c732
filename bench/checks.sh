# Sourced by the bench scripts: the checks that a run stored what was sent
# and that its storage never filled. A run that fails one prints why and
# gives no rate to the ratios.

# Free space a run must leave on its storage, in bytes (default 256 MiB).
bench_margin=${MIRVO_BENCH_MARGIN:-268435456}

# Blocks the senders' logs say went out: mirvo-produce's "N blocks accepted
# by the library" and mirvo-fan-in-raw's "sent N messages", summed.
sent_blocks() {
  cat "$@" 2>/dev/null | awk '
    /mirvo-produce: [0-9]+ blocks? accepted by the library/ { for (i = 1; i < NF; ++i) if ($i ~ /^[0-9]+$/) { n += $i; break } }
    /mirvo-fan-in-raw: sent [0-9]+ messages/ { n += $3 }
    END { print n + 0 }'
}

# Bytes free on the file system of DIR.
free_bytes() { df -B1 --output=avail "$1" | tail -1 | tr -d ' '; }

# What a receiving side's log says when it did not store everything.
bench_log_failures='storage-failed|cannot store|holding the producer back|held back|No space left|[0-9]+ failed|verification failed'

# check_run SENT STORED [DIR [LOG]]: prints the reason the run cannot be
# trusted, nothing when it can. DIR is the storage whose free space must
# stay above the margin; LOG is the receiving side's log.
check_run() {
  local sent=$1 stored=$2 dir=${3:-} log=${4:-} free
  if [ "$sent" != "$stored" ]; then
    echo "sent $sent blocks, stored $stored"
    return
  fi
  if [ "$sent" = 0 ]; then
    echo "no blocks went through"
    return
  fi
  if [ -n "$dir" ]; then
    free=$(free_bytes "$dir")
    if [ "$free" -lt "$bench_margin" ]; then
      echo "the storage filled: $free bytes free at the end, less than the margin of $bench_margin"
      return
    fi
  fi
  if [ -n "$log" ] && grep -qE "$bench_log_failures" "$log"; then
    echo "the log says: $(grep -E "$bench_log_failures" "$log" | head -1)"
  fi
}
