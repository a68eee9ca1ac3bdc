"""What each export does, one line each, for the docstrings `help()` shows
under the generated call. Keyed by object (None for a free function) and the
export's own name; a test keeps it in step with the manifest."""

PURPOSES = {
    ("FollowerHandle", "new"): "The robot side of a session over the host's arm; joins nothing until connect().",
    ("FollowerHandle", "active_operator"): "Who may hold the lease; None means first come, first served.",
    ("FollowerHandle", "arm"): "Lets the arm go active again after any hold when safety.resume_requires_reclaim "
                               "is set, and turns torque back on after a torque cut; never leaves an e-stop. "
                               "Called while active, the arm passes through holding.",
    ("FollowerHandle", "clear_estop"): "Leaves the e-stop; the only way out of it, always by hand.",
    ("FollowerHandle", "cloud_recording_id"): "The recording id the cloud recorder reported, if any.",
    ("FollowerHandle", "cloud_state"): "Where the cloud recording gate stands.",
    ("FollowerHandle", "connect"): "Joins the room, opens the arm's bus and starts the stall watchdog; "
                                   "again when connected, does nothing.",
    ("FollowerHandle", "connect_async"): "connect(), off the calling thread.",
    ("FollowerHandle", "disconnect"): "Releases the lease, closes the recording, stops every thread, leaves the "
                                      "room and closes the arm's bus last.",
    ("FollowerHandle", "disconnect_async"): "disconnect(), off the calling thread.",
    ("FollowerHandle", "end_episode"): "Closes the open episode, marked a success or not (None: unsaid).",
    ("FollowerHandle", "estop"): "Latches an e-stop, `source` saying who asked; the arm holds until clear_estop().",
    ("FollowerHandle", "frame_handle"): "The id the C frame functions address this follower's frames by.",
    ("FollowerHandle", "last_rows"): "The newest observation and robot state as one JSON object text "
                                     "({\"observation\": ..., \"state\": ...}); None before the first observation.",
    ("FollowerHandle", "lease"): "The lease value a leader's commands must echo, while one is granted.",
    ("FollowerHandle", "lease_holder"): "Who holds the lease, if anyone.",
    ("FollowerHandle", "metrics"): "The runtime's own counters as a JSON object (refused frames, queue holds and "
                                   "drops, joint read and image faults, cloud state); \"{}\" when not connected.",
    ("FollowerHandle", "now_capture_us"): "Microseconds since connect() on the session clock that frames and "
                                          "observations are stamped on; 0 before the first connect().",
    ("FollowerHandle", "observation"): "The newest observation, without its pixels; None before the first.",
    ("FollowerHandle", "perform_rpc"): "Calls `method` on `peer` with a JSON `payload` and waits up to `timeout_s` "
                                       "for the answer, ticking this follower meanwhile.",
    ("FollowerHandle", "poll_events"): "Takes the events produced outside a tick (a remote e-stop, a lost link).",
    ("FollowerHandle", "push_frame"): "Hands the follower a camera frame the host captured itself, with its age; "
                                      "dropped when not connected or malformed, and dropped with a warning the "
                                      "first time when its label is not declared (for the first 32 labels the "
                                      "follower warns of; later ones without a word); one for a camera declared "
                                      "without pushed is mixed with the test pattern, with a warning alike.",
    ("FollowerHandle", "reason"): "Why the arm is in its safe state; None while active or not connected.",
    ("FollowerHandle", "register_rpc"): "Answers RPC `method` with the host's handler, replacing an earlier one; "
                                        "only while connected (before connect() it is dropped), until disconnect().",
    ("FollowerHandle", "session_id"): "The session id of the local recording, if one runs.",
    ("FollowerHandle", "set_active_operator"): "Hands control to one participant id; an empty text clears it.",
    ("FollowerHandle", "set_cloud_hooks"): "Installs the host's hooks that start and stop a cloud recorder; only "
                                           "while connected (before connect() they are dropped), until disconnect().",
    ("FollowerHandle", "start_episode"): "Opens an episode for `task` in the local recording; its id, or None (with "
                                         "an \"episode_refused\" event) without one or when the cloud gate refuses.",
    ("FollowerHandle", "start_recording"): "Starts recording this session under the folder `root`; while one runs, "
                                           "does nothing.",
    ("FollowerHandle", "state"): "The arm's safe state.",
    ("FollowerHandle", "stats"): "The cumulative statistics report.",
    ("FollowerHandle", "stop_recording"): "Closes the recording and releases any cloud recorder.",
    ("FollowerHandle", "tick"): "Runs one control period: what it wrote to the arm and its events. `now_us`, "
                                "microseconds, drives the session clock only with the settings' host_clock; "
                                "otherwise it is ignored.",
    ("FollowerHandle", "ticks"): "Runs `n` control periods paced at `hz` inside the library; their events.",

    ("LeaderHandle", "new"): "The operator side of a session over the host's device; joins nothing until "
                             "connect().",
    ("LeaderHandle", "active_operator"): "Who the robot says may hold the lease; None when nobody was named.",
    ("LeaderHandle", "alignment"): "Per joint both know, the operator's pose minus the robot's; None until the "
                                   "robot's pose is known, or when the operator's device cannot be read.",
    ("LeaderHandle", "applied_seq"): "The sequence of the last command the robot took in for a write, as its "
                                     "state reports it; -1 before any and after the robot restarts its session. "
                                     "A write the arm refused counts too: whether the arm moved shows on the "
                                     "robot (its state, joint_write_fault).",
    ("LeaderHandle", "camera_sizes"): "Per camera label, [width, height] of the newest frame received and kept "
                                      "for joining; a camera with none yet is absent.",
    ("LeaderHandle", "cameras"): "The camera labels the robot publishes.",
    ("LeaderHandle", "cancel_chunk"): "Takes per-tick control back before an action chunk is spent.",
    ("LeaderHandle", "claim"): "Asks for the lease without waiting; has_control() tells when it is granted. "
                               "The claim goes out twice (three times when the robot is adopted before a grant) "
                               "and each is granted with the same lease: a \"granted\" event means held, not "
                               "new.",
    ("LeaderHandle", "claim_control"): "Asks for the lease and waits up to `timeout_s`; True when held. Answered "
                                       "only while the follower ticks.",
    ("LeaderHandle", "connect"): "Joins the room; again when connected, does nothing.",
    ("LeaderHandle", "connect_async"): "connect(), off the calling thread.",
    ("LeaderHandle", "counters"): "The operator's own counters, commands sent among them.",
    ("LeaderHandle", "disconnect"): "Releases the lease and leaves the room.",
    ("LeaderHandle", "disconnect_async"): "disconnect(), off the calling thread.",
    ("LeaderHandle", "end_episode"): "Closes the local recording's episode, marked a success or not (None: unsaid).",
    ("LeaderHandle", "estop"): "Latches an e-stop on the robot.",
    ("LeaderHandle", "frame_handle"): "The id the C frame functions address this operator's frames by.",
    ("LeaderHandle", "has_control"): "Whether this operator holds the lease.",
    ("LeaderHandle", "hold_deadman"): "Squeezes (True) or releases (False) the deadman. With max_misalignment "
                                      "set a squeeze is refused with NotAligned while the two arms are too far "
                                      "apart, or when the difference is unknown, the text saying why: no robot "
                                      "state yet, the operator's device could not be read, or the robot has "
                                      "left the room. A refused squeeze leaves a held deadman held.",
    ("LeaderHandle", "observation"): "The newest synced observation (without video, the newest robot state); the "
                                     "next command answers it.",
    ("LeaderHandle", "peek"): "The newest synced observation, without the next command answering it.",
    ("LeaderHandle", "peer_id"): "This peer's own participant id.",
    ("LeaderHandle", "perform_rpc"): "Calls `method` on `peer` (normally robot_peer()) with a JSON `payload` and "
                                     "waits up to `timeout_s` for the answer.",
    ("LeaderHandle", "poll_events"): "Takes the events produced outside a tick.",
    ("LeaderHandle", "quality"): "How well pictures and joints are being joined.",
    ("LeaderHandle", "release_control"): "Gives the lease back and lets go of the deadman: after the next grant, "
                                         "hold_deadman(True) again before commands flow.",
    ("LeaderHandle", "remote_stats"): "The robot's newest statistics report, as it published it.",
    ("LeaderHandle", "request_episode"): "Asks the robot to open (\"start\", with `task`) or close (\"end\", with "
                                         "`success`) an episode; the robot names it.",
    ("LeaderHandle", "robot_peer"): "The robot's participant id once it announced itself.",
    ("LeaderHandle", "robot_safe_state"): "The robot's safe state word, as it reports it.",
    ("LeaderHandle", "schema"): "The schema hash commands are packed against.",
    ("LeaderHandle", "send_action_chunk"): "Sends `rows` of targets `row_dt_s` apart as one reliable frame, "
                                           "optionally answering observation `in_reply_to`.",
    ("LeaderHandle", "set_active_operator"): "Asks the robot to hand control to a participant id; an empty text "
                                             "clears it.",
    ("LeaderHandle", "start_episode"): "Opens an episode in the local recording for `task`, under `id` or a new "
                                       "one; without a recording, does nothing.",
    ("LeaderHandle", "start_recording"): "Records the synced stream under the folder `root`; with sync_video off no "
                                         "observation, state or image is written.",
    ("LeaderHandle", "stats"): "The statistics report.",
    ("LeaderHandle", "stop_recording"): "Closes the recording.",
    ("LeaderHandle", "tick"): "Runs one period: reads the operator's device and sends at most one command; its "
                              "events. `now_us` drives the clock only with the settings' host_clock.",
    ("LeaderHandle", "ticks"): "Runs `n` periods paced at `hz` inside the library; their events.",

    ("RecorderHandle", "new"): "A recorder that writes what the room carries under its settings' root; joins "
                               "nothing until connect().",
    ("RecorderHandle", "close"): "Closes the session with `reason` and leaves the room.",
    ("RecorderHandle", "connect"): "Joins the room and starts listening.",
    ("RecorderHandle", "connect_async"): "connect(), off the calling thread.",
    ("RecorderHandle", "descriptor_json"): "The robot descriptor the recorder adopted; None before the robot's "
                                           "first announce.",
    ("RecorderHandle", "idle_seconds"): "Seconds since anything arrived; 0.0 before connect().",
    ("RecorderHandle", "pump"): "Takes whatever arrived and writes it; raises Io once the root cannot be written.",
    ("RecorderHandle", "run"): "Pumps at `hz` for `n` rounds inside the library.",
    ("RecorderHandle", "safety_json"): "The safety block the robot announced; None before it did.",
    ("RecorderHandle", "session_dir"): "The folder being written into; None while no session is open.",
    ("RecorderHandle", "session_id"): "The session being written; None while there is none.",
    ("RecorderHandle", "state"): "Where the recorder stands.",
    ("RecorderHandle", "stats"): "The recorder's counters as JSON.",
    ("RecorderHandle", "take_closed_episodes"): "The episodes finished since the previous call whose "
                                                 "\"episode.json\" is on disk; one that could not be written "
                                                 "is never handed on.",

    (None, "wire_version"): "The teleoperation wire protocol's version.",
    (None, "create_room"): "Creates a room on the hosted service; its id.",
    (None, "start_cloud_recording"): "Starts the service's recorder in a room; the recording id, or \"\" when the "
                                     "service named none.",
    (None, "end_cloud_recording"): "Stops the service's recorder in a room; the id of the stopped recording, or "
                                   "\"\" when the service named none.",
    (None, "start_conversion"): "Starts converting a recording into the dataset `dataset_json` describes; the "
                                "conversion as JSON.",
    (None, "list_conversions"): "The conversions of a recording, as a JSON array.",
    (None, "reset_loopback"): "Forgets a loopback meeting: later joins start afresh, while those already in it "
                              "keep talking.",
    (None, "damage_loopback"): "Makes every link of a loopback meeting drop, repeat or hold back every n-th "
                               "payload; 0 switches that kind off.",
}
