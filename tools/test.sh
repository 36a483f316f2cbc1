#!/usr/bin/env bash
# Installs what is missing, the test tools included, builds the server and
# its unit tests with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# the unit tests under CTest, the web app's module tests, then the
# end-to-end and browser tests against the built binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --for-tests

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUILLMAR_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The web app's pure modules (labels, formats, the routing table).
node --test tests/web/

export QUILLMAR_SERVER_BIN="$PWD/$build/server/src/main/quillmar-server"
# A test that hangs fails after two minutes instead of holding the run.
node --test --test-timeout=120000 --test-concurrency="$(nproc)" tests/e2e/
node --test --test-timeout=120000 tests/browser/

