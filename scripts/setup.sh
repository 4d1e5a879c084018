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
  mbpoll socat python3 python3-pymodbus python3-serial-asyncio
)
# Browser tests need Node.js and Chromium; installed only when web/ exists.
if [[ -f web/package.json ]]; then
  PACKAGES+=(nodejs npm chromium chromium-driver fonts-noto-cjk)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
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
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ -f web/package.json ]]; then
  if [[ ! -d web/node_modules ]] || [[ web/package-lock.json -nt web/node_modules ]]; then
    (cd web && npm ci --no-audit --no-fund)
    touch web/node_modules
  fi
  (cd web && npm run build)
fi
