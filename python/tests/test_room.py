"""One loopback room driven from Python, each role on its own thread as
separate programs would run them, and the failure paths of host callbacks."""

import asyncio
import itertools
import json
import re
import threading
import time
from pathlib import Path

import pytest

import tarnwick_teleop as t
from tarnwick_teleop import _callbacks
from tarnwick_teleop.sim import SimArm, SimOperator

_meetings = itertools.count()


def config(meeting, name):
    return t.SessionConfig(meeting_id=meeting, token="", name=name, signaling_base_url="", robot_id="sim-arm",
                           loopback=True)


def fresh_meeting(tag):
    return f"py-{tag}-{next(_meetings)}-{time.monotonic_ns()}"


def now_us():
    return int(time.monotonic() * 1e6)


def wait_for(check, timeout=5.0, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    return check()


class Looper:
    """Calls `body` every `period` seconds on its own thread until stopped;
    the first failure stops it and is raised again by stop()."""

    def __init__(self, name, period, body):
        self.period, self.body, self.error = period, body, None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, name=name, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping.is_set():
                self.body()
                time.sleep(self.period)
        except BaseException as e:  # noqa: BLE001 - reported by stop()
            self.error = e

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        if self.error:
            raise self.error


class Echo:
    """An RpcCallback: answers with the request and the method's name."""

    def call(self, method, payload):
        return json.dumps({"method": method, "request": json.loads(payload)})


def state_name(handle):
    return t.SafeStateFfi(handle.state()).name


def test_a_whole_room_from_python(tmp_path):
    meeting = fresh_meeting("room")
    front = t.CameraSpecFfi(label="front", width=640, height=480, fps=30, pushed=True, device="", fourcc="")
    arm = SimArm(pose={f"j{i}": 0.6 for i in range(1, 7)})
    robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(cameras=[front]), arm)
    op = SimOperator({f"j{i}": 0.0 for i in range(1, 7)})  # far from the arm
    pilot = t.LeaderHandle(config(meeting, "pilot"), t.leader_settings(sync_video=True), op)
    rec = t.RecorderHandle(config(meeting, "recorder"), t.recorder_settings(tmp_path / "data"))

    # Registered before connect: given back at once, nothing kept.
    held = len(_callbacks.registry)
    robot.register_rpc("echo", Echo())
    assert len(_callbacks.registry) == held

    for h in (robot, rec, pilot):
        h.connect()
    frames = itertools.count()

    def follow():
        robot.tick(now_us())
        n = next(frames)
        if n % 16 == 0:  # about 30 frames a second at 500 Hz
            robot.push_frame(arm.frame("front", n))

    loops = [Looper("follower", 0.002, follow), Looper("recorder", 0.02, rec.pump),
             Looper("leader", 0.01, lambda: pilot.tick(now_us()))]
    try:
        assert wait_for(pilot.robot_peer)
        assert pilot.claim_control(5.0)
        robot.register_rpc("echo", Echo())
        answer = json.loads(pilot.perform_rpc(pilot.robot_peer(), "echo", '{"x": 1}', 5.0))
        assert answer == {"method": "echo", "request": {"x": 1}}

        assert wait_for(lambda: pilot.alignment() is not None)
        with pytest.raises(t.TeleopError) as far:
            pilot.hold_deadman(True)
        assert far.value.kind == "NotAligned"
        op.start = arm.pose()  # the operator moves to the arm
        pilot.hold_deadman(True)

        start = time.monotonic()
        op_clock = Looper("operator", 0.005, lambda: setattr(op, "t_s", time.monotonic() - start))
        try:
            # Both at once: a loaded machine can let the robot hold for a
            # moment after the commands have flowed.
            assert wait_for(lambda: pilot.applied_seq() > 20 and state_name(robot) == "Active")
            pose = arm.pose()
            rows = [{n: v + 0.01 * k for n, v in pose.items()} for k in range(1, 6)]
            pilot.send_action_chunk(rows, 0.02, None)
        finally:
            op_clock.stop()

        robot.start_recording(str(tmp_path / "robot"))  # episodes are the follower's recording's
        pilot.request_episode("start", "pick", None)
        time.sleep(0.5)
        pilot.request_episode("end", "", True)
        episodes = wait_for(rec.take_closed_episodes)
        assert len(episodes) == 1 and json.loads(episodes[0].meta_json)["task"] == "pick"
        time.sleep(0.2)
        assert rec.take_closed_episodes() == []

        assert "front" in pilot.cameras()
        seen = wait_for(lambda: pilot.observation() if "front" in pilot.observation().images else None)
        assert seen, pilot.observation()

        pilot.estop()
        assert wait_for(lambda: state_name(robot) == "Estopped")
        time.sleep(0.2)
        assert state_name(robot) == "Estopped"  # latched: nothing but clear_estop leaves it
        robot.clear_estop()
        assert wait_for(lambda: state_name(robot) != "Estopped")
    finally:
        for loop in loops:
            loop.stop()
        pilot.disconnect()
        robot.disconnect()
        rec.close_session("done")
        t.reset_loopback(meeting)


def test_the_leader_lets_go_of_a_lease_the_robot_ended():
    """An e-stop at the robot, then one from the leader, in one loopback room
    with each role on its own thread: each time the leader's has_control()
    turns False as soon as it hears of it, an event says why, no command goes
    out under the ended lease, and a claim once the robot's host cleared the
    latch waits for a fresh grant."""
    meeting = fresh_meeting("lease-end")
    arm = SimArm()
    robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(), arm)
    pilot = t.LeaderHandle(config(meeting, "pilot"), t.leader_settings(), SimOperator(arm.pose()))
    robot.connect()
    pilot.connect()
    events = []
    lock = threading.Lock()

    def lead():
        got = pilot.tick(now_us())
        with lock:
            events.extend(got)

    def seen(kind):
        with lock:
            return [json.loads(e.payload) for e in events if e.kind == kind]

    loops = [Looper("follower", 0.002, lambda: robot.tick(now_us())), Looper("leader", 0.01, lead)]
    try:
        assert wait_for(pilot.robot_peer)
        assert pilot.claim_control(5.0)
        for estop in (lambda: robot.estop("button"), pilot.estop):
            assert wait_for(lambda: pilot.alignment() is not None)
            pilot.hold_deadman(True)
            assert wait_for(lambda: pilot.applied_seq() > 5 and state_name(robot) == "Active")
            grants = len(seen("granted"))  # the claim's grants are told by now
            ended = seen("granted")[-1]["lease"]
            told = len(seen("released"))

            estop()
            assert wait_for(lambda: not pilot.has_control())
            sent = pilot.counters()["commands_sent"]
            assert wait_for(lambda: seen("released")[told:] == [{"why": "estop"}])
            assert state_name(robot) == "Estopped" and robot.lease_holder() is None
            # Judged once the leader has heard a run of the latched robot's state frames.
            heard = len(seen("observation"))
            assert wait_for(lambda: len(seen("observation")) >= heard + 20)
            assert pilot.counters()["commands_sent"] == sent
            assert not pilot.has_control()

            # Only the robot's host clears the latch; the claim after it
            # waits for a fresh grant rather than the ended lease.
            robot.clear_estop()
            assert pilot.claim_control(5.0)
            assert robot.lease_holder() == pilot.peer_id()
            assert wait_for(lambda: seen("granted")[grants:])  # told with the next tick
            assert {g["lease"] for g in seen("granted")[grants:]} - {ended}
    finally:
        for loop in loops:
            loop.stop()
        pilot.disconnect()
        robot.disconnect()
        t.reset_loopback(meeting)


class Faulty(SimArm):
    """A SimArm whose callbacks run what the test puts in `on_read` and `on_write`."""

    on_read = None
    on_write = None

    def read_joints(self):
        if self.on_read:
            self.on_read()
        return super().read_joints()

    def write_joints(self, joints):
        if self.on_write:
            self.on_write()
        super().write_joints(joints)


def test_callback_failures_and_calls_back_into_the_handle():
    meeting = fresh_meeting("faults")
    arm = Faulty()
    robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(), arm)
    robot.connect()
    try:
        # The arm is read at the observation rate: tick until the hook ran.
        def run(hook):
            ran = []

            def once():
                if not ran:
                    ran.append(True)
                    hook()
            arm.on_read = once
            events = []
            assert wait_for(lambda: events.extend(robot.tick(now_us()).events) or ran)
            arm.on_read = None
            return events

        # A declared error from read_joints reaches the runtime as its text.
        def bus():
            raise t.TeleopError("Driver", "bus")
        events = run(bus)
        faults = [json.loads(e.payload) for e in events if e.kind == "joint_read_fault"]
        assert faults and faults[0]["why"] == "driver: bus"

        # tick and connect from inside read_joints are refused; the outer tick completes.
        refused = []

        def call_back(fn):
            def hook():
                try:
                    fn()
                except t.TeleopError as e:
                    refused.append(e)
            return hook
        run(call_back(lambda: robot.tick(now_us())))
        run(call_back(robot.connect))
        assert [e.kind for e in refused] == ["State", "State"]
        assert refused[0].msg.startswith("re-entrant call: this thread is already inside tick()")
        assert refused[1].msg.startswith("re-entrant call: connect()")

        # An e-stop asked from inside a callback is latched by that very tick.
        run(lambda: robot.estop("overheat"))
        assert state_name(robot) == "Estopped"
        robot.clear_estop()
    finally:
        robot.disconnect()
        t.reset_loopback(meeting)


def test_connect_failures_come_back_by_kind_with_the_path_or_as_the_hosts_own(tmp_path):
    meeting = fresh_meeting("connect-kinds")

    class Partial(SimArm):
        def read_joints(self):
            joints = super().read_joints()
            joints.pop(sorted(joints)[0])
            return joints

    def exploding():
        raise RuntimeError("host exploded")

    try:
        # A reading without the arm's joints is the driver's to mend.
        with t.FollowerHandle(config(meeting, "partial"), t.follower_settings(), Partial()) as partial:
            with pytest.raises(t.TeleopError) as e:
                partial.connect()
        assert e.value.kind == "Driver" and "joint read: missing joints" in str(e.value), str(e.value)

        # The arm's own refusal, and any other failure of a callback, name
        # the callback once; the refusal keeps the kind the host gave it.
        class Refusing(SimArm):
            def connect(self):
                raise t.TeleopError("Driver", "serial port /dev/ttyACM0 busy")

        class NoLimits(SimArm):
            def limits(self):
                return None

        class NoFrames(SimArm):
            def read_images(self):
                return [self.frame("front"), "not a frame"]

        class Offline(SimArm):
            def connect(self):
                raise OSError(19, "No such device")

        cases = [
            (Refusing, t.TeleopError, "driver: ArmCallbacks.connect: serial port /dev/ttyACM0 busy"),
            (NoLimits, t.InternalError, "Callback interface failure: ArmCallbacks.limits returned a result the "
             "library cannot take: the result expects a list of JointLimits, got NoneType None"),
            (NoFrames, t.InternalError, "Callback interface failure: ArmCallbacks.read_images returned a result the "
             "library cannot take: [1] expects a PushedFrame, got str 'not a frame'"),
            (Offline, t.InternalError, "ArmCallbacks.connect raised OSError(19, 'No such device')"),
        ]
        for cls, kind, text in cases:
            arm = cls()
            with t.FollowerHandle(config(meeting, cls.__name__), t.follower_settings(), arm) as robot:
                with pytest.raises(kind) as e:
                    robot.connect()
                assert str(e.value) == text
                assert state_name(robot) == "Disconnected" and not arm.connected

        # An exception of the host's own while connecting is reported as the
        # host's failure, and the same handle connects once the arm is well.
        arm = Faulty()
        arm.on_read = exploding
        robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(), arm)
        with pytest.raises(t.InternalError, match=r"^ArmCallbacks.read_joints raised RuntimeError\('host exploded'\)$"):
            robot.connect()
        arm.on_read = None
        robot.connect()
        try:
            # Every file error names its path.
            with pytest.raises(t.TeleopError) as e:
                robot.start_recording("/proc/teleop-no-such-root")
            assert e.value.kind == "Io" and "/proc/teleop-no-such-root/" in str(e.value), str(e.value)
        finally:
            robot.disconnect()
            robot.close()

        # A recorder whose root cannot hold a session is refused at connect.
        blocker = tmp_path / "a-file"
        blocker.write_text("not a folder")
        rec = t.RecorderHandle(config(meeting, "recorder"), t.recorder_settings(str(blocker / "data")))
        with pytest.raises(t.TeleopError) as e:
            rec.connect()
        assert e.value.kind == "Io" and str(blocker / "data") in str(e.value), str(e.value)
        rec.close()

        # A hosted join the room client refuses up front is the host's configuration.
        hosted = t.SessionConfig(meeting_id="", token="a-token", name="robot", signaling_base_url="http://127.0.0.1:9",
                                 robot_id="sim-arm", loopback=False)
        with t.RecorderHandle(hosted, t.recorder_settings(str(tmp_path / "data"))) as refused:
            with pytest.raises(t.TeleopError) as e:
                refused.connect()
        assert e.value.kind == "Config", str(e.value)
    finally:
        t.reset_loopback(meeting)


class ArmedPair:
    """A follower over `arm` and a leader over `op` in one meeting, ticked on
    the calling thread until the leader holds the lease and the deadman."""

    def __init__(self, tag, arm, op):
        self.meeting = fresh_meeting(tag)
        self.robot = t.FollowerHandle(config(self.meeting, "robot"), t.follower_settings(), arm)
        self.pilot = t.LeaderHandle(config(self.meeting, "pilot"), t.leader_settings(), op)

    def both(self):
        self.robot.tick(now_us())
        self.pilot.tick(now_us())

    def __enter__(self):
        self.robot.connect()
        self.pilot.connect()
        assert wait_for(lambda: self.both() or self.pilot.robot_peer())
        self.pilot.claim()
        assert wait_for(lambda: self.both() or self.pilot.has_control())
        assert wait_for(lambda: self.both() or self.pilot.alignment() is not None)
        self.pilot.hold_deadman(True)
        return self

    def __exit__(self, *exc):
        self.pilot.disconnect()
        self.robot.disconnect()
        t.reset_loopback(self.meeting)


def test_an_estop_from_an_operator_callback_latches_the_far_follower():
    arm = SimArm()

    class Panicky(SimOperator):
        pilot = None

        def read_joints(self):
            if self.pilot:
                self.pilot.estop()
            return super().read_joints()

    op = Panicky(arm.pose())
    with ArmedPair("op-estop", arm, op) as pair:
        op.pilot = pair.pilot
        assert wait_for(lambda: pair.both() or state_name(pair.robot) == "Estopped")


def test_a_python_exception_in_write_joints_is_a_failed_write_told_once():
    arm = Faulty()
    with ArmedPair("write", arm, SimOperator(arm.pose())) as pair:
        events = []

        def run():
            events.extend(pair.robot.tick(now_us()).events)
            pair.pilot.tick(now_us())

        def kinds(kind):
            return [json.loads(e.payload) for e in events if e.kind == kind]

        attempts = []

        def broken():
            attempts.append(True)
            raise RuntimeError("servo bus melted")
        arm.on_write = broken
        # No tick fails: every attempt is a failed write that holds the arm,
        # its period's events delivered; the host hears of it once however
        # often the follower tries again.
        assert wait_for(lambda: run() or len(attempts) >= 3)
        faults = kinds("joint_write_fault")
        assert len(faults) == 1 and "servo bus melted" in faults[0]["why"]
        assert sum(1 for a in kinds("applied") if not a["write_ok"]) == len(attempts)
        assert {"state": "holding", "reason": "robot_fault", "source": None} in kinds("safe_state")

        # Once the host stops raising, the arm is written to again.
        arm.on_write = None
        events.clear()
        assert wait_for(lambda: run() or any(a["write_ok"] for a in kinds("applied")))
        assert not kinds("joint_write_fault")


class Slow(SimArm):
    def __init__(self, gate=None, fail_disconnect=False, **kw):
        super().__init__(**kw)
        self.gate, self.fail_disconnect = gate, fail_disconnect
        self.connect_threads, self.connects = [], 0

    def connect(self):
        self.connect_threads.append(threading.get_ident())
        self.connects += 1
        if self.gate is not None:  # held until the test opens it
            self.gate.wait(10)
        super().connect()

    def disconnect(self):
        super().disconnect()
        if self.fail_disconnect:
            raise RuntimeError("bus already gone")


def test_connect_async_runs_off_the_loop_and_cancels_as_asked():
    meeting = fresh_meeting("async")

    async def scenario():
        # Awaited: the arm's connect ran on a thread other than the loop's.
        arm = Slow()
        robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(), arm)
        await robot.connect_async()
        assert arm.connect_threads and arm.connect_threads[0] != threading.get_ident()
        assert state_name(robot) == "Holding"
        await robot.disconnect_async()
        assert state_name(robot) == "Disconnected"

        # Cancelled before it ever polled: nothing joined.
        idle = Slow()
        quiet = t.FollowerHandle(config(meeting, "quiet"), t.follower_settings(), idle)
        task = asyncio.ensure_future(quiet.connect_async())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.1)
        assert idle.connects == 0 and state_name(quiet) == "Disconnected"

        # Cancelled while the arm's connect runs: the connect still finishes.
        gate = threading.Event()
        slow = Slow(gate=gate, fail_disconnect=True)
        late = t.FollowerHandle(config(meeting, "late"), t.follower_settings(), slow)
        task = asyncio.ensure_future(late.connect_async())
        for _ in range(1000):
            if slow.connects:
                break
            await asyncio.sleep(0.01)
        assert slow.connects == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gate.set()
        assert await asyncio.to_thread(wait_for, lambda: state_name(late) == "Holding")
        # A disconnect whose arm fails still completes.
        await late.disconnect_async()
        assert state_name(late) == "Disconnected"
        for h in (robot, quiet, late):
            h.close()

    try:
        asyncio.run(scenario())
    finally:
        t.reset_loopback(meeting)


def test_tick_fast_path_reports_failures_and_recovers():
    meeting = fresh_meeting("fast")
    # Driven by the host's tick times, so that only the instants given below
    # decide which periods are due.
    robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(host_clock=True), SimArm())
    for _ in range(2):  # the thread's status is left clean after a failure
        with pytest.raises(t.TeleopError) as before:
            robot.tick(now_us())
        assert (before.value.kind, before.value.msg) == ("State", "call connect() before tick()")
    robot.connect()
    try:
        # Periods 1 µs apart. The first observation comes late (the clock
        # started at 0), so the next period observes once more; the third
        # has nothing to do, however long the machine took in between.
        start = now_us()
        first = robot.tick(start)
        assert first.observed and first.events  # the first period observes and reports
        assert robot.tick(start + 1).observed
        idle = robot.tick(start + 2)
        assert idle == t.TickPlan(target=None, write_ok=idle.write_ok, observed=False, events=[])
    finally:
        robot.disconnect()
        t.reset_loopback(meeting)


def test_the_simulated_arm_has_the_joints_the_python_leader_assumes():
    # An operator on other names than the arm's is denied the lease.
    script = (Path(__file__).resolve().parents[2] / "tools/py_host/leader.py").read_text()
    default = re.search(r'"--joints", default="([^"]+)"', script).group(1).split(",")
    assert SimArm().names == default
    assert SimOperator(SimArm().pose()).names == default
