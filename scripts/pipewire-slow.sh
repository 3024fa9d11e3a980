#!/usr/bin/env bash
# A slow mullwick against a frozen one, in a private PipeWire session: mullwick holds a meeting
# program ducked to 0.25 for MINUTES beside a load of four busy loops and one disk writer a core,
# and the default output changes every 15 s; every "released" it writes meanwhile is a give-back
# by its guardian, which only a stopped or hung mullwick should get (the figure to keep at 0).
# Then, with the load gone:
#   starved   mullwick's threads get 2 % of a core for 3 s (a CPU quota, where this machine lets
#             us make a control group); it must not lose its hold, or must take it back at once
#   stopped   mullwick is stopped for 0.3 s, five times: the guardian gives the program back, and
#             mullwick takes it back once it runs; the seconds from "released" to "holding"
#
# Usage: scripts/pipewire-slow.sh [MINUTES] [OUTPUT-FOLDER]    (defaults: 10, build/slow)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
out=${2:-$root/build/slow}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
load=()
stop_load() {
  for pid in "${load[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  load=()
}
group=""
remove_group() {
  [ -n "$group" ] || return 0
  # Back to the group it came from, so the folder can go.
  [ -n "${mullwick:-}" ] && echo "$mullwick" >"$parent/cgroup.procs" 2>/dev/null || true
  rmdir "$group" 2>/dev/null || true
  group=""
}
trap 'stop_load; remove_group; cleanup' EXIT

sox -n -r 48000 -c 2 -b 16 "$out/tone.wav" synth 3600 sine 440 vol 0.5
pw-play --properties '{ node.name = "fakemeet" application.process.binary = "fakemeet"
  application.id = "us.zoom.Zoom" }' "$out/tone.wav" &
started+=("$!")

: >"$out/replies.txt"
rm -f "$out/in" "$out/out"
mkfifo "$out/in" "$out/out"
# Each reply with the seconds of the boot clock it was read at.
while IFS= read -r line; do printf '%s %s\n' "$(cut -d' ' -f1 /proc/uptime)" "$line"; done \
  <"$out/out" >"$out/replies.txt" &
started+=("$!")
MULLWICK_AUDIO=pipewire "$root/build/mullwick" <"$out/in" >"$out/out" 2>"$out/stderr.txt" &
mullwick=$!
started+=("$mullwick")
exec 3>"$out/in"
count() { grep -c " $1" "$out/replies.txt" || true; }
wait_count() {
  for _ in $(seq 600); do
    [ "$(count "$2")" -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "mullwick did not answer $2" >&2
  exit 1
}
wait_count 1 ready
echo hold >&3
wait_count 1 "holding fakemeet"
echo "duck 0.25" >&3

cores=$(nproc)
echo "loaded: $minutes min beside $((4 * cores)) busy loops and $cores disk writers" >&2
for _ in $(seq $((4 * cores))); do
  sh -c 'while :; do :; done' &
  load+=("$!")
done
for i in $(seq "$cores"); do
  sh -c "while :; do dd if=/dev/zero of='$out/load-$i' bs=1M count=64 conv=fsync 2>/dev/null; done" &
  load+=("$!")
done
before=$(count released)
# The default output changes every 15 s meanwhile: each change rebuilds the takeover, which waits
# on the loaded server, while the programs move.
end=$((SECONDS + minutes * 60))
sink=mullwick-sink-b
while [ $SECONDS -lt $end ]; do
  sleep 15
  pw-metadata -n default 0 default.configured.audio.sink "{ \"name\": \"$sink\" }" \
    Spa:String:JSON >/dev/null
  if [ "$sink" = mullwick-sink-b ]; then sink=mullwick-sink-a; else sink=mullwick-sink-b; fi
done
loadavg=$(cut -d' ' -f1-3 /proc/loadavg)
stop_load
rm -f "$out"/load-*
given=$(( $(count released) - before ))
echo "give-backs under load: $given in $minutes min (load average $loadavg)"
# From each notice of a new output to the "holding" of the rebuild it makes.
awk '/ output / { at = $1 } / holding / && at { d = $1 - at; if (d > most) most = d; n++; at = 0 }
  END { printf "rebuilds for a new output under load: %d, the longest %.2f s\n", n, most }' \
  "$out/replies.txt"

# The seconds from the give-back after mark $1 to the next "holding", or "never".
retaken_after() {
  awk -v mark="$1" '$1 >= mark && / released$/ && !r { r = $1 }
    r && $1 >= r && / holding / { printf "%.2f", $1 - r; found = 1; exit }
    END { if (!found) printf "never" }' "$out/replies.txt"
}

# A CPU quota on a control group of mullwick's own: cgroup v2, else v1's cpu controller.
if [ -w /sys/fs/cgroup/cgroup.subtree_control ] &&
  grep -qw cpu /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  parent=/sys/fs/cgroup
  echo +cpu >"$parent/cgroup.subtree_control" 2>/dev/null || true
  group=$parent/mullwick-slow-$$
  mkdir "$group" && echo "2000 100000" >"$group/cpu.max"
elif [ -w /sys/fs/cgroup/cpu/cgroup.procs ]; then
  parent=/sys/fs/cgroup/cpu
  group=$parent/mullwick-slow-$$
  mkdir "$group" && echo 100000 >"$group/cpu.cfs_period_us" && echo 2000 >"$group/cpu.cfs_quota_us"
  # Its real-time thread may join only a group with real-time time of its own: as little.
  [ -w "$group/cpu.rt_runtime_us" ] && echo 2000 >"$group/cpu.rt_runtime_us"
fi
if [ -n "$group" ] && echo "$mullwick" >"$group/cgroup.procs"; then
  mark=$(cut -d' ' -f1 /proc/uptime)
  released=$(count released)
  sleep 3
  echo "$mullwick" >"$parent/cgroup.procs"
  remove_group
  sleep 3
  if [ "$(count released)" -eq "$released" ]; then
    echo "starved for 3 s: kept its hold"
  else
    echo "starved for 3 s: given back, held again $(retaken_after "$mark") s after"
  fi
else
  echo "starved: no control group with a CPU quota could take mullwick here; not measured"
fi

for i in 1 2 3 4 5; do
  mark=$(cut -d' ' -f1 /proc/uptime)
  kill -STOP "$mullwick"
  sleep 0.3
  kill -CONT "$mullwick"
  sleep 3
  echo "stopped for 0.3 s ($i): held again $(retaken_after "$mark") s after the give-back"
done
echo quit >&3
exec 3>&-
echo "replies: $out/replies.txt; mullwick's stderr: $out/stderr.txt"
