#!/usr/bin/env bash
# Installs what is missing, builds mullwick and runs every test: the plain build, the benchmarks
# for a moment, the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer and
# under ThreadSanitizer, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests clang libclang-rt-14-dev
jobs=$(nproc)

# A private PipeWire session for the tests that need one (they skip without it), stopped whatever
# happens.
if pw_session=$("$root/scripts/pipewire-session.sh" start); then
  eval "$pw_session"
  trap '"$root/scripts/pipewire-session.sh" stop "$MULLWICK_PW_SESSION"' EXIT
  trap 'exit 130' INT TERM
else
  echo "no private PipeWire session could start: the tests that need one skip" >&2
fi

echo "== plain build"
"$root/scripts/build.sh" "$root/build" -DMULLWICK_TESTS=ON -DMULLWICK_BENCH=ON
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== the unit and end-to-end suites again, as on a machine that started a minute ago"
"$root/scripts/fresh-boot.sh" ctest --test-dir "$root/build" --output-on-failure -j "$jobs" \
  -L '^(unit|e2e)$'

echo "== benchmarks, a short run"
if [ -x "$root/build/bench/mullwick_bench" ]; then
  "$root/build/bench/mullwick_bench" --benchmark_min_time=0.01
fi

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DMULLWICK_SANITIZE=address,undefined \
  -DMULLWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
"$root/scripts/build.sh" "$root/build-tsan" -DMULLWICK_SANITIZE=thread \
  -DMULLWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# mullwick ends through _exit, which skips the exit status a sanitizer sets at a normal exit: a
# race must end the program at once to be seen by the test that drives it.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs"

echo "== fuzzing, a short run of each target"
"$root/scripts/fuzz.sh" 10
