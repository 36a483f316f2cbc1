#!/usr/bin/env bash
# Installs everything the server, its tests and its benchmarks need on Debian 12.
# Idempotent: when every package is present it touches no package list.
set -euo pipefail

cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libpcre2-dev libicu-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev
  nodejs npm ffmpeg openssl
  wrk nghttp2-client nginx
  chromium gstreamer1.0-tools gstreamer1.0-plugins-good
)

missing=()
for p in "${PACKAGES[@]}"; do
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

# npm packages (browser driver, fonts); the lock file pins them.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# The web app's fonts come from the pinned npm package, with their licence.
fonts=node_modules/geist/dist/fonts
install -C -m 0644 "$fonts/geist-sans/Geist-Variable.woff2" server/web/geist.woff2
install -C -m 0644 "$fonts/geist-mono/GeistMono-Variable.woff2" server/web/geist-mono.woff2
install -C -m 0644 node_modules/geist/LICENSE.txt server/web/geist-LICENSE.txt
