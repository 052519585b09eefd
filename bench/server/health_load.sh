#!/usr/bin/env bash
# Whole-program figures of the local server, measured against the built program:
#   - /health under wrk at 32 connections: requests per second and p99 latency
#   - a burst of 100 connections opened at once: how many answered, and when
#   - /health latency with an empty archive and with a 12 MB sessions.jsonl
# Usage: bench/server/health_load.sh [PATH/TO/morva-team-tool]
# Needs wrk and python3 (wrk is installed with apt-get when missing).
set -euo pipefail
BIN=${1:-$(dirname "$0")/../../build/morva-team-tool}
command -v wrk >/dev/null || { apt-get update -qq && apt-get install -y -qq wrk >/dev/null; }
tmp=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT

start() {  # start HOME_DIR PORT
  HOME=$1 XDG_CONFIG_HOME=$1/.config PATH=/usr/bin:/bin MORVA_HUB_URL=http://127.0.0.1:9 \
    MORVA_GIT_URL=http://127.0.0.1:9 MORVA_RELEASE_URL=http://127.0.0.1:9 \
    "$BIN" -subprocess -port "$2" > "$1/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q '^READY' "$1/out" 2>/dev/null && return; sleep 0.1; done
  echo "program not ready"; cat "$1/out"; exit 2
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; pid=""; }

# 1. Throughput and tail latency at 32 connections.
mkdir -p "$tmp/a"
start "$tmp/a" 3971
wrk -t2 -c32 -d5s --latency http://127.0.0.1:3971/health > "$tmp/wrk"
echo "wrk c=32: $(awk '/Requests\/sec/{print $2}' "$tmp/wrk") requests/s, p50 $(awk '$1=="50%"{print $2}' "$tmp/wrk"), p99 $(awk '$1=="99%"{print $2}' "$tmp/wrk")"

# 2. A burst of 100 connections at once.
python3 - <<'PY'
import socket, time, threading
N, results = 100, []
socks = [socket.socket() for _ in range(N)]
t0 = time.monotonic()
def one(s):
    try:
        s.settimeout(3)
        s.connect(("127.0.0.1", 3971))
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
        if data.startswith(b"HTTP/1.1 200"): results.append(time.monotonic() - t0)
    except OSError:
        pass
threads = [threading.Thread(target=one, args=(s,)) for s in socks]
for t in threads: t.start()
for t in threads: t.join()
print(f"burst of {N}: {len(results)}/{N} answered within 3 s, last after {max(results)*1000:.1f} ms" if results else "burst: none answered")
PY
stop

# 3. /health latency with an empty and with a 12 MB archive (today's records).
latency() {  # mean latency of one keep-alive connection, in microseconds
  wrk -t1 -c1 -d3s --latency "http://127.0.0.1:$1/health" | awk '$1=="Latency"{print $2; exit}'
}
mkdir -p "$tmp/b"
start "$tmp/b" 3972
empty=$(latency 3972)
stop
mkdir -p "$tmp/c/.config/morva-transcribe"
python3 - "$tmp/c/.config/morva-transcribe/sessions.jsonl" <<'PY'
import json, sys, time
day = time.strftime("%Y-%m-%d")
t = [{"engine": "elevenlabs", "final": "word " * 40, "chunk_id": i} for i in range(10)]
with open(sys.argv[1], "w") as f:
    n = 0
    while f.tell() < 12 * 1024 * 1024:
        rec = {"category": "meeting", "elevenlabs_cost_usd": 0.01, "session_id": f"s-{day}-{n:04d}-meeting", "transcripts": t}
        f.write(json.dumps(rec, separators=(",", ":")) + "\n"); n += 1
PY
start "$tmp/c" 3973
big=$(latency 3973)
daily=$(curl -s http://127.0.0.1:3973/health | python3 -c 'import json,sys; print(json.load(sys.stdin)["daily_elevenlabs_cost_usd"])')
stop
echo "/health mean latency: empty archive $empty, 12 MB archive $big (daily cost read: $daily)"
