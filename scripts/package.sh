#!/usr/bin/env bash
# Sets up, builds and packs telvaro as a Debian package (CPack) into build/
# (or $BUILD_DIR): build/telvaro_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
cpack -G DEB
ls -1 "$PWD"/telvaro_*.deb
