#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz and runs each for a while, starting from the seeds in fuzz/corpus. What a run finds is
# kept in build-fuzz/corpus (the next run goes on from there); a failing input is written to
# build-fuzz/artifacts and ends the script with an error.
# Usage: scripts/fuzz.sh [SECONDS [TARGET ...]]   (10 seconds each, targets: commands options
#        world render)
# FUZZ_BUILD=DIR uses a build folder already configured with MULLWICK_FUZZ=ON instead (as
# scripts/test.sh does with its AddressSanitizer build) and builds only the targets there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(commands options world render)
build=${FUZZ_BUILD:-$root/build-fuzz}

if [ -n "${FUZZ_BUILD:-}" ]; then
  grep -qsx 'MULLWICK_FUZZ:BOOL=ON' "$build/CMakeCache.txt" || {
    echo "fuzz: $build is not a build configured with MULLWICK_FUZZ=ON" >&2
    exit 2
  }
  fuzz_targets=()
  for target in "${targets[@]}"; do fuzz_targets+=(--target "fuzz_$target"); done
  cmake --build "$build" -j "$(nproc)" "${fuzz_targets[@]}"
else
  # Optimised a little, as fuzzing wants, with assertions on and line tables for the reports.
  "$root/scripts/build.sh" "$build" -DCMAKE_CXX_COMPILER=clang++ -DMULLWICK_FUZZ=ON \
    -DMULLWICK_SANITIZE=address,undefined -DMULLWICK_TESTS=OFF -DMULLWICK_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only"
fi

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=300 -print_final_stats=1
    -artifact_prefix="$build/artifacts/$target-")
  [ -f "$root/fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
  seeds=()
  [ -d "$root/fuzz/corpus/$target" ] && seeds+=("$root/fuzz/corpus/$target")
  log="$build/fuzz-$target.log"
  echo "== fuzz $target, $seconds s"
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz $target failed; the input is in $build/artifacts, the log in $log" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done' "$log" || true
done
