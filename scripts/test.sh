#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
# The link lines and includes keep to the architecture: features lean on core
# and platform only.
./scripts/check-deps.sh build

# The request fuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build of its own (skipped when the whole suite is a sanitizer build anyway).
# Unoptimised: it builds in well under half the time, and the sanitizers see
# every access as the source writes it.
if [ "${MORVA_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DMORVA_SANITIZE=ON -DMORVA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-asan -j "$(nproc)" --target fuzz_requests
  echo "fuzz (sanitizers):"
  MORVA_FUZZ_ITERATIONS="${MORVA_FUZZ_ITERATIONS:-1500}" ./build-asan/tests/fuzz/fuzz_requests | grep '^fuzz: .*intact'
fi

# Release programs: the release script twice (the Linux program only), each in
# build folders of its own and signed with a throwaway key. The two programs
# must be byte-identical; the second release is the update that
# tests/update/release_update_test.cpp installs over this build's program.
release_key="$(mktemp -d)"
trap 'rm -rf "$release_key"' EXIT
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$release_key/key.pem" 2>/dev/null
built_in="$(sed -n 's/^set(MORVA_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)"
next="${built_in%.*}.$((${built_in##*.} + 1))"
rm -rf build-release-test
for run in 1 2; do
  MORVA_RELEASE_KEY="$release_key/key.pem" ./scripts/release.sh --linux-only --allow-dirty \
    --build-dir "build-release-test/build-$run" "$next" "build-release-test/out-$run"
done
# Everything but the signatures (ECDSA signs with a random nonce) is the same.
if ! diff -r -x '*.sig' build-release-test/out-1 build-release-test/out-2; then
  echo "test: two release builds of the same tree differ: the release is not reproducible" >&2
  exit 1
fi
echo "release: the two builds are byte-identical"
export MORVA_RELEASE_OUT="$PWD/build-release-test/out-2"

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)

# The Windows build and its tests under wine.
./scripts/test-windows.sh
