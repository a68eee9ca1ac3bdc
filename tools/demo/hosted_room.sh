#!/usr/bin/env bash
# The three roles as separate processes in a hosted room: a stand-in room
# started here on 127.0.0.1 with real WebRTC, then the demo's follower,
# recorder and leader, each its own process, for a few seconds. Prints each
# role's summary and exits non-zero when any role failed.
#
# Sourced (as a test does), it only defines the hosted_room_* functions:
# start the stand-in, start roles, wait for them, print their summaries.
# Whoever sources it owns the exit trap it sets.

hosted_room_usage="usage: tools/demo/hosted_room.sh [--build DIR] [--seconds N] [--out DIR]

Starts the stand-in room (node tools/standin/server.mjs --media) on
127.0.0.1, then three processes of the demo (DIR/tools/teleop_demo) in one
hosted meeting: a follower on the simulated arm, a recorder and, once the
recorder is in the room, a leader, which streams for N seconds once it has the robot's state, ends the
episode, releases and leaves. Prints each role's summary and stops the
stand-in.

  --build DIR    the build folder holding tools/teleop_demo (default build)
  --seconds N    the leader's seconds of streaming, 0.5 to 3600 (default 5)
  --out DIR      output folder (default hosted-room-out); each role records
                 a session folder under DIR/<role>
  --help         this text

The roles take the room token from TARNWICK_TOKEN (a local one when unset;
the stand-in takes any) and never print it. Each role waits on what it
sees with a deadline; the script gives them N + 240 s in all, then stops
them. Exits 0 when every role reached its goal, 1 when one did not (or the
stand-in did not start), 2 on bad arguments."

# ---------------------------------------------------------------- functions

# The project's folder, from this file's place.
hosted_room_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
declare -A hosted_room_pids=()
declare -A hosted_room_rc=()
hosted_room_order=()
hosted_room_standin_pid=""
hosted_room_drain_pid=""
hosted_room_tmp=""

hosted_room_say() { echo "hosted room: $*" >&2; }

# Sends TERM to the process, then KILL when it has not gone within
# `$2` seconds; reaps it.
hosted_room_stop_pid() {
  local pid=$1 grace=${2:-5}
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  local end=$((SECONDS + grace))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Every child ends with the script, whichever way it ends.
hosted_room_cleanup() {
  local name
  for name in "${hosted_room_order[@]}"; do
    hosted_room_stop_pid "${hosted_room_pids[$name]:-}" 2
  done
  hosted_room_stop_standin
  if [ -n "$hosted_room_tmp" ] && [ -d "$hosted_room_tmp" ]; then rm -rf "$hosted_room_tmp"; fi
}

# The deployment's ICE key and IV, as the room client deciphers the
# server-configuration answer with them: the stand-in must encipher with
# the same pair.
hosted_room_deployment_value() {
  sed -n "s/.*inline constexpr std::string_view $1 = \"\\([^\"]*\\)\";.*/\\1/p" \
    "$hosted_room_root/src/util/deployment.hpp"
}

# Starts the stand-in and sets hosted_room_port. Its standard input stays
# open on a descriptor of this shell only: the stand-in ends when that
# closes, so it cannot outlive the script. Returns 1 when it did not start.
hosted_room_start_standin() {
  hosted_room_tmp="$(mktemp -d "${TMPDIR:-/tmp}/hosted-room-XXXXXX")" || return 1
  trap hosted_room_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local key iv
  key="$(hosted_room_deployment_value kIceKey)"
  iv="$(hosted_room_deployment_value kIceIv)"
  if [ "${#key}" -ne 32 ] || [ "${#iv}" -ne 16 ]; then
    hosted_room_say "cannot read the ICE key and IV from src/util/deployment.hpp"
    return 1
  fi
  if ! command -v node >/dev/null; then
    hosted_room_say "node is not installed (the stand-in room needs Node.js 18 or later)"
    return 1
  fi
  if [ ! -d "$hosted_room_root/tools/standin/node_modules" ]; then
    hosted_room_say "the stand-in's packages are missing: run npm ci in tools/standin"
    return 1
  fi
  mkfifo "$hosted_room_tmp/in" "$hosted_room_tmp/out" || return 1
  node "$hosted_room_root/tools/standin/server.mjs" --listen 127.0.0.1:0 --media \
    --ice-key "$key" --ice-iv "$iv" --max-life-s 3900 \
    <"$hosted_room_tmp/in" >"$hosted_room_tmp/out" 2>"$hosted_room_tmp/standin.stderr" &
  hosted_room_standin_pid=$!
  # Opening the write end unblocks the stand-in's open of its stdin.
  exec {hosted_room_standin_in}>"$hosted_room_tmp/in"
  exec {hosted_room_standin_out}<"$hosted_room_tmp/out"
  local line="" end=$((SECONDS + 20))
  hosted_room_port=""
  while [ -z "$hosted_room_port" ] && [ "$SECONDS" -lt "$end" ]; do
    if IFS= read -r -t 1 line <&"$hosted_room_standin_out"; then
      if [[ "$line" =~ \"event\":\"ready\".*\"port\":([0-9]+) ]]; then hosted_room_port="${BASH_REMATCH[1]}"; fi
    elif ! kill -0 "$hosted_room_standin_pid" 2>/dev/null; then
      break
    fi
  done
  if [ -z "$hosted_room_port" ]; then
    hosted_room_say "the stand-in room did not start within 20 s; its stderr:"
    tail -n 20 "$hosted_room_tmp/standin.stderr" >&2
    return 1
  fi
  # Its event lines are kept, and read so that its writes never block.
  cat <&"$hosted_room_standin_out" >"$hosted_room_tmp/standin-events.jsonl" {hosted_room_standin_in}>&- &
  hosted_room_drain_pid=$!
  exec {hosted_room_standin_out}<&-
  return 0
}

# Closes the stand-in's standard input and waits up to 5 s for it to go.
hosted_room_stop_standin() {
  if [ -n "${hosted_room_standin_in:-}" ]; then
    exec {hosted_room_standin_in}>&-
    unset hosted_room_standin_in
  fi
  if [ -n "$hosted_room_standin_pid" ]; then
    local end=$((SECONDS + 5))
    while kill -0 "$hosted_room_standin_pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
    hosted_room_stop_pid "$hosted_room_standin_pid" 2
    hosted_room_standin_pid=""
  fi
  hosted_room_stop_pid "$hosted_room_drain_pid" 2
  hosted_room_drain_pid=""
}

# hosted_room_start NAME COMMAND...: runs one role in the background with
# its output kept apart; the stand-in's descriptors are not passed on.
hosted_room_start() {
  local name=$1
  shift
  "$@" >"$hosted_room_tmp/$name.out" 2>"$hosted_room_tmp/$name.err" </dev/null {hosted_room_standin_in}>&- &
  hosted_room_pids[$name]=$!
  hosted_room_order+=("$name")
}

# Waits until the stand-in has seen a peer that joined as role `$1`
# subscribe to the record topic, at most `$2` seconds; returns 1 when not. A
# recorder must be in the room before the episode starts: a join takes
# seconds on a loaded machine, longer than a short run lasts.
hosted_room_wait_for_role() {
  local role=$1 end=$((SECONDS + $2)) events="$hosted_room_tmp/standin-events.jsonl" peer=""
  while [ "$SECONDS" -lt "$end" ]; do
    if [ -z "$peer" ]; then
      peer="$(grep -F '\"method\":\"join\"' "$events" | grep -F "\\\"role\\\":\\\"$role\\\"" | head -n 1 |
        sed -n 's/.*"peer":"\([^"]*\)".*/\1/p')"
    fi
    if [ -n "$peer" ] && grep -F "\"peer\":\"$peer\"" "$events" | grep -F pubsubSubscribe | grep -qF teleop/v2/rec; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Waits for every role started, at most `$1` seconds in all; a role still
# running then is stopped and fails. Sets hosted_room_rc[NAME].
hosted_room_wait() {
  local end=$((SECONDS + $1)) name pid rc running
  while :; do
    running=0
    for name in "${hosted_room_order[@]}"; do
      pid="${hosted_room_pids[$name]}"
      [ -n "$pid" ] || continue
      if kill -0 "$pid" 2>/dev/null; then
        running=1
      else
        wait "$pid"
        hosted_room_rc[$name]=$?
        hosted_room_pids[$name]=""
      fi
    done
    [ "$running" = 1 ] || break
    if [ "$SECONDS" -ge "$end" ]; then
      for name in "${hosted_room_order[@]}"; do
        pid="${hosted_room_pids[$name]}"
        [ -n "$pid" ] || continue
        hosted_room_say "$name was still running after $1 s: stopped"
        hosted_room_stop_pid "$pid" 5
        hosted_room_rc[$name]=124
        hosted_room_pids[$name]=""
      done
      break
    fi
    sleep 0.2
  done
}

# Prints each role's summary (and the end of its standard error when it
# failed); returns 1 when any role failed.
hosted_room_report() {
  local name rc failed=0
  for name in "${hosted_room_order[@]}"; do
    rc="${hosted_room_rc[$name]:-?}"
    echo "== $name (exit $rc)"
    cat "$hosted_room_tmp/$name.out"
    if [ "$rc" != 0 ]; then
      failed=1
      echo "-- the end of its standard error:"
      tail -n 20 "$hosted_room_tmp/$name.err"
    fi
  done
  return "$failed"
}

# ---------------------------------------------------------------- the run

hosted_room_main() {
  local build="build" seconds=5 out="hosted-room-out"
  while [ $# -gt 0 ]; do
    case "$1" in
      --help|-h) echo "$hosted_room_usage"; return 0 ;;
      --build|--seconds|--out)
        [ $# -ge 2 ] || { hosted_room_say "$1 takes a value (--help lists the options)"; return 2; }
        case "$1" in
          --build) build="$2" ;;
          --seconds) seconds="$2" ;;
          --out) out="$2" ;;
        esac
        shift 2 ;;
      *) hosted_room_say "unknown argument $1 (--help lists the options)"; return 2 ;;
    esac
  done
  if ! [[ "$seconds" =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v s="$seconds" 'BEGIN { exit !(s >= 0.5 && s <= 3600) }'; then
    hosted_room_say "--seconds takes 0.5 to 3600, got $seconds"
    return 2
  fi
  [ "${build:0:1}" = / ] || build="$PWD/$build"
  [ "${out:0:1}" = / ] || out="$PWD/$out"
  local demo="$build/tools/teleop_demo"
  if [ ! -x "$demo" ]; then
    hosted_room_say "$demo is missing: build it first (cmake --build $build --target teleop_demo)"
    return 1
  fi

  hosted_room_start_standin || return 1
  local meeting="hosted-room-$$-$RANDOM"
  local url="http://127.0.0.1:$hosted_room_port"
  export TARNWICK_TOKEN="${TARNWICK_TOKEN:-hosted-room-local}"
  # The stand-in listens on 127.0.0.1 only: no other address is worth offering.
  export TELEOP_ICE_ADDRESSES="${TELEOP_ICE_ADDRESSES:-127.0.0.1}"
  echo "hosted room: stand-in at $url, meeting $meeting, $seconds s of streaming, output under $out"
  local role
  for role in follower recorder leader; do
    if [ "$role" = leader ] && ! hosted_room_wait_for_role recorder 90; then
      hosted_room_say "the recorder had not joined within 90 s; the leader starts all the same"
    fi
    hosted_room_start "$role" "$demo" --room hosted --role "$role" --signaling "$url" --meeting "$meeting" \
      --seconds "$seconds" --out "$out"
  done
  hosted_room_wait "$(awk -v s="$seconds" 'BEGIN { printf "%d", s + 240 }')"
  local status=0
  hosted_room_report || status=1
  hosted_room_stop_standin
  # No role may print the room token, whatever it printed otherwise.
  for role in "${hosted_room_order[@]}"; do
    if grep -qF -- "$TARNWICK_TOKEN" "$hosted_room_tmp/$role.out" "$hosted_room_tmp/$role.err"; then
      hosted_room_say "the $role printed the room token"
      status=1
    fi
  done
  if [ "$status" = 0 ]; then echo "hosted room: every role reached its goal"; else echo "hosted room: a role failed"; fi
  return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  hosted_room_main "$@"
  exit $?
fi
