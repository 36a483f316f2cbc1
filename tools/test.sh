#!/usr/bin/env bash
# Installs what is missing, the test tools included, builds the server and
# its unit tests with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# the unit tests under CTest, the web app's module tests, then the
# end-to-end and browser tests against the built binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --for-tests

# The builds are named in CMakePresets.json: "test" is build/test, Debug
# with AddressSanitizer and UndefinedBehaviorSanitizer; "tsan" is build/tsan.
build=build/test
cmake --preset test >/dev/null
cmake --build --preset test -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1

ctest --preset test -j"$(nproc)"

# Each test file runs under tools/testrun/run.mjs: every test has a time
# limit of its own (60 s unless it states one), a file that still hangs is
# ended with its process group at the file limit, and whatever a file leaves
# running fails it. A failing tier does not stop the others; the run ends
# non-zero after all of them.
run_tests() { node tools/testrun/run.mjs "$@" || failed=1; }
failed=0

# The web app's pure modules (labels, formats, the routing table).
run_tests --tier web tests/web/

export QUILLMAR_SERVER_BIN="$PWD/$build/server/src/main/quillmar-server"
run_tests --tier e2e --concurrency "$(nproc)" tests/e2e/
# A browser test drives Chromium through whole pages against a sanitizer
# build, a dozen requests a page: its limit is three times an API test's.
run_tests --tier browser --concurrency "$(( ($(nproc) + 1) / 2 ))" --test-limit-ms 180000 tests/browser/
if [ "$failed" != 0 ]; then
  echo "end-to-end or browser tests failed (see above)" >&2
  exit 1
fi


# ---- ThreadSanitizer ----
# The unit tests and the whole end-to-end suite again on a ThreadSanitizer
# build. Each process writes its reports to a file of its own under
# $tsan_logs (the end-to-end servers too: the harness passes TSAN_OPTIONS
# on); any report fails the run, after it is printed.
tsan=build/tsan
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)"
tsan_logs=$(mktemp -d /tmp/quillmar-tsan.XXXXXX)
export TSAN_OPTIONS="log_path=$tsan_logs/report halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"
tsan_failed=0
ctest --preset tsan -j"$(nproc)" || tsan_failed=1
QUILLMAR_SERVER_BIN="$PWD/$tsan/server/src/main/quillmar-server" \
  node tools/testrun/run.mjs --tier e2e-tsan --concurrency "$(nproc)" tests/e2e/ || tsan_failed=1
if compgen -G "$tsan_logs/report*" >/dev/null; then
  cat "$tsan_logs"/report*
  echo "ThreadSanitizer found races (reports above)" >&2
  tsan_failed=1
fi
rm -rf "$tsan_logs"
exit "$tsan_failed"
