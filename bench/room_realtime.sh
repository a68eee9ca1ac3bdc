#!/usr/bin/env bash
# Real time in a room, loopback beside hosted, in one run: for each load (the
# machine as it is, then one and two spinning threads a core from
# bench/support/core_load.hpp), the loopback room (teleop_demo, the three
# roles in one process) and then the three roles as processes in a stand-in
# room (the functions of tools/demo/hosted_room.sh), each streaming N
# seconds. Prints one table: distinct commands applied / sent, lost, command
# to applied p50 / p99, glass to glass p50 / p95, the recorder's rows and
# every counted loss, the stand-in's CPU and queue depths; then, for the
# hosted room, each stage's share of a command's and a picture's way, from
# the peers' session files and the stand-in's per-packet stamps
# (TELEOP_STANDIN_STAMPS).
#
# usage: bench/room_realtime.sh [--build DIR] [--seconds N] [--loads LIST] [--out DIR]
#   --build DIR    the build folder holding tools/teleop_demo and
#                  bench/core_load (configure with -DTELEOP_BENCH=ON and
#                  build both targets; default build)
#   --seconds N    seconds of streaming per room and load (default 10; 60
#                  shows whether a figure grows with the run's length)
#   --loads LIST   spinning threads a core, comma-separated (default 0,1,2)
#   --out DIR      where the runs record (default DIR/room-realtime-out)
# Run from the project's folder, e.g. bench/room_realtime.sh --build build
# The machine's other load is not controlled: the table's heading gives the
# load average at the start. Every process started here ends with the script.
# Exits 0 when every run reached its goal, 1 when one did not, 2 on bad arguments.
set -uo pipefail

build="build" seconds=10 loads="0,1,2" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build|--seconds|--loads|--out)
      [ $# -ge 2 ] || { echo "room_realtime: $1 takes a value" >&2; exit 2; }
      case "$1" in
        --build) build="$2" ;;
        --seconds) seconds="$2" ;;
        --loads) loads="$2" ;;
        --out) out="$2" ;;
      esac
      shift 2 ;;
    --help|-h) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "room_realtime: unknown argument $1 (--help lists the options)" >&2; exit 2 ;;
  esac
done
if ! [[ "$seconds" =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v s="$seconds" 'BEGIN { exit !(s >= 1 && s <= 600) }'; then
  echo "room_realtime: --seconds takes 1 to 600, got $seconds" >&2
  exit 2
fi
if ! [[ "$loads" =~ ^[0-9]+(,[0-9]+)*$ ]]; then
  echo "room_realtime: --loads takes numbers of threads a core, e.g. 0,1,2; got $loads" >&2
  exit 2
fi
[ "${build:0:1}" = / ] || build="$PWD/$build"
out="${out:-$build/room-realtime-out}"
[ "${out:0:1}" = / ] || out="$PWD/$out"
demo="$build/tools/teleop_demo"
load_bin="$build/bench/core_load"
[ -x "$demo" ] || { echo "room_realtime: $demo is missing: build the teleop_demo target" >&2; exit 1; }
[ -x "$load_bin" ] || {
  echo "room_realtime: $load_bin is missing: configure with -DTELEOP_BENCH=ON and build the core_load target" >&2
  exit 1
}
python="$(command -v python3)" || { echo "room_realtime: python3 is needed for the table" >&2; exit 1; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../tools/demo/hosted_room.sh
source "$root/tools/demo/hosted_room.sh"

# Each run's processes are bounded: a room gets N + 240 s, the load as long
# as both rooms of its run together.
room_limit="$(awk -v s="$seconds" 'BEGIN { printf "%d", s + 240 }')"
load_pid=""
bench_stop_load() {
  if [ -n "$load_pid" ]; then
    hosted_room_stop_pid "$load_pid" 2
    load_pid=""
  fi
}
bench_cleanup() {
  bench_stop_load
  hosted_room_cleanup
}
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# utime + stime of a process, in clock ticks; empty once it is gone.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null; }

rm -rf "$out"
mkdir -p "$out"
export TARNWICK_TOKEN="${TARNWICK_TOKEN:-room-realtime-local}"
export TELEOP_ICE_ADDRESSES="${TELEOP_ICE_ADDRESSES:-127.0.0.1}"
{
  echo "date=$(date -u +%Y-%m-%dT%H:%MZ)"
  echo "cores=$(nproc)"
  echo "loadavg=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "seconds=$seconds"
  echo "clk_tck=$(getconf CLK_TCK)"
} >"$out/run.txt"

status=0
IFS=, read -r -a load_list <<<"$loads"
for per_core in "${load_list[@]}"; do
  dir="$out/load-$per_core"
  mkdir -p "$dir"
  # The stand-in stands in for a remote server: it starts before the load,
  # whose spinners are the robot's computer, not the server's.
  hosted_room_order=()
  hosted_room_pids=()
  hosted_room_rc=()
  export TELEOP_STANDIN_STAMPS="$dir/standin-stamps.jsonl"
  hosted_room_start_standin
  started=$?
  # Starting the stand-in sets hosted_room.sh's own exit trap: ours also stops the load.
  trap bench_cleanup EXIT
  unset TELEOP_STANDIN_STAMPS
  if [ "$per_core" -gt 0 ]; then
    # Its standard input is a pipe this shell holds: it also ends with us.
    exec {load_in}> >(exec "$load_bin" "$per_core" $((2 * room_limit)) >"$dir/core_load.txt" 2>&1)
    load_pid=$!
  fi

  echo "room_realtime: load $per_core a core: loopback room, $seconds s" >&2
  timeout -k 5 "$room_limit" "$demo" --seconds "$seconds" --out "$dir/loopback" >"$dir/loopback.txt" 2>"$dir/loopback.err"
  rc=$?
  echo "exit=$rc" >>"$dir/loopback.txt"
  [ "$rc" = 0 ] || status=1

  echo "room_realtime: load $per_core a core: hosted room, $seconds s" >&2
  if [ "$started" = 0 ]; then
    ticks0="$(cpu_ticks "$hosted_room_standin_pid")" t0=$EPOCHREALTIME
    url="http://127.0.0.1:$hosted_room_port"
    meeting="room-realtime-$$-$per_core"
    for role in follower recorder leader; do
      if [ "$role" = leader ] && ! hosted_room_wait_for_role recorder 90; then
        echo "room_realtime: the recorder had not joined within 90 s; the leader starts all the same" >&2
      fi
      hosted_room_start "$role" "$demo" --room hosted --role "$role" --signaling "$url" --meeting "$meeting" \
        --seconds "$seconds" --out "$dir/hosted"
    done
    hosted_room_wait "$room_limit"
    ticks1="$(cpu_ticks "$hosted_room_standin_pid")" t1=$EPOCHREALTIME
    echo "standin_cpu_ticks=$((${ticks1:-0} - ${ticks0:-0})) standin_wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
      >"$dir/standin-cpu.txt"
    hosted_room_report >"$dir/hosted.txt" || status=1
    # Only each peer's role is kept of the stand-in's events: they also
    # hold the room token.
    grep -F '\"method\":\"join\"' "$hosted_room_tmp/standin-events.jsonl" 2>/dev/null |
      sed -n 's/.*"peer":"\([^"]*\)".*\\"role\\":\\"\([a-z]*\)\\".*/\1 \2/p' >"$dir/peers.txt"
    hosted_room_stop_standin
    rm -rf "$hosted_room_tmp"
    hosted_room_tmp=""
  else
    echo "room_realtime: the stand-in room did not start" >&2
    echo "the stand-in room did not start within 20 s" >"$dir/hosted-failed.txt"
    status=1
  fi
  if [ -n "$load_pid" ]; then
    exec {load_in}>&-
    bench_stop_load
  fi
done

"$python" "$root/bench/room_realtime_table.py" "$out" || status=1
exit "$status"
