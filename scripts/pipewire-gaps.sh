#!/usr/bin/env bash
# Measures the gaps a listener hears when mullwick takes programs over, rebuilds a takeover and
# gives the programs back, in a private PipeWire session, CYCLES times per case while the sinks are
# recorded. A gap is a stretch in which a level stayed below half its steady level (tools/wav_gaps);
# each gap belongs to the last event before it began, and the longest per event is printed.
#
#   hold, 1-3 programs   tones of 440, 660 and 880 Hz held and released; the sink's whole level
#   new program          440 Hz held; a second program (660 Hz) starts and stops during the hold:
#                        the 440 Hz band (the held program across both rebuilds) and the 660 Hz
#                        band (the newcomer, from the start on) are measured apart
#   new output           440 Hz held; the default output goes from sink A to sink B and back:
#                        both sinks recorded by one recorder, so that a gap is silence on both
#
# Usage: scripts/pipewire-gaps.sh [CYCLES] [OUTPUT-FOLDER]   (defaults: 20, build/gaps)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-20}
out=${2:-$root/build/gaps}
mkdir -p "$out"
out=$(cd "$out" && pwd)

"$root/scripts/setup.sh" >&2
BUILD_TARGETS="mullwick wav_gaps" "$root/scripts/build.sh" "$root/build" >&2

# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
for hz in 440 660 880; do
  sox -n -r 48000 -c 2 -b 16 "$out/tone-$hz.wav" synth 600 sine "$hz" vol 0.5
done
# A sine of peak 0.5 has an RMS of 0.35355 in each channel.
ONE_TONE=0.35355

# Waits until mullwick's replies hold lines beginning with $2 at least $1 times.
replies_reach() {
  local count=$1 line=$2
  for _ in $(seq 400); do
    [ "$(grep -c "^$line" "$out/replies.txt" || true)" -ge "$count" ] && return 0
    sleep 0.05
  done
  echo "mullwick did not answer $line" >&2
  exit 1
}

# Starts a fake meeting program playing the tone of $1 Hz; its pid in $program.
play() {
  pw-play --properties "{ node.name = \"fakemeet$1\" application.process.binary = \"fakemeet$1\"
    application.id = \"us.zoom.Zoom\" }" "$out/tone-$1.wav" &
  program=$!
  started+=("$program")
}
stop_program() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

start_mullwick() {
  : >"$out/replies.txt"
  rm -f "$out/in"
  mkfifo "$out/in"
  MULLWICK_AUDIO=pipewire "$root/build/mullwick" <"$out/in" >"$out/replies.txt" 2>/dev/null &
  mullwick=$!
  started+=("$mullwick")
  exec 3>"$out/in"
  replies_reach 1 ready
}
stop_mullwick() {
  echo quit >&3
  exec 3>&-
  wait "$mullwick" || true
}

# Records sink A (and sink B, when $2 is "both") into $1 as 32-bit float.
record() {
  pw-record --target mullwick-sink-a -P '{ stream.capture.sink = true node.name = "mw-gap-recorder" }' \
    --format f32 --rate 48000 --channels 2 "$1" &
  recorder=$!
  started+=("$recorder")
  if [ "${2:-}" = both ]; then
    for _ in $(seq 100); do
      pw-link -i | grep -q '^mw-gap-recorder:input_FR' && break
      sleep 0.05
    done
    pw-link mullwick-sink-b:monitor_FL mw-gap-recorder:input_FL
    pw-link mullwick-sink-b:monitor_FR mw-gap-recorder:input_FR
  fi
  t0=$(date +%s.%N)
  : >"$marks"
}
stop_recording() {
  kill -INT "$recorder"
  wait "$recorder" || true
}
mark() {
  awk -v now="$(date +%s.%N)" -v t0="$t0" -v what="$1" \
    'BEGIN { printf "%.3f %s\n", now - t0, what }' >>"$marks"
}

# Prints the longest gap after each event in $events of the recording $1 at steady level $2.
report() {
  local wav=$1 steady=$2 label=$3
  "$root/build/wav_gaps" "$wav" "$steady" >"${wav%.wav}.gaps"
  awk -v label="$label" -v events="$events" '
    FNR == NR { at[++n] = $1; what[n] = $2; next }
    /^gap / { owner = "start"; for (i = 1; i <= n; i++) if (at[i] <= $4) owner = what[i]
              if ($2 > worst[owner]) worst[owner] = $2 }
    END { line = label ":"; split(events, wanted, " ")
          for (i = 1; i in wanted; i++) line = line sprintf(" after %s %.1f ms,", wanted[i], worst[wanted[i]])
          sub(",$", "", line); print line }' "$marks" "${wav%.wav}.gaps"
}

# The band of one tone, so that one program's gaps show while another plays.
band() { sox "$1" -e floating-point -b 32 "$2" sinc "$(($3 - 60))-$(($3 + 60))"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

for streams in 1 2 3; do
  programs=()
  for hz in 440 660 880; do
    [ ${#programs[@]} -ge "$streams" ] && break
    play "$hz"
    programs+=("$program")
  done
  sleep 1
  start_mullwick
  marks=$out/marks-hold-$streams.txt
  record "$out/hold-$streams.wav"
  sleep 0.5
  for cycle in $(seq "$cycles"); do
    mark hold
    echo hold >&3
    replies_reach "$cycle" holding
    sleep 1
    mark release
    echo release >&3
    replies_reach "$cycle" released
    sleep 1.2 # past the moment mullwick's streams go
  done
  stop_recording
  stop_mullwick
  for pid in "${programs[@]}"; do stop_program "$pid"; done
  sleep 0.5
  events="hold release" report "$out/hold-$streams.wav" \
    "$(awk -v n="$streams" -v one="$ONE_TONE" 'BEGIN { printf "%.5f", one * sqrt(n) }')" \
    "$streams program(s), $cycles holds and releases"
done

# A second program starting and stopping during a hold: two rebuilds per cycle.
play 440
held=$program
sleep 1
start_mullwick
marks=$out/marks-newcomer.txt
record "$out/newcomer.wav"
sleep 0.5
echo hold >&3
replies_reach 1 holding
sleep 1
for cycle in $(seq "$cycles"); do
  mark start
  play 660
  replies_reach "$cycle" "holding fakemeet440, fakemeet660"
  sleep 1
  mark stop
  stop_program "$program"
  replies_reach "$((2 * cycle + 1))" holding
  sleep 1
done
echo release >&3
replies_reach 1 released
sleep 1.2
stop_recording
stop_mullwick
stop_program "$held"
band "$out/newcomer.wav" "$out/newcomer-440.wav" 440
band "$out/newcomer.wav" "$out/newcomer-660.wav" 660
events="start stop" report "$out/newcomer-440.wav" "$ONE_TONE" \
  "new program, $cycles starts and stops, the held program"
events="start" report "$out/newcomer-660.wav" "$ONE_TONE" \
  "new program, $cycles starts, the new program"

# The default output changing during a hold: a rebuild per change.
play 440
held=$program
sleep 1
start_mullwick
marks=$out/marks-output.txt
record "$out/output.wav" both
sleep 0.5
echo hold >&3
replies_reach 1 holding
sleep 1
holdings=1
for cycle in $(seq "$cycles"); do
  for sink in mullwick-sink-b mullwick-sink-a; do
    mark switch
    pw-metadata -n default 0 default.configured.audio.sink "{ \"name\": \"$sink\" }" \
      Spa:String:JSON >/dev/null
    holdings=$((holdings + 1))
    replies_reach "$holdings" holding
    sleep 1
  done
done
echo release >&3
replies_reach 1 released
sleep 1.2
stop_recording
stop_mullwick
stop_program "$held"
events="switch release" report "$out/output.wav" "$ONE_TONE" \
  "new output, $((2 * cycles)) changes of the default output"

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
