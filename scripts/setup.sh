#!/usr/bin/env bash
# Installs the Debian packages that building and testing mullwick need, if any are missing.
# Usage: scripts/setup.sh [--tests] [extra-package ...]
# --tests adds what only the tests need: Python for the documentation checks, the example client
# and the Python client module, Node.js for the Node client module, and real browsers for the
# PipeWire tests (scripts/test.sh asks for them).
set -euo pipefail

test_packages=()
if [ "${1:-}" = "--tests" ]; then
  shift
  test_packages=(python3 nodejs chromium firefox-esr)
fi
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libpipewire-0.3-dev pipewire-bin wireplumber pipewire-pulse pulseaudio-utils libpulse-dev sox
  "${test_packages[@]}" "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
