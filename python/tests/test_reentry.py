"""Host callbacks the library runs on its own threads calling back into the
handle: the stall watchdog's torque cut reads the robot while the host's
thread ticks again. Each run is a program of its own under a time limit, so a
hang fails the test rather than the whole suite."""

import concurrent.futures
import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]

SCRIPT = textwrap.dedent(
    """
    import threading, time, uuid
    import tarnwick_teleop as t
    from tarnwick_teleop._settings import safety
    from tarnwick_teleop.sim import SimArm, SimOperator

    seen = {}
    entered = threading.Event()

    class Arm(SimArm):
        def torque_enable(self, on):
            super().torque_enable(on)
            if on is False and not entered.is_set():
                seen["state"] = t.SafeStateFfi(robot.state()).name
                seen["reason"] = t.SafeStateReasonFfi(robot.reason()).name
                entered.set()
                time.sleep(0.3)  # the host's next tick reaches the arm meanwhile
                seen["later"] = t.SafeStateFfi(robot.state()).name
                try:
                    robot.tick(0)
                except t.TeleopError as e:
                    seen["tick"] = e.msg

    def config(name):
        return t.SessionConfig(meeting_id=meeting, token="", name=name, signaling_base_url="", robot_id="sim-arm",
                               loopback=True)

    def now_us():
        return int(time.monotonic() * 1e6)

    def wait_for(check, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if check():
                return True
            time.sleep(0.01)
        return False

    meeting = "py-cut-" + uuid.uuid4().hex[:8]
    arm = Arm()
    settings = t.follower_settings(torque_control=True, safety=safety(on_starvation=t.FailsafeActionFfi.TorqueOff))
    robot = t.FollowerHandle(config("robot"), settings, arm)
    pilot = t.LeaderHandle(config("pilot"), t.leader_settings(), SimOperator(arm.pose()))
    robot.connect()
    pilot.connect()

    def both():
        robot.tick(now_us())
        pilot.tick(now_us())

    assert wait_for(lambda: both() or pilot.robot_peer())
    pilot.claim()
    assert wait_for(lambda: both() or pilot.has_control())
    assert wait_for(lambda: both() or pilot.alignment() is not None)
    pilot.hold_deadman(True)
    assert wait_for(lambda: both() or t.SafeStateFfi(robot.state()).name == "Active")
    # The host stalls past the 0.5 s watchdog; the cut starts on its own thread.
    assert entered.wait(10), "no torque cut"
    robot.tick(now_us())  # an observation is due: the arm is read
    robot.tick(now_us())
    print(seen["state"], seen["reason"], seen["later"] != "Disconnected", seen["tick"])
    pilot.disconnect()
    robot.disconnect()
    pilot.close()
    robot.close()
    t.reset_loopback(meeting)
    """
)


def run_once(_):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    if env.get("TARNWICK_TELEOP_LIB"):
        env["TARNWICK_TELEOP_LIB"] = os.path.abspath(env["TARNWICK_TELEOP_LIB"])
    # The limit only tells a hang from a slow start: a sanitized library on a
    # loaded machine takes many seconds to load and run each program.
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return "hung: " + err[-2000:]
    if done.returncode != 0:
        return "failed: " + done.stderr[-2000:]
    return done.stdout.strip()


def test_the_torque_cut_reads_the_robot_while_the_host_ticks_again():
    # Twenty runs, a few at a time: each mostly sleeps.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(run_once, range(20)))
    refused = "re-entrant call: this thread is already inside tick(); a driver callback must not call back into the handle"
    assert outcomes == [f"Holding Stalled True {refused}"] * 20
