#!/usr/bin/env bash
# Measures the CPU time mullwick takes while it holds and ducks two programs, side by side with
# PipeWire's own pw-loopback carrying two other programs at a fixed volume, in one private session
# and the same windows, so that whatever the machine does meanwhile weighs on both alike: two tones
# (440 and 660 Hz) that say they are Zoom, held and ducked to 0.25 by mullwick, and two tones (550
# and 770 Hz) of a music player, sent through a pw-loopback sink at volume 0.25. CPU time is the
# sum over the process's threads of /proc/PID/task/*/schedstat, in five windows over SECONDS
# (default 10); mullwick's counts its guardian process too, and is also given per thread (PipeWire's
# data thread carries the binary's name, the control queue its own; the guardian's are marked so).
# The ratio is the median of the five windows' ratios.
# MULLWICK_BINARY measures that binary (another build, to compare) instead of building build/.
# Usage: [MULLWICK_BINARY=path] scripts/pipewire-cpu.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
out=$root/build/cpu
mkdir -p "$out"

binary=${MULLWICK_BINARY:-$root/build/mullwick}
[ -z "${MULLWICK_BINARY:-}" ] || build_targets=""
# shellcheck source=lib/private-session.sh
. "$root/scripts/lib/private-session.sh"

# Nanoseconds of CPU the processes' threads have had so far.
cpu_ns() {
  local pid
  for pid; do cat /proc/"$pid"/task/*/schedstat; done 2>/dev/null |
    awk '{ sum += $1 } END { printf "%d", sum }'
}
# Each thread's id, name and nanoseconds of CPU so far; a second process's threads are marked.
thread_ns() {
  local task mark=""
  for pid; do
    for task in /proc/"$pid"/task/*; do
      echo "${task##*/} $mark$(tr -c '[:alnum:].\n-' _ <"$task/comm") $(cut -d' ' -f1 "$task/schedstat")"
    done 2>/dev/null
    mark="guardian:"
  done | sort
}
# Milliseconds of CPU per second of mullwick, of its guardian and of pw-loopback, one line per
# window of $seconds / 5; each of mullwick's threads' share over all five in $out/threads.
# shellcheck disable=SC2086 # no guardian is no pid
cpu_windows() {
  local window a0 g0 l0 a1 g1 l1
  window=$(awk -v s="$seconds" 'BEGIN { print s / 5 }')
  thread_ns "$mullwick" $guardian >"$out/threads-before"
  for _ in 1 2 3 4 5; do
    a0=$(cpu_ns "$mullwick") g0=$(cpu_ns $guardian) l0=$(cpu_ns "$loopback")
    sleep "$window"
    a1=$(cpu_ns "$mullwick") g1=$(cpu_ns $guardian) l1=$(cpu_ns "$loopback")
    awk -v a=$((a1 - a0)) -v g=$((g1 - g0)) -v l=$((l1 - l0)) -v s="$window" \
      'BEGIN { printf "%.3f %.3f %.3f\n", a / 1e6 / s, g / 1e6 / s, l / 1e6 / s }'
  done
  thread_ns "$mullwick" $guardian >"$out/threads-after"
  join "$out/threads-before" "$out/threads-after" | awk -v s="$seconds" \
    '{ d = ($5 - $3) / 1e6 / s; if (d >= 0.01) printf "  %-20s %.2f ms/s\n", $2, d }' >"$out/threads"
}
median() { sort -g | sed -n 3p; }
node_id() { pw-cli ls Node | awk -v name="node.name = \"$1\"" '/^[ \t]*id /{ id = $2 } index($0, name) { sub(",", "", id); print id; exit }'; }

# A program playing a tone of HZ, named NAME plus HZ, that says it is APP.
play_tone() {
  sox -n -r 48000 -c 2 -b 16 "$out/tone-$2.wav" synth 120 sine "$2" vol 0.5
  pw-play --properties "{ node.name = \"$1$2\" application.process.binary = \"$1$2\"
    application.id = \"$3\" }" "$out/tone-$2.wav" &
  started+=($!)
}
for hz in 440 660; do play_tone fakemeet "$hz" us.zoom.Zoom; done
for hz in 550 770; do play_tone fakeplay "$hz" org.example.Player; done
sleep 1

pw-loopback -n mw-loop --capture-props '{ media.class = Audio/Sink node.name = mw-loop-in
  audio.position = [ FL FR ] }' --playback-props '{ node.name = mw-loop-out
  target.object = mullwick-sink-a }' &
loopback=$!
started+=("$loopback")
sleep 1
pw-cli set-param "$(node_id mw-loop-in)" Props '{ channelVolumes = [ 0.25, 0.25 ] }' >/dev/null
for hz in 550 770; do
  pw-metadata -n default "$(node_id fakeplay$hz)" target.object mw-loop-in >/dev/null
done

rm -f "$out/in"
mkfifo "$out/in"
MULLWICK_AUDIO=pipewire "$binary" <"$out/in" >"$out/replies.txt" 2>/dev/null &
mullwick=$!
started+=("$mullwick")
exec 3>"$out/in"
sleep 0.5
echo hold >&3
sleep 1.5
echo "duck 0.25" >&3
sleep 2
grep -qx 'holding fakemeet440, fakemeet660' "$out/replies.txt" ||
  { echo "mullwick did not hold the two meeting programs alone" >&2; exit 1; }
for hz in 550 770; do
  pw-link -l | grep -A1 "^fakeplay$hz:output_FL" | grep -q mw-loop-in ||
    { echo "fakeplay$hz is not in the loopback" >&2; exit 1; }
done
guardian=$(pgrep -P "$mullwick" || true)
cpu_windows >"$out/windows"
echo quit >&3
exec 3>&-
wait "$mullwick" || true

ours=$(awk '{ print $1 + $2 }' "$out/windows" | median)
theirs=$(awk '{ print $3 }' "$out/windows" | median)
echo "mullwick${guardian:+ and its guardian}, holding and ducking two programs: $ours ms of CPU per second, of which"
cat "$out/threads"
echo "pw-loopback, carrying two others at volume 0.25 in the same windows: $theirs ms of CPU per second"
echo "  (windows, mullwick + guardian / pw-loopback:" \
  "$(awk '{ if (NR > 1) printf ", "; printf "%.2f/%.2f", $1 + $2, $3 }' "$out/windows") ms/s)"
awk '$3 > 0 { print ($1 + $2) / $3 }' "$out/windows" | median | awk '{ printf "ratio: %.2fx\n", $1 }'
awk '$3 > 0 { print $1 / $3 }' "$out/windows" | median |
  awk '{ printf "ratio without the guardian: %.2fx\n", $1 }'
