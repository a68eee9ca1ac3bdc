#!/usr/bin/env bash
# Installs what is missing, builds the demo, and runs its three roles as
# separate processes in a hosted room on a stand-in started on 127.0.0.1
# (tools/demo/hosted_room.sh).
set -euo pipefail

usage="usage: scripts/room.sh [--seconds N] [--out DIR]

Installs the Debian 12 packages the build needs when any is missing, with
Node.js and the stand-in room's npm packages (scripts/setup.sh --tests),
configures build/, builds the shared library and the demo
(build/tools/teleop_demo), then runs tools/demo/hosted_room.sh: a stand-in
room on 127.0.0.1 with real WebRTC, and the demo's follower, recorder and
leader, each its own process, in one meeting. The leader streams for N
seconds once it has the robot's state, ends the episode, releases and
leaves; each role prints its summary.

  --seconds N   the leader's seconds of streaming, 0.5 to 3600 (default 5)
  --out DIR     output folder (default hosted-room-out in the project's
                folder; a relative one is taken from where you run the
                script); each role records a session folder under DIR/<role>
  --help        this text

Exits 0 when every role reached its goal, 1 when one did not (or setup or
the build failed), 2 on bad arguments."

refuse() {
  echo "room.sh: $1 (scripts/room.sh --help lists the options)" >&2
  exit 2
}

args=()
while [ $# -gt 0 ]; do
  a="$1"
  shift
  case "$a" in
    --help|-h) echo "$usage"; exit 0 ;;
    --seconds|--out)
      [ $# -gt 0 ] || refuse "$a takes a value"
      v="$1"
      shift
      # The script runs from the project's folder; a relative folder means
      # the one the user is in.
      if [ "$a" = --out ] && [ -n "$v" ] && [ "${v:0:1}" != / ]; then v="$PWD/$v"; fi
      args+=("$a" "$v")
      ;;
    *) refuse "unknown argument $a" ;;
  esac
done

cd "$(dirname "$0")/.."
# npm's notice of a newer npm is not this script's to print.
export NPM_CONFIG_UPDATE_NOTIFIER=false
bash scripts/setup.sh --tests
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tarnwick_teleop teleop_demo
exec bash tools/demo/hosted_room.sh --build build "${args[@]}"
