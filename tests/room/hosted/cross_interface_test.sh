#!/usr/bin/env bash
# The three roles through three interfaces, each its own process in one
# stand-in room: the follower through the C interface (teleop_c_host), the
# leader through the Python package (tools/py_host/leader.py) and the
# recorder through the demo. Reads their summaries and session directories.
#
# usage: cross_interface_test.sh --c-host PATH --demo PATH --out DIR [--seconds N]
# The Python package and library come from the environment (PYTHONPATH,
# TARNWICK_TELEOP_LIB), as for the Python host's own tests.
set -uo pipefail

c_host="" demo="" out="" seconds=2
while [ $# -gt 0 ]; do
  case "$1" in
    --c-host) c_host="$2"; shift 2 ;;
    --demo) demo="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "cross_interface_test: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$c_host" ] && [ -x "$demo" ] && [ -n "$out" ] || { echo "cross_interface_test: --c-host, --demo and --out are needed" >&2; exit 2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
# shellcheck source=../../../tools/demo/hosted_room.sh
source "$root/tools/demo/hosted_room.sh"

fail() {
  echo "cross_interface_test: FAILED: $*"
  exit 1
}

# Bad arguments end at once with exit 2, before any join and whatever the
# token's place.
refused() {
  local said rc
  said="$(env -u TARNWICK_TOKEN timeout 30 "$@" 2>&1)"
  rc=$?
  [ "$rc" = 2 ] || fail "exit $rc, not 2, from: $* ($said)"
}
# A value in the wrong place may be the token: refused without repeating it.
refused_unrepeated() {
  local said rc stray="s3cret-in-the-wrong-place"
  said="$(env -u TARNWICK_TOKEN timeout 30 "$@" "$stray" 2>&1)"
  rc=$?
  [ "$rc" = 2 ] || fail "exit $rc, not 2, from: $* <stray value> ($said)"
  [[ "$said" != *"$stray"* ]] || fail "the stray value was repeated by: $*"
}
leader=(/usr/bin/python3 "$root/tools/py_host/leader.py")
refused_unrepeated "$c_host" --room hosted
refused_unrepeated "$c_host" --room hosted --role follower --meeting m --token t
refused_unrepeated "${leader[@]}" --meeting m --token t
refused "$c_host" --role follower                                  # one role alone in a loopback room
refused "$c_host" --room hosted --role leader --token t            # no meeting
refused "$c_host" --room hosted --role follower --meeting m        # no token
refused "$c_host" --room hosted --role recorder --meeting m --token t
refused "$c_host" --room elsewhere
refused "$c_host" --seconds 0.1
refused "$c_host" --frobnicate
refused "${leader[@]}" --room loopback --meeting m --token t
refused "${leader[@]}" --meeting m                                 # no token
refused "${leader[@]}" --meeting m --token t --seconds 0.1
refused "${leader[@]}" --meeting m --token t --joints a,,b

rm -rf "$out"
mkdir -p "$out"
hosted_room_start_standin || fail "the stand-in room did not start"
export TARNWICK_TOKEN="cross-interface-token"
export TELEOP_ICE_ADDRESSES="${TELEOP_ICE_ADDRESSES:-127.0.0.1}"
url="http://127.0.0.1:$hosted_room_port"
meeting="cross-$$-$RANDOM"

hosted_room_start follower "$c_host" --room hosted --role follower --signaling "$url" --meeting "$meeting" \
  --seconds "$seconds" --out "$out/follower"
hosted_room_start recorder "$demo" --room hosted --role recorder --signaling "$url" --meeting "$meeting" \
  --seconds "$seconds" --out "$out"
hosted_room_wait_for_role recorder 90 || fail "the recorder did not join within 90 s"
hosted_room_start leader /usr/bin/python3 "$root/tools/py_host/leader.py" --room hosted --signaling "$url" \
  --meeting "$meeting" --seconds "$seconds" --joints shoulder,elbow,wrist
hosted_room_wait 240
hosted_room_report
roles_ok=$?
hosted_room_stop_standin
for role in follower recorder leader; do
  if grep -qF "$TARNWICK_TOKEN" "$hosted_room_tmp/$role.out" "$hosted_room_tmp/$role.err"; then
    fail "the $role printed the room token"
  fi
done
[ "$roles_ok" = 0 ] || fail "a role did not reach its goal"

grep -q "^c host follower: active, then the lease ended" "$hosted_room_tmp/follower.out" ||
  fail "the C follower's summary does not say it was driven and let go"
grep -q "^python leader: granted, streamed" "$hosted_room_tmp/leader.out" ||
  fail "the Python leader's summary does not say it was granted and streamed"
# The arm's writes over the follower's whole run, before the episode and
# after it too: none while no lease holder was live.
grep -Eq "^c host follower: [1-9][0-9]* arm writes, 0 of them with no live lease holder$" \
  "$hosted_room_tmp/follower.out" || fail "the C follower wrote its arm with no live lease holder (or never wrote it)"

# The session directories: the follower's episode, complete, and the
# recorder's copy of it under the same id; every target the follower wrote
# within the lease.
/usr/bin/python3 - "$out" <<'EOF' || fail "the session directories"
import glob, json, os, sys

out = sys.argv[1]
def one(pattern, what):
    found = sorted(glob.glob(os.path.join(out, pattern)))
    if len(found) != 1:
        sys.exit(f"{what}: expected one, found {found}")
    return found[0]

def rows(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]

session = one("follower/*", "the follower's session directory")
episode = one("follower/*/episodes/*", "the follower's episode")
meta = json.load(open(os.path.join(episode, "episode.json")))
eid = os.path.basename(episode)
assert meta["episode_id"] == eid and meta["success"] is True, meta
assert meta["counts"]["applied"] > 0 and meta["counts"]["observations"] > 0, meta["counts"]
assert meta["images_per_label"].get("front", 0) > 0, meta["images_per_label"]

# Every target written between the grant and the release of the one lease
# (event lines in wall-clock seconds, applied rows in milliseconds).
events = rows(os.path.join(session, "events.jsonl"))
granted = [e["ts"] * 1000.0 for e in events if e["kind"] == "lease_granted"]
released = [e for e in events if e["kind"] == "lease_released"]
assert len(granted) == 1 and len(released) == 1, events
assert released[0]["why"] == "released", released
applied = rows(os.path.join(episode, "applied.jsonl"))
outside = [a["applied_ts"] for a in applied if not granted[0] <= a["applied_ts"] <= released[0]["ts"] * 1000.0]
assert applied and not outside, (granted[0], released[0]["ts"], outside[:5])

copy = one(f"recorder/*/episodes/{eid}", "the recorder's copy of the follower's episode")
rec = json.load(open(os.path.join(copy, "episode.json")))
assert rec["episode_id"] == eid and rec["counts"]["observations"] > 0, rec
print(f"episode {eid}: follower {meta['counts']['observations']} observations, {meta['counts']['applied']} applied; "
      f"recorder {rec['counts']['observations']} observations")
EOF
echo "cross_interface_test: passed"
