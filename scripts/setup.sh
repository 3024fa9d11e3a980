#!/usr/bin/env bash
# Installs the Debian packages mullwick needs, if any are missing.
# Usage: scripts/setup.sh [--session | --tests] [extra-package ...]
#   (nothing)   what building and running mullwick needs
#   --session   and a private PipeWire session with PulseAudio clients (scripts/pipewire-*.sh)
#   --tests     and everything the tests need: GoogleTest, Google Benchmark, Python for the
#               documentation checks, the example client and the Python client module, Node.js
#               for the Node client module, real browsers for the PipeWire tests
set -euo pipefail

run_packages=(cmake ninja-build g++ pkg-config libpipewire-0.3-dev pipewire-bin)
session_packages=(wireplumber pipewire-pulse pulseaudio-utils sox)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev libpulse-dev python3 nodejs chromium
  firefox-esr)
packages=("${run_packages[@]}")
case "${1:-}" in
  --session) shift; packages+=("${session_packages[@]}") ;;
  --tests) shift; packages+=("${session_packages[@]}" "${test_packages[@]}") ;;
esac
packages+=("$@")

# One question to dpkg for all of them: this runs before every start of scripts/run.sh.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
  awk '$1 == "ii" { sub(/:.*/, "", $2); print $2 }') || true
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
