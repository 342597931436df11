#!/usr/bin/env bash
# "proxy-socks" end to end: a client namespace runs norvane-ctl + norvane-svc, a server
# namespace runs norvane-peer (TCP side) and a web server; real curl goes through the local
# listener as SOCKS5 (address and host name), SOCKS4, SOCKS4a and HTTP proxy (GET, CONNECT);
# 50 MB each way checked by hash; 200 concurrent connections; refused relays end the session;
# authentication handshakes answered without "code=200" still connect.
set -uo pipefail
bin=$(cd "${1:?usage: proxy_socks_test.sh <bin-dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
key="$here/../fixtures/server_rsa1024.pem"
cns="npxc$$"; sns="npxs$$"
work=$(mktemp -d /tmp/norvane-pxe2e.XXXXXX)
# The service keeps its resolver backup here, never in the machine's own state folder.
export NORVANE_RESOLV_BACKUP="$work/resolv.conf.bak"
export NORVANE_INSTANCE_LOCK="$work/instance.lock"  # this run's own: runs side by side never meet
pass=0; fail=0
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  ip netns del "$cns" 2>/dev/null
  ip netns del "$sns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "PASS: $1"; pass=$((pass + 1)); }
ko() { echo "FAIL: $1"; fail=$((fail + 1)); }
check() { if eval "$2"; then ok "$1"; else ko "$1"; fi; }

ip netns add "$cns" && ip netns add "$sns" || { echo "0 passed, 1 failed"; exit 1; }
ip link add "vpc$$" type veth peer name "vps$$"
ip link set "vpc$$" netns "$cns"; ip link set "vps$$" netns "$sns"
ip -n "$cns" addr add 10.200.61.1/24 dev "vpc$$"; ip -n "$sns" addr add 10.200.61.2/24 dev "vps$$"
for ns in "$cns" "$sns"; do ip -n "$ns" link set lo up; done
ip -n "$cns" link set "vpc$$" up; ip -n "$sns" link set "vps$$" up

mkdir -p "$work/www"
echo "hello from the server namespace" > "$work/www/index.html"
head -c 50000000 /dev/urandom > "$work/www/big.bin"
big_hash=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)

ip netns exec "$sns" python3 "$here/proxy_web_server.py" 0.0.0.0 8080 "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)

start_peer() {  # extra peer options
  ip netns exec "$sns" "$bin/norvane-peer" --tcp-port 7443 --listen 10.200.61.2 --key "$key" "$@" \
    >"$work/peer.log" 2>&1 &
  peer=$!
  pids+=($peer)
  for _ in $(seq 1 100); do grep -q listening "$work/peer.log" && return 0; sleep 0.1; done
  return 1
}
stop_peer() { kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null; }

# Starts a session; sets ctl and endpoint. $1: log file.
start_session() {
  ip netns exec "$cns" "$bin/norvane-ctl" --svc "$bin/norvane-svc" --server 10.200.61.2 --port 7443 \
    --user u --password p --impl proxy-socks --unique-id e2e --device-id-map e2e --duration 600 >"$1" 2>&1 &
  ctl=$!
  pids+=($ctl)
  endpoint=""
  for _ in $(seq 1 200); do
    endpoint=$(awk '/^socks /{print $2; exit}' "$1")
    [ -n "$endpoint" ] && return 0
    kill -0 "$ctl" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
end_session() { kill -TERM "$ctl" 2>/dev/null; for _ in $(seq 1 100); do kill -0 "$ctl" 2>/dev/null || break; sleep 0.1; done; wait "$ctl"; }

for _ in $(seq 1 100); do grep -q ready "$work/web.log" && break; sleep 0.1; done
start_peer || ko "peer starts"
if start_session "$work/ctl.log"; then ok "session reports a socks endpoint ($endpoint)"; else
  ko "session reports a socks endpoint"; cat "$work/ctl.log"; echo "$pass passed, $fail failed"; exit 1; fi

c() { ip netns exec "$cns" curl -sS --max-time 60 "$@"; }
want="hello from the server namespace"
check "SOCKS5 with an address" '[ "$(c --socks5 "$endpoint" http://10.200.61.2:8080/index.html)" = "$want" ]'
check "SOCKS5 with a host name" '[ "$(c --socks5-hostname "$endpoint" http://localhost:8080/index.html)" = "$want" ]'
check "SOCKS4" '[ "$(c --socks4 "$endpoint" http://10.200.61.2:8080/index.html)" = "$want" ]'
check "SOCKS4a" '[ "$(c --socks4a "$endpoint" http://localhost:8080/index.html)" = "$want" ]'
check "HTTP proxy GET" '[ "$(c --proxy "http://$endpoint" http://10.200.61.2:8080/index.html)" = "$want" ]'
check "HTTP proxy CONNECT" '[ "$(c -p --proxy "http://$endpoint" http://10.200.61.2:8080/index.html)" = "$want" ]'

down=$(c --socks5 "$endpoint" http://10.200.61.2:8080/big.bin | sha256sum | cut -d' ' -f1)
check "50 MB download keeps its hash" '[ "$down" = "$big_hash" ]'
up=$(c --socks5 "$endpoint" -T "$work/www/big.bin" http://10.200.61.2:8080/upload)
check "50 MB upload keeps its hash" '[ "$up" = "$big_hash" ]'

mkdir -p "$work/many"
seq 1 200 | ip netns exec "$cns" xargs -P 200 -I{} \
  curl -s --max-time 120 --socks5 "$endpoint" -o "$work/many/{}" http://10.200.61.2:8080/index.html
good=$(grep -lx "$want" "$work/many"/* 2>/dev/null | wc -l)
check "200 concurrent connections all complete ($good/200)" '[ "$good" = 200 ]'

sleep 7  # one more slice, so that a status line carries the counts
last=$(grep '^status ' "$work/ctl.log" | tail -1)
rx=$(echo "$last" | sed 's/^status //' | cut -d, -f1)
tx=$(echo "$last" | sed 's/^status //' | cut -d, -f2)
check "status counts both directions (rx $rx, tx $tx)" '[ "${rx:-0}" -gt 50000000 ] && [ "${tx:-0}" -gt 50000000 ]'
end_session
check "service exits 0 when the channel closes" 'grep -q "service exited with status 0" "$work/ctl.log"'

# A peer that refuses relays: the first relay ends the whole session with its ft/fm.
for variant in "with" "without"; do
  stop_peer
  if [ "$variant" = with ]; then start_peer --relay-refuse --relay-ft session.kick --relay-fm "kicked out"
  else start_peer --relay-refuse; fi
  start_session "$work/ctl-refuse-$variant.log" ||
    { ko "refusing peer: session starts ($variant ft/fm)"; tail -n 20 "$work/ctl-refuse-$variant.log" "$work/peer.log"; }
  c --socks5 "$endpoint" http://10.200.61.2:8080/index.html >/dev/null 2>&1
  for _ in $(seq 1 150); do grep -q '^status .*,0,' "$work/ctl-refuse-$variant.log" && break; sleep 0.1; done
  line=$(grep -E '^status [0-9]+,[0-9]+,0,' "$work/ctl-refuse-$variant.log" | tail -1)
  if [ "$variant" = with ]; then
    check "refused relay ends the session with the server's ft/fm" '[[ "$line" == *",0,,session.kick,kicked out" ]]'
  else
    check "refused relay without ft/fm ends with auth.off" '[[ "$line" == *",0,,auth.off,connection disconnected" ]]'
  fi
  end_session
done

# A peer whose authentication handshakes carry no "code=200": the answer that follows decides,
# so the session still connects and carries traffic.
stop_peer
start_peer --auth-code 401
if start_session "$work/ctl-auth-code.log"; then
  check "authentication answered without code=200 connects" \
    '[ "$(c --socks5 "$endpoint" http://10.200.61.2:8080/index.html)" = "$want" ]'
  end_session
else
  ko "authentication answered without code=200 connects"; cat "$work/ctl-auth-code.log"
fi

echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
