#ifndef TELEOP_H
#define TELEOP_H
/*
 * The teleoperation library's C interface, ABI version 1.
 *
 * A follower (the robot side) and a leader (the operator side) are opaque
 * records. Every function converts its arguments, forwards to one handle
 * method and converts the result back.
 *
 * Conventions
 * - A success/failure result is an int: 1 success, 0 failure. On failure the
 *   record's last error (teleop_follower_last_error, teleop_leader_last_error)
 *   holds the reason. A success never clears the last error: a result of 0
 *   that is also a legitimate value (a tick with nothing to report) is told
 *   apart from a failure only by a new last-error pointer.
 * - Texts going in: NULL reads as the empty text; invalid UTF-8 is read with
 *   U+FFFD in place of each bad sequence. The camera label of
 *   teleop_follower_push_frame and teleop_frame_acquire is the exception: it
 *   must be valid UTF-8, else the call returns 0. Nothing the host passes is
 *   kept, modified or freed; function tables are copied, their user_data and
 *   functions stay in use until the record is freed.
 * - Texts going out are NUL-terminated UTF-8; a NUL inside one is handed out
 *   as U+FFFD, so no text is cut short.
 * - An internal failure never reaches the host as a crash. On a follower or
 *   leader record it becomes the last error "panic in the teleop C ABI: ..."
 *   and an e-stop (a follower holds its own arm with source "panic"; a leader
 *   e-stops the far arm), and the call returns its failure value. Should that
 *   e-stop itself fail, the record refuses every further call (each returns
 *   its failure value) except _free, _last_error, the event accessors and
 *   _frame_handle.
 * - One thread drives a record at a time. The frame functions and the REST
 *   helpers may be called from any thread.
 *
 * Ownership and lifetimes of what the host receives
 *   what                                owner          valid until
 *   event kind and payload texts        the record     the next successful tick or run, or the free
 *   a text returned through the slot    the record     the next slot-returning call on the record, or the free
 *     (state, stats, active operator, observation, RPC answer, peer ids)
 *   the last-error text                 the record     the next failure on the record, or the free
 *   a teleop_api_* result or last error the thread     the next REST call on the same thread
 *   a frame's pixel bytes               the frame      teleop_frame_release of that frame
 *   texts passed into a host callback   the library    the return of that callback
 *
 * RPC handlers are registered after teleop_follower_connect: a handler given
 * before connect (or after the session ended) is dropped and nothing is
 * registered.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TELEOP_API
#else
#define TELEOP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct teleop_follower teleop_follower;
typedef struct teleop_leader teleop_leader;

/* Where to join and as what (48 bytes). */
typedef struct teleop_session_config {
  const char* meeting_id;         /* the room; with loopback the key of the in-process net */
  const char* token;              /* the room token */
  const char* name;               /* display name in the room */
  const char* signaling_base_url; /* empty takes the default */
  /* The robot this peer belongs to. Every robot in a room needs an id of
     its own: two followers under one id both connect and both grant the
     lease; a leader drives the one whose announce it heard first, while
     that one is heard (after 3 s without a frame from it, it takes the
     other), and the other holds, so an operator may drive an arm they did
     not mean to. The leader logs a warning naming both peers, once per
     peer, when a second one announces the id of the robot it drives. */
  const char* robot_id;
  bool loopback;                  /* join the in-process loopback net */
} teleop_session_config;

/* One camera a follower publishes (40 bytes); the first is the display master. */
typedef struct teleop_camera {
  const char* label;
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  /* The host pushes this camera's frames itself (teleop_follower_push_frame).
     While none comes for a second, the camera sends a black frame, and one
     each second after that: a leader with sync_video shows it, and a
     recorder peer writes it as the camera's picture in the rows near it,
     while the robot's own rows keep naming the last pushed frame. */
  bool pushed;
  const char* device; /* NULL or empty: none */
  const char* fourcc; /* NULL or empty: MJPG */
} teleop_camera;

/* Rates, policy and safety of a follower (120 bytes). */
typedef struct teleop_follower_settings {
  uint32_t control_hz;
  double observation_hz;
  double telemetry_hz;
  double announce_hz;
  double stats_hz; /* 0 disables */
  bool torque_control;
  /* With a recording open (teleop_follower_start_recording), the lease
     holder's deadman opens and closes episodes: an episode opens when the
     holder's heartbeats report the deadman squeezed (so only while a lease
     is held), and closes when they report it released, when the lease ends
     (a release, an e-stop, the holder leaving or its link going down, a
     reassignment), and with teleop_follower_stop_recording or
     teleop_follower_free. Episodes follow the changes the robot sees: a
     deadman already held when the recording opens opens none until it is
     released and squeezed again (a new lease starts released). A leader's
     episode requests (request_episode, in the Python interface) open and
     close episodes too; the C interface has no call of its own for it. */
  bool auto_episode;
  /* The clock is the host's now_us. It reads 0 until the host's first
     instant, and the session clock is paired with the wall clock at
     connect: hand the first instant with teleop_follower_tick before
     teleop_follower_connect (that tick fails, the clock still advances),
     or the robot's capture instants land the host clock's origin late on
     the wall clock. */
  bool host_clock;
  double watchdog_timeout_s;
  double max_staleness_ms;
  double slew; /* travel per tick for every joint */
  /* Gates heartbeats only: one feeds the watchdog only while it reports the
     deadman held. Joint commands and action chunks are not gated: the lease
     holder's chunks are followed with the deadman released. */
  bool require_deadman;
  int32_t on_starvation; /* 1 = torque off; every other value = hold */
  bool resume_requires_reclaim; /* explicit teleop_follower_arm after a trip */
  const struct teleop_camera* cameras; /* NULL: no cameras */
  size_t camera_count;
  uint32_t video_bitrate;     /* 0: left to the bandwidth estimator */
  double keyframe_interval_s; /* not above 0 (NaN included): 2.0 */
} teleop_follower_settings;

/* Rates and synchronisation of a leader (48 bytes). */
typedef struct teleop_leader_settings {
  /* The cadence of the leader's statistics only. The leader sends one joint
     command per teleop_leader_tick: the command rate is the rate at which
     the host ticks it. */
  uint32_t publish_hz;
  uint32_t heartbeat_hz;
  double stats_hz;         /* 0 disables */
  double max_misalignment; /* below 0: no alignment check */
  double tol_ms;
  bool sync_video; /* consume and decode remote video */
  bool host_clock;
  const char* robot_id; /* NULL or empty: the first robot that announces */
} teleop_leader_settings;

/* One joint group (40 bytes). */
typedef struct teleop_group {
  const char* name;
  const char* const* names; /* NULL: none; a NULL entry reads as "" */
  size_t name_count;
  const char* space; /* "velocity", "effort", anything else position */
  const char* units; /* "rad", "m", "norm", anything else degrees */
} teleop_group;

/* A joint schema, returned by value by a descriptor function (40 bytes). */
typedef struct teleop_descriptor {
  const char* robot_id;
  const char* profile;
  const struct teleop_group* groups; /* NULL: none */
  size_t group_count;
  uint32_t control_hz;
} teleop_descriptor;

/* One joint vector (24 bytes): values[i] belongs to names[i]. */
typedef struct teleop_joints {
  const char* const* names;
  const double* values;
  size_t count;
} teleop_joints;

/* One joint's position bounds (24 bytes). */
typedef struct teleop_joint_limit {
  const char* joint;
  double min;
  double max;
} teleop_joint_limit;

/* The host's arm (64 bytes). Any function may be NULL. */
typedef struct teleop_arm_driver {
  void* user_data;
  teleop_descriptor (*descriptor)(void* user_data);
  /* Fills at most cap entries of buf and returns how many limits the arm has. */
  size_t (*limits)(void* user_data, teleop_joint_limit* buf, size_t cap);
  bool (*read_joints)(void* user_data, teleop_joints* out);
  /* values[i] is the target of the joint named names[i]. The entries come in
     no promised order, not the order the descriptor declared: match each
     name to the arm's joint (writing values[i] to the arm's i-th joint drives
     the wrong joints). The arrays belong to the library and live until the
     function returns. */
  bool (*write_joints)(void* user_data, const teleop_joints* joints);
  /* May also be called from the stall watchdog's thread. */
  bool (*torque_enable)(void* user_data, bool on);
  bool (*connect)(void* user_data);
  void (*disconnect)(void* user_data);
} teleop_arm_driver;

/* The operator's input device (24 bytes). */
typedef struct teleop_operator_source {
  void* user_data;
  teleop_descriptor (*descriptor)(void* user_data);
  bool (*read_joints)(void* user_data, teleop_joints* out);
} teleop_operator_source;

/* An RPC method of the follower's host. Returns true with a JSON text in
 * *out_result, or false with a failure text (NULL or "" gives "rpc handler
 * failed"). The library never frees *out_result; it must stay readable until
 * the handler has returned. */
typedef bool (*teleop_rpc_handler)(void* user_data, const char* method, const char* payload_json,
                                   char** out_result);

/* A borrowed camera frame (56 bytes); release it with teleop_frame_release. */
typedef struct teleop_frame {
  const uint8_t* data;
  size_t len;
  uint32_t width;
  uint32_t height;
  uint32_t stride; /* the width for I420, 0 for JPEG */
  uint32_t format; /* 0 JPEG, 1 I420 */
  uint64_t t_capture_us;
  uint32_t frame_id;
  void* guard;
} teleop_frame;

/* How well the frame-to-joint join is going (64 bytes). */
typedef struct teleop_sync_quality {
  uint64_t rows;
  double rows_per_s;
  double skew_p50_ms;
  double skew_max_ms;
  double interp_mean_ms;
  double interp_max_ms;
  double coverage;
  uint64_t frames_unsynced;
} teleop_sync_quality;

TELEOP_API uint32_t teleop_abi_version(void);

/* ---- follower */
/* NULL when an argument is NULL or the settings cannot run (control_hz 0, a
 * camera without width or height, two cameras under one label). There is no
 * record and so no last error: the refusal is logged as an error line on
 * standard error, naming the NULL argument, or the field and its value, also
 * when it is the first call the process makes (unless TARNWICK_LOG or
 * TELEOP_LOG turns the library's logging off). */
TELEOP_API teleop_follower* teleop_follower_new(const teleop_session_config* config,
                                                const teleop_follower_settings* settings,
                                                const teleop_arm_driver* driver);
TELEOP_API void teleop_follower_free(teleop_follower* follower);
TELEOP_API int teleop_follower_connect(teleop_follower* follower);
/* Bits 0-7 target written, 8-15 write_ok, 16-23 observed, 32-63 event count.
 * write_ok is 1 only when the tick wrote a target and the write succeeded: a
 * holding tick with no target, no observation and no events returns 0. */
TELEOP_API uint64_t teleop_follower_tick(teleop_follower* follower, uint64_t now_us);
TELEOP_API uint64_t teleop_follower_run(teleop_follower* follower, uint32_t hz, uint64_t n);
TELEOP_API const char* teleop_follower_event_kind(const teleop_follower* follower, uint32_t index);
TELEOP_API const char* teleop_follower_event_payload(const teleop_follower* follower, uint32_t index);
TELEOP_API const char* teleop_follower_last_error(const teleop_follower* follower);
TELEOP_API uint64_t teleop_follower_frame_handle(const teleop_follower* follower);
TELEOP_API void teleop_follower_estop(teleop_follower* follower, const char* source);
TELEOP_API void teleop_follower_clear_estop(teleop_follower* follower);
/* Re-arms after a failsafe trip when resume_requires_reclaim is set, and
 * restores torque after a torque-off failsafe. Returns 1 (0 only on an
 * internal failure), also when there was nothing to re-arm or the record is
 * not connected: teleop_follower_state tells whether the arm went active. */
TELEOP_API int teleop_follower_arm(teleop_follower* follower);
/* "disconnected", "holding", "active", "estopped" or "torque_off". */
TELEOP_API const char* teleop_follower_state(teleop_follower* follower);
TELEOP_API const char* teleop_follower_stats_json(teleop_follower* follower);
TELEOP_API const char* teleop_follower_active_operator(teleop_follower* follower);
TELEOP_API void teleop_follower_set_active_operator(teleop_follower* follower, const char* identity);
TELEOP_API void teleop_follower_register_rpc(teleop_follower* follower, const char* method, void* user_data,
                                             teleop_rpc_handler handler);
TELEOP_API int teleop_follower_start_recording(teleop_follower* follower, const char* root);
TELEOP_API void teleop_follower_stop_recording(teleop_follower* follower);

/* ---- leader */
/* NULL when an argument is NULL; logged as for teleop_follower_new, naming it. */
TELEOP_API teleop_leader* teleop_leader_new(const teleop_session_config* config,
                                            const teleop_leader_settings* settings,
                                            const teleop_operator_source* source);
TELEOP_API void teleop_leader_free(teleop_leader* leader);
TELEOP_API int teleop_leader_connect(teleop_leader* leader);
/* One operator period; returns the number of events it produced. Each tick
 * sends at most one joint command, so the host's tick rate is the command
 * rate (publish_hz does not pace it). A joint command goes out only while this leader holds the lease and the deadman is
 * held (teleop_leader_hold_deadman): with the deadman released nothing is
 * commanded, whatever the follower's require_deadman (that setting only
 * decides whether the follower's watchdog is fed by heartbeats that report
 * the deadman released). Heartbeats go out in every state, carrying the
 * deadman's state; an action chunk needs the lease, not the deadman. */
TELEOP_API uint64_t teleop_leader_tick(teleop_leader* leader, uint64_t now_us);
TELEOP_API const char* teleop_leader_event_kind(const teleop_leader* leader, uint32_t index);
TELEOP_API const char* teleop_leader_event_payload(const teleop_leader* leader, uint32_t index);
TELEOP_API const char* teleop_leader_last_error(const teleop_leader* leader);
TELEOP_API uint64_t teleop_leader_frame_handle(const teleop_leader* leader);
TELEOP_API void teleop_leader_estop(teleop_leader* leader);
/* Asks for the lease and waits up to timeout_s for the grant, ticking this
 * leader meanwhile; 1 once it holds the lease, 0 when the grant did not come
 * in time (and at once before teleop_leader_connect). A wait that runs out
 * sets no last error, unless the robot's grant was refused because its
 * joints are not the operator's: the last error then begins "schema
 * mismatch: " and says how they differ (joints only one side has, another
 * wire order, a joint's group, space or units, or that the robot has not
 * announced its joints yet); the robot sees a grant followed at once by a
 * release. The grant is sent only
 * while the follower ticks: with both roles in one process, the follower
 * must be ticked on another thread, or the wait always runs out.
 * Each claim goes out twice, and once more when the leader adopts the
 * robot's announce before a grant has come; the robot answers each with the
 * same lease. So one claim gives "granted" events with one "lease", usually
 * two or three (one when the claims went out before the robot was in the
 * room), not always in one tick: a "granted" event means the lease is held
 * now, not that it is new; tell leases apart by their number. */
TELEOP_API int teleop_leader_claim_control(teleop_leader* leader, double timeout_s);
/* Before teleop_leader_connect every call returns 0 ("call connect() before
 * tick()"); on a connected leader releasing never fails. With
 * max_misalignment at 0 or above (or NaN, which refuses every squeeze), a
 * squeeze is refused (0, the reason as the last error) unless the
 * operator's pose is within that limit of the robot's: "cannot arm: <joint>
 * differs by ...",
 * "cannot arm: no follower state received yet, so the pose difference is
 * unknown" (also when the two share no joint name), "cannot arm: the
 * operator's device could not be read, so the pose difference is unknown"
 * (its read_joints returned false), or "cannot arm: the robot has left the
 * room, so the pose difference is unknown" (a robot that left no longer
 * counts; one heard again counts from its next state). A refused squeeze
 * leaves the deadman as it was: one already held stays held, and commands go
 * on. */
TELEOP_API int teleop_leader_hold_deadman(teleop_leader* leader, bool held);
/* Spacing max(row_dt_us, 1) microseconds; in_reply_to 0 means none. */
TELEOP_API int teleop_leader_send_action_chunk(teleop_leader* leader, const teleop_joints* rows, size_t n_rows,
                                               uint32_t row_dt_us, uint64_t in_reply_to);
/* "null" on failure (before connect), with the last error saying why; NULL
 * only on an internal failure. This call also fills the
 * leader's frame slots with the camera images of the row it returns, until
 * the next call: teleop_frame_acquire on teleop_leader_frame_handle finds a
 * leader's frames only after it (a tick alone fills none). */
TELEOP_API const char* teleop_leader_observation_json(teleop_leader* leader);
TELEOP_API const char* teleop_leader_perform_rpc(teleop_leader* leader, const char* peer, const char* method,
                                                 const char* payload, double timeout_s);
TELEOP_API int teleop_leader_quality(teleop_leader* leader, teleop_sync_quality* out);
/* The sequence number of the last command or action chunk the robot took in
 * for a write, as its newest state reports it; -1 before connect, until the
 * robot has taken a first command, and after it restarts its session. It says nothing of whether the
 * arm moved: a write the arm refuses (write_joints returning false) still
 * counts, also while every write fails and the arm holds (reason
 * robot_fault). Whether the arm moved shows on the robot's side:
 * teleop_follower_state ("holding" after a refused write), its
 * "joint_write_fault" event, and write_ok in its recording's applied rows. */
TELEOP_API int32_t teleop_leader_applied_seq(teleop_leader* leader);
TELEOP_API uint64_t teleop_leader_commands_sent(teleop_leader* leader);
TELEOP_API const char* teleop_leader_active_operator(teleop_leader* leader);
TELEOP_API void teleop_leader_set_active_operator(teleop_leader* leader, const char* identity);
TELEOP_API const char* teleop_leader_peer_id(teleop_leader* leader);
TELEOP_API const char* teleop_leader_robot_peer(teleop_leader* leader);
TELEOP_API const char* teleop_leader_remote_stats_json(teleop_leader* leader);

/* ---- frames: any thread, by frame handle id */
/* format 0 JPEG, 1 I420, 2 RGB, 3 BGR, anything else JPEG. The pixels are
 * copied once, on the calling thread (RGB and BGR converted to I420 there),
 * so the buffer is the host's again when the call returns.
 * 1: the frame reached the live follower with this frame handle; it may still
 * be dropped there: before a successful teleop_follower_connect, under a label no camera
 * declares (a warning names the label the first time, for the first 32
 * labels a follower warns of; later labels are dropped without a word), with fewer
 * I420 bytes than width and height need, or RGB/BGR narrower or lower than
 * 2 pixels or shorter than width * height * 3 bytes (a debug line). A camera declared without pushed mixes pushed
 * frames with its own test pattern (a warning the first time).
 * 0: data NULL, len 0, label NULL or not valid UTF-8, no live follower has
 * this frame handle (freed, or never), or an internal failure (logged). */
TELEOP_API int teleop_follower_push_frame(uint64_t frame_handle, const char* label, const uint8_t* data,
                                          size_t len, uint32_t width, uint32_t height, uint32_t format,
                                          uint64_t captured_us_ago);
/* 1 when out was filled; the pixels are not copied and stay valid until released.
 * A follower's slots hold its cameras' newest frames after each tick that
 * took an observation; a
 * leader's hold the images of the row teleop_leader_observation_json last
 * returned. */
TELEOP_API int teleop_frame_acquire(uint64_t frame_handle, const char* label, teleop_frame* out);
/* Sets frame->guard to NULL, so a second release does nothing. */
TELEOP_API void teleop_frame_release(teleop_frame* frame);

/* ---- REST helpers: result and last error kept per calling thread */
TELEOP_API const char* teleop_api_create_room(const char* token, const char* base, double timeout_s);
TELEOP_API const char* teleop_api_start_cloud_recording(const char* token, const char* base, const char* room_id,
                                                        const char* dataset_json, double timeout_s);
TELEOP_API const char* teleop_api_end_cloud_recording(const char* token, const char* base, const char* room_id,
                                                      double timeout_s);
TELEOP_API const char* teleop_api_start_conversion(const char* token, const char* base, const char* recording_id,
                                                   const char* dataset_json, double timeout_s);
TELEOP_API const char* teleop_api_list_conversions(const char* token, const char* base, const char* recording_id,
                                                   double timeout_s);
TELEOP_API const char* teleop_api_last_error(void);

TELEOP_API void teleop_reset_loopback(const char* meeting_id);

#ifdef __cplusplus
}
#endif

#endif
