#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   BUILD_DIR   the build folder (default: build)
#   CMAKE_ARGS  extra configure arguments (e.g. -DTELEOP_SANITIZE=address,undefined)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every test's traffic stays on 127.0.0.1: the WebRTC adapter offers ICE that
# address alone (ctest sets it too; this covers a test program run by hand).
export TELEOP_ICE_ADDRESSES=127.0.0.1
build="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
