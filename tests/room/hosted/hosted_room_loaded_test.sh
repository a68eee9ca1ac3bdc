#!/usr/bin/env bash
# tools/demo/hosted_room.sh run after run beside spinning threads at the
# ordinary priority, as a robot's computer runs perception and planning
# beside the room: passes only when every run does. The load is that of
# bench/support/core_load.hpp (N spinning threads a core), here as shell
# loops so that the test needs no benchmark build.
#
# Long: it runs only when TELEOP_LONG is set, and skips (exit 77) otherwise.
#
# usage: hosted_room_loaded_test.sh --build DIR --out DIR [--runs N] [--per-core N] [--seconds S]
#   defaults: 10 runs, 2 threads a core, 2 s of streaming a run
set -uo pipefail

build="" out="" runs=10 per_core=2 seconds=2
while [ $# -gt 0 ]; do
  case "$1" in
    --build|--out|--runs|--per-core|--seconds)
      [ $# -ge 2 ] || { echo "hosted_room_loaded_test: $1 takes a value" >&2; exit 2; }
      case "$1" in
        --build) build="$2" ;;
        --out) out="$2" ;;
        --runs) runs="$2" ;;
        --per-core) per_core="$2" ;;
        --seconds) seconds="$2" ;;
      esac
      shift 2 ;;
    *) echo "hosted_room_loaded_test: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$out" ] || { echo "hosted_room_loaded_test: --build and --out are needed" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] && [[ "$per_core" =~ ^[0-9]+$ ]] ||
  { echo "hosted_room_loaded_test: --runs and --per-core take whole numbers" >&2; exit 2; }
if [ -z "${TELEOP_LONG:-}" ]; then
  echo "hosted_room_loaded_test: skipped: a long test, run with TELEOP_LONG=1"
  exit 77
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
spinners=()
stop_spinners() {
  local pid
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null; done
  spinners=()
}
trap stop_spinners EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each spinner also ends on its own once this shell is gone, so that a killed
# test leaves no load behind.
parent=$$
threads=$((per_core * $(nproc)))
for ((i = 0; i < threads; i++)); do
  bash -c 'while kill -0 "$1" 2>/dev/null; do for ((k = 0; k < 200000; k++)); do :; done; done' spinner "$parent" &
  spinners+=($!)
done
echo "hosted_room_loaded_test: $threads spinning threads ($per_core a core), $runs runs of $seconds s"

rm -rf "$out"
mkdir -p "$out"
passed=0
for ((run = 1; run <= runs; run++)); do
  log="$out/run-$run.txt"
  # hosted_room.sh bounds its roles (N + 240 s) and stops its stand-in itself.
  timeout -k 10 "$(awk -v s="$seconds" 'BEGIN { printf "%d", s + 300 }')" \
    bash "$root/tools/demo/hosted_room.sh" --build "$build" --seconds "$seconds" --out "$out/run-$run" >"$log" 2>&1
  rc=$?
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
    echo "run $run: passed"
  else
    echo "run $run: FAILED (exit $rc); the end of its output:"
    tail -n 40 "$log" | sed 's/^/    /'
  fi
done
echo "hosted_room_loaded_test: $passed of $runs runs passed"
[ "$passed" = "$runs" ]
