#!/usr/bin/env bash
# Installs everything telvaro needs on Debian 12 (idempotent): the Debian
# packages of the build and the tests, and the front-end's npm packages when
# the web/ tree is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkgconf ccache
  libboost1.81-dev libsqlite3-dev libsqlitecpp-dev libyaml-cpp-dev
  nlohmann-json3-dev libmodbus-dev libgtest-dev libgmock-dev
  libbenchmark-dev zlib1g-dev sqlite3 ca-certificates
  tshark
  mbpoll socat python3 python3-pymodbus python3-serial-asyncio python3-jsonschema python3-openpyxl
)
# Browser tests need Node.js and Chromium; installed only when web/ exists.
if [[ -f web/package.json ]]; then
  PACKAGES+=(nodejs npm chromium chromium-driver fonts-noto-cjk)
fi

missing=()
# One dpkg-query for the whole list: a second run with everything installed
# takes a fraction of a second.
installed=$(dpkg-query -W -f='${binary:Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" {sub(/:.*/, "", $1); print $1}' || true)
for p in "${PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
# nodejs/npm may come from outside Debian's packages (a preinstalled Node.js);
# a working node and npm on the PATH are good enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # tshark's package asks whether non-root users may capture: they may not
  # (the suite's capture runs as root).
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ -f web/package.json ]]; then
  if [[ ! -d web/node_modules ]] || [[ web/package-lock.json -nt web/node_modules ]]; then
    (cd web && npm ci --no-audit --no-fund)
    touch web/node_modules
  fi
  # The console is rebuilt only when its sources or the lock file changed
  # since the last build: the stamp is a hash of the content of every file of
  # web/ outside node_modules and dist. Unchanged files in web/dist keep their
  # times, so the build does not re-embed them or relink the program.
  stamp_file=web/node_modules/.telvaro-dist-stamp
  stamp=$(cd web && find . \( -path ./node_modules -o -path ./dist \) -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
  if [[ ! -f web/dist/index.html ]] || [[ ! -f $stamp_file ]] || [[ $(<"$stamp_file") != "$stamp" ]]; then
    (cd web && npm run build)
    echo "$stamp" >"$stamp_file"
  else
    echo "setup: console unchanged since its last build (web/dist kept)"
  fi
fi
