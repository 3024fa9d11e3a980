#!/usr/bin/env bash
# Turns a WAV file written by the simulator into a PNG plot of its level over time.
# Usage: scripts/plot-wav.sh IN.wav OUT.png [TITLE] [EVENTS]
# EVENTS is a file of "SECONDS LABEL" lines, drawn as marks on the time axis.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
in=$1
out=$2
title=${3:-level at the output device}
events=${4:-}
"$root/scripts/setup.sh" gnuplot-nox
[ -x "$root/build/wav_envelope" ] || BUILD_TARGETS=wav_envelope "$root/scripts/build.sh" "$root/build" >&2
data=$(mktemp)
trap 'rm -f "$data"' EXIT
"$root/build/wav_envelope" "$in" >"$data"
# shellcheck source=lib/plot-level.sh
. "$root/scripts/lib/plot-level.sh"
plot_level "$data" "$out" "$title" "peak per 10 ms" "$events"
