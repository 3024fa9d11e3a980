#!/usr/bin/env bash
# Measures the gaps a listener hears when mullwick takes programs over, rebuilds a takeover and
# gives the programs back, in a private PipeWire session, CYCLES times per case while the sinks are
# recorded. A gap is a stretch in which a level stayed below half its steady level (tools/wav_gaps);
# each gap belongs to the last event before it began, and the longest per event is printed.
#
#   hold, 1-3 programs   tones of 440, 660 and 880 Hz held and released; the sink's whole level
#   new program          440 Hz on the left channel alone held; a second program (660 Hz on the
#                        right alone) starts and stops during the hold: the left channel (the held
#                        program across both rebuilds) and the right (the newcomer, from its start
#                        on) are measured apart
#   new output           440 Hz held; the default output goes from sink A to sink B and back:
#                        both sinks recorded by one recorder, so that a gap is silence on both;
#                        gaps as the default changes and as mullwick rebuilds ("rebuilt", noted
#                        when it answers) are printed apart
#   sinks                440 Hz moved by the default output to sinks on drivers of their own
#                        (44.1, 48, 96 kHz, mono, 5.1), held and ducked, and played directly: each
#                        sink recorded apart; level, time to sound and longest gap at the new sink
#   direct, still        440 Hz for CYCLES x 3 s with both sinks recorded, as in "new output":
#                        playing directly without mullwick, and held with nothing changing; the
#                        rate of gaps that no event explains, with mullwick and without
#
# A gap belongs to the event it begins at most half a second after (or 0.3 s before: the recording
# starts a moment after the clock the events are noted by). One that begins elsewhere is the graph,
# the program or the recorder missing cycles (on a loaded machine) and is printed apart, as
# "elsewhere". So are bumps, stretches above 1.5 times the steady level (a program heard twice).
# Under each case's line: how many gaps a minute, and how many cycles the graph's driver began or
# finished more than 1.3 periods late (pw-profiler).
#
# Usage: [MULLWICK_GAPS_REALTIME=1] [MULLWICK_GAPS_BUSY=1] scripts/pipewire-gaps.sh [CYCLES]
#        [OUTPUT-FOLDER] [CASE ...]
#        (defaults: 20, build/gaps, all of: hold newcomer output; the others: direct still sinks;
#        MULLWICK_GAPS_BUSY=1 keeps one core busy meanwhile)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cycles=${1:-20}
out=${2:-$root/build/gaps}
cases=("${@:3}")
[ ${#cases[@]} -gt 0 ] || cases=(hold newcomer output)
mkdir -p "$out"
out=$(cd "$out" && pwd)

build_targets="mullwick wav_gaps wav_envelope"
# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"
for hz in 440 660 880; do
  sox -n -r 48000 -c 2 -b 16 "$out/tone-$hz.wav" synth 600 sine "$hz" vol 0.5
done
sox "$out/tone-440.wav" "$out/tone-440-left.wav" remix 1 0
sox "$out/tone-660.wav" "$out/tone-660-right.wav" remix 0 2
# A sine of peak 0.5 has an RMS of 0.35355 in each channel.
ONE_TONE=0.35355

# pw-play and pw-record fill and empty their buffers on their main thread, not on PipeWire's
# real-time one: on a loaded machine they miss cycles that the graph and mullwick kept, and the
# recording has gaps no listener would hear. MULLWICK_GAPS_REALTIME=1 runs both at real-time
# priority (chrt, as root), so that what remains is the graph's or mullwick's.
realtime=()
[ "${MULLWICK_GAPS_REALTIME:-0}" = 1 ] && realtime=(chrt -f 70)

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

# Starts a fake meeting program playing the tone of $1 Hz (on channel $2: left or right, else
# both); its pid in $program.
play() {
  "${realtime[@]}" pw-play --properties "{ node.name = \"fakemeet$1\" application.process.binary = \"fakemeet$1\"
    application.id = \"us.zoom.Zoom\" }" "$out/tone-$1${2:+-$2}.wav" &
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

# Records sink A (and sink B, when $2 is "both") into $1 as 32-bit float. Recording both, the
# recorder is linked by hand and WirePlumber never links it: a recorder of a sink's monitor follows
# the default output, and would stop hearing sink A the moment the default became sink B.
record() {
  if [ "${2:-}" = both ]; then
    PIPEWIRE_AUTOCONNECT=false "${realtime[@]}" pw-record -P '{ stream.capture.sink = true node.name = "mw-gap-recorder" }' \
      --format f32 --rate 48000 --channels 2 "$1" &
  else
    "${realtime[@]}" pw-record --target mullwick-sink-a -P '{ stream.capture.sink = true node.name = "mw-gap-recorder" }' \
      --format f32 --rate 48000 --channels 2 "$1" &
  fi
  recorder=$!
  started+=("$recorder")
  if [ "${2:-}" = both ]; then
    for _ in $(seq 100); do
      pw-link -i | grep -q '^mw-gap-recorder:input_FR' && break
      sleep 0.05
    done
    for sink in mullwick-sink-a mullwick-sink-b; do
      pw-link "$sink:monitor_FL" mw-gap-recorder:input_FL
      pw-link "$sink:monitor_FR" mw-gap-recorder:input_FR
    done
  fi
  t0=$(date +%s.%N)
  echo "0.000 begin" >"$marks"
}
stop_recording() {
  kill -INT "$recorder" "$profiler"
  wait "$recorder" || true
  wait "$profiler" || true
}
mark() {
  awk -v now="$(date +%s.%N)" -v t0="$t0" -v what="$1" \
    'BEGIN { printf "%.3f %s\n", now - t0, what }' >>"$marks"
}

# Prints the longest gap after each event in $events of the recording $1 at steady level $2, the
# longest gap elsewhere and the longest bump; then how many gaps there were, and the cycles the
# graph missed meanwhile.
report() {
  local wav=$1 steady=$2 label=$3
  "$root/build/wav_gaps" "$wav" "$steady" >"${wav%.wav}.gaps"
  awk -v label="$label" -v events="$events" '
    FNR == NR { at[++n] = $1; what[n] = $2; next }
    /^(gap|bump) / { owner = "elsewhere"
              for (i = 1; i <= n; i++) if ($4 >= at[i] - 0.3 && $4 - at[i] <= 0.5) owner = what[i]
              if ($1 == "bump") { if ($2 > bump) bump = $2; next }
              gaps++; if (owner == "elsewhere") gaps_elsewhere++
              if ($2 > worst[owner]) worst[owner] = $2 }
    END { line = label ":"; split(events, wanted, " ")
          for (i = 1; i in wanted; i++) line = line sprintf(" after %s %.1f ms,", wanted[i], worst[wanted[i]])
          if (!quiet) line = line sprintf(" elsewhere %.1f ms;", worst["elsewhere"])
          printf "%s longest bump %.1f ms\n", line, bump
          if (!quiet) printf "  %d gaps, %d of them elsewhere, in %.1f minutes (%.1f a minute); " \
            "the graph missed %d cycles\n", gaps, gaps_elsewhere, minutes, gaps / minutes, missed }' \
    quiet="${quiet:-}" minutes="$(soxi -D "$wav" | awk '{ print $1 / 60 }')" \
    missed="$(missed_cycles "$out/$case.profile")" "$marks" "${wav%.wav}.gaps"
}

# One channel of a recording ($3: 1 left, 2 right), so that one program's gaps show while another
# plays.
channel() { sox "$1" -e floating-point -b 32 "$2" remix "$3"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# One case: the programs in $programs play, mullwick starts (unless $with_mullwick is "no"), and
# the recorder records sink A (or both sinks, when $1 is "both") into $out/$case.wav, with the
# graph's timing into $out/$case.profile; end_case stops all of it, releasing first when asked.
begin_case() {
  sleep 1
  [ "${with_mullwick:-yes}" = no ] || start_mullwick
  marks=$out/marks-$case.txt
  record "$out/$case.wav" "${1:-}"
  profile "$out/$case.profile"
  sleep 0.5
}
end_case() {
  if [ "${1:-}" = release ]; then
    echo release >&3
    replies_reach 1 released
    sleep 1.2 # past the moment mullwick's streams go
  fi
  stop_recording
  [ "${with_mullwick:-yes}" = no ] || stop_mullwick
  for pid in "${programs[@]}"; do stop_program "$pid"; done
  sleep 0.5
}
hold_once() {
  echo hold >&3
  replies_reach 1 holding
  sleep 1
}

# The graph's own timing while a case runs (pw-profiler, the driver's cycles): a cycle that began
# or finished more than 1.3 periods after the one before is one the graph missed, with or without
# mullwick.
profile() {
  (cd "$out" && exec pw-profiler -o "$1" >/dev/null 2>&1) &
  profiler=$!
  started+=("$profiler")
}
missed_cycles() {
  awk -F'\t' '$4 > 0 && ($1 > 1.3 * $4 || $2 > 1.3 * $4) { n++ } END { print n + 0 }' "$1"
}

# Holds and releases 1, 2 and 3 programs at once.
case_hold() {
  local streams hz cycle
  for streams in 1 2 3; do
    case=hold-$streams
    programs=()
    for hz in 440 660 880; do
      [ ${#programs[@]} -ge "$streams" ] && break
      play "$hz"
      programs+=("$program")
    done
    begin_case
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
    end_case
    events="hold release" report "$out/$case.wav" \
      "$(awk -v n="$streams" -v one="$ONE_TONE" 'BEGIN { printf "%.5f", one * sqrt(n) }')" \
      "$streams program(s), $cycles holds and releases"
  done
}

# A second program starting and stopping during a hold: two rebuilds per cycle.
case_newcomer() {
  local held cycle
  case=newcomer
  play 440 left
  held=$program
  programs=("$held")
  begin_case
  hold_once
  for cycle in $(seq "$cycles"); do
    mark start
    play 660 right
    replies_reach "$cycle" "holding fakemeet440, fakemeet660"
    sleep 1
    mark stop
    stop_program "$program"
    replies_reach "$((2 * cycle + 1))" holding
    sleep 1
  done
  end_case release
  channel "$out/newcomer.wav" "$out/newcomer-held.wav" 1
  channel "$out/newcomer.wav" "$out/newcomer-new.wav" 2
  events="start stop" report "$out/newcomer-held.wav" "$ONE_TONE" \
    "new program, $cycles starts and stops, the held program"
  # The newcomer is silent before and between its runs: only gaps after its start count.
  quiet=1 events="start" report "$out/newcomer-new.wav" "$ONE_TONE" \
    "new program, $cycles starts, the new program"
}

# The default output changing during a hold: a rebuild per change.
case_output() {
  local holdings=1 cycle sink
  case=output
  play 440
  programs=("$program")
  begin_case both
  hold_once
  for cycle in $(seq "$cycles"); do
    for sink in mullwick-sink-b mullwick-sink-a; do
      mark switch
      pw-metadata -n default 0 default.configured.audio.sink "{ \"name\": \"$sink\" }" \
        Spa:String:JSON >/dev/null
      holdings=$((holdings + 1))
      replies_reach "$holdings" holding
      mark rebuilt
      sleep 1
    done
  done
  end_case release
  events="switch rebuilt release" report "$out/output.wav" "$ONE_TONE" \
    "new output, $((2 * cycles)) changes of the default output"
}

# Nothing changing, for CYCLES × 3 seconds (about as long as the output case) with both sinks
# recorded as there: the program playing directly, without mullwick ("direct"), and held by
# mullwick ("still"). Every gap here is "elsewhere"; those of "direct" are the machine's alone.
case_direct() {
  case=direct
  play 440
  programs=("$program")
  with_mullwick=no begin_case both
  sleep "$((3 * cycles))"
  with_mullwick=no end_case
  events="" report "$out/direct.wav" "$ONE_TONE" "direct, no mullwick, $((3 * cycles)) s"
}
case_still() {
  case=still
  play 440
  programs=("$program")
  begin_case both
  hold_once
  mark still
  sleep "$((3 * cycles))"
  end_case release
  events="" report "$out/still.wav" "$ONE_TONE" "held, nothing changing, $((3 * cycles)) s"
}

# The default output moving between sink A and a sink on a driver of its own, at another rate or
# layout, as a headset plugged in and out: each sink recorded by a recorder of its own (one linked
# to both would run both on one clock). Per kind of sink, the program held by mullwick and ducked
# to 0.25, then playing directly and following the default as the session manager moves it: at
# the new sink, its level against the direct one, the time from the switch to the first sound, and
# the longest gap after that (10 ms windows below half the stay's median peak).
SINK_KINDS=(
  "own48k 48000 front-left,front-right"
  "own44k 44100 front-left,front-right"
  "own96k 96000 front-left,front-right"
  "mono 48000 mono"
  "surround 48000 front-left,front-right,front-center,lfe,rear-left,rear-right"
)
STAY=1.5
# Records the monitor of sink $2 into $1 with a recorder of its own named $3, linked by hand: the
# session manager moves a recorder of a sink's monitor to the default output's. The front pair
# (or the one channel of a mono sink, on both sides) is recorded.
record_sink() {
  PIPEWIRE_AUTOCONNECT=false "${realtime[@]}" pw-record -P "{ stream.capture.sink = true node.name = \"$3\" }" \
    --format f32 --rate 48000 --channels 2 "$1" &
  recorders+=("$!")
  started+=("$!")
  for _ in $(seq 100); do
    pw-link -i | grep -q "^$3:input_FR" && break
    sleep 0.05
  done
  if pw-link -o | grep -q "^$2:monitor_MONO"; then
    pw-link "$2:monitor_MONO" "$3:input_FL"
    pw-link "$2:monitor_MONO" "$3:input_FR"
  else
    pw-link "$2:monitor_FL" "$3:input_FL"
    pw-link "$2:monitor_FR" "$3:input_FR"
  fi
}
switch_to() {
  [ -z "${2:-}" ] || mark "$2"
  pw-metadata -n default 0 default.configured.audio.sink "{ \"name\": \"$1\" }" \
    Spa:String:JSON >/dev/null
}
# Prints "LEVEL-RMS TIME-TO-SOUND-MS LONGEST-GAP-MS" for the recording $1 of the new sink, over
# the stays that begin at the marks named "new".
measure_stays() {
  local wav=$1
  "$root/build/wav_envelope" "$wav" >"${wav%.wav}.env"
  local level
  level=$(grep ' new$' "$marks" | while read -r at _; do
    sox "$wav" -n trim "$(awk -v a="$at" 'BEGIN { print a + 0.7 }')" 0.7 stat 2>&1 |
      awk '/RMS +amp/ { print $3 }'
  done | awk '{ s += $1; n++ } END { if (n) printf "%.5f", s / n; else print 0 }')
  awk -v stay="$STAY" -v level="$level" '
    FNR == NR { if ($2 == "new") at[++n] = $1; next }
    { t[++m] = $1; p[m] = $2 }
    END {
      worstSound = 0; worstGap = 0
      for (i = 1; i <= n; i++) {
        # The median peak of the stay, then the first window at half of it, then the gaps.
        k = 0; delete v
        for (j = 1; j <= m; j++) if (t[j] >= at[i] + 0.7 && t[j] < at[i] + stay - 0.1) v[++k] = p[j]
        for (a = 2; a <= k; a++) for (b = a; b > 1 && v[b - 1] > v[b]; b--) { x = v[b]; v[b] = v[b - 1]; v[b - 1] = x }
        half = k ? v[int((k + 1) / 2)] / 2 : 0
        sound = -1; run = 0; gap = 0
        for (j = 1; j <= m; j++) {
          if (t[j] < at[i] || t[j] >= at[i] + stay - 0.1) continue
          if (sound < 0) { if (p[j] >= half && half > 0) sound = t[j] - at[i]; continue }
          run = p[j] < half ? run + 1 : 0
          if (run > gap) gap = run
        }
        if (sound < 0) sound = stay
        if (sound > worstSound) worstSound = sound
        if (gap > worstGap) worstGap = gap
      }
      printf "%s %.0f %.0f\n", level, 1000 * worstSound, 10 * worstGap
    }' "$marks" "${wav%.wav}.env"
}
case_sinks() {
  local kind name rate map channels module mode cycle direct_level result
  echo "sink      | player follows as | level vs direct | time to sound (worst) | longest gap (worst)"
  for kind in "${SINK_KINDS[@]}"; do
    read -r name rate map <<<"$kind"
    channels=$(tr ',' '\n' <<<"$map" | wc -l)
    module=$(pactl load-module module-null-sink sink_name="mullwick-sink-$name" rate="$rate" \
      channels="$channels" channel_map="$map")
    sleep 0.5
    for mode in direct held; do
      case=sinks-$name-$mode
      marks=$out/marks-$case.txt
      switch_to mullwick-sink-a
      sleep 0.5
      play 440
      programs=("$program")
      sleep 1
      if [ "$mode" = held ]; then
        start_mullwick
        echo hold >&3
        replies_reach 1 holding
        echo "duck 0.25" >&3
        sleep 1.5
      fi
      recorders=()
      record_sink "$out/$case-a.wav" mullwick-sink-a mw-gap-recorder-a
      record_sink "$out/$case-new.wav" "mullwick-sink-$name" mw-gap-recorder-new
      t0=$(date +%s.%N)
      echo "0.000 begin" >"$marks"
      sleep 0.5
      for cycle in $(seq "$cycles"); do
        switch_to "mullwick-sink-$name" new
        sleep "$STAY"
        switch_to mullwick-sink-a back
        sleep "$STAY"
      done
      kill -INT "${recorders[@]}"
      wait "${recorders[@]}" || true
      [ "$mode" = held ] && stop_mullwick
      stop_program "$program"
      read -r level sound gap < <(measure_stays "$out/$case-new.wav")
      [ "$mode" = direct ] && direct_level=$level
      printf "%-9s | %-17s | %+6.2f dB       | %5d ms              | %4d ms\n" "$name" \
        "$([ "$mode" = held ] && echo "mullwick, 0.25" || echo "directly")" \
        "$(awk -v l="$level" -v d="$direct_level" 'BEGIN { print (l > 0 && d > 0) ? 20 * log(l / d) / log(10) : -99 }')" \
        "$sound" "$gap"
    done
    pactl unload-module "$module"
  done
}

# One core kept busy while the cases run (MULLWICK_GAPS_BUSY=1): a loaded machine.
if [ "${MULLWICK_GAPS_BUSY:-0}" = 1 ]; then
  (while :; do :; done) &
  started+=("$!")
fi

for case in "${cases[@]}"; do
  case $case in
  hold | newcomer | output | direct | still | sinks) "case_$case" ;;
  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
  esac
done

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
