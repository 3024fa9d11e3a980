#!/usr/bin/env bash
# Measures the CPU time mullwick takes while it holds and ducks two programs, beside PipeWire's
# own pw-loopback carrying the same two programs at a fixed volume, in one private session: two
# tones (440 and 660 Hz) that say they are Zoom, first held and ducked to 0.25 by mullwick, then
# sent through a pw-loopback sink at volume 0.25. CPU time is the sum over the process's threads
# of /proc/PID/task/*/schedstat, over SECONDS (default 10) each, as the median of five windows;
# mullwick's counts its guardian process too, and is also given per thread (PipeWire's data thread
# carries the binary's name, the control queue its own; the guardian's are marked so).
# MULLWICK_BINARY measures that binary (another build, to compare) instead of building build/.
# Usage: [MULLWICK_BINARY=path] scripts/pipewire-cpu.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
out=$root/build/cpu
mkdir -p "$out"

binary=${MULLWICK_BINARY:-$root/build/mullwick}
if [ -z "${MULLWICK_BINARY:-}" ]; then
  "$root/scripts/setup.sh" >&2
  BUILD_TARGETS=mullwick "$root/scripts/build.sh" "$root/build" >&2
fi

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
# Milliseconds of CPU per second the processes take: the median of five windows of $seconds / 5,
# as a virtual machine's host now and then charges a window many times its due; each thread's
# share over all five in $out/threads.
cpu_rate() {
  local before after window=$(awk -v s="$seconds" 'BEGIN { print s / 5 }') rates=() i
  thread_ns "$@" >"$out/threads-before"
  for i in 1 2 3 4 5; do
    before=$(cpu_ns "$@")
    sleep "$window"
    after=$(cpu_ns "$@")
    rates+=("$(awk -v d=$((after - before)) -v s="$window" 'BEGIN { printf "%.2f", d / 1e6 / s }')")
  done
  thread_ns "$@" >"$out/threads-after"
  join "$out/threads-before" "$out/threads-after" | awk -v s="$seconds" \
    '{ d = ($5 - $3) / 1e6 / s; if (d >= 0.01) printf "  %-20s %.2f ms/s\n", $2, d }' >"$out/threads"
  echo "  (windows: ${rates[*]} ms/s)" >>"$out/threads"
  printf '%s\n' "${rates[@]}" | sort -g | sed -n 3p
}
node_id() { pw-cli ls Node | awk -v name="node.name = \"$1\"" '/^[ \t]*id /{ id = $2 } index($0, name) { sub(",", "", id); print id; exit }'; }

for hz in 440 660; do
  sox -n -r 48000 -c 2 -b 16 "$out/tone-$hz.wav" synth 120 sine "$hz" vol 0.5
  pw-play --properties "{ node.name = \"fakemeet$hz\" application.process.binary = \"fakemeet$hz\"
    application.id = \"us.zoom.Zoom\" }" "$out/tone-$hz.wav" &
  started+=($!)
done
sleep 1

rm -f "$out/in"
mkfifo "$out/in"
MULLWICK_AUDIO=pipewire "$binary" <"$out/in" >"$out/replies.txt" 2>/dev/null &
mullwick=$!
started+=($mullwick)
exec 3>"$out/in"
sleep 0.5
echo hold >&3
sleep 1.5
echo "duck 0.25" >&3
sleep 2
grep -q '^holding fakemeet' "$out/replies.txt" || { echo "mullwick did not hold" >&2; exit 1; }
guardian=$(pgrep -P "$mullwick" || true)
# shellcheck disable=SC2086 # no guardian is no pid
ours=$(cpu_rate "$mullwick" $guardian)
cp "$out/threads" "$out/threads-mullwick"
echo quit >&3
exec 3>&-
wait "$mullwick" || true
sleep 1.5

pw-loopback -n mw-loop --capture-props '{ media.class = Audio/Sink node.name = mw-loop-in
  audio.position = [ FL FR ] }' --playback-props '{ node.name = mw-loop-out
  target.object = mullwick-sink-a }' &
loopback=$!
started+=($loopback)
sleep 1
pw-cli set-param "$(node_id mw-loop-in)" Props '{ channelVolumes = [ 0.25, 0.25 ] }' >/dev/null
for hz in 440 660; do
  pw-metadata -n default "$(node_id fakemeet$hz)" target.object mw-loop-in >/dev/null
done
sleep 2
for hz in 440 660; do
  pw-link -l | grep -A1 "^fakemeet$hz:output_FL" | grep -q mw-loop-in ||
    { echo "fakemeet$hz is not in the loopback" >&2; exit 1; }
done
theirs=$(cpu_rate "$loopback")

echo "mullwick${guardian:+ and its guardian}, holding and ducking two programs: $ours ms of CPU per second, of which"
cat "$out/threads-mullwick"
echo "pw-loopback, carrying the same two at volume 0.25: $theirs ms of CPU per second"
grep windows "$out/threads"
awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "ratio: %.2fx\n", a / b }'
# The guardian's share, from its threads of at least 0.01 ms/s.
awk -v a="$ours" -v b="$theirs" '/guardian:/ { g += $2 }
  END { if (g > 0 && b > 0) printf "ratio without the guardian: %.2fx\n", (a - g) / b }' \
  "$out/threads-mullwick"
