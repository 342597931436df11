#!/usr/bin/env bash
# The Debian package: built with CPack; its control data, dependencies and file list checked;
# installed with dpkg into a scratch root (its own dpkg database, so the host's packages and files
# are not touched); the installed programs run from there; removed again.
set -uo pipefail
build=$(cd "${1:?usage: package_test.sh <build-dir>}" && pwd)
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
work=$(mktemp -d /tmp/norvane-pkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT
pass=0; fail=0
check() {  # check "description" command...
  local what=$1; shift
  if "$@"; then echo "PASS: $what"; pass=$((pass + 1)); else echo "FAIL: $what"; fail=$((fail + 1)); fi
}
done_() { echo "$pass passed, $fail failed"; [ "$fail" = 0 ]; exit $?; }

host_knew_norvane=0
dpkg-query -W norvane >/dev/null 2>&1 && host_knew_norvane=1

rm -f "$build"/norvane_*.deb
if ! (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"; echo "FAIL: the package builds"; fail=$((fail + 1)); done_
fi
# The version the build configured for the package.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake" 2>/dev/null)
arch=$(dpkg --print-architecture)
check "the build configures a package version (${version:-none})" test -n "$version"
deb=$(ls "$build"/norvane_*.deb 2>/dev/null | head -n 1)
check "package built as norvane_${version}_$arch.deb ($(basename "${deb:-none}"))" \
  test "$deb" = "$build/norvane_${version}_$arch.deb" -a -f "$deb"
[ -f "$deb" ] || done_

# --- control data ------------------------------------------------------------------------
dpkg-deb -f "$deb" Package Version Architecture Depends >"$work/control"
check "package name is norvane" grep -qx "Package: norvane" "$work/control"
check "package version is $version" grep -qxF "Version: $version" "$work/control"
check "package architecture is $arch" grep -qxF "Architecture: $arch" "$work/control"
# The server key the programs carry is named; a build with the demo key (the default) says it is
# not for deployment, in the description and when the package is built.
description=$(dpkg-deb -f "$deb" Description)
check "the description records the server key's fingerprint" \
  grep -Eq "Server key fingerprint .*: [0-9a-f]{64}\.\$" <<<"$description"
if grep -q "^NORVANE_SERVER_RSA_MODULUS:STRING=1293924916050778997" "$build/CMakeCache.txt"; then
  check "a demo-key package says so in its description" grep -q "DEMO BUILD, NOT FOR DEPLOYMENT" <<<"$description"
  check "building a demo-key package warns" grep -q "built with the DEMO server key" "$work/cpack.log"
fi
depends=$(dpkg-deb -f "$deb" Depends)
check "declares run-time dependencies (${depends:-none})" test -n "$depends"
# Every shared library the programs need comes from a package named in Depends.
dpkg-deb -x "$deb" "$work/contents"
missing=""
for program in "$work/contents/usr/sbin/norvane-svc" "$work/contents/usr/bin/"norvane-*; do
  for lib in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
    [ -n "$path" ] || { missing+=" $lib(unresolved)"; continue; }
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner" || missing+=" $lib($owner)"
  done
done
check "every linked library's package is a dependency${missing:+ (missing:$missing)}" test -z "$missing"

# --- file list ---------------------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/list"
for f in usr/sbin/norvane-svc usr/bin/norvane-ctl usr/bin/norvane-peer usr/bin/norvane-routes \
         usr/share/man/man8/norvane-svc.8.gz usr/share/man/man1/norvane-ctl.1.gz \
         usr/share/man/man1/norvane-peer.1.gz usr/share/man/man1/norvane-routes.1.gz \
         usr/share/doc/norvane/README.md usr/share/doc/norvane/examples/norvane-ctl.conf; do
  check "package holds /$f" grep -q " \./$f\$" "$work/list"
done
check "no set-user-id or set-group-id file in the package" bash -c "! awk '{print \$1}' '$work/list' | grep -q '[sS]'"
check "nothing outside /usr" bash -c "! awk '{print \$6}' '$work/list' | grep -v '^\./usr/' | grep -vx '\./' | grep -q ."

# --- install into a scratch root -------------------------------------------------------------
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The scratch database knows none of the host's packages: the dependencies were checked above.
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
check "dpkg installs the package into the scratch root" bash -c "$(declare -f dpkg_root); root='$root'; dpkg_root -i '$deb' >'$work/install.log' 2>&1"
check "installed state recorded" bash -c "dpkg --root='$root' -s norvane 2>/dev/null | grep -qx 'Status: install ok installed'"

out=$("$root/usr/bin/norvane-ctl" --help 2>&1); status=$?
check "installed norvane-ctl --help exits 0 with its usage" bash -c "[ $status = 0 ] && grep -q '^usage: ' <<<'$out'"
routes=$(printf '8.8.8.0/24\n10.1.0.0/16\n' | "$root/usr/bin/norvane-routes" --mode i --dns 9.9.9.9); status=$?
check "installed norvane-routes prints the route list" \
  bash -c "[ $status = 0 ] && grep -qx 8.8.8.0/24 <<<'$routes' && grep -qx 9.9.9.9/32 <<<'$routes' && ! grep -q '^10\.' <<<'$routes'"
"$root/usr/bin/norvane-routes" --mode x </dev/null >/dev/null 2>&1; status=$?
check "installed norvane-routes refuses a bad mode with status 2" [ "$status" = 2 ]
# norvane-ctl finds the service in ../sbin beside its own bin folder.
"$root/usr/bin/norvane-ctl" --plain --no-start --duration 5 --line status >"$work/ctl.out" 2>"$work/ctl.err"
check "installed norvane-ctl starts the installed norvane-svc" \
  grep -q "^norvane-ctl: started $root/usr/sbin/norvane-svc " "$work/ctl.err"
for page in man1/norvane-ctl.1 man1/norvane-peer.1 man1/norvane-routes.1 man8/norvane-svc.8; do
  name=$(basename "$page"); name=${name%.*}
  check "manual page $page is troff for $name" \
    bash -c "gzip -dc '$root/usr/share/man/$page.gz' | grep -qi '^\.TH \"$name\" \"${page##*.}\"'"
done

# --- remove ------------------------------------------------------------------------------
check "dpkg removes the package" bash -c "$(declare -f dpkg_root); root='$root'; dpkg_root -r norvane >'$work/remove.log' 2>&1"
left=$(cd "$root" && find usr -type f 2>/dev/null | head -n 5)
check "no file left after removal${left:+ ($left)}" test -z "$left"
check "removed state recorded" bash -c "! dpkg --root='$root' -s norvane 2>/dev/null | grep -q 'install ok installed'"
now_knows=0
dpkg-query -W norvane >/dev/null 2>&1 && now_knows=1
check "the host's package database is unchanged" [ "$now_knows" = "$host_knew_norvane" ]
done_
