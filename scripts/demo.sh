#!/usr/bin/env bash
# Shows the local proxy for real on loopback: a server peer (TCP side) and a small web server
# on 127.0.0.1, the service started through norvane-ctl with "proxy-socks", a page fetched
# through the reported SOCKS address, the status lines with their byte counts, and a clean
# shutdown. Usage: scripts/demo.sh <bin-dir>   (as root)
set -uo pipefail
bin=$(cd "${1:?usage: demo.sh <bin-dir>}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
key="$src/tests/fixtures/server_rsa1024.pem"
if [ "$(id -u)" != 0 ]; then
  echo "demo: run as root (the service requires it)"; exit 1
fi
work=$(mktemp -d /tmp/norvane-demo.XXXXXX)
# The service keeps its resolver backup here, never in the machine's own state folder.
export NORVANE_RESOLV_BACKUP="$work/resolv.conf.bak"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
web_port=$(free_port)
peer_port=$(free_port)

mkdir -p "$work/www"
printf '<html><body><h1>Hello through the Norvane proxy</h1></body></html>\n' > "$work/www/index.html"
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)
"$bin/norvane-peer" --tcp-port "$peer_port" --listen 127.0.0.1 --key "$key" \
  --cip 10.9.0.2 --sip 10.9.0.1 --ka 10 --kat 60 >"$work/peer.log" 2>&1 &
pids+=($!)

for _ in $(seq 1 100); do
  grep -q "listening" "$work/peer.log" 2>/dev/null && \
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$web_port/" && break
  sleep 0.1
done
echo "== server peer on 127.0.0.1:$peer_port, web server on 127.0.0.1:$web_port"

"$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 127.0.0.1 --port "$peer_port" --user demo --password demo \
  --impl proxy-socks --unique-id demo-client --device-id-map demo-device --duration 60 >"$work/ctl.log" 2>&1 &
ctl=$!
pids+=($ctl)

endpoint=""
for _ in $(seq 1 150); do
  endpoint=$(awk '/^socks /{print $2; exit}' "$work/ctl.log" 2>/dev/null)
  [ -n "$endpoint" ] && break
  kill -0 "$ctl" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$endpoint" ]; then
  echo "demo: the service reported no SOCKS address"; cat "$work/ctl.log"; exit 1
fi
echo "== service reports: socks $endpoint"
echo "== curl --socks5-hostname $endpoint http://localhost:$web_port/"
page=$(curl -sS --max-time 10 --socks5-hostname "$endpoint" "http://localhost:$web_port/")
rc=$?
echo "$page"
# Wait for a status line written after the fetch (one per slice, about every 6 s).
before=$(grep -c '^status ' "$work/ctl.log")
for _ in $(seq 1 100); do
  [ "$(grep -c '^status ' "$work/ctl.log")" -gt "$before" ] && break; sleep 0.1
done
echo "== status lines (rx bytes, tx bytes, state, retriable, reason, detail):"
grep -E '^(status|socks) |^  = ' "$work/ctl.log"
echo "== closing the control channel"
kill -TERM "$ctl"
for _ in $(seq 1 100); do kill -0 "$ctl" 2>/dev/null || break; sleep 0.1; done
wait "$ctl" 2>/dev/null
grep -E 'service exited|ctl sock closed' "$work/ctl.log"
if [ "$rc" = 0 ] && echo "$page" | grep -q "Hello through the Norvane proxy"; then
  echo "demo: OK"
else
  echo "demo: the page did not come through (curl exit $rc)"; exit 1
fi
