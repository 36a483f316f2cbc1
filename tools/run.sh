#!/usr/bin/env bash
# Installs what building and running the server needs when it is missing
# (no test tools), builds the server (Release) and runs it: listening on its
# default 0.0.0.0:32600, its data in build/data unless QUILLMAR_DATA_DIR says
# otherwise, so that the checkout holds nothing a run made. Extra environment
# variables pass through (QUILLMAR_BIND, QUILLMAR_LIBRARIES, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quillmar-server
export QUILLMAR_DATA_DIR="${QUILLMAR_DATA_DIR:-build/data}"
exec ./build/release/server/src/main/quillmar-server
