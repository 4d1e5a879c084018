#!/usr/bin/env bash
# Runs scripts/setup.sh in a scratch checkout whose npm, node and dpkg-query
# are stand-ins that log their calls, and checks when it installs and builds
# the console: first run builds; a second run with nothing changed builds
# nothing and leaves web/dist alone; a touched but unchanged file builds
# nothing; a changed source, a new file, a changed lock file and a missing
# web/dist each build again (the lock file installing first).
set -euo pipefail
SETUP=$1
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$box/repo/scripts" "$box/repo/web/src" "$box/bin"
cp "$SETUP" "$box/repo/scripts/setup.sh"
cd "$box/repo"
echo '{"name":"t"}' >web/package.json
echo '{"lockfileVersion":3}' >web/package-lock.json
echo 'export default 1' >web/src/main.js

# Stand-ins: every package counts as installed; npm logs and "builds".
cat >"$box/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
for p in "${@:3}"; do echo "$p install ok installed"; done
STUB
cat >"$box/bin/npm" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$NPM_LOG"
case "$*" in
  ci*) mkdir -p node_modules ;;
  "run build") mkdir -p dist && date +%s%N >dist/index.html ;;
esac
STUB
printf '#!/bin/sh\nexit 0\n' >"$box/bin/node"
chmod +x "$box/bin/"*
export PATH="$box/bin:$PATH" NPM_LOG="$box/npm.log"

run() {
  : >"$NPM_LOG"
  ./scripts/setup.sh >"$box/out" 2>&1 || { cat "$box/out"; fail "setup.sh failed"; }
}
builds() { grep -c "^run build$" "$NPM_LOG" || true; }
installs() { grep -c "^ci" "$NPM_LOG" || true; }

run
[[ $(installs) == 1 && $(builds) == 1 ]] || fail "first run: $(cat "$NPM_LOG")"
first=$(cat web/dist/index.html)

run
[[ $(builds) == 0 && $(installs) == 0 ]] || fail "second run rebuilt: $(cat "$NPM_LOG")"
[[ $(cat web/dist/index.html) == "$first" ]] || fail "second run touched web/dist"
grep -q "console unchanged" "$box/out" || fail "no note of the skipped build"

touch web/src/main.js
run
[[ $(builds) == 0 ]] || fail "a touched, unchanged file rebuilt"

echo 'export default 2' >web/src/main.js
run
[[ $(builds) == 1 ]] || fail "a changed source did not rebuild"
run
[[ $(builds) == 0 ]] || fail "rebuilt twice for one change"

echo 'x' >web/src/new.js
run
[[ $(builds) == 1 ]] || fail "a new file did not rebuild"

sleep 1  # the lock file must be newer than node_modules
echo '{"lockfileVersion":3,"x":1}' >web/package-lock.json
run
[[ $(installs) == 1 && $(builds) == 1 ]] || fail "a changed lock file: $(cat "$NPM_LOG")"

rm -rf web/dist
run
[[ $(builds) == 1 ]] || fail "a missing web/dist did not rebuild"
echo "setup_console_rebuild: ok"
