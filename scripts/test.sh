#!/usr/bin/env bash
# Installs what is missing, builds mullwick and runs every test: the plain build, the benchmarks
# for a moment, the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer and
# under ThreadSanitizer, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests clang libclang-rt-14-dev
jobs=$(nproc)

# Each step's time, printed as it ends and once more together at the end.
step_name=""
step_start=$SECONDS
test_start=0  # the script's own start, setup included
step_log=""
end_step() {
  [ -n "$step_name" ] || return 0
  local took=$((SECONDS - step_start))
  step_log+=$(printf '%6d s  %s' "$took" "$step_name")$'\n'
  echo "-- $step_name: $took s"
  step_name=""
}
step() {
  end_step
  step_name=$1
  step_start=$SECONDS
  echo "== $1"
}
summary() {
  end_step
  printf '== time per step\n%s%6d s  in all\n' "$step_log" "$((SECONDS - test_start))"
}

# A private PipeWire session for the tests that need one (they skip without it), stopped whatever
# happens.
if pw_session=$("$root/scripts/pipewire-session.sh" start); then
  eval "$pw_session"
  trap 'summary; "$root/scripts/pipewire-session.sh" stop "$MULLWICK_PW_SESSION"' EXIT
  trap 'exit 130' INT TERM
else
  echo "no private PipeWire session could start: the tests that need one skip" >&2
  trap summary EXIT
fi

step "plain build"
"$root/scripts/build.sh" "$root/build" -DMULLWICK_TESTS=ON -DMULLWICK_BENCH=ON
step "plain build: all suites"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

step "the unit and end-to-end suites again, as on a machine that started a minute ago"
"$root/scripts/fresh-boot.sh" ctest --test-dir "$root/build" --output-on-failure -j "$jobs" \
  -L '^(unit|e2e)$'

step "benchmarks, a short run"
if [ -x "$root/build/bench/mullwick_bench" ]; then
  "$root/build/bench/mullwick_bench" --benchmark_min_time=0.01
fi

step "AddressSanitizer and UndefinedBehaviorSanitizer: build"
"$root/scripts/build.sh" "$root/build-asan" -DMULLWICK_SANITIZE=address,undefined \
  -DMULLWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
step "AddressSanitizer and UndefinedBehaviorSanitizer: all suites"
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

step "ThreadSanitizer: build"
"$root/scripts/build.sh" "$root/build-tsan" -DMULLWICK_SANITIZE=thread \
  -DMULLWICK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
step "ThreadSanitizer: all suites"
# mullwick ends through _exit, which skips the exit status a sanitizer sets at a normal exit: a
# race must end the program at once to be seen by the test that drives it.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs"

step "fuzzing, a short run of each target"
"$root/scripts/fuzz.sh" 10
