"""The objects a host hands the library and the library calls back.

A follower takes an arm (`ArmCallbacks`), a leader the operator's own arm or
input device (`OperatorCallbacks`); `FollowerHandle.register_rpc` takes an
`RpcCallback` and `FollowerHandle.set_cloud_hooks` a `CloudHooks`. Any object
with these methods will do: subclassing is not needed, and `help()` on these
classes is their documentation.
"""

import inspect
import typing


class ArmCallbacks(typing.Protocol):
    """The robot's servo bus, as a `FollowerHandle` drives it.

    `FollowerHandle.connect()` calls `descriptor`, `limits`, `connect`, then
    `read_joints` and `read_images` once; a `tick()` calls `write_joints`
    when it applies a command, `read_joints` and `read_images` when an
    observation is due (the settings' `observation_hz`), and `telemetry`
    with them at `telemetry_hz`; `disconnect()` calls `disconnect` last.
    Joint values are in the descriptor's units.

    While connecting, a `TeleopError` raised by `connect` or `read_joints`
    comes back from `FollowerHandle.connect()` with the same kind and the
    callback named, "driver: ArmCallbacks.connect: serial port busy" for
    `TeleopError("Driver", "serial port busy")`; the handle stays
    disconnected and has left the room.
    """

    def descriptor(self) -> "DescriptorFfi":
        """Returns the arm's joint schema, a `DescriptorFfi`: `robot_id`,
        `profile`, `groups` (a list of `GroupFfi` with the joint `names`,
        their `space` and `units`), `control_hz` and `capabilities`.

        Called once per `connect()`; when the session's `robot_id` is empty,
        the one returned here is the robot's id in the room. Must not raise."""

    def limits(self) -> "list[JointLimit]":
        """Returns the position limits, a list of `JointLimit(joint, min,
        max)`, `[]` for none; commands are clamped to them. Of a joint listed
        twice the last entry counts.

        Called once per `connect()`. Must not raise."""

    def read_joints(self) -> "dict[str, float]":
        """Returns the arm's position now: a dict with a float for every joint
        of the descriptor.

        Called while connecting, then in each `tick()` where an observation
        is due (the settings' `observation_hz`). Raise `TeleopError`
        ("Driver" for a bus that cannot be read) when there is no reading:
        while connecting, `connect()` fails with it. Once connected, a raised
        `TeleopError`, any other exception, a result of the wrong type (a
        text for a joint), a missing joint or a NaN is no `InternalError`
        but a failed read: that tick's events carry a "joint_read_fault"
        whose payload's "why" says what was wrong, and no observation is
        made. The arm meanwhile goes on following commands as before (each
        write is slewed from the previous target, not from a reading).
        When no usable reading has come for the safety settings'
        `watchdog_timeout_s`, the next tick holds the arm with the reason
        robot fault and one "robot_fault" event; failed reads still give
        "joint_read_fault" each time. The first usable reading takes the
        hold pose from where the arm is; the arm goes active again at the
        next tick whose watchdog is fed (a command or heartbeat within
        `watchdog_timeout_s`) and moves with the next command, after
        `FollowerHandle.arm()` when the safety settings'
        `resume_requires_reclaim` is set."""

    def read_images(self) -> "list[PushedFrame]":
        """Returns the frames the arm captured itself since the last call, a
        list of `PushedFrame` (`label`, `data`, `width`, `height`, `format`,
        `captured_us_ago`; `help(PushedFrame)` gives the layouts), `[]` when
        it has none; frames may also be pushed with
        `FollowerHandle.push_frame`. A frame's label must be declared in the
        settings, `follower_settings(cameras=[CameraSpecFfi(label=...,
        pushed=True, ...)])`: a frame of any other label is dropped, and one
        for a camera declared without `pushed` is mixed with the library's
        own test pattern for that camera; either way the follower logs a
        warning naming the label the first time it comes, for the first 32
        labels it warns of (later labels get no warning).

        Called right after every successful `read_joints`. While
        connecting, raising fails the connect; in a tick it counts as a
        failed read, as for `read_joints`."""

    def write_joints(self, joints: "dict[str, float]") -> None:
        """Moves the arm to `joints`, a dict of target positions already
        slewed and clamped to the limits. Returns None.

        Called in the `tick()` that applies a command. Raise `TeleopError`
        ("Driver") when the bus refuses: the follower holds the arm with the
        reason robot fault until the next usable reading, and the first
        failure after a write that succeeded gives one "joint_write_fault"
        (further failures in a row give none). Any other exception counts as
        such a failed write too."""

    def telemetry(self) -> "Telemetry | None":
        """Returns a `Telemetry(load, temp_c)`, each a dict from joint to
        float (temperatures in degrees Celsius), or None when the arm reports
        none.

        Called from `tick()` after a successful read, at the settings'
        `telemetry_hz`; raising counts as a failed read, as for
        `read_joints`."""

    def torque_enable(self, on: bool) -> None:
        """Switches the servos' torque on (True) or off (False). Returns None.

        Called only when the settings' `torque_control` is set: from
        `tick()` when a failsafe turns torque off or back on, and by the
        follower's stall watchdog, on the library's thread "teleop-stall", to
        cut torque once the host stops ticking. Raise `TeleopError`
        ("Driver") when the bus refuses; the change is then taken as not
        made, as it is for any other exception."""

    def connect(self) -> None:
        """Opens the bus. Returns None.

        Called by `FollowerHandle.connect()` before the first `read_joints`.
        Raise `TeleopError` ("Driver") when the bus cannot be opened:
        `connect()` fails with that error, the callback named."""

    def disconnect(self) -> None:
        """Closes the bus. Returns None.

        Called last by `FollowerHandle.disconnect()`, and by a
        `connect()` that failed. Must not raise."""


class OperatorCallbacks(typing.Protocol):
    """The operator's own arm or input device, as a `LeaderHandle` reads it.

    Its joints are matched by name against the robot's: a follower grants the
    lease only to an operator whose joints are its own."""

    def descriptor(self) -> "DescriptorFfi":
        """Returns the device's joint schema, a `DescriptorFfi` as for
        `ArmCallbacks.descriptor`.

        Called once per `LeaderHandle.connect()`. Must not raise."""

    def read_joints(self) -> "dict[str, float]":
        """Returns the operator's pose now: a dict from joint name to float,
        in the descriptor's units.

        Called once per `LeaderHandle.tick()` (its command's target), and by
        `hold_deadman` and `alignment`. Raise `TeleopError` when the device
        cannot be read: that tick sends no command, `hold_deadman` finds no
        pose, and `alignment()` returns None."""


class RpcCallback(typing.Protocol):
    """A handler of one RPC method on the follower
    (`FollowerHandle.register_rpc(method, handler)`)."""

    def call(self, method: str, payload: str) -> str:
        """Answers one request: `method` is the name it was registered under,
        `payload` the request as JSON text. Returns the answer as JSON text.

        Called from the `tick()` that took the request. Raise `TeleopError`
        to answer with a failure carrying its text; an answer that is not
        JSON is refused as such."""


class CloudHooks(typing.Protocol):
    """Asks the platform for a cloud recorder and releases it
    (`FollowerHandle.set_cloud_hooks(hooks)`)."""

    def start(self) -> None:
        """Asks for a cloud recorder. Returns None.

        Called by the call that starts recording. Raise `TeleopError` when
        the platform refuses: the session is then recorded on this machine
        only."""

    def stop(self) -> None:
        """Releases the cloud recorder. Returns None.

        Called by the call that stops recording. Raise `TeleopError` when
        the platform refuses."""


PROTOCOLS = {p.__name__: p for p in (ArmCallbacks, OperatorCallbacks, RpcCallback, CloudHooks)}

# What holds for every interface, said in each class's own help().
_COMMON = """
    Define every method: the library calls each of them sooner or later, and
    a handle refuses an object that lacks one with a `TypeError` naming each
    missing method and what it must return. Subclassing this class is not
    needed; a subclass must define every method again all the same.

    Raising: a `TeleopError` is the host's refusal, which the library
    receives as an error value (its text form, such as "driver: " and the
    message, is what events and errors show). Only the methods whose
    docstring says so may raise one. A `TeleopError` from any other method,
    any other exception, and a result that is not what the method must
    return are a failure of the host: the handle call that was running
    raises `InternalError` with a text that names the method
    ("ArmCallbacks.connect raised RuntimeError('boom')"), unless the
    method's docstring says what a tick makes of it. `InternalError` is no
    subclass of `TeleopError`: a host that wants both catches both.

    The library calls these methods on the thread that called the handle
    (`tick`, `connect`, `disconnect` ...), or on its own threads for
    `connect_async` and `disconnect_async`; the one exception is stated at
    `torque_enable`.
    """
for _protocol in PROTOCOLS.values():
    _protocol.__doc__ = _protocol.__doc__.rstrip() + "\n" + _COMMON


def outline(interface, method):
    """One method as a host defines it, "limits() -> list[JointLimit], [] for
    none", for the errors that ask for it."""
    fn = getattr(PROTOCOLS[interface], method)
    args = ", ".join(list(inspect.signature(fn).parameters)[1:])
    result = fn.__annotations__.get("return")
    text = f"{method}({args}) -> {'None' if result is None else result}"
    return text + ", [] for none" if str(result).startswith("list[") else text
