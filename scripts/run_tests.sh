#!/usr/bin/env bash
# Installs the dependencies, builds the library, its tests and benchmarks
# optimised with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test through ctest; then builds the concurrency tests with ThreadSanitizer and
# runs them too. ThreadSanitizer stops every thread of a process now and then
# for a few hundred milliseconds (its shadow-memory resets); an end-to-end test
# that streams to simulated drives at 1 kHz can fail on such a pause. A test
# that fails under ThreadSanitizer without a ThreadSanitizer report is
# therefore run once more, alone; a report, or a second failure, fails the
# run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/install_deps.sh"

build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUVO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs"

tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUVO_SANITIZE=thread -DZUVO_TSAN_ONLY=ON -DZUVO_BUILD_BENCH=OFF -DZUVO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$tsan" -j "$jobs"
if [[ -n "$(ctest --test-dir "$tsan" -N -L tsan | grep 'Test *#' || true)" ]]; then
  export TSAN_OPTIONS=halt_on_error=1
  first_run="$tsan/first_run.log"
  if ! ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L tsan 2>&1 | tee "$first_run"; then
    if grep -q "WARNING: ThreadSanitizer" "$first_run"; then
      echo "ThreadSanitizer reported a fault (above)." >&2
      exit 1
    fi
    echo "Running the tests that failed without a ThreadSanitizer report once more, alone:"
    ctest --test-dir "$tsan" --output-on-failure --rerun-failed
  fi
fi
