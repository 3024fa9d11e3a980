# Sourced by the scripts that play programs into a private PipeWire session: installs what the
# session needs, builds mullwick (and what else `build_targets` names), starts the session and
# makes $scratch, a folder of the script's own. Whatever happens, the session is stopped, every
# process the script added to `started` with it, and $scratch removed.
# Needs $root (the checkout); `setup_packages` may name more Debian packages to install, and
# `build_targets` set empty builds nothing.

"$root/scripts/setup.sh" --session ${setup_packages:-} >&2
if [ -n "${build_targets-mullwick}" ]; then
  BUILD_TARGETS=${build_targets-mullwick} "$root/scripts/build.sh" "$root/build" >&2
fi

started=()
scratch=$(mktemp -d)
cleanup() {
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${MULLWICK_PW_SESSION:-}" ] && "$root/scripts/pipewire-session.sh" stop "$MULLWICK_PW_SESSION"
  rm -rf "$scratch"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$root/scripts/pipewire-session.sh" start)"

# A half-scale 440 Hz mono tone, half an hour long, for fake meeting programs to play.
meeting_tone() {
  sox -n -r 16000 -c 1 -b 16 "$scratch/tone.wav" synth 1800 sine 440 vol 0.5
}
