# Sourced by the scripts that play programs into a private PipeWire session: starts the session
# and, whatever happens, stops it and every process the script added to `started`.
# Needs $root (the checkout).

started=()
cleanup() {
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${MULLWICK_PW_SESSION:-}" ] && "$root/scripts/pipewire-session.sh" stop "$MULLWICK_PW_SESSION"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$root/scripts/pipewire-session.sh" start)"
