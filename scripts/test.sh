#!/usr/bin/env bash
# Installs what is missing, builds mullwick and runs every test: the plain build's suites (the
# unit and end-to-end ones a second time as on a machine that just started), the benchmarks for a
# moment, the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and a short run of each fuzz target. The sanitizer builds each run beside the
# suites before them. Each step's time is printed as it ends and all of them at the end: wall
# time, and the processor time the step's commands used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests clang clang-tidy libclang-rt-14-dev lld
jobs=$(nproc)

# Processor time (user and system) of this script's finished children, in whole seconds, in
# $cpu: "times" runs in this shell, as a subshell's children are not this shell's.
times_file=$(mktemp)
cpu_seconds() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%d\n", t }' "$times_file")
}
step_name=""
step_start=0
step_cpu=0
step_log=""
end_step() {
  [ -n "$step_name" ] || return 0
  local took=$((SECONDS - step_start))
  cpu_seconds
  step_log+=$(printf '%6d s %6d s  %s' "$took" "$((cpu - step_cpu))" "$step_name")$'\n'
  echo "-- $step_name: $took s (processor: $((cpu - step_cpu)) s)"
  step_name=""
}
step() {
  end_step
  step_name=$1
  step_start=$SECONDS
  cpu_seconds
  step_cpu=$cpu
  echo "== $1"
}
summary() {
  end_step
  cpu_seconds
  rm -f "$times_file"
  printf '== time per step (wall, processor)\n%s%6d s %6d s  in all, load average now %s\n' \
    "$step_log" "$SECONDS" "$cpu" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# Private PipeWire sessions for the tests that need one (they skip without): several, as those
# tests mostly wait on the sound in real time, so they run side by side, each session with one
# test at a time. CTest hands them out as "pwsession" resources; a test finds its session's
# folder in MULLWICK_PW_SESSION_<id>. Stopped whatever happens.
session_count=${MULLWICK_TEST_SESSIONS:-4}
sessions=()
resources=$(mktemp)
stop_sessions() {
  for dir in "${sessions[@]}"; do "$root/scripts/pipewire-session.sh" stop "$dir" || true; done
  rm -f "$resources"
}
trap 'summary; stop_sessions' EXIT
trap 'exit 130' INT TERM
for i in $(seq 0 $((session_count - 1))); do
  printed=$("$root/scripts/pipewire-session.sh" start) || break
  dir=$(sed -n 's/^export MULLWICK_PW_SESSION=//p' <<<"$printed")
  sessions+=("$dir")
  export "MULLWICK_PW_SESSION_s$i=$dir"
done
suite=(--output-on-failure -j $((jobs + ${#sessions[@]})))
if [ ${#sessions[@]} -gt 0 ]; then
  ids=$(for i in "${!sessions[@]}"; do printf '{"id": "s%d", "slots": 1}\n' "$i"; done | paste -sd,)
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"pwsession": [%s], %s}]}\n' "$ids" \
    '"browser": [{"id": "b", "slots": 2}]' >"$resources"
  suite+=(--resource-spec-file "$resources")
else
  echo "no private PipeWire session could start: the tests that need one skip" >&2
fi

# Every build: one compiler run per few files (unity build), lld to link.
fast=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
# The sanitizer builds: assertions on, no benchmarks. AddressSanitizer's with clang, optimised a
# little (sanitized code at -O0 is slow to build and to run) with line tables for the reports.
# ThreadSanitizer's with GCC, whose runtime is a shared library: clang links its own operator new
# into the program, where it clashes with the one the render's allocation test puts there.
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DMULLWICK_BENCH=OFF -DMULLWICK_TESTS=ON)
clang_sanitized=(-DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only")
gcc_sanitized=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS_DEBUG=-g)
# They run every suite but the real browsers, which the plain build runs: a browser reaches
# mullwick as a PulseAudio client through pipewire-pulse, as the PipeWire suite's own clients do,
# so its threads run nothing there that those tests leave out, and each browser takes 20 s.
sanitized_tests=(-E 'RealBrowser')

# A build runs beside the suites before it, at a lower priority: the suites mostly wait on sound
# in real time, and the build takes what processor time they leave. Its output is shown once it
# ends; the script stops on its failure as on any other.
beside_pid=""
beside_name=""
beside_log=$(mktemp)
beside() {
  beside_name=$1
  shift
  echo "== beside the next steps: $beside_name"
  nice -n 10 "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
  beside_start=$SECONDS
}
join_beside() {
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=""
  cat "$beside_log"
  echo "-- $beside_name: ended after $((SECONDS - beside_start)) s"
  step_log+=$(printf '%6d s %8s  %s' "$((SECONDS - beside_start))" "(beside)" "$beside_name")$'\n'
  return "$status"
}
trap 'summary; [ -z "$beside_pid" ] || kill "$beside_pid" 2>/dev/null; stop_sessions; rm -f "$beside_log"' EXIT

step "plain build (GCC, Release)"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DMULLWICK_TESTS=ON \
  -DMULLWICK_BENCH=ON "${fast[@]}"

# The fuzz targets are built here too: the same sanitizers, and the coverage that guides them;
# clang-tidy checks the names as each file builds.
beside "AddressSanitizer and UndefinedBehaviorSanitizer: build, with the fuzz targets" \
  "$root/scripts/build.sh" "$root/build-asan" -DMULLWICK_SANITIZE=address,undefined \
  -DMULLWICK_FUZZ=ON -DMULLWICK_TIDY=ON "${sanitized[@]}" "${clang_sanitized[@]}" "${fast[@]}"
step "plain build: all suites"
ctest --test-dir "$root/build" "${suite[@]}"

step "the unit and end-to-end suites again, as on a machine that started a minute ago"
"$root/scripts/fresh-boot.sh" ctest --test-dir "$root/build" --output-on-failure -j "$jobs" \
  -L '^(unit|e2e)$'

step "benchmarks, a short run"
"$root/build/bench/mullwick_bench" --benchmark_min_time=0.01

step "AddressSanitizer and UndefinedBehaviorSanitizer: the rest of the build"
join_beside
beside "ThreadSanitizer: build" \
  "$root/scripts/build.sh" "$root/build-tsan" -DMULLWICK_SANITIZE=thread "${sanitized[@]}" \
  "${gcc_sanitized[@]}" "${fast[@]}"
step "AddressSanitizer and UndefinedBehaviorSanitizer: all suites"
ctest --test-dir "$root/build-asan" "${suite[@]}" "${sanitized_tests[@]}"

step "fuzzing, a short run of each target"
FUZZ_BUILD="$root/build-asan" "$root/scripts/fuzz.sh" 10

step "ThreadSanitizer: the rest of the build"
join_beside
step "ThreadSanitizer: all suites"
# mullwick ends through _exit, which skips the exit status a sanitizer sets at a normal exit: a
# race must end the program at once to be seen by the test that drives it. The suppressions file
# says which reports inside libpipewire are not races and why.
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan-suppressions.txt ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$root/build-tsan" "${suite[@]}" "${sanitized_tests[@]}"
