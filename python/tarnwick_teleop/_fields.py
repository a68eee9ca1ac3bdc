"""What each field of a record holds, for the docstrings `help()` shows on the
record classes. Keyed by record name: (summary, {field: text}); a test keeps
every documented field in step with the manifest."""

_SESSION_CLOCK = ("microseconds since the robot's connect() on its session clock (the machine's monotonic "
                  "clock, or the tick instants when its settings' host_clock is set)")

FIELDS = {
    "PushedFrame": (
        "One camera frame the host captured itself, for FollowerHandle.push_frame or from "
        "ArmCallbacks.read_images. A frame that cannot be taken is dropped without an error.",
        {
            "label": "The camera's label; it must be declared in the follower's settings (cameras=[CameraSpecFfi("
                     "label=..., pushed=True, ...)]): a frame of another label is dropped, one for a camera "
                     "declared without pushed is mixed with the library's test pattern, and either is named in a "
                     "warning the first time, for the first 32 labels a follower warns of (later labels get no "
                     "warning).",
            "data": "The pixels as bytes, by format. Jpeg: the JPEG file's bytes. I420: planar, row-major, no "
                    "padding: width*height bytes of Y, then U, then V, each ceil(width/2)*ceil(height/2) bytes; "
                    "fewer bytes drop the frame, bytes beyond are ignored. Rgb / Bgr: packed, 3 bytes a pixel in "
                    "that channel order, row-major, no padding, at least width*height*3 bytes; converted to I420 "
                    "with an odd last column and row left out, and dropped when width or height is below 2.",
            "width": "The frame's width in pixels; for Jpeg ignored (the size is read from the JPEG).",
            "height": "The frame's height in pixels; for Jpeg ignored (the size is read from the JPEG).",
            "format": "A PixelFormat: Jpeg, I420, Rgb or Bgr, the layout of `data`.",
            "captured_us_ago": "How many microseconds before the call the frame was captured; 0: at the call. "
                               "The frame is stamped that far back on the follower's session clock.",
        },
    ),
    "CameraSpecFfi": (
        "One camera a follower publishes, in FollowerSettings.cameras.",
        {
            "label": "The camera's name in the room, one per camera; pushed frames name it.",
            "width": "Width in pixels, at least 1; the test-pattern source draws at this size.",
            "height": "Height in pixels, at least 1; the test-pattern source draws at this size.",
            "fps": "Frames per second, at most 250000 (connect() refuses more); the test-pattern source draws "
                   "at this rate, 0 taken as 1.",
            "pushed": "True: the host feeds the frames itself, through FollowerHandle.push_frame or "
                      "ArmCallbacks.read_images; while none comes for a second the camera sends a black frame, "
                      "and one each second after that, which a leader with sync_video shows and a recorder "
                      "writes as the camera's picture in the rows near it (the robot's own rows keep naming "
                      "the last pushed frame). False: the library runs its own test-pattern source for it.",
            "device": "Must be empty (or blank) for a camera that is not pushed: this build opens no camera "
                      "device, and connect() fails with a Config error for one that names a device. Ignored "
                      "when pushed.",
            "fourcc": "Not used by this build: no camera device is opened, so no pixel format is asked of one.",
        },
    ),
    "SafetyFfi": (
        "The follower's safety envelope and failsafe policy, in FollowerSettings.safety. Negative, "
        "infinite and NaN numbers are used as 0 (a warning says so).",
        {
            "watchdog_timeout_s": "Seconds without a command or a heartbeat that feeds the watchdog "
                                  "after which the arm holds (reason starvation); also how long without a usable reading of the arm before it "
                                  "holds with reason robot_fault.",
            "max_staleness_ms": "A command older than this many milliseconds is not applied.",
            "slew": "The largest step per write of every joint slew_per_joint does not name, in the "
                    "descriptor's units.",
            "slew_per_joint": "Joint name to its own largest step per write; an entry wins over `slew`.",
            "require_deadman": "A heartbeat feeds the watchdog only while it reports the deadman held. It "
                               "gates no command or action chunk (a leader sends no joint command while its "
                               "deadman is released, whatever this says).",
            "on_starvation": "A FailsafeActionFfi: Hold keeps the last pose; TorqueOff also cuts torque (when "
                             "torque_control is set).",
            "resume_requires_reclaim": "After any hold the arm stays held until the host calls "
                                       "FollowerHandle.arm().",
        },
    ),
    "FollowerSettings": (
        "Rates and policy of one FollowerHandle; tarnwick_teleop.follower_settings() gives demo values.",
        {
            "control_hz": "The rate the host calls tick() at, at least 1 (0 is refused); the other rates are "
                          "counted in these periods.",
            "observation_hz": "Observations a second: reads of the arm and its cameras, sent to the room; not "
                              "above 0: telemetry_hz is used.",
            "telemetry_hz": "How often ArmCallbacks.telemetry is read, with an observation.",
            "announce_hz": "How often the robot announces its description, cameras and lease to the room.",
            "stats_hz": "Statistics reports a second to the room; 0: none.",
            "torque_control": "The library may switch the servos' torque (ArmCallbacks.torque_enable): "
                              "failsafe torque-off and the stall watchdog's cut.",
            "cloud_recording": "start_recording() also asks the cloud hooks for a cloud recorder.",
            "cloud_recording_timeout_s": "How long, in seconds, the cloud recording gate waits for the cloud "
                                         "recorder.",
            "auto_episode": "With a local recording open, the lease holder squeezing the deadman (as its "
                            "heartbeats report it, so only while a lease is held) opens an episode; releasing "
                            "it, the lease ending and stop_recording() close it. A deadman already held when "
                            "the recording opens opens none until released and squeezed again.",
            "host_clock": "True: the session clock is the now_us given to tick() (microseconds, never going "
                          "back); False: the machine's monotonic clock, and now_us is ignored. Wall time is "
                          "always the machine's.",
            "cameras": "The cameras, a list of CameraSpecFfi with distinct labels; [] for none.",
            "video_bitrate": "Total video bits a second across every camera; None or 0: the library's own.",
            "keyframe_interval_s": "Seconds between video key frames; not above 0: 2.",
            "safety": "The SafetyFfi block.",
        },
    ),
    "LeaderSettings": (
        "Rates and synchronisation tuning of one LeaderHandle; tarnwick_teleop.leader_settings() gives demo "
        "values.",
        {
            "publish_hz": "The rate the host ticks the leader at, as the leader assumes it: statistics go out "
                          "every publish_hz/stats_hz ticks. Commands go out once per tick() whatever it says.",
            "heartbeat_hz": "Heartbeats a second to the robot (0 taken as 1), sent from tick().",
            "stats_hz": "Statistics reports a second to the room; 0: none.",
            "max_misalignment": "How far (descriptor units) any joint of the operator may be from the robot's "
                                "for hold_deadman(True) to be accepted; None: no check.",
            "tol_ms": "How near, in milliseconds, a camera frame must be to a row's instant to join it.",
            "max_wait_ms": "How long, in milliseconds, a row waits for its cameras before it goes out "
                           "incomplete.",
            "hold_ms": "How long, in milliseconds, a row waits for robot states on both sides of its instant.",
            "sync_video": "True: the leader receives the robot's video and joins frames to joints. False: it "
                          "receives no video, makes no synced rows (observation() is the newest robot state) "
                          "and its local recording writes no observation, state or image.",
            "host_clock": "True: the session clock is the now_us given to tick(); False: the machine's "
                          "monotonic clock, and now_us is ignored.",
            "robot_id": "Adopt only a robot announcing this id; None or \"\": the first robot that announces.",
        },
    ),
    "RecorderSettings": (
        "Where and how a RecorderHandle writes; tarnwick_teleop.recorder_settings(root) gives demo values.",
        {
            "root": "The folder sessions are written under; connect() fails with an Io error when nothing can "
                    "be written there.",
            "recording_id": "An id the recorder reports in its status messages to the room; None: null.",
            "tol_ms": "How near, in milliseconds, a camera frame must be to an observation to join its row.",
            "max_wait_ms": "How long, in milliseconds, a row waits for its cameras before it is written "
                           "without them.",
            "obs_hold_s": "Seconds an event is held back, on the robot's capture clock, so that it lands among "
                          "the observations of its time.",
            "status_period_s": "Seconds between the status messages the recorder sends to the room while it "
                               "is pumped.",
        },
    ),
    "SessionConfig": (
        "Where to join and as what; the first argument of every handle's constructor.",
        {
            "meeting_id": "The room; on the loopback net, the key of the in-process meeting.",
            "token": "The room token; never logged. Empty on the loopback net.",
            "name": "Display name in the room.",
            "signaling_base_url": "The signalling host; empty takes the default.",
            "robot_id": "The robot this peer belongs to; on a follower empty takes the descriptor's robot_id. Every "
                        "robot in a room needs its own: two followers under one id both connect and both grant "
                        "the lease; a leader drives the one it heard announce first as long as that one is heard "
                        "(after 3 s without a frame from it, the other) and the other holds; the leader logs a "
                        "warning naming both peers.",
            "loopback": "True: the in-process loopback net, no token, no network.",
        },
    ),
    "DescriptorFfi": (
        "A machine's joint schema, as ArmCallbacks.descriptor and OperatorCallbacks.descriptor return it.",
        {
            "robot_id": "The robot's id; a follower joins under it when its SessionConfig.robot_id is empty.",
            "profile": "A free word naming the kind of machine.",
            "groups": "The joint groups, a list of GroupFfi, in wire order.",
            "control_hz": "The machine's own control rate, as it describes itself.",
            "capabilities": "Capability words, a list of text; [] for none.",
        },
    ),
    "GroupFfi": (
        "One group of joints of a DescriptorFfi.",
        {
            "name": "The group's name.",
            "names": "Its joint names, in wire order.",
            "space": "A SpaceFfi: what the values are (Position, Velocity or Effort).",
            "units": "A UnitsFfi: their units (Deg, Rad, Meters or Normalized).",
        },
    ),
    "JointLimit": (
        "One joint's position bounds, as ArmCallbacks.limits returns them; commands are clamped to them.",
        {
            "joint": "The joint's name.",
            "min": "The lowest position, in the descriptor's units.",
            "max": "The highest position, in the descriptor's units.",
        },
    ),
    "Telemetry": (
        "Per-servo readings, as ArmCallbacks.telemetry returns them.",
        {
            "load": "Joint name to load, in the arm's own measure.",
            "temp_c": "Joint name to temperature in degrees Celsius.",
        },
    ),
    "TeleopEvent": (
        "Something that happened, as tick(), ticks() and poll_events() return it.",
        {
            "kind": "The event's kind word, such as \"safe_state\", \"joint_read_fault\" or \"robot_fault\".",
            "payload": "The event's fields as one JSON object text, e.g. {\"why\": ...} for a "
                       "\"joint_read_fault\"; \"{}\" for a kind without fields.",
        },
    ),
    "TickPlan": (
        "What one FollowerHandle.tick() period did.",
        {
            "target": "Joint name to the target the period wrote to the arm, after limits and slew; None when "
                      "it wrote nothing.",
            "write_ok": "False when that write_joints failed; True otherwise, also when nothing was written.",
            "observed": "True when the period made an observation (a read was due and gave a usable reading).",
            "events": "The period's events, a list of TeleopEvent.",
        },
    ),
    "Observation": (
        "The follower's newest observation, without its pixels (FollowerHandle.observation).",
        {
            "observation_id": "The observation's id, rising through the session.",
            "t_capture_us": "Its instant, in " + _SESSION_CLOCK + ".",
            "capture_ts_ms": "The earliest camera frame's capture instant, in milliseconds of the wall clock (Unix "
                             "epoch); without frames the instant the arm was read, as the wall clock at connect() "
                             "plus t_capture_us / 1000.",
            "joints": "Joint name to the position read, in the descriptor's units.",
            "frames": "Camera label to the id of that camera's newest frame at the observation.",
        },
    ),
    "SyncedObservation": (
        "What the operator sees (LeaderHandle.observation and peek): the robot's joints interpolated to a "
        "camera frame's capture instant; without synced rows (sync_video off, or none yet) the newest robot "
        "state as it arrived. The pixels are in the handle's frame slots.",
        {
            "joints": "Joint name to the robot's position at the row's instant, in the descriptor's units; {} "
                      "before the robot's first state.",
            "images": "The labels, in byte order, of the cameras whose frames of this row are in the frame "
                      "slots; [] without video.",
            "observation_id": "The robot's observation the row stands for (a command answering it echoes it); "
                              "None before the robot's first state.",
            "t_capture_us": "The row's instant, in " + _SESSION_CLOCK + "; None before the first state.",
            "capture_ts_ms": "The same instant in milliseconds of the robot's wall clock (Unix epoch); None "
                             "until the robot announced its clock.",
            "interpolated_ms": "Milliseconds from the row's instant to the nearest real robot state; 0 without "
                               "a synced row.",
            "bracketed": "True when robot states on both sides of the instant were joined.",
            "exact": "True when a robot state fell on the instant itself.",
            "skew_ms": "Milliseconds between the oldest and the newest camera frame of the row.",
            "missing": "Labels of the cameras with no frame within tolerance of the row.",
        },
    ),
    "SyncQuality": (
        "How well the leader joins frames to joints (LeaderHandle.quality).",
        {
            "rows": "Synced rows made so far.",
            "rows_per_s": "Rows a second.",
            "skew_p50_ms": "Median camera skew of a row, in milliseconds.",
            "skew_max_ms": "Largest camera skew of a row, in milliseconds.",
            "interp_mean_ms": "Mean distance to the nearest real robot state, in milliseconds.",
            "interp_max_ms": "Largest distance to the nearest real robot state, in milliseconds.",
            "coverage": "Fraction of rows that carry every camera.",
            "frames_unsynced": "Frames that could not be placed on the robot's clock.",
        },
    ),
    "StatsReport": (
        "A statistics report.",
        {"json": "A JSON array of report objects; \"[]\" when not connected."},
    ),
    "ClosedEpisode": (
        "One episode the recorder finished and wrote (RecorderHandle.take_closed_episodes).",
        {
            "dir": "The episode's folder.",
            "meta_json": "The episode's summary as compact JSON text: episode_id, task, success (null: unsaid), "
                         "counts, dropped and quality.",
        },
    ),
    "LimitEventFfi": (
        "One clamp that fired on a command.",
        {
            "joint": "The joint's name.",
            "requested": "The value asked for.",
            "applied": "The value written instead.",
            "rule": "Which rule clamped it: \"position\", \"slew\" or \"rate\".",
        },
    ),
}
