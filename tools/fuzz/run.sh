#!/usr/bin/env bash
# Runs each fuzz target built in build/fuzz/ (or those named after the time)
# for the given number of seconds (default 60), one after the other, with a
# working corpus in build/fuzz/corpus/<name>/ seeded from
# tools/fuzz/corpus/<name>/. A crash, leak or hang leaves its input in
# build/fuzz/ and stops the run with an error.
#   bash tools/fuzz/run.sh 600 json token
# New inputs worth keeping go back into the repository's corpus, minimised:
#   build/fuzz/fuzz_json -merge=1 tools/fuzz/corpus/json build/fuzz/corpus/json
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for built in build/fuzz/fuzz_*; do
    [ -x "$built" ] && targets+=("${built#build/fuzz/fuzz_}")
  done
  [ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in build/fuzz: run tools/fuzz/build.sh" >&2; exit 1; }
fi
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  build/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/$target- "$corpus" tools/fuzz/corpus/$target
done
