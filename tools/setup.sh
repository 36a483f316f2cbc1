#!/usr/bin/env bash
# Installs what building and running the server needs on Debian 12; with
# --for-tests also what its tests and benchmarks need (tools/test.sh asks for
# that). Idempotent: when every package is present it touches no package list.
#   bash tools/setup.sh              # build and run
#   bash tools/setup.sh --for-tests  # and test, fuzz and measure
set -euo pipefail

cd "$(dirname "$0")/.."

for_tests=0
for arg in "$@"; do
  case "$arg" in
    --for-tests) for_tests=1 ;;
    *) echo "usage: $0 [--for-tests]" >&2; exit 2 ;;
  esac
done

# Building and running the server: the compiler and libraries, Node and npm
# for the web app's bundler and fonts, ffprobe for the library scans.
SERVER_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libpcre2-dev libicu-dev nlohmann-json3-dev libsqlite3-dev
  nodejs npm ffmpeg
)

# The tests, fuzz targets and benchmarks, one package a line.
TEST_PACKAGES=(
  libgtest-dev
  libgmock-dev
  sqlite3
  openssl
  chromium
  clang-14
  libclang-rt-14-dev
  clang-format
  nginx
  wrk
  nghttp2-client
  gstreamer1.0-tools
  gstreamer1.0-plugins-good
)

packages=("${SERVER_PACKAGES[@]}")
if [ "$for_tests" -eq 1 ]; then packages+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  # Node and npm may come from outside Debian's packages; take them as present when they run.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages (the bundler, the fonts, the browser driver without any
# browser of its own); the lock file pins them and .npmrc leaves the font
# package's peer dependencies out.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ] || [ .npmrc -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

