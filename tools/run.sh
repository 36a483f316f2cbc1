#!/usr/bin/env bash
# Installs what building and running the server needs when it is missing
# (no test tools), builds the server (Release) and runs it: listening on its
# default 0.0.0.0:32600, its data in build/data unless QUILLMAR_DATA_DIR says
# otherwise, so that the checkout holds nothing a run made. Extra environment
# variables pass through (QUILLMAR_BIND, QUILLMAR_LIBRARIES, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# The release build (CMakePresets.json): build/release, Release, no tests.
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
export QUILLMAR_DATA_DIR="${QUILLMAR_DATA_DIR:-build/data}"
exec ./build/release/server/src/main/quillmar-server
