#!/usr/bin/env bash
# Peak memory of the program while 8 clients download a 100 MiB screenshot
# file at once through /screenshots/file, and while one client reads a 64 MiB
# file through the studio's file route (refused over its size limit).
# Usage: bench/server/file_memory.sh [PATH/TO/morva-team-tool]
set -euo pipefail
BIN=${1:-$(dirname "$0")/../../build/morva-team-tool}
tmp=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT

HOME=$tmp XDG_CONFIG_HOME=$tmp/.config PATH=/usr/bin:/bin MORVA_HUB_URL=http://127.0.0.1:9 \
  MORVA_GIT_URL=http://127.0.0.1:9 MORVA_RELEASE_URL=http://127.0.0.1:9 \
  "$BIN" -subprocess -port 3972 > "$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^READY' "$tmp/out" 2>/dev/null && break; sleep 0.1; done
token=$(sed -n 's/^READY port=[0-9]* token=\([0-9a-f]*\).*/\1/p' "$tmp/out")
[ -n "$token" ] || { echo "program not ready"; cat "$tmp/out"; exit 2; }
kb() { awk '/^'"$1"':/{print $2}' "/proc/$pid/status"; }

shots=$tmp/.config/morva-transcribe/chunks/bench/screenshots
mkdir -p "$shots" "$tmp/morva-ltd/docs"
head -c $((100 << 20)) /dev/zero > "$shots/big.png"
head -c $((64 << 20)) /dev/zero > "$tmp/morva-ltd/docs/big.txt"
echo "idle: VmRSS $(kb VmRSS) kB"

start=$(date +%s.%N)
for _ in $(seq 8); do
  curl -s -o /dev/null "http://127.0.0.1:3972/screenshots/file?path=$shots/big.png" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
echo "8 x 100 MiB via /screenshots/file: $(python3 -c "import time;print(round(time.time()-$start,2))") s, peak VmHWM $(kb VmHWM) kB"

start=$(date +%s.%N)
reply=$(curl -s -H "X-Morva-Token: $token" "http://127.0.0.1:3972/api/ide/file?repo=docs&path=big.txt")
echo "64 MiB via /api/ide/file: $(python3 -c "import time;print(round(time.time()-$start,3))") s, reply ${reply:0:100}, peak VmHWM $(kb VmHWM) kB"
