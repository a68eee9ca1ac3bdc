#!/usr/bin/env bash
# Installs what is missing (the tests' own needs included), builds, and runs
# the tests: every one, or those the filters select.
set -euo pipefail

usage="usage: scripts/test.sh [-R REGEX] [-E REGEX] [-L REGEX]

Installs the Debian 12 packages the build and the tests need when any is
missing, with Node.js and the stand-in room's npm packages
(scripts/setup.sh --tests), configures and builds the whole tree, and runs
the tests with CTest, in parallel.
  -R REGEX   run only the tests whose names match
  -E REGEX   leave out the tests whose names match
  -L REGEX   run only the tests whose labels match (e.g. hosted)
  --help     this text
Each may be given more than once; they are passed to ctest as they are.

Environment:
  BUILD_DIR   the build folder (default: build)
  CMAKE_ARGS  extra configure arguments (e.g. -DTELEOP_SANITIZE=address,undefined)
Exits with ctest's status; 2 on bad arguments."

refuse() {
  echo "test.sh: $1 (scripts/test.sh --help lists the options)" >&2
  exit 2
}

filters=()
while [ $# -gt 0 ]; do
  a="$1"
  shift
  case "$a" in
    --help|-h) echo "$usage"; exit 0 ;;
    -R|-E|-L)
      [ $# -gt 0 ] || refuse "$a takes a regular expression"
      filters+=("$a" "$1")
      shift
      ;;
    *) refuse "unknown argument $a" ;;
  esac
done

cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
# Every test's traffic stays on 127.0.0.1: the WebRTC adapter offers ICE that
# address alone (ctest sets it too; this covers a test program run by hand).
export TELEOP_ICE_ADDRESSES=127.0.0.1
build="${BUILD_DIR:-build}"
# A compiler cache, where the machine has one, makes a second build of the
# same sources (another clone, a rerun) take minutes rather than the better
# part of an hour. Paths are taken relative to the tree, so clones in other
# folders share it.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" ${CMAKE_ARGS:-}
cmake --build "$build"
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${filters[@]}" || status=$?
# CTest names a skipped test but not why; the reason is in its log.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q ': Skipped$' "$log"; then
  echo "Why tests were skipped:"
  grep -A1 ': Skipped$' "$log" | grep -v -e '^--$' | paste - - | sed 's/: Skipped\t/: /; s/^/  /'
fi
exit "$status"
