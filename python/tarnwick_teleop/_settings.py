"""Settings with demo values; every keyword names a field to override."""

from . import codec

_R = codec.records
_E = codec.enums


def _with(record, overrides):
    for name, value in overrides.items():
        if not hasattr(record, name):
            raise TypeError(f"{type(record).__name__} has no field {name!r}")
        setattr(record, name, value)
    return record


def safety(**overrides):
    return _with(_R["SafetyFfi"](watchdog_timeout_s=0.5, max_staleness_ms=100.0, slew=0.75, slew_per_joint={},
                                 require_deadman=False, on_starvation=_E["FailsafeActionFfi"].Hold,
                                 resume_requires_reclaim=False), overrides)


def follower_settings(**overrides):
    """A follower at 500 Hz observing at 30 Hz, on its own clock (`host_clock`
    off). Its control periods are the host's `tick()` calls: the host ticks it
    at `control_hz`."""
    return _with(_R["FollowerSettings"](
        control_hz=500, observation_hz=30.0, telemetry_hz=1.0, announce_hz=0.5, stats_hz=1.0, torque_control=False,
        cloud_recording=False, cloud_recording_timeout_s=90.0, auto_episode=False, host_clock=False, cameras=[],
        video_bitrate=None, keyframe_interval_s=2.0, safety=safety()), overrides)


def leader_settings(**overrides):
    """An operator with a 10 Hz heartbeat that arms the deadman only within
    0.25 of the robot on every joint.

    The leader sends one joint command per `tick()`: the command rate is the
    rate at which the host calls `tick()`, whatever `publish_hz` says;
    `publish_hz` (100 here) sets only the cadence of its statistics.

    `sync_video` is off here: the leader then takes in no camera video at
    all, so it shows no pictures and makes no synced rows (`observation()`
    and `peek()` give the robot's newest state, without images), and its
    local recording (`start_recording`) writes no observation, state or
    image, even when the robot publishes cameras (it logs one warning naming
    them). Pass `sync_video=True`, as in `leader_settings(sync_video=True)`,
    to receive the pictures joined with the robot's joints. The leader's
    recording opens an episode only when its host calls `start_episode`."""
    return _with(_R["LeaderSettings"](
        publish_hz=100, heartbeat_hz=10, stats_hz=1.0, max_misalignment=0.25, tol_ms=50.0, max_wait_ms=100.0,
        hold_ms=200.0, sync_video=False, host_clock=False, robot_id=None), overrides)


def recorder_settings(root, **overrides):
    """A recorder writing its datasets under `root`."""
    return _with(_R["RecorderSettings"](root=str(root), recording_id=None, tol_ms=50.0, max_wait_ms=200.0,
                                        obs_hold_s=1.0, status_period_s=1.0), overrides)

