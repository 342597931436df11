#!/usr/bin/env bash
# norvane-ctl for people and scripts, against the real service and norvane-peer in a throw-away
# network namespace: the live view on a pseudo-terminal (state, time, endpoint, redraw after
# resizes, hang-up closes the channel and the service exits 0); --json events; the exit
# statuses for an authentication failure, an unreachable server and a service that can not
# start; a bad settings file stops norvane-ctl before any service starts.
set -uo pipefail
BIN=$(cd "${1:?usage: ctl_live_view_test.sh <bin-dir>}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
KEY="$HERE/../fixtures/server_rsa1024.pem"
NSC="nvctl$$"
NSS="$NSC"
TMP=$(mktemp -d /tmp/norvane-ctlview.XXXXXX)
source "$HERE/lib.sh"
trap 'e2e_cleanup' EXIT
trap 'echo "interrupted"; exit 1' INT TERM HUP
e2e_require ip python3
export NORVANE_RESOLV_BACKUP="$TMP/resolv.conf.bak"
export NORVANE_INSTANCE_LOCK="$TMP/instance.lock"  # this run's own: runs side by side never meet

ip netns add "$NSC" || abort "namespace"
ip -n "$NSC" link set lo up
start_peer() {  # start_peer PORT LOG [peer options]
  local port=$1 log=$2; shift 2
  ip netns exec "$NSC" "$BIN/norvane-peer" --tcp-port "$port" --listen 127.0.0.1 --key "$KEY" "$@" >"$log" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -q listening "$log"
}
start_peer 7443 "$TMP/peer.log" || abort "peer did not start"
start_peer 7444 "$TMP/peer-fail.log" --fail-ft auth.password --fail-fm "wrong password" || abort "peer did not start"
CTL=("$BIN/norvane-ctl" --svc "$BIN/norvane-svc" --server 127.0.0.1 --user u --password pw-view
     --impl proxy-socks --unique-id view --device-id-map view)

# --- the live view on a terminal -----------------------------------------------------------------
ip netns exec "$NSC" timeout 180 python3 "$HERE/ctl_pty_driver.py" "$TMP" -- "${CTL[@]}" --port 7443 \
  --log "$TMP/service.log" >"$TMP/pty.out" 2>"$TMP/pty.err"
value() { awk -v k="$1" '$1 == k {print $2}' "$TMP/pty.out"; }
check "live view shows state 200 and the socks endpoint" [ "$(value connected)" = 1 ]
check "live view uses the alternate screen" [ "$(value alternate_screen)" = 1 ]
check "live view's time connected advances (redrawn every second)" [ "$(value time_advances)" = 1 ]
check "after resizes no line is wider than the terminal (overflow $(value overflow_after_resize))" \
  [ "$(value overflow_after_resize)" = 0 ]
check "norvane-ctl survives ten resizes" [ "$(value alive_after_resize)" = 1 ]
check "closed terminal: norvane-ctl exits 0 ($(value exit))" [ "$(value exit)" = 0 ]
check "closed terminal: the channel was closed" grep -q 'ctl sock closed' "$TMP/service.log"
SVC=$(sed -n 's/.*norvane-ctl: started .* (pid \([0-9][0-9]*\)).*/\1/p' "$TMP/service.log" | head -n 1)
check "closed terminal: the service exited" bash -c "[ -n '$SVC' ] && ! kill -0 $SVC 2>/dev/null"
# The checks of what was NOT shown mean something only when the screen and the log were captured.
check "the screen was captured with the live view on it" grep -aq 'connected (200)' "$TMP/screen.raw"
check "service log lines went to --log, not over the view" \
  bash -c "[ -s '$TMP/screen.raw' ] && ! grep -aq 'TqClient\|ctl sock' '$TMP/screen.raw'"
check "the password is never shown" \
  bash -c "[ -s '$TMP/screen.raw' ] && [ -s '$TMP/service.log' ] && ! grep -aq pw-view '$TMP/screen.raw' '$TMP/service.log'"
[ "$FAILED" = 0 ] || { cat "$TMP/pty.out" "$TMP/pty.err"; tail -n 20 "$TMP/service.log"; }

# --- JSON for scripts -------------------------------------------------------------------------
inc "${CTL[@]}" --port 7443 --json --until-state 200 >"$TMP/json.out" 2>"$TMP/json.err"; STATUS=$?
check "--json: exit 0 when --until-state closes the session" [ "$STATUS" = 0 ]
check "--json: every line is one JSON object with an event" python3 -c '
import json, sys
events = [json.loads(line)["event"] for line in open(sys.argv[1])]
assert events and set(events) <= {"status", "warn", "socks", "exit"}, events
assert events[-1] == "exit" and events.count("exit") == 1, events
assert "status" in events, events
' "$TMP/json.out"
check "--json: the exit event says closed" grep -q '"event":"exit".*"status":0,"meaning":"closed","serviceStatus":0' "$TMP/json.out"
# The socks endpoint is announced once the session is up, so a run that closes at state 200 may
# end before it: a run of a few seconds shows it.
inc "${CTL[@]}" --port 7443 --json --duration 3 >"$TMP/json2.out" 2>"$TMP/json2.err"; STATUS=$?
check "--json: exit 0 when --duration ends the session" [ "$STATUS" = 0 ]
check "--json: the socks endpoint is an event of its own" python3 -c '
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
socks = [e for e in events if e["event"] == "socks"]
assert socks and events[-1]["event"] == "exit", events
' "$TMP/json2.out"

# --- exit statuses ----------------------------------------------------------------------------
inc "${CTL[@]}" --port 7444 --plain >"$TMP/auth.out" 2>"$TMP/auth.err"; STATUS=$?
check "authentication failure: exit 4 ($STATUS)" [ "$STATUS" = 4 ]
check "authentication failure: the reason is shown" grep -q 'stopped: auth.password - wrong password (final)' "$TMP/auth.out"
inc "${CTL[@]}" --port 7449 --plain >"$TMP/unreach.out" 2>"$TMP/unreach.err"; STATUS=$?
check "nothing listens on the server port: exit 5 ($STATUS)" [ "$STATUS" = 5 ]
inc "${CTL[@]}" --port 7443 --plain --svc "$TMP/no-such-svc" >"$TMP/nosvc.out" 2>"$TMP/nosvc.err"; STATUS=$?
check "service program missing: exit 3 ($STATUS)" [ "$STATUS" = 3 ]

# --- a bad settings file: status 2, and no service is started ------------------------------------
printf '#!/bin/sh\ntouch "%s/started"\n' "$TMP" >"$TMP/fake-svc"; chmod +x "$TMP/fake-svc"
printf 'server = 127.0.0.1\nport = 7443\nimpl = proxy-sock\n' >"$TMP/bad.conf"
"$BIN/norvane-ctl" --settings "$TMP/bad.conf" --svc "$TMP/fake-svc" >"$TMP/bad.out" 2>"$TMP/bad.err"; STATUS=$?
check "bad value: exit 2 with file, line and key ($(head -n 1 "$TMP/bad.err"))" \
  bash -c "[ $STATUS = 2 ] && grep -qx 'norvane-ctl: $TMP/bad.conf:3: bad value for \"impl\": .*' '$TMP/bad.err' && [ \$(wc -l < '$TMP/bad.err') = 1 ]"
"$BIN/norvane-ctl" --settings "$TMP/missing.conf" --svc "$TMP/fake-svc" >/dev/null 2>"$TMP/missing.err"; STATUS=$?
check "missing settings file: exit 2 naming the file" \
  bash -c "[ $STATUS = 2 ] && grep -q '$TMP/missing.conf: can not read' '$TMP/missing.err'"
check "no service was started for a bad settings file" test ! -e "$TMP/started"
printf 'svc = %s\nport = 7443\n' "$TMP/fake-svc" >"$TMP/good.conf"
"$BIN/norvane-ctl" --settings "$TMP/good.conf" --no-start --duration 3 >/dev/null 2>&1
check "a good settings file's svc is the one started" test -e "$TMP/started"
finish
