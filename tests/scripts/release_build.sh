#!/usr/bin/env bash
# Configures and builds the tree as it is packaged: a Release build for /usr
# with dpkg-buildflags' hardening, without tests or benchmarks (the calling
# build's flags, sanitizers among them, stay out). Kept between runs, so a
# later run rebuilds only what changed.
#
#   release_build.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
{ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DADRSVC_BUILD_TESTS=OFF -DADRSVC_BUILD_BENCH=OFF -DADRSVC_DPKG_BUILDFLAGS=ON &&
  cmake --build "$build" -j 6; } >"$log" 2>&1 || { cat "$log"; exit 1; }
echo "built $build"
