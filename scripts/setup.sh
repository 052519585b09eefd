#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# and the npm packages of the page tests. Idempotent: when everything is
# already installed it changes nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg xdg-utils python3 dpkg-dev xz-utils
  chromium fonts-noto-color-emoji nodejs
  libx11-dev libxext-dev libspng-dev xvfb x11-utils scrot imagemagick
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine libgnutls30
)
# Some nodejs builds bring their own npm; Debian's npm package is only needed
# (and only installable) when they do not.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The HTTP library: Debian's source package, pinned, in a cache folder.
"$(dirname "$0")/fetch-httplib.sh"

# The page tests drive the system's chromium through playwright-core, pinned by
# the lock file; npm never downloads a browser here.
page_tests="$(dirname "$0")/../tests/page"
if [ ! -f "$page_tests/node_modules/.package-lock.json" ] ||
   ! cmp -s "$page_tests/package-lock.json" "$page_tests/node_modules/.package-lock.json.installed" 2>/dev/null; then
  echo "setup: npm ci in tests/page"
  (cd "$page_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$page_tests/package-lock.json" "$page_tests/node_modules/.package-lock.json.installed"
fi
