#!/usr/bin/env bash
# Configures and builds into build/ (the program ends up at build/morva-team-tool).
# MORVA_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=OFF
[ "${MORVA_SANITIZE:-0}" = "1" ] && sanitize=ON
cmake -S . -B build -G Ninja -DMORVA_SANITIZE="$sanitize" >/dev/null
cmake --build build -j "$(nproc)"
