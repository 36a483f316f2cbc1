#!/usr/bin/env bash
# Installs what is missing, builds the server and its unit tests with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the unit tests under
# CTest, then the end-to-end and browser tests against the built binary; then
# the same unit and end-to-end tests once more on a ThreadSanitizer build,
# which fails the run on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

export QUILLMAR_SERVER_BIN="$PWD/$build/server/src/main/quillmar-server"
# A test that hangs fails after two minutes instead of holding the run.
node --test --test-timeout=120000 --test-concurrency="$(nproc)" tests/e2e/
node --test --test-timeout=120000 tests/browser/

# ---- ThreadSanitizer: unit and end-to-end tests ----
tsan=build/tsan
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_TSAN=ON >/dev/null
cmake --build "$tsan" -j"$(nproc)"
tsan_logs=$(mktemp -d /tmp/quillmar-tsan.XXXXXX)
# Reports go to files, so a server killed at the end of its test still leaves
# them; any file there fails the run. No suppressions are needed.
export TSAN_OPTIONS="log_path=$tsan_logs/report second_deadlock_stack=1 halt_on_error=0"
unset ASAN_OPTIONS UBSAN_OPTIONS
tsan_failed() {
  if compgen -G "$tsan_logs/report*" >/dev/null; then cat "$tsan_logs"/report* >&2; fi
  echo "the ThreadSanitizer run failed" >&2
  exit 1
}
ctest --test-dir "$tsan" --output-on-failure -j"$(nproc)" || tsan_failed
export QUILLMAR_SERVER_BIN="$PWD/$tsan/server/src/main/quillmar-server"
node --test --test-timeout=240000 --test-concurrency="$(nproc)" tests/e2e/ || tsan_failed
if compgen -G "$tsan_logs/report*" >/dev/null; then tsan_failed; fi
rm -rf "$tsan_logs"
