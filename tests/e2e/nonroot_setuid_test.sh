#!/usr/bin/env bash
# An ordinary user, end to end. Root makes the set-user-id copy with "norvane-svc install" (into
# the test's own folder). In a throw-away network namespace, a user without an account (a spare
# uid, through setpriv) runs norvane-ctl against that copy, reaches state 200 through norvane-peer,
# fetches a page through the local proxy and closes the session cleanly. A listener of a second
# such user is refused by the service's peer check, the plain program refuses to run for a user,
# and the copy refuses to install for one.
# Every service run gets a private, empty /var/lib (tmpfs in its own mount namespace), so even a
# resolver backup left on the host is neither read nor written here.
# Plain build only: an instrumented (sanitizer) binary never gets the set-user-id bit, since its
# runtime takes options such as log_path from the unprivileged caller. Given one, this script
# refuses and fails; the sanitizer stage leaves it out by name.
set -uo pipefail
BIN=$(cd "${1:?usage: nonroot_setuid_test.sh <bin-dir>}" && pwd)
if grep -aqE '__(asan|tsan|msan|ubsan)_|__sanitizer_' "$BIN/norvane-svc"; then
  echo "refused: $BIN/norvane-svc is instrumented; this script makes a set-user-id copy and runs on the plain build only"
  echo "0 passed, 1 failed"; exit 1
fi
HERE=$(cd "$(dirname "$0")" && pwd)
KEY="$HERE/../fixtures/server_rsa1024.pem"
NSC="nvsuid$$"
NSS="$NSC"  # one namespace: the peer and the web server listen on its loopback
TMP=$(mktemp -d /tmp/norvane-suid.XXXXXX)
source "$HERE/lib.sh"
cleanup() {
  e2e_cleanup
  # A norvane-ctl that had to be killed leaves its socket folder behind.
  [ -n "${U1:-}" ] && find /tmp -maxdepth 1 -name 'norvane-ctl.*' \( -uid "$U1" -o -uid "$U2" \) -exec rm -rf {} +
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 1' INT TERM HUP
e2e_require ip setpriv python3 curl stat

# Two uids without an account: nothing is added to the host's user database.
free_uid() {
  local uid
  for uid in $(seq "$1" $(($1 + 200))); do
    if ! getent passwd "$uid" >/dev/null && ! getent group "$uid" >/dev/null; then echo "$uid"; return 0; fi
  done
  return 1
}
U1=$(free_uid 64100) || abort "no free uid"
U2=$(free_uid $((U1 + 1))) || abort "no free uid"

chmod 0755 "$TMP"
mkdir -p "$TMP/bin" "$TMP/www" "$TMP/u1" "$TMP/u2"
cp "$BIN/norvane-ctl" "$BIN/norvane-svc" "$TMP/bin/"  # wherever the build tree is, users can run these
chmod 0755 "$TMP/bin"/*
chown "$U1:$U1" "$TMP/u1"; chown "$U2:$U2" "$TMP/u2"
echo "hello, ordinary user" > "$TMP/www/index.html"

# as_user UID COMMAND...: in the namespace, with an empty private /var/lib, as that uid. It execs,
# so call it in a subshell: "( as_user ... )", or "as_user ... &" (then $! is the program itself).
as_user() {
  local uid=$1; shift
  exec ip netns exec "$NSC" sh -c 'mount -t tmpfs -o mode=0755 tmpfs /var/lib && exec "$@"' sh \
    setpriv --reuid "$uid" --regid "$uid" --clear-groups env HOME="$TMP/u$((uid == U1 ? 1 : 2))" "$@"
}

# --- the set-user-id copy ------------------------------------------------------------------
NORVANE_TEST_SERVICE_FOLDER="$TMP/Norvane" "$BIN/norvane-svc" install Norvane >"$TMP/install.log" 2>&1
check "root installs the copy (status $?)" grep -q "install: $TMP/Norvane/NorvaneSvc" "$TMP/install.log"
SUID="$TMP/Norvane/NorvaneSvc"
check "the copy is owned by root, mode 4755 ($(stat -c '%a %U' "$SUID" 2>/dev/null))" \
  [ "$(stat -c '%a %u %g' "$SUID" 2>/dev/null)" = "4755 0 0" ]

ip netns add "$NSC" || abort "namespace"
ip -n "$NSC" link set lo up

setpriv --reuid "$U1" --regid "$U1" --clear-groups env NORVANE_TEST_SERVICE_FOLDER="$TMP/u1" \
  "$SUID" install Evil >"$TMP/evil.log" 2>&1; status=$?
check "an ordinary user can not install through the copy (status $status)" \
  bash -c "[ $status = 1 ] && grep -q 'install refused' '$TMP/evil.log' && [ ! -e '$TMP/u1/EvilSvc' ]"

# --- the servers ----------------------------------------------------------------------------
ip netns exec "$NSC" "$BIN/norvane-peer" --tcp-port 7443 --listen 127.0.0.1 --key "$KEY" >"$TMP/peer.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSC" python3 -m http.server 8080 --bind 127.0.0.1 --directory "$TMP/www" >"$TMP/web.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q listening "$TMP/peer.log" || abort "peer did not start"
wait_for 10 inc curl -s -o /dev/null http://127.0.0.1:8080/ || abort "web server did not start"

# --- an ordinary user's session --------------------------------------------------------------
as_user "$U1" "$TMP/bin/norvane-ctl" --plain --svc "$SUID" --server 127.0.0.1 --port 7443 --user u1 \
  --password pw-suid --impl proxy-socks --unique-id u1 --device-id-map u1 --duration 120 \
  >"$TMP/u1.out" 2>"$TMP/u1.err" &
CTL=$!
PIDS+=("$CTL")
if wait_for 40 grep -Eq '^status [0-9]+,[0-9]+,200,' "$TMP/u1.out"; then
  pass "the user's session reaches state 200"
else
  fail "the user's session reaches state 200"; cat "$TMP/u1.out" "$TMP/u1.err"
fi
SVC=$(sed -n 's/^norvane-ctl: started .* (pid \([0-9][0-9]*\)).*/\1/p' "$TMP/u1.err" | head -n 1)
[ -n "$SVC" ] && PIDS+=("$SVC")
check "norvane-ctl runs as the user" [ "$(stat -c %u "/proc/$CTL" 2>/dev/null)" = "$U1" ]
check "the service runs as root (real and effective: $(awk '/^Uid:/{print $2, $3}' "/proc/${SVC:-0}/status" 2>/dev/null))" \
  bash -c "awk '/^Uid:/{exit !(\$2 == 0 && \$3 == 0)}' '/proc/${SVC:-0}/status'"
ENDPOINT=$(awk '/^socks /{print $2; exit}' "$TMP/u1.out")
check "the service reports its proxy endpoint (${ENDPOINT:-none})" test -n "$ENDPOINT"
PAGE=$(inc curl -sS --max-time 20 --socks5 "$ENDPOINT" http://127.0.0.1:8080/index.html 2>&1)
check "a page comes through the user's session" [ "$PAGE" = "hello, ordinary user" ]

kill -TERM "$CTL"
wait_for 40 bash -c "! kill -0 $CTL 2>/dev/null" || { echo "ctl did not end"; kill -9 "$CTL"; }
wait "$CTL"; STATUS=$?
check "closing the session: norvane-ctl exits 0" [ "$STATUS" = 0 ]
check "closing the session: the service exits 0" grep -q '^norvane-ctl: service exited with status 0$' "$TMP/u1.err"
check "closing the session: the service is gone" bash -c "! kill -0 ${SVC:-0} 2>/dev/null"
check "the control socket folder is removed" bash -c "! ls -d /tmp/norvane-ctl.* 2>/dev/null | xargs -r stat -c %u | grep -qx $U1"
check "the password is never written out" bash -c "! grep -q pw-suid '$TMP/u1.out' '$TMP/u1.err'"

# --- another user's listener ----------------------------------------------------------------
cat >"$TMP/listener.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(1); s.settimeout(20)
print("ready", flush=True)
try:
    c, _ = s.accept()
except socket.timeout:
    print("no connection", flush=True); sys.exit(0)
c.settimeout(20)
got = b""
try:
    while True:
        b = c.recv(4096)
        if not b: break
        got += b
except socket.timeout:
    pass
print("received %d bytes" % len(got), flush=True)
PY
as_user "$U2" python3 "$TMP/listener.py" "$TMP/u2/control.sock" >"$TMP/listener.out" 2>&1 &
LISTENER=$!
PIDS+=("$LISTENER")
wait_for 10 grep -q ready "$TMP/listener.out" || fail "second user's listener starts"
( as_user "$U1" "$SUID" "$TMP/u2/control.sock" ) >"$TMP/refused.log" 2>&1; STATUS=$?
check "the service refuses a listener of another user (status $STATUS)" \
  bash -c "[ $STATUS = 1 ] && grep -q 'ctl sock peer refused: listener uid $U2 is not the invoking user $U1' '$TMP/refused.log'"
wait_for 25 grep -q 'received\|no connection' "$TMP/listener.out"
check "nothing reached the other user's listener ($(tail -n 1 "$TMP/listener.out"))" \
  grep -qx 'received 0 bytes' "$TMP/listener.out"

# --- the plain program is not for users --------------------------------------------------------
( as_user "$U1" "$TMP/bin/norvane-ctl" --plain --svc "$TMP/bin/norvane-svc" --no-start --duration 10 ) \
  >"$TMP/plain.out" 2>"$TMP/plain.err"; STATUS=$?
check "without the set-user-id copy: norvane-ctl exits 3, the service says root required" \
  bash -c "[ $STATUS = 3 ] && grep -q 'root required' '$TMP/plain.err'"
finish
