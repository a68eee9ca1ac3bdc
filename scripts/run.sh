#!/usr/bin/env bash
# Installs what is missing, builds the shared library and the main job, and
# runs the main job with the given options.
set -euo pipefail

# The main job's options as teleop_demo --help prints them; a test holds this
# copy to the program's own, so --help and the argument check below answer
# on a fresh clone without building anything.
demo_options="$(cat <<'EOF'
  --room ROOM          loopback (default): an in-process room, all three
                       roles in this process; hosted: a hosted room, which
                       needs --signaling, --meeting and a token
  --signaling URL      the hosted room's signalling host, e.g.
                       http://127.0.0.1:8080
  --meeting ID         the hosted room's meeting id
  --role ROLE          all (default): the whole script in this process;
                       follower, leader or recorder: that role alone, in a
                       hosted room whose other roles run elsewhere. The
                       leader streams once it has the robot's state, for N
                       seconds, then ends the episode, releases and leaves;
                       the follower ticks until the leader has left; the
                       recorder pumps until the follower's episode is closed
  --token TEXT         the hosted room's token (default: the TARNWICK_TOKEN
                       variable, so that it need not be on a command line);
                       never printed
  --seconds N          seconds of streaming, 0.5 to 3600 (default 5); a run
                       longer than 10 s prints its progress every 5 s
  --out DIR            output folder (default demo-out), relative to the
                       working folder; each role records a timestamped
                       session folder under DIR/<role>
  --damage D,U,R       loopback room only: on every link drop every D-th,
                       duplicate every U-th and hold back every R-th data
                       payload; 0 turns one off (default: no damage)
  --host-clock         the follower and the leader run on the instants the
                       demo hands to tick() instead of their own clocks
  --connect-order ORD  the letters f (follower), l (leader) and r (recorder)
                       in the order they connect (default flr)
  --help               this text
EOF
)"

usage="usage: scripts/run.sh [OPTION]...

Installs the Debian 12 packages the build needs when any is missing
(scripts/setup.sh), configures build/, builds the shared library
(build/libtarnwick_teleop.so) and the main job (build/tools/teleop_demo), and
runs the main job with the options given. The main job's options:

$demo_options

A relative --out DIR is taken from the folder run.sh is started in; without
--out the session directories go to demo-out/ in the project's folder.
Exits with the main job's status: 0 when every session directory is
complete, 1 when one is not (or setup or the build failed), 2 on bad
arguments."

# Which options there are, and which take a value, read off the list above.
declare -A takes_value=()
while IFS= read -r line; do
  if [[ "$line" =~ ^\ \ (--[a-z-]+)(\ [A-Z][A-Z,]*)?\ \  ]]; then
    takes_value["${BASH_REMATCH[1]}"]=$([ -n "${BASH_REMATCH[2]}" ] && echo 1 || echo 0)
  fi
done <<<"$demo_options"

refuse() {
  echo "run.sh: $1 (scripts/run.sh --help lists the options)" >&2
  exit 2
}

# Each value as the main job checks it (same words), so that a mistyped one
# is refused at once instead of after a first build of many minutes.
check_value() {
  local a="$1" v="$2"
  case "$a" in
    --seconds)
      [[ "$v" =~ ^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$ ]] || refuse "--seconds takes a number, got $v"
      # In microseconds, with bash's own printf: the build may not even have
      # its tools yet.
      local fixed whole
      printf -v fixed '%.6f' "$v" 2>/dev/null || refuse "--seconds takes a number, got $v"
      whole="${fixed%.*}"
      if [[ "$whole" == -* || ${#whole} -gt 5 ]] ||
        ((10#$whole * 1000000 + 10#${fixed#*.} < 500000 || 10#$whole * 1000000 + 10#${fixed#*.} > 3600000000)); then
        refuse "--seconds takes a number from 0.5 to 3600 (the script needs half a second), got $v"
      fi ;;
    --room)
      [[ "$v" = loopback || "$v" = hosted ]] || refuse "--room takes loopback or hosted, got $v" ;;
    --role)
      [[ "$v" =~ ^(all|follower|leader|recorder)$ ]] || refuse "--role takes follower, leader, recorder or all, got $v" ;;
    --damage)
      [[ "$v" =~ ^[0-9]+,[0-9]+,[0-9]+$ ]] || refuse "--damage takes three whole numbers D,U,R, got $v" ;;
    --connect-order)
      [[ ${#v} -eq 3 && "$v" == *f* && "$v" == *l* && "$v" == *r* ]] ||
        refuse "--connect-order takes the letters f, l and r once each (e.g. flr or rlf), got $v" ;;
  esac
}

args=()
while [ $# -gt 0 ]; do
  a="$1"
  shift
  case "$a" in
    --help|-h) echo "$usage"; exit 0 ;;
  esac
  [ -n "${takes_value[$a]:-}" ] || refuse "unknown argument $a"
  if [ "${takes_value[$a]}" = 0 ]; then
    args+=("$a")
    continue
  fi
  [ $# -gt 0 ] || refuse "$a takes a value"
  v="$1"
  shift
  check_value "$a" "$v"
  # The main job runs from the project's folder; a relative folder means
  # the one the user is in.
  if [ "$a" = --out ] && [ -n "$v" ] && [ "${v:0:1}" != / ]; then
    v="$PWD/$v"
  fi
  args+=("$a" "$v")
done

cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The shared library too, so the Python host and a C host can use it at once.
cmake --build build --target tarnwick_teleop teleop_demo
exec ./build/tools/teleop_demo "${args[@]}"
