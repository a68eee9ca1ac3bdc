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
  TELEOP_PASS_LOG  a file to which one line is appended when the tests have run:
              the build folder, the seconds taken to configure and build and
              to run the tests, and the tests run and failed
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
  # Without these ccache refuses every unit built with a precompiled header
  # (the WebSocket client's among them, the heaviest of the tree), so a warm
  # cache still compiled them each time. Three build folders of objects with
  # debug information outgrow ccache's default 5 GB.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
fi
started=$SECONDS
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" ${CMAKE_ARGS:-}
cmake --build "$build"
built=$SECONDS
ctest_out="$build/ctest-output.txt"
mkdir -p "$build"
set +e
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${filters[@]}" 2>&1 | tee "$ctest_out"
status=${PIPESTATUS[0]}
set -e
# A slow pass shows in the log by its two parts; the counts are ctest's own
# closing line ("... N tests failed out of M").
counts="$(sed -n 's/.* \([0-9][0-9]*\) tests* failed out of \([0-9][0-9]*\).*/\2 \1/p' "$ctest_out" | tail -1)"
read -r ran failed <<<"${counts:-0 0}"
line="$build: configure and build $((built - started)) s, tests $((SECONDS - built)) s, $ran tests run, $failed failed"
echo "test.sh: $line"
if [ -n "${TELEOP_PASS_LOG:-}" ]; then echo "$line" >>"$TELEOP_PASS_LOG"; fi
# CTest names a skipped test but not why; the reason is in its log.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q ': Skipped$' "$log"; then
  echo "Why tests were skipped:"
  grep -A1 ': Skipped$' "$log" | grep -v -e '^--$' | paste - - | sed 's/: Skipped\t/: /; s/^/  /'
fi
exit "$status"
