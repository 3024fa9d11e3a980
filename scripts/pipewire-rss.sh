#!/usr/bin/env bash
# Memory over many holds: in a private PipeWire session, mullwick holds one meeting program and
# releases it HOLDS times; prints its resident memory at start, after the first and second hold,
# every 50th, and the last, with the largest anonymous mapping then.
#
# Usage: scripts/pipewire-rss.sh [HOLDS]    (default: 200)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
holds=${1:-200}

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
meeting_tone
pw-play --properties '{ application.id = "us.zoom.Zoom" node.name = "fakemeet"
  application.process.binary = "fakemeet" }' "$scratch/tone.wav" &
started+=("$!")
mkfifo "$scratch/in" "$scratch/out"
MULLWICK_AUDIO=pipewire "$root/build/mullwick" <"$scratch/in" >"$scratch/out" 2>"$scratch/stderr" &
mullwick=$!
started+=("$mullwick")
exec 3>"$scratch/in" 4<"$scratch/out"
until_line() {
  local line
  while IFS= read -r -t 30 line <&4; do [[ $line == "$1"* ]] && return 0; done
  echo "no \"$1\" from mullwick" >&2
  exit 1
}
rss() {
  local largest
  largest=$(awk '/^[0-9a-f]+-[0-9a-f]+ [-rwxps]+ [0-9a-f]+ 00:00 0/ { anon = 1; next }
    /^[0-9a-f]+-[0-9a-f]+ / { anon = 0 } anon && /^Rss:/ && $2 > most { most = $2 }
    END { print most + 0 }' "/proc/$mullwick/smaps")
  printf '%-12s %6d kB resident, largest anonymous mapping %6d kB\n' "$1" \
    "$(awk '/^VmRSS:/ { print $2 }' "/proc/$mullwick/status")" "$largest"
}
until_line ready
rss start
for i in $(seq "$holds"); do
  echo hold >&3
  until_line holding
  # Once the programs are heard through it, as a client would leave it.
  sleep 0.3
  if [ "$i" -le 2 ] || [ $((i % 50)) -eq 0 ] || [ "$i" -eq "$holds" ]; then rss "hold $i"; fi
  echo release >&3
  until_line released
done
rss released
echo quit >&3
