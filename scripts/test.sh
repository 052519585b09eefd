#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh

# The request fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build of its own (skipped when the whole suite is a sanitizer build anyway).
if [ "${MORVA_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DMORVA_SANITIZE=ON -DMORVA_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$(nproc)" --target fuzz_requests
  echo "fuzz (sanitizers):"
  MORVA_FUZZ_ITERATIONS="${MORVA_FUZZ_ITERATIONS:-1500}" ./build-asan/tests/fuzz/fuzz_requests | grep '^fuzz: .*intact'
fi

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)

# The Windows build and its tests under wine.
./scripts/test-windows.sh
