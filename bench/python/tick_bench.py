"""The Python host's tick round trip.

A connected follower in a loopback room, a 6-joint SimArm at 1 kHz with
observations at 30 Hz and no leader, so the median tick carries no
observation and no target: FollowerHandle.tick(now_us) from Python, median
and 99th percentile, beside a bare ctypes call of
tarnwick_teleop_ffi_contract_version and a ctypes call that returns a
buffer and frees it (buffer_from_bytes of 8 bytes, then buffer_free), all in
the same run. Then a tick that applies a streamed command: the write_joints
callback into Python and one "applied" event decoded.

Run after a build (the bench_python target does this):
    PYTHONPATH=python TARNWICK_TELEOP_LIB=build/libtarnwick_teleop.so \\
        /usr/bin/python3 bench/python/tick_bench.py
"""

import ctypes
import statistics
import time

import tarnwick_teleop as t
from tarnwick_teleop import _lib
from tarnwick_teleop.sim import SimArm, SimOperator

N = 20000


def config(meeting, name):
    return t.SessionConfig(meeting_id=meeting, token="", name=name, signaling_base_url="", robot_id="sim-arm",
                           loopback=True)


def percentiles(samples_ns):
    s = sorted(samples_ns)
    return s[len(s) // 2] / 1e3, s[len(s) * 99 // 100] / 1e3


def timed(fn, n=N):
    clock = time.perf_counter_ns
    out = []
    for _ in range(n):
        t0 = clock()
        fn()
        out.append(clock() - t0)
    return percentiles(out)


def anchors():
    lib = t.library.lib
    version = lib.tarnwick_teleop_ffi_contract_version
    st = _lib.CallStatus()
    ref = ctypes.byref(st)
    data = (ctypes.c_uint8 * 8)()
    view = _lib.ByteView(8, ctypes.cast(data, ctypes.POINTER(ctypes.c_uint8)))
    from_bytes, free = lib.tarnwick_teleop_ffi_buffer_from_bytes, lib.tarnwick_teleop_ffi_buffer_free

    def buffer_round_trip():
        free(from_bytes(view, ref), ref)

    return timed(version), timed(buffer_round_trip)


def idle_ticks():
    meeting = f"bench-tick-{time.monotonic_ns()}"
    robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(control_hz=1000, observation_hz=30.0),
                             SimArm(joints=6, control_hz=1000))
    robot.connect()
    start = time.monotonic()
    now = [int(start * 1e6)]
    observed = [0]

    def tick():
        now[0] += 1000  # 1 kHz on the host's timeline
        plan = robot.tick(now[0])
        observed[0] += plan.observed

    try:
        for _ in range(2000):  # settle: the first periods announce and observe
            tick()
        observed[0] = 0
        median, p99 = timed(tick)
    finally:
        robot.disconnect()
        t.reset_loopback(meeting)
    return median, p99, observed[0] / N


def applied_ticks():
    meeting = f"bench-applied-{time.monotonic_ns()}"
    arm = SimArm(joints=6, control_hz=1000)
    robot = t.FollowerHandle(config(meeting, "robot"), t.follower_settings(control_hz=1000, observation_hz=30.0), arm)
    op = SimOperator(arm.pose())
    pilot = t.LeaderHandle(config(meeting, "pilot"), t.leader_settings(publish_hz=1000), op)
    robot.connect()
    pilot.connect()
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (pilot.has_control() and pilot.alignment() is not None):
            now = int(time.monotonic() * 1e6)
            robot.tick(now)
            pilot.tick(now)
            pilot.claim()
            time.sleep(0.001)
        pilot.hold_deadman(True)
        clock = time.perf_counter_ns
        samples, applied = [], 0
        for i in range(5000):
            now = int(time.monotonic() * 1e6)
            op.t_s = i * 0.001
            pilot.tick(now)  # one command in flight
            t0 = clock()
            plan = robot.tick(now)
            samples.append(clock() - t0)
            applied += any(e.kind == "applied" for e in plan.events)
        median, p99 = percentiles(samples)
    finally:
        pilot.disconnect()
        robot.disconnect()
        t.reset_loopback(meeting)
    return median, p99, applied / 5000


def main():
    (version_med, version_p99), (buffer_med, buffer_p99) = anchors()
    tick_med, tick_p99, observed = idle_ticks()
    applied_med, applied_p99, applied = applied_ticks()
    print(f"ctypes contract_version        median {version_med:7.2f} us  p99 {version_p99:7.2f} us")
    print(f"ctypes buffer round trip       median {buffer_med:7.2f} us  p99 {buffer_p99:7.2f} us")
    print(f"FollowerHandle.tick (idle)     median {tick_med:7.2f} us  p99 {tick_p99:7.2f} us  "
          f"observed/tick {observed:.3f}  = {tick_med / version_med:.1f}x contract_version, "
          f"{tick_med / buffer_med:.1f}x buffer round trip")
    print(f"FollowerHandle.tick (applied)  median {applied_med:7.2f} us  p99 {applied_p99:7.2f} us  "
          f"applied/tick {applied:.2f}  = {applied_med / version_med:.1f}x contract_version")


if __name__ == "__main__":
    main()
