#!/usr/bin/env bash
# Runs each fuzz target for the given number of seconds (default 60), one
# after the other, with a working corpus in build/fuzz/corpus/ seeded from
# tools/fuzz/seeds/. A crash leaves its input in build/fuzz/ and fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
for target in names probe; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  build/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix=build/fuzz/ "$corpus" tools/fuzz/seeds/$target
done
