#!/usr/bin/env bash
# The CPU each role takes as a process of its own: the demo's follower,
# recorder and leader in one meeting of a stand-in room started here (with
# the functions of tools/demo/hosted_room.sh), each timed by /usr/bin/time
# over the whole run, join and leave included. Prints per role its wall,
# user and system seconds and its CPU share of one core over the wall time.
# The leader streams for N seconds once it has the robot's state; the longer
# N, the less the joins and leaves weigh in the figures.
#
# usage: bench/roles_cpu.sh [--build DIR] [--seconds N] [--out DIR]
#   --build DIR    the build folder holding tools/teleop_demo (default build)
#   --seconds N    the leader's seconds of streaming (default 20)
#   --out DIR      where the roles record and the timings go
#                  (default DIR/roles-cpu-out)
# Run from the project's folder, e.g. bench/roles_cpu.sh --build build --seconds 60
set -uo pipefail

build="build" seconds=20 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --help|-h) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "roles_cpu: unknown argument $1 (--help lists the options)" >&2; exit 2 ;;
  esac
done
[ "${build:0:1}" = / ] || build="$PWD/$build"
out="${out:-$build/roles-cpu-out}"
[ "${out:0:1}" = / ] || out="$PWD/$out"
demo="$build/tools/teleop_demo"
[ -x "$demo" ] || { echo "roles_cpu: $demo is missing: build the teleop_demo target first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "roles_cpu: /usr/bin/time is needed" >&2; exit 1; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../tools/demo/hosted_room.sh
source "$root/tools/demo/hosted_room.sh"

rm -rf "$out"
mkdir -p "$out"
hosted_room_start_standin || { echo "roles_cpu: the stand-in room did not start" >&2; exit 1; }
export TARNWICK_TOKEN="${TARNWICK_TOKEN:-roles-cpu-local}"
export TELEOP_ICE_ADDRESSES="${TELEOP_ICE_ADDRESSES:-127.0.0.1}"
url="http://127.0.0.1:$hosted_room_port"
meeting="roles-cpu-$$-$RANDOM"
for role in follower recorder leader; do
  if [ "$role" = leader ] && ! hosted_room_wait_for_role recorder 90; then
    echo "roles_cpu: the recorder had not joined within 90 s; the leader starts all the same" >&2
  fi
  hosted_room_start "$role" /usr/bin/time -f "wall_s=%e user_s=%U sys_s=%S" -o "$out/$role.time" \
    "$demo" --room hosted --role "$role" --signaling "$url" --meeting "$meeting" --seconds "$seconds" --out "$out"
done
hosted_room_wait "$(awk -v s="$seconds" 'BEGIN { printf "%d", s + 240 }')"
status=0
hosted_room_report >"$out/summaries.txt" || status=1
hosted_room_stop_standin
printf "%-9s %8s %8s %8s %10s\n" role wall_s user_s sys_s cpu_share
for role in follower recorder leader; do
  line="$(tail -n 1 "$out/$role.time" 2>/dev/null)"
  wall="$(sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' <<<"$line")"
  user="$(sed -n 's/.*user_s=\([0-9.]*\).*/\1/p' <<<"$line")"
  sys="$(sed -n 's/.*sys_s=\([0-9.]*\).*/\1/p' <<<"$line")"
  if [ -z "$wall" ] || [ -z "$user" ] || [ -z "$sys" ]; then
    echo "$role: no timing ($out/$role.time)"
    status=1
    continue
  fi
  printf "%-9s %8s %8s %8s %9.1f%%\n" "$role" "$wall" "$user" "$sys" \
    "$(awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { print (w > 0 ? 100 * (u + s) / w : 0) }')"
done
[ "$status" = 0 ] || echo "roles_cpu: a role did not reach its goal; its summary is in $out/summaries.txt"
exit "$status"
