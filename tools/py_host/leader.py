#!/usr/bin/python3
"""An operator's leader in a hosted room, in plain Python.

It joins the room, waits for the robot's state, starts a simulated operator
at the robot's pose, claims the lease, holds the deadman, opens an episode
and streams for --seconds; then it ends the episode, releases the lease,
leaves and prints what it did. Every wait has a deadline. The operator is
one group "arm" of position joints in radians named by --joints, which must
be the robot's own: a robot grants the lease only to an operator whose
joints are its own.

Run it with the package and the built library, e.g.
    PYTHONPATH=python TARNWICK_TELEOP_LIB=build/libtarnwick_teleop.so \\
        /usr/bin/python3 tools/py_host/leader.py --room hosted \\
        --signaling http://127.0.0.1:PORT --meeting ID --seconds 5 \\
        --joints shoulder,elbow,wrist
with the room token in TARNWICK_TOKEN (or --token TEXT; it is never printed).

Exits 0 when it was granted the lease and streamed, 1 when it was not, 2 on
bad arguments.
"""

import argparse
import json
import os
import sys
import time

# How long it waits for the robot's state (the robot's program may start
# later, and a hosted join can take a while on a loaded machine), and for
# the lease once it has asked.
WAIT_FOR_ROBOT_S = 60.0
WAIT_FOR_LEASE_S = 10.0
# How long it goes on ticking after asking for the episode's end, for the
# robot to say it has closed it, and after the release, for the robot to
# stop running under the lease. The end and the release are separate
# publishes that a leave would not wait for: leaving at once can lose the
# end, and the robot then closes its episode without the operator's verdict.
WAIT_FOR_ROBOT_END_S = 10.0
TICK_S = 0.01  # leader_settings() publishes at 100 Hz


def now_us():
    return int(time.monotonic() * 1e6)


def parse(argv):
    p = argparse.ArgumentParser(
        prog="leader.py",
        description="An operator's leader in a hosted room: streams a smooth trajectory once it has the robot's "
                    "state, then releases the lease and leaves.",
        epilog="Exits 0 when it was granted the lease and streamed, 1 when not, 2 on bad arguments.")
    p.add_argument("--room", choices=("loopback", "hosted"), default="hosted",
                   help="the room (default hosted; a loopback room lives inside one process, so a leader alone "
                        "meets nobody there)")
    p.add_argument("--signaling", default="", metavar="URL",
                   help="the signalling base URL (default SIGNALING_BASE_URL, else the service's)")
    p.add_argument("--meeting", default="", metavar="ID", help="the meeting id (needed)")
    p.add_argument("--token", default=None, metavar="TEXT",
                   help="the room token (default TARNWICK_TOKEN); never printed")
    p.add_argument("--joints", default="j1,j2,j3,j4,j5,j6", metavar="NAMES",
                   help="the robot's joints in its order, comma-separated (default j1,...,j6: the demo's arm)")
    p.add_argument("--seconds", type=float, default=5.0, metavar="N",
                   help="seconds of streaming, 0.5 to 3600 (default 5)")
    args, stray = p.parse_known_args(argv)
    if stray:
        # A value in the wrong place may be the token: it is never repeated.
        p.error(f"{len(stray)} unknown argument(s), first at position {argv.index(stray[0]) + 1} "
                "(not repeated here: it may be a token)")
    if args.room == "loopback":
        p.error("a loopback room lives in one process: a leader alone needs --room hosted")
    if not args.meeting:
        p.error("a hosted room needs --meeting ID")
    if not 0.5 <= args.seconds <= 3600:
        p.error(f"--seconds takes 0.5 to 3600, got {args.seconds}")
    args.joints = [n.strip() for n in args.joints.split(",")]
    if not all(args.joints) or len(set(args.joints)) != len(args.joints):
        p.error("--joints takes distinct names separated by commas")
    args.token = args.token if args.token is not None else os.environ.get("TARNWICK_TOKEN", "")
    if not args.token:
        p.error("a hosted room needs a token: --token TEXT or TARNWICK_TOKEN")
    return args


def tick_until(pilot, done, seconds, seen=None):
    """Ticks every TICK_S until done() or `seconds` have passed; done()'s
    last answer. The ticks' events go to `seen` when one is given."""
    end = time.monotonic() + seconds
    while True:
        events = pilot.tick(now_us())
        if seen is not None:
            seen.extend(events)
        value = done()
        if value or time.monotonic() >= end:
            return value
        time.sleep(TICK_S)


class EpisodeActions(set):
    """The actions ("start", "end") of the robot's episode events among the
    events handed to extend(); it keeps nothing else, so a long stream holds
    no list of its events."""

    def extend(self, events):
        for e in events:
            if e.kind != "episode":
                continue
            try:
                action = json.loads(e.payload).get("action")
            except (ValueError, AttributeError):
                continue
            if isinstance(action, str):
                self.add(action)


def run(args):
    # Imported here, so that --help and a bad argument answer without the
    # package or its library.
    import tarnwick_teleop as t
    from tarnwick_teleop.sim import SimOperator

    cfg = t.SessionConfig(meeting_id=args.meeting, token=args.token, name="operator",
                          signaling_base_url=args.signaling, robot_id="", loopback=False)
    op = SimOperator({name: 0.0 for name in args.joints})
    pilot = t.LeaderHandle(cfg, t.leader_settings(), op)
    try:
        pilot.connect()
    except t.TeleopError as e:
        print(f"python leader: the join failed: {e}")
        pilot.close()
        return 1

    pose, granted, streamed, events, episode_ended = None, False, False, [], None
    episode = EpisodeActions()
    try:
        pose = tick_until(pilot, lambda: dict(pilot.peek().joints), WAIT_FOR_ROBOT_S)
        if pose:
            # The operator starts still at the robot's pose, so the deadman
            # finds both sides aligned.
            op.start = {name: pose.get(name, 0.0) for name in args.joints}
            pilot.claim()
            granted = tick_until(pilot, pilot.has_control, WAIT_FOR_LEASE_S, events)
        if granted:
            pilot.hold_deadman(True)
            pilot.request_episode("start", "python leader", None)
            began = time.monotonic()
            while (elapsed := time.monotonic() - began) < args.seconds:
                op.t_s = elapsed
                episode.extend(pilot.tick(now_us()))
                time.sleep(TICK_S)
            streamed = True
            pilot.request_episode("end", "", True)
            pilot.hold_deadman(False)
            # The robot tells the room when it opened and closed the episode;
            # an episode it never said it opened is not waited for.
            if "start" in episode:
                episode_ended = tick_until(pilot, lambda: "end" in episode, WAIT_FOR_ROBOT_END_S, episode)
        counters = pilot.counters()
        applied = pilot.applied_seq()
        robot = pilot.robot_peer()
        pilot.release_control()
        if granted:
            # Leaves once the robot no longer runs under this lease, so that
            # the release has reached it rather than the leave alone.
            tick_until(pilot, lambda: pilot.robot_safe_state() != "active", WAIT_FOR_ROBOT_END_S)
    except t.TeleopError as e:
        print(f"python leader: {e}")
        counters, applied, robot = pilot.counters(), pilot.applied_seq(), pilot.robot_peer()
    finally:
        pilot.disconnect()
        pilot.close()

    sent = counters.get("commands_sent", 0)
    if not pose:
        print(f"python leader: never had the robot's state within {WAIT_FOR_ROBOT_S:.0f} s")
    elif not granted:
        print(f"python leader: had the robot's state, but the lease was not granted within {WAIT_FOR_LEASE_S:.0f} s")
        for e in events:
            if e.kind == "denied":
                print(f"python leader: denied: {e.payload}")
    else:
        print(f"python leader: granted, streamed {args.seconds:g} s, released and left")
        if episode_ended is not None:
            print("python leader: the robot " + ("closed the episode" if episode_ended else
                  f"had not said it closed the episode within {WAIT_FOR_ROBOT_END_S:.0f} s"))
    print(f"python leader: robot {robot or 'none'}, {sent} commands sent, applied_seq {applied}, "
          f"{counters.get('refused_partial', 0)} refused for missing joints")
    return 0 if granted and streamed and sent > 0 else 1


def main(argv=None):
    return run(parse(sys.argv[1:] if argv is None else argv))


if __name__ == "__main__":
    sys.exit(main())
