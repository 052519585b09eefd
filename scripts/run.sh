#!/usr/bin/env bash
# Sets up the machine, builds, and starts the program with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh morva-team-tool
exec ./build/morva-team-tool "$@"
