"""A simulated arm and operator for demos and tests, in plain Python.

`SimArm` is an ArmCallbacks object: each joint follows its target with a
first-order lag, targets are clamped to the joint limits, telemetry reports
a load that grows with the tracking error, and `read_images` returns
moving I420 frames for each camera label it was given. `SimOperator` is an
OperatorCallbacks object: a smooth trajectory per joint that starts still
at the arm's pose, so the deadman finds both sides aligned.
"""

import math
import threading
import time

from . import codec

_R = codec.records
_E = codec.enums


def _descriptor(robot_id, names, control_hz):
    """One group of position joints in radians, as both simulations describe themselves."""
    group = _R["GroupFfi"](name="arm", names=list(names), space=_E["SpaceFfi"].Position, units=_E["UnitsFfi"].Rad)
    return _R["DescriptorFfi"](robot_id=robot_id, profile="sim", groups=[group], control_hz=control_hz,
                               capabilities=[])


class SimArm:
    def __init__(self, joints=6, robot_id="sim-arm", control_hz=500, time_constant_s=0.05, limit=math.pi,
                 cameras=(), frame_size=(640, 480), pose=None, clock=time.monotonic):
        # Named as the demo's arm and tools/py_host/leader.py name them, so that
        # an operator built from the defaults matches this arm.
        self.names = [f"j{i}" for i in range(1, joints + 1)] if isinstance(joints, int) else list(joints)
        self.robot_id = robot_id
        self.control_hz = control_hz
        self.time_constant_s = time_constant_s
        self.limit = limit
        self.cameras = list(cameras)
        self.width, self.height = frame_size
        self._clock = clock
        self._lock = threading.Lock()
        self._pose = {n: float((pose or {}).get(n, 0.0)) for n in self.names}
        self._target = dict(self._pose)
        self._last = None
        self._frame = 0
        self.torque = None
        self.connected = False
        self.writes = 0

    # ---- ArmCallbacks
    def descriptor(self):
        return _descriptor(self.robot_id, self.names, self.control_hz)

    def limits(self):
        return [_R["JointLimit"](joint=n, min=-self.limit, max=self.limit) for n in self.names]

    def read_joints(self):
        with self._lock:
            now = self._clock()
            if self._last is not None and self.torque is not False:
                k = 1.0 - math.exp(-max(0.0, now - self._last) / self.time_constant_s)
                for n in self.names:
                    self._pose[n] += k * (self._target[n] - self._pose[n])
            self._last = now
            return dict(self._pose)

    def read_images(self):
        if not self.cameras:
            return []
        self._frame += 1
        return [self.frame(label, self._frame) for label in self.cameras]

    def write_joints(self, joints):
        with self._lock:
            for n, v in joints.items():
                if n in self._target:
                    self._target[n] = min(self.limit, max(-self.limit, v))
            self.writes += 1

    def telemetry(self):
        with self._lock:
            load = {n: min(1.0, abs(self._target[n] - self._pose[n])) for n in self.names}
        return _R["Telemetry"](load=load, temp_c={n: 35.0 + 10.0 * v for n, v in load.items()})

    def torque_enable(self, on):
        self.torque = bool(on)

    def connect(self):
        self.connected = True

    def disconnect(self):
        self.connected = False

    # ---- helpers
    def pose(self):
        with self._lock:
            return dict(self._pose)

    def frame(self, label, n=0, ago_us=0):
        """One I420 frame of this arm's size: a bar that moves with `n`."""
        w, h = self.width - self.width % 2, self.height - self.height % 2
        luma = bytearray(w * h)
        x = (n * 8) % w
        for row in range(h):
            luma[row * w + x: row * w + min(w, x + 16)] = b"\xff" * (min(w, x + 16) - x)
        chroma = bytes([128]) * (w // 2 * h // 2)
        return _R["PushedFrame"](label=label, data=bytes(luma) + chroma + chroma, width=w, height=h,
                                 format=_E["PixelFormat"].I420, captured_us_ago=ago_us)


class SimOperator:
    def __init__(self, arm_pose, robot_id="sim-arm", amplitude=0.3, period_s=2.0, control_hz=500):
        self.start = dict(arm_pose)
        self.names = list(self.start)
        self.robot_id = robot_id
        self.amplitude = amplitude
        self.period_s = period_s
        self.control_hz = control_hz
        self.t_s = 0.0

    def pose_at(self, t_s):
        t = max(0.0, t_s)
        out = {}
        for k, n in enumerate(self.names):
            w = 2.0 * math.pi / (self.period_s + 0.4 * k)
            sign = 1.0 if k % 2 == 0 else -1.0
            out[n] = self.start[n] + sign * self.amplitude * 0.5 * (1.0 - math.cos(w * t))
        return out

    # ---- OperatorCallbacks
    def descriptor(self):
        return _descriptor(self.robot_id, self.names, self.control_hz)

    def read_joints(self):
        return self.pose_at(self.t_s)
