#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 into build/fuzz/ (fuzz_<name>),
# every library instrumented (QUILLMAR_FUZZ):
#   bash tools/fuzz/build.sh && bash tools/fuzz/run.sh 60
# The corpora also run once in the normal test build (CTest fuzz_corpus_*).
set -euo pipefail
cd "$(dirname "$0")/../.."
# The "fuzz" preset (CMakePresets.json) is build/fuzz, RelWithDebInfo with
# clang++-14; CXX_FUZZ names another clang. Its build is the target fuzz_all,
# every fuzz_<name> of tools/fuzz/CMakeLists.txt.
compiler=()
if [ -n "${CXX_FUZZ:-}" ]; then compiler=(-DCMAKE_CXX_COMPILER="$CXX_FUZZ"); fi
cmake --preset fuzz "${compiler[@]}" >/dev/null
cmake --build --preset fuzz -j"${FUZZ_JOBS:-2}"
echo "built" build/fuzz/fuzz_*
