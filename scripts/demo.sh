#!/usr/bin/env bash
# Runs mullwick on the simulated audio system, holds a meeting program, ducks, restores and
# releases it, and plots what a listener heard.
# Usage: scripts/demo.sh [OUT.png]   (default: build/demo/hold-duck-restore-release.png)
# The README's plot is this script's: scripts/demo.sh docs/hold-duck-restore-release.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/demo/hold-duck-restore-release.png}
"$root/scripts/setup.sh" gnuplot-nox
BUILD_TARGETS="mullwick wav_envelope" "$root/scripts/build.sh" "$root/build" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/world.txt" <<'WORLD'
device spk "Speakers" rate=48000 default
process 502 us.zoom.xos "zoom.us" tone=440 level=0.5
WORLD

drive_marks="$work/events.txt"
# shellcheck source=lib/drive.sh
. "$root/scripts/lib/drive.sh"
drive_start env MULLWICK_AUDIO=sim MULLWICK_SIM_WORLD="$work/world.txt" \
  MULLWICK_SIM_WAV="$work/heard.wav" "$root/build/mullwick"
drive_reply  # ready
sleep 1
drive_send hold
drive_reply  # holding ...
sleep 1.5
drive_send duck
sleep 2
drive_send restore
sleep 2.5
drive_send release
drive_reply  # released
sleep 1
drive_send quit
wait "$drive_pid" || true
mkdir -p "$(dirname "$out")"
"$root/scripts/plot-wav.sh" "$work/heard.wav" "$out" \
  "zoom.us held, ducked to 0.25, restored and released" "$work/events.txt"
