#!/usr/bin/env bash
# Installs what building and running the server needs when it is missing
# (no test tools), builds the server (Release) and runs it with its defaults:
# listening on 0.0.0.0:32600, data in ./data. Extra environment variables
# pass through (QUILLMAR_BIND, QUILLMAR_LIBRARIES, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUILLMAR_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quillmar-server
exec ./build/release/server/src/main/quillmar-server
