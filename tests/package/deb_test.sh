#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its control data and
# file list, installs it with dpkg -i, starts the installed program as the
# service user on the installed configuration (systemd may not run here, so
# the way the unit does: /var/lib/telvaro as working directory), checks
# /api/health, stops it and purges the package. Exit 77 (skipped) when not
# root, when dpkg is missing, or when a telvaro package is already installed
# (the test would replace it).
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)

if [[ $(id -u) -ne 0 ]]; then echo "skip: needs root (dpkg -i)"; exit 77; fi
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack setpriv; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
if dpkg-query -W -f='${Status}' telvaro 2>/dev/null | grep -q "installed"; then
  echo "skip: a telvaro package is installed already"; exit 77
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  dpkg --purge telvaro >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Build the package.
(cd "$BUILD_DIR" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/telvaro_*.deb)
echo "package: $(basename "$deb")"

# 2. Control data: name, architecture, dependencies found by dpkg-shlibdeps.
dpkg-deb --info "$deb" >"$work/info"
cat "$work/info"
grep -q "^ Package: telvaro$" "$work/info" || fail "package name"
grep -q "^ Architecture: $(dpkg --print-architecture)$" "$work/info" || fail "architecture"
depends=$(sed -n 's/^ Depends: //p' "$work/info")
for lib in libc6 libstdc++6 libsqlite3-0 libyaml-cpp0.7 zlib1g passwd; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control-files"
for f in conffiles postinst prerm postrm; do grep -q "^\./$f$" "$work/control-files" || fail "control member $f"; done
dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == "/etc/telvaro/config.yaml" ]] || fail "conffiles: $(cat "$work/control/conffiles")"

# 3. File list.
dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/files"
for f in ./usr/bin/telvaro ./etc/telvaro/config.yaml ./lib/systemd/system/telvaro.service ./var/lib/telvaro/ \
  ./var/log/telvaro/ ./usr/share/doc/telvaro/README.md; do
  grep -qxF "$f" "$work/files" || fail "missing $f"
done
if grep -qE '^\./(usr/)?(include|lib/.*\.a$)|/build/' "$work/files"; then fail "unexpected files"; fi

# 4. Install: the service user owns data and logs.
dpkg -i "$deb" || fail "dpkg -i"
getent passwd telvaro >/dev/null || fail "no telvaro user"
[[ $(stat -c %U /var/lib/telvaro) == telvaro && $(stat -c %U /var/log/telvaro) == telvaro ]] || fail "ownership"
grep -q "^User=telvaro$" /lib/systemd/system/telvaro.service || fail "unit user"

# 5. Run it as the unit would, on a port of its own (an operator's edit of the conffile).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)))
sed -i "s/^  port: 8080 /  port: $port /" /etc/telvaro/config.yaml
grep -q "port: $port" /etc/telvaro/config.yaml || fail "port edit"
(cd /var/lib/telvaro && exec setpriv --reuid=telvaro --regid=telvaro --init-groups /usr/bin/telvaro -c /etc/telvaro/config.yaml) \
  >"$work/stdout" 2>"$work/stderr" &
pid=$!
health=""
for _ in $(seq 1 100); do
  # The braces keep the redirection of stderr to the connect itself (a bare
  # exec would make it permanent).
  if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    printf 'GET /api/health HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
    health=$(cat <&3 || true)
    exec 3<&-
    [[ -n $health ]] && break
  fi
  kill -0 "$pid" 2>/dev/null || { cat "$work/stdout" "$work/stderr"; fail "the installed program exited"; }
  sleep 0.1
done
echo "$health" | tail -1
grep -q "200 OK" <<<"$health" || fail "health status"
grep -q '"status":"running"' <<<"$health" || fail "health body"
[[ $(stat -c %U /var/lib/telvaro/sim.db) == telvaro ]] || fail "database not written by the service user"
[[ -s /var/log/telvaro/app.log ]] || fail "no log in /var/log/telvaro"
kill -TERM "$pid"
wait "$pid" || fail "exit status after SIGTERM"
pid=""

# 6. Purge: files, data and user are gone.
dpkg --purge telvaro || fail "dpkg --purge"
for f in /usr/bin/telvaro /etc/telvaro/config.yaml /lib/systemd/system/telvaro.service /var/lib/telvaro /var/log/telvaro; do
  [[ ! -e $f ]] || fail "$f left after purge"
done
! getent passwd telvaro >/dev/null || fail "user left after purge"
echo "package_deb: ok"
