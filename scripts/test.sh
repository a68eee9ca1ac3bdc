#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   BUILD_DIR   the build folder (default: build)
#   CMAKE_ARGS  extra configure arguments (e.g. -DTELEOP_SANITIZE=address,undefined)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
