#!/usr/bin/env bash
# Proxy transport benchmark on loopback, beside a direct connection in the same run:
#  1. bulk throughput of one SOCKS5 flow (a 512 MB download) vs the same download direct;
#  2. connection set-up rate with many short connections, through the proxy vs direct;
#  3. the service's peak memory (VmHWM) with 1,000 open relays.
# Usage: bench/proxy_bench.sh <bin-dir>   (as root; no namespace needed)
set -uo pipefail
bin=$(cd "${1:?usage: proxy_bench.sh <bin-dir>}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
key="$src/tests/fixtures/server_rsa1024.pem"
work=$(mktemp -d /tmp/norvane-pxbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
web=$(free_port); peer=$(free_port)
mkdir -p "$work/www"; head -c 536870912 /dev/zero > "$work/www/big.bin"; echo ok > "$work/www/small"
python3 "$src/tests/e2e/proxy_web_server.py" 127.0.0.1 "$web" "$work/www" >"$work/web.log" 2>&1 & pids+=($!)
"$bin/norvane-peer" --tcp-port "$peer" --listen 127.0.0.1 --key "$key" >"$work/peer.log" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do grep -q ready "$work/web.log" && grep -q listening "$work/peer.log" && break; sleep 0.1; done
"$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 127.0.0.1 --port "$peer" --user b --password b \
  --impl proxy-socks --unique-id bench --device-id-map bench --duration 900 >"$work/ctl.log" 2>&1 &
ctl=$!; pids+=($ctl)
ep=""; for _ in $(seq 1 200); do ep=$(awk '/^socks /{print $2; exit}' "$work/ctl.log"); [ -n "$ep" ] && break; sleep 0.1; done
[ -n "$ep" ] || { echo "no socks endpoint"; cat "$work/ctl.log"; exit 1; }
svc=$(pgrep -P "$ctl" norvane-svc | head -1)

speed() { curl -s -o /dev/null -w '%{speed_download}' "$@"; }
direct=$(speed "http://127.0.0.1:$web/big.bin")
proxied=$(speed --socks5 "$ep" "http://127.0.0.1:$web/big.bin")
python3 - "$direct" "$proxied" <<'PY'
import sys
d, p = float(sys.argv[1]), float(sys.argv[2])
print(f"bulk: direct {d/1e6:.1f} MB/s, through the proxy {p/1e6:.1f} MB/s, ratio {p/d:.2f}")
PY

rate() {  # N short fetches, 20 at a time; prints connections per second
  local n=400 start end
  start=$(date +%s.%N)
  seq 1 $n | xargs -P 20 -I{} curl -s -o /dev/null "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$n/($end-$start):.0f}')"
}
rd=$(rate "http://127.0.0.1:$web/small")
rp=$(rate --socks5 "$ep" "http://127.0.0.1:$web/small")
echo "set-up: direct $rd conn/s, through the proxy $rp conn/s, ratio $(python3 -c "print(f'{$rp/$rd:.2f}')")"

# 1,000 open relays: SOCKS5 CONNECTs to the web server held open by one client process.
python3 - "$ep" "$web" <<'PY' &
import socket, sys, time
host, port = sys.argv[1].split(":")
socks = []
for i in range(1000):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + int(sys.argv[2]).to_bytes(2, "big"))
    socks.append(s)
for s in socks:
    s.recv(10)
print("open", flush=True)
time.sleep(30)
PY
holder=$!; pids+=($holder)
sleep 12
grep -E 'VmHWM|VmRSS' "/proc/$svc/status" | tr -s ' ' | sed 's/^/service with 1000 relays: /'
kill "$holder" 2>/dev/null
