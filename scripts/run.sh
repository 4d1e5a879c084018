#!/usr/bin/env bash
# Sets up, builds and starts telvaro on config/config.yaml (or the given -c).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
exec ./build/telvaro -c config/config.yaml "$@"
