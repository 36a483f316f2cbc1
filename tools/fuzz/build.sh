#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 into build/fuzz/ (fuzz_<name>),
# every library instrumented (QUILLMAR_FUZZ):
#   bash tools/fuzz/build.sh && bash tools/fuzz/run.sh 60
# The corpora also run once in the normal test build (CTest fuzz_corpus_*).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-14}" \
  -DQUILLMAR_FUZZ=ON -DQUILLMAR_TESTS=OFF >/dev/null
targets=(json token http1 http2 range query probe names)
cmake --build "$out" -j"${FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz_}"
echo "built ${targets[*]/#/$out/fuzz_}"
