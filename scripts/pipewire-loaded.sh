#!/usr/bin/env bash
# Runs the PipeWire suite beside heavy load, as a busy desktop or a shared build machine gives
# it: four busy loops and one disk writer a core (a load of about five times the cores), or,
# with "build", a second build of the whole project beside it. A test that fails here and passes
# unloaded is a fault of mullwick's or a deadline only a fast machine meets; either is mended.
#
# Usage: scripts/pipewire-loaded.sh [loops|build] [ctest arguments ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-loops}
shift || true

"$root/scripts/setup.sh" --tests >&2
"$root/scripts/build.sh" "$root/build" -DMULLWICK_TESTS=ON >&2

load=()
scratch=$(mktemp -d)
stop_load() {
  for pid in "${load[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
  [ -n "${MULLWICK_PW_SESSION:-}" ] && "$root/scripts/pipewire-session.sh" stop "$MULLWICK_PW_SESSION"
  return 0
}
trap stop_load EXIT
trap 'exit 130' INT TERM

cores=$(nproc)
case "$kind" in
  loops)
    for _ in $(seq $((4 * cores))); do
      setsid sh -c 'while :; do :; done' &
      load+=("$!")
    done
    for i in $(seq "$cores"); do
      setsid sh -c "while :; do dd if=/dev/zero of='$scratch/load-$i' bs=1M count=64 conv=fsync 2>/dev/null; done" &
      load+=("$!")
    done
    ;;
  build)
    # A build of its own, made again and again, in a folder of its own.
    setsid sh -c "while :; do rm -rf '$scratch/build'; cmake -S '$root' -B '$scratch/build' >/dev/null &&
      cmake --build '$scratch/build' -j '$cores' >/dev/null 2>&1; done" &
    load+=("$!")
    ;;
  *)
    echo "usage: $0 [loops|build] [ctest arguments ...]" >&2
    exit 2
    ;;
esac

eval "$("$root/scripts/pipewire-session.sh" start)"
started=$(date +%s)
status=0
ctest --test-dir "$root/build" --output-on-failure -L '^pipewire$' "$@" || status=$?
echo "PipeWire suite beside $kind: exit $status in $(($(date +%s) - started)) s," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
