#!/usr/bin/env bash
# Runs a command as on a machine that started a minute ago: in a time namespace whose monotonic
# and boot clocks read about 60 s, so that nothing which counts on a long uptime (a time point an
# hour before now, say) passes unseen. Needs root, or unprivileged user namespaces.
# Usage: scripts/fresh-boot.sh COMMAND [ARG ...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG ...]" >&2; exit 2; }
# The offsets that make each clock read 60 s now. A new namespace's offsets count from the
# machine's own clocks, not from those of the namespace we may be in already: its offsets are
# added back.
read -r monotonic boottime < <(python3 -c 'import time
offsets = {}
try:
    for line in open("/proc/self/timens_offsets"):
        name, seconds, nanoseconds = line.split()
        offsets[name] = int(seconds) + int(nanoseconds) / 1e9
except OSError:
    pass
print(*(int(60 - time.clock_gettime(c) + offsets.get(n, 0)) for c, n in
        ((time.CLOCK_MONOTONIC, "monotonic"), (time.CLOCK_BOOTTIME, "boottime"))))')
namespace=(unshare --fork --time --monotonic="$monotonic" --boottime="$boottime")
[ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --fork --time
  --monotonic="$monotonic" --boottime="$boottime")
# The command sees the clocks it is about, and says so before it runs.
exec "${namespace[@]}" sh -c 'echo "fresh boot: the machine has been up $(cut -d" " -f1 /proc/uptime) s" >&2; exec "$@"' sh "$@"
