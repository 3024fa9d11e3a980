#!/usr/bin/env bash
# Runs a command as on a machine that started a minute ago: in a time namespace whose monotonic
# and boot clocks read about 60 s, so that nothing which counts on a long uptime (a time point an
# hour before now, say) passes unseen. Needs root, or unprivileged user namespaces.
# Usage: scripts/fresh-boot.sh COMMAND [ARG ...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG ...]" >&2; exit 2; }
# The offsets that make each clock read 60 s now.
read -r monotonic boottime < <(python3 -c 'import time
print(*(int(60 - time.clock_gettime(c)) for c in (time.CLOCK_MONOTONIC, time.CLOCK_BOOTTIME)))')
namespace=(unshare --fork --time --monotonic="$monotonic" --boottime="$boottime")
[ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --fork --time
  --monotonic="$monotonic" --boottime="$boottime")
# The command sees the clocks it is about, and says so before it runs.
exec "${namespace[@]}" sh -c 'echo "fresh boot: the machine has been up $(cut -d" " -f1 /proc/uptime) s" >&2; exec "$@"' sh "$@"
