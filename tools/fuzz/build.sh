#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 into build/fuzz/ (not part of
# the test suite):
#   bash tools/fuzz/build.sh && bash tools/fuzz/run.sh 60
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out"
cxx="${CXX_FUZZ:-clang++-14}"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I server/src $(pkg-config --cflags libpcre2-8 icu-uc))
libs=($(pkg-config --libs libpcre2-8 icu-uc))
core=(server/src/core/error.cpp server/src/core/text.cpp server/src/core/json_read.cpp
      server/src/core/json_read_tokens.cpp server/src/core/json_write.cpp)
"$cxx" "${flags[@]}" -o "$out/fuzz_names" tools/fuzz/fuzz_names.cpp server/src/parse/title.cpp \
  server/src/parse/episode.cpp server/src/parse/pattern.cpp "${core[@]}" "${libs[@]}" &
"$cxx" "${flags[@]}" -o "$out/fuzz_probe" tools/fuzz/fuzz_probe.cpp server/src/parse/probe_document.cpp \
  "${core[@]}" "${libs[@]}" &
wait -n && wait -n
echo "built $out/fuzz_names $out/fuzz_probe"
