#!/usr/bin/env bash
# Configures and builds into build/ (the program ends up at build/morva-team-tool).
# Arguments name the targets to build (default: everything, tests included).
# MORVA_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=OFF
[ "${MORVA_SANITIZE:-0}" = "1" ] && sanitize=ON
cmake -S . -B build -G Ninja -DMORVA_SANITIZE="$sanitize" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j "$(nproc)" "${targets[@]}"
