/*
 * A C host of the teleoperation library. Without options, a robot process
 * and an operator in one loopback meeting. The robot's simulated arm is a
 * first-order lag with limits and one pushed camera; its own thread ticks it
 * at 200 Hz, as a robot process would. The operator follows the arm's pose
 * plus a sine from the main thread. Each record is touched by one thread
 * only. Exits non-zero unless every step of the script held.
 *
 * With --role follower or --role leader it is one of the two in a hosted
 * room, as the robot's and the operator's own programs would be, each
 * waiting on what it sees with a deadline (--help says which).
 */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "teleop.h"

/* The layout the library reads, checked here as the host compiles it. */
#define AT(type, member, offset) _Static_assert(offsetof(type, member) == (offset), #type "." #member)
/* Every offset below assumes 8-byte pointers and size_t; if a field in teleop.h changes type or
   order, the build stops here. */
_Static_assert(sizeof(teleop_session_config) == 48, "teleop_session_config");
AT(teleop_session_config, meeting_id, 0);
AT(teleop_session_config, token, 8);
AT(teleop_session_config, name, 16);
AT(teleop_session_config, signaling_base_url, 24);
AT(teleop_session_config, robot_id, 32);
AT(teleop_session_config, loopback, 40);
/* The three bools sit at bytes 40 to 42, then padding moves watchdog_timeout_s up to the 8-byte
   boundary at 48. */
_Static_assert(sizeof(teleop_follower_settings) == 120, "teleop_follower_settings");
AT(teleop_follower_settings, control_hz, 0);
AT(teleop_follower_settings, observation_hz, 8);
AT(teleop_follower_settings, telemetry_hz, 16);
AT(teleop_follower_settings, announce_hz, 24);
AT(teleop_follower_settings, stats_hz, 32);
AT(teleop_follower_settings, torque_control, 40);
AT(teleop_follower_settings, auto_episode, 41);
AT(teleop_follower_settings, host_clock, 42);
AT(teleop_follower_settings, watchdog_timeout_s, 48);
AT(teleop_follower_settings, max_staleness_ms, 56);
AT(teleop_follower_settings, slew, 64);
AT(teleop_follower_settings, require_deadman, 72);
AT(teleop_follower_settings, on_starvation, 76);
AT(teleop_follower_settings, resume_requires_reclaim, 80);
AT(teleop_follower_settings, cameras, 88);
AT(teleop_follower_settings, camera_count, 96);
AT(teleop_follower_settings, video_bitrate, 104);
AT(teleop_follower_settings, keyframe_interval_s, 112);
_Static_assert(sizeof(teleop_camera) == 40, "teleop_camera");
AT(teleop_camera, label, 0);
AT(teleop_camera, width, 8);
AT(teleop_camera, height, 12);
AT(teleop_camera, fps, 16);
AT(teleop_camera, pushed, 20);
AT(teleop_camera, device, 24);
AT(teleop_camera, fourcc, 32);
_Static_assert(sizeof(teleop_leader_settings) == 48, "teleop_leader_settings");
AT(teleop_leader_settings, publish_hz, 0);
AT(teleop_leader_settings, heartbeat_hz, 4);
AT(teleop_leader_settings, stats_hz, 8);
AT(teleop_leader_settings, max_misalignment, 16);
AT(teleop_leader_settings, tol_ms, 24);
AT(teleop_leader_settings, sync_video, 32);
AT(teleop_leader_settings, host_clock, 33);
AT(teleop_leader_settings, robot_id, 40);
_Static_assert(sizeof(teleop_descriptor) == 40, "teleop_descriptor");
AT(teleop_descriptor, robot_id, 0);
AT(teleop_descriptor, profile, 8);
AT(teleop_descriptor, groups, 16);
AT(teleop_descriptor, group_count, 24);
AT(teleop_descriptor, control_hz, 32);
_Static_assert(sizeof(teleop_group) == 40, "teleop_group");
AT(teleop_group, name, 0);
AT(teleop_group, names, 8);
AT(teleop_group, name_count, 16);
AT(teleop_group, space, 24);
AT(teleop_group, units, 32);
_Static_assert(sizeof(teleop_joints) == 24, "teleop_joints");
AT(teleop_joints, names, 0);
AT(teleop_joints, values, 8);
AT(teleop_joints, count, 16);
_Static_assert(sizeof(teleop_joint_limit) == 24, "teleop_joint_limit");
AT(teleop_joint_limit, joint, 0);
AT(teleop_joint_limit, min, 8);
AT(teleop_joint_limit, max, 16);
_Static_assert(sizeof(teleop_arm_driver) == 64, "teleop_arm_driver");
AT(teleop_arm_driver, user_data, 0);
AT(teleop_arm_driver, descriptor, 8);
AT(teleop_arm_driver, limits, 16);
AT(teleop_arm_driver, read_joints, 24);
AT(teleop_arm_driver, write_joints, 32);
AT(teleop_arm_driver, torque_enable, 40);
AT(teleop_arm_driver, connect, 48);
AT(teleop_arm_driver, disconnect, 56);
_Static_assert(sizeof(teleop_operator_source) == 24, "teleop_operator_source");
AT(teleop_operator_source, user_data, 0);
AT(teleop_operator_source, descriptor, 8);
AT(teleop_operator_source, read_joints, 16);
_Static_assert(sizeof(teleop_frame) == 56, "teleop_frame");
AT(teleop_frame, data, 0);
AT(teleop_frame, len, 8);
AT(teleop_frame, width, 16);
AT(teleop_frame, height, 20);
AT(teleop_frame, stride, 24);
AT(teleop_frame, format, 28);
AT(teleop_frame, t_capture_us, 32);
AT(teleop_frame, frame_id, 40);
AT(teleop_frame, guard, 48);
_Static_assert(sizeof(teleop_sync_quality) == 64, "teleop_sync_quality");
AT(teleop_sync_quality, rows, 0);
AT(teleop_sync_quality, rows_per_s, 8);
AT(teleop_sync_quality, skew_p50_ms, 16);
AT(teleop_sync_quality, skew_max_ms, 24);
AT(teleop_sync_quality, interp_mean_ms, 32);
AT(teleop_sync_quality, interp_max_ms, 40);
AT(teleop_sync_quality, coverage, 48);
AT(teleop_sync_quality, frames_unsynced, 56);
#undef AT

/* kNames, kMin and kMax are parallel arrays indexed by joint, so all three must keep the same
   order and length JOINTS. */
#define JOINTS 3
#define CAM_W 640
#define CAM_H 480
static const char* const kNames[JOINTS] = {"shoulder", "elbow", "wrist"};
static const double kMin[JOINTS] = {-1.5, -2.0, -2.5};
static const double kMax[JOINTS] = {1.5, 2.0, 2.5};

/* CHECK counts a failure and goes on, so one run reports every failed step; main's exit code is
   non-zero if any check failed. */
static int failures = 0;
/* The first variadic argument is joined to a literal prefix, so it must itself be a string
   literal. */
#define CHECK(cond, ...)                                  \
  do {                                                    \
    if (!(cond)) {                                        \
      fprintf(stderr, "c host: check failed: " __VA_ARGS__); \
      fprintf(stderr, "\n");                              \
      ++failures;                                         \
    }                                                     \
  } while (0)

/* Uses a monotonic clock, so a change to the wall clock cannot make elapsed times jump or go
   negative. */
static uint64_t mono_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* Sleeps to an absolute deadline, so a late tick shortens the next sleep instead of pushing every
   later tick back; a deadline already past returns at once. */
static void sleep_until_us(uint64_t deadline) {
  const uint64_t now = mono_us();
  if (deadline <= now) return;
  const uint64_t d = deadline - now;
  struct timespec ts = {(time_t)(d / 1000000u), (long)(d % 1000000u) * 1000L};
  nanosleep(&ts, NULL);
}

/* ---- the simulated arm: a first-order lag towards its target, clamped */

typedef struct sim_arm {
  /* mu guards pos, target, read_buf and last_us, which arm_read and arm_write change; writes is
     atomic and stays outside the lock. */
  pthread_mutex_t mu;
  double pos[JOINTS];
  double target[JOINTS];
  /* arm_read hands the library a pointer into read_buf, so the values stay valid until the next
     arm_read overwrites them. */
  double read_buf[JOINTS];
  /* arm_init leaves this at 0, and arm_connect sets it to now; otherwise the first settle would
     integrate over the whole clock value. */
  uint64_t last_us;
  teleop_group group;
  atomic_ulong writes; /* every target written to the arm, whichever thread wrote it */
} sim_arm;

/* Caller must hold mu. k = 1 - exp(-dt/0.05) is a 50 ms time constant: at 200 Hz dt is 0.005 s and
   k is about 0.095, so each tick closes about 9.5% of the gap, and 50 ms of ticks close about 63%. */
static void arm_settle(sim_arm* a) {
  const uint64_t now = mono_us();
  const double dt = (double)(now - a->last_us) / 1e6;
  const double k = 1.0 - exp(-dt / 0.05);
  for (int i = 0; i < JOINTS; ++i) a->pos[i] += (a->target[i] - a->pos[i]) * k;
  a->last_us = now;
}

/* The descriptor points at the arm's own group, so the arm must outlive any use of the descriptor;
   one group, control rate 200. */
static teleop_descriptor arm_descriptor(void* user) {
  sim_arm* a = user;
  teleop_descriptor d = {"c-arm", "lag", &a->group, 1, 200};
  return d;
}

/* Writes at most cap entries but always returns JOINTS, so a return larger than cap shows the list
   was cut short. */
static size_t arm_limits(void* user, teleop_joint_limit* buf, size_t cap) {
  (void)user;
  for (size_t i = 0; i < JOINTS && i < cap; ++i) {
    buf[i].joint = kNames[i];
    buf[i].min = kMin[i];
    buf[i].max = kMax[i];
  }
  return JOINTS;
}

/* Settles first, so the pose includes the time since the last call, and copies it under the lock.
   The caller gets pointers into static names and read_buf, with no copy of its own. */
static bool arm_read(void* user, teleop_joints* out) {
  sim_arm* a = user;
  pthread_mutex_lock(&a->mu);
  arm_settle(a);
  memcpy(a->read_buf, a->pos, sizeof a->pos);
  pthread_mutex_unlock(&a->mu);
  out->names = kNames;
  out->values = a->read_buf;
  out->count = JOINTS;
  return true;
}

/* Settles toward the old target before taking the new one, so the elapsed time is spent on the
   target that was in force. Names it does not know are skipped, and values are clamped: an elbow
   command of 2.7 becomes 2.0. */
static bool arm_write(void* user, const teleop_joints* j) {
  sim_arm* a = user;
  pthread_mutex_lock(&a->mu);
  arm_settle(a);
  for (size_t i = 0; i < j->count; ++i) {
    for (int k = 0; k < JOINTS; ++k) {
      if (strcmp(j->names[i], kNames[k]) == 0) {
        double v = j->values[i];
        a->target[k] = v < kMin[k] ? kMin[k] : v > kMax[k] ? kMax[k] : v;
      }
    }
  }
  pthread_mutex_unlock(&a->mu);
  /* Counted after the lock is let go, once per call, even when no name matched. */
  atomic_fetch_add(&a->writes, 1);
  return true;
}

static bool arm_torque(void* user, bool on) {
  (void)user;
  (void)on;
  return true;
}

static bool arm_connect(void* user) {
  sim_arm* a = user;
  a->last_us = mono_us();
  return true;
}

/* ---- the operator: the arm's pose when it started, plus a sine */

typedef struct operator_dev {
  /* base is the pose streaming starts from; the main thread sets t_s before each leader tick, and
     buf holds what op_read last returned. */
  double base[JOINTS];
  double t_s;
  double buf[JOINTS];
  teleop_group group;
} operator_dev;

/* Reports the same robot id, profile and rate as the arm, with a group built from the same joint
   names. */
static teleop_descriptor op_descriptor(void* user) {
  operator_dev* o = user;
  teleop_descriptor d = {"c-arm", "lag", &o->group, 1, 200};
  return d;
}

static bool op_read(void* user, teleop_joints* out) {
  operator_dev* o = user;
  /* Amplitude 0.2 rad at 0.5 Hz, with joint i shifted by i radians: at t_s = 0 the elbow reads
     base + 0.2·sin(1), about base + 0.168. */
  for (int i = 0; i < JOINTS; ++i) o->buf[i] = o->base[i] + 0.2 * sin(2.0 * 3.14159265 * 0.5 * o->t_s + i);
  out->names = kNames;
  out->values = o->buf;
  out->count = JOINTS;
  return true;
}

/* ---- the RPC method the robot serves */

static char rpc_answer[128];
/* The answer lives in one static buffer, so each call overwrites the last one, and snprintf cuts
   it to 127 characters. A payload of 64 characters or more is answered as null. The method and
   payload are put in as they are, with no escaping. */
static bool rpc_handler(void* user, const char* method, const char* payload, char** out) {
  (void)user;
  snprintf(rpc_answer, sizeof rpc_answer, "{\"method\":\"%s\",\"echo\":%s}", method,
           strlen(payload) < 64 ? payload : "null");
  *out = rpc_answer;
  return true;
}

/* ---- the robot's thread */

typedef struct robot {
  teleop_follower* f;
  sim_arm* arm;
  /* Taken once in robot_init, and used by the robot thread to push the camera's frames. */
  uint64_t frame_handle;
  bool clear_estop; /* the one-process script lets its own operator's e-stop go */
  /* Set by the main thread and checked once per tick, so the loop ends within about one 5 ms
     period. */
  atomic_bool stop;
  atomic_int saw_estop;
  atomic_ulong ticks;
  /* Counts ticks whose packed result had a non-zero low byte. */
  atomic_ulong applied;
  /* Latched to 1 the first time a tick ends in state "active", and never reset. */
  atomic_int was_active;
  /* A lease ended after the robot had been active: its holder is gone. */
  atomic_int holder_gone;
  char released_why[64]; /* written before holder_gone is set, read after */
  /* Set by an episode-start event and cleared by an episode-end event; the follower role waits on
     it before leaving. */
  atomic_int episode_open;
  atomic_int episodes_ended;
  /* Arm writes made in ticks after which the robot ran under a live lease
     (state "active"); every other write was made with no holder. */
  atomic_ulong writes_leased;
} robot;

/* The text of "why" in a released event's payload, cut to fit. */
static void copy_why(char* dst, size_t cap, const char* payload) {
  /* Copies from just after the first "why":" up to the next quote, or up to cap - 1 characters,
     with no unescaping: a payload {"why":"left"} gives "left". A null payload or a missing key
     gives "". cap must be at least 1. */
  const char* p = payload ? strstr(payload, "\"why\":\"") : NULL;
  size_t n = 0;
  if (p) {
    p += strlen("\"why\":\"");
    while (p[n] && p[n] != '"' && n + 1 < cap) ++n;
    memcpy(dst, p, n);
  }
  dst[n] = '\0';
}

/* The buffer holds one byte per pixel for the first plane plus half as much again: 640·480·1.5 =
   460800 bytes. If malloc fails, frames are skipped and ticking goes on. */
static void* robot_main(void* arg) {
  robot* r = arg;
  uint8_t* frame = malloc((size_t)CAM_W * CAM_H * 3 / 2);
  /* next moves forward 5000 µs per loop from this start, giving 200 ticks a second on an absolute
     schedule. */
  uint64_t next = mono_us();
  uint64_t last_frame = 0;
  uint8_t shade = 0;
  int active_before = 0; /* the state the tick started from */
  while (!atomic_load(&r->stop)) {
    const uint64_t now = mono_us();
    /* The difference in the write counter across the tick is the number of arm writes made during
       that tick. */
    const unsigned long writes_before = atomic_load(&r->arm->writes);
    /* In the packed result, the low byte is used to count applied ticks and the top 32 bits give
       the number of events this tick queued. */
    const uint64_t packed = teleop_follower_tick(r->f, now);
    const unsigned long written = atomic_load(&r->arm->writes) - writes_before;
    atomic_fetch_add(&r->ticks, 1);
    if (packed & 0xFF) atomic_fetch_add(&r->applied, 1);
    /* The tick's events stay readable until the next call on the record. */
    const uint32_t events = (uint32_t)(packed >> 32);
    for (uint32_t i = 0; i < events; ++i) {
      const char* kind = teleop_follower_event_kind(r->f, i);
      /* Only the first release after the robot has been active is recorded; a release seen before
         any active state is ignored. */
      if (kind && strcmp(kind, "released") == 0 && atomic_load(&r->was_active) && !atomic_load(&r->holder_gone)) {
        copy_why(r->released_why, sizeof r->released_why, teleop_follower_event_payload(r->f, i));
        atomic_store(&r->holder_gone, 1);
      } else if (kind && strcmp(kind, "episode") == 0) {
        const char* payload = teleop_follower_event_payload(r->f, i);
        /* Start and end are found by substring in the payload text. An end both clears the open
           flag and counts one more ended episode. */
        if (payload && strstr(payload, "\"action\":\"start\"")) atomic_store(&r->episode_open, 1);
        if (payload && strstr(payload, "\"action\":\"end\"")) {
          atomic_store(&r->episode_open, 0);
          atomic_fetch_add(&r->episodes_ended, 1);
        }
      }
    }
    /* 33000 µs gives about 30 frames a second, matching the camera's fps; because last_frame
       starts at 0, the first frame goes out on the first tick. */
    if (frame && now - last_frame >= 33000) {
      /* shade wraps after 255, so each frame differs from the one before; the second plane is
         filled with a fixed 128. */
      memset(frame, shade++, (size_t)CAM_W * CAM_H);
      memset(frame + CAM_W * CAM_H, 128, (size_t)CAM_W * CAM_H / 2);
      teleop_follower_push_frame(r->frame_handle, "front", frame, (size_t)CAM_W * CAM_H * 3 / 2, CAM_W, CAM_H, 1,
                                 0);
      last_frame = now;
    }
    /* The state is read after the tick, so it includes any grant, release or e-stop the tick just
       handled. */
    const char* state = teleop_follower_state(r->f);
    const int active_after = state && strcmp(state, "active") == 0;
    if (active_after) atomic_store(&r->was_active, 1);
    /* A tick may apply a command taken under the lease and then the release
       queued behind it, or take a grant and then the first command: a write
       in a tick that started or ended active was made under the lease. */
    if (active_before || active_after) atomic_fetch_add(&r->writes_leased, written);
    /* The state after this tick becomes the starting state of the next, for the leased-write rule
       above. */
    active_before = active_after;
    /* When clear_estop is false, the e-stop stays latched and the state stays "estopped" for the
       rest of the run. */
    if (state && strcmp(state, "estopped") == 0) {
      atomic_store(&r->saw_estop, 1);
      if (r->clear_estop) teleop_follower_clear_estop(r->f);
    }
    /* If a tick runs past its slot, the next deadline is already over and the loop runs again at
       once to catch up. */
    next += 5000;
    sleep_until_us(next);
  }
  free(frame);
  return NULL;
}

/* Must run before the thread is created, since the thread reads all of these; atomic_init sets the
   atomics without atomic operations. */
static void robot_init(robot* r, teleop_follower* f, sim_arm* arm, bool clear_estop) {
  r->f = f;
  r->arm = arm;
  r->frame_handle = teleop_follower_frame_handle(f);
  r->clear_estop = clear_estop;
  atomic_init(&r->stop, false);
  atomic_init(&r->saw_estop, 0);
  atomic_init(&r->ticks, 0);
  atomic_init(&r->applied, 0);
  atomic_init(&r->was_active, 0);
  atomic_init(&r->holder_gone, 0);
  r->released_why[0] = '\0';
  atomic_init(&r->episode_open, 0);
  atomic_init(&r->episodes_ended, 0);
  atomic_init(&r->writes_leased, 0);
}

/* ---- the options */

typedef enum role_kind { ROLE_ALL, ROLE_FOLLOWER, ROLE_LEADER } role_kind;

typedef struct options {
  bool hosted;
  role_kind role;
  const char* signaling; /* NULL: SIGNALING_BASE_URL, else the service's */
  const char* meeting;
  const char* token; /* never printed */
  const char* out;   /* the follower's recording root; NULL: none */
  /* The leader streams this many seconds; the follower waits that long plus WAIT_FOR_PEER_US for
     the lease to end. */
  double seconds;
} options;

/* How long one role waits for its far end to show up (the follower to be
   driven, the leader for the robot's state): the far end's program may start
   later and its hosted join take a while on a loaded machine. */
#define WAIT_FOR_PEER_US 60000000u
/* The timeout passed to teleop_leader_claim_control in the leader role. */
#define CLAIM_TIMEOUT_S 10.0
/* After the lease ends, how long the robot goes on ticking for the end of
   an episode the operator opened: the operator asks for it on another topic
   than its release, so the two can arrive in either order; a loaded
   machine's room can be seconds late with either. */
#define EPISODE_END_WAIT_US 10000000u
/* How long it goes on ticking after that, so that the room hears the
   robot's own publish of the episode's end before it leaves: a leave does
   not wait for publishes in flight, and nothing the robot sees tells it
   that the room has taken that one. */
#define LINGER_US 500000u

static const char kUsage[] =
    "usage: teleop_c_host [--room loopback|hosted] [--role all|follower|leader]\n"
    "                     [--signaling URL] [--meeting ID] [--token TEXT]\n"
    "                     [--seconds N] [--out DIR]\n"
    "\n"
    "Without options, a robot and an operator in one loopback meeting, the robot\n"
    "ticked on its own thread: a pushed camera, an action chunk, an RPC, an e-stop.\n"
    "\n"
    "  --room R         loopback (default) or hosted\n"
    "  --role R         all (default): robot and operator in this process;\n"
    "                   follower: the robot alone, ticking until the operator that\n"
    "                   drove it has let go or left; leader: the operator alone,\n"
    "                   streaming for N seconds once it has the robot's state,\n"
    "                   then releasing and leaving. One role needs a hosted room.\n"
    "  --signaling URL  the signalling base URL (default SIGNALING_BASE_URL, else\n"
    "                   the service's)\n"
    "  --meeting ID     the meeting id (needed by a hosted room)\n"
    "  --token TEXT     the room token (default TARNWICK_TOKEN); never printed\n"
    "  --seconds N      the leader's seconds of streaming, 0.5 to 3600 (default\n"
    "                   5); the follower waits N + 60 s for it to go\n"
    "  --out DIR        the follower records its session folder under DIR\n"
    "  --help           this text\n"
    "\n"
    "A role waits up to 60 s for its far end (the follower to be driven, the\n"
    "leader for the robot's state) and 10 s for the lease. Exits 0 when its\n"
    "goal was reached, 1 when not, 2 on bad arguments.\n";

/* Returns 2 so a caller can pass it straight on as the exit code; value may be NULL to print only
   the message. */
static int refuse(const char* what, const char* value) {
  fprintf(stderr, "teleop_c_host: %s%s%s (teleop_c_host --help lists the options)\n", what, value ? ": " : "",
          value ? value : "");
  return 2;
}

/* 0 when `o` is filled, 2 on bad arguments, -1 after --help. */
static int parse_options(int argc, char** argv, options* o) {
  /* Zeroing leaves every text option NULL, hosted false and role ROLE_ALL, the first enumerator. */
  memset(o, 0, sizeof *o);
  o->seconds = 5.0;
  const char* room = "loopback";
  const char* role = "all";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      fputs(kUsage, stdout);
      return -1;
    }
    /* slot is the variable the next argument fills; giving an option twice keeps the later value. */
    const char** slot = strcmp(a, "--room") == 0        ? &room
                        : strcmp(a, "--role") == 0      ? &role
                        : strcmp(a, "--signaling") == 0 ? &o->signaling
                        : strcmp(a, "--meeting") == 0   ? &o->meeting
                        : strcmp(a, "--token") == 0     ? &o->token
                        : strcmp(a, "--out") == 0       ? &o->out
                        : NULL;
    const bool is_seconds = strcmp(a, "--seconds") == 0;
    if (!slot && !is_seconds) {
      /* A value in the wrong place may be the token: it is never repeated. */
      if (a[0] != '-') {
        /* A bare word is reported only by position, never by its text. */
        fprintf(stderr, "teleop_c_host: unknown argument at position %d (not repeated here: it may be a token)\n", i);
        return 2;
      }
      return refuse("unknown argument", a);
    }
    /* An option given as the last argument, with no value after it, is refused. */
    if (i + 1 >= argc) return refuse("a value is missing after", a);
    const char* v = argv[++i];
    if (is_seconds) {
      char* end = NULL;
      const double s = strtod(v, &end);
      /* strtod must use up the whole text, and the negated range test also rejects NaN: "2x",
         "nan" and "0.4" all fail. */
      if (end == v || *end != '\0' || !(s >= 0.5 && s <= 3600.0)) return refuse("--seconds takes 0.5 to 3600", v);
      o->seconds = s;
    } else {
      *slot = v;
    }
  }
  /* room and role are checked only after the loop, so a bad value is reported once whatever its
     position. */
  if (strcmp(room, "hosted") == 0) {
    o->hosted = true;
  } else if (strcmp(room, "loopback") != 0) {
    return refuse("--room takes loopback or hosted", room);
  }
  if (strcmp(role, "follower") == 0) {
    o->role = ROLE_FOLLOWER;
  } else if (strcmp(role, "leader") == 0) {
    o->role = ROLE_LEADER;
  } else if (strcmp(role, "all") != 0) {
    return refuse("--role takes all, follower or leader (the C interface has no recorder)", role);
  }
  if (o->role != ROLE_ALL && !o->hosted) {
    return refuse("a loopback room lives in one process: --role follower or leader needs --room hosted", NULL);
  }
  if (o->meeting && !*o->meeting) return refuse("--meeting takes a non-empty id", NULL);
  if (o->out && !*o->out) return refuse("--out takes a folder", NULL);
  /* The environment is read only when --token was not given; an empty token is refused below only
     for a hosted room. */
  if (!o->token) o->token = getenv("TARNWICK_TOKEN");
  if (o->hosted) {
    if (!o->meeting) return refuse("a hosted room needs --meeting ID", NULL);
    if (!o->token || !*o->token) return refuse("a hosted room needs a token: --token TEXT or TARNWICK_TOKEN", NULL);
  }
  return 0;
}

/* A loopback session is given NULL for token and signalling URL, and its last field is true; a
   hosted one passes both through. */
static teleop_session_config session_config(const options* o, const char* meeting, const char* name,
                                            const char* robot_id) {
  const teleop_session_config c = {meeting, o->hosted ? o->token : NULL, name, o->hosted ? o->signaling : NULL,
                                   robot_id, !o->hosted};
  return c;
}

/* ---- the robot's and the operator's settings */

static void arm_init(sim_arm* arm) {
  /* Zeroing first leaves pos, target, read_buf and last_us at 0 before the mutex and counter are
     set up; the group's strings are static literals. */
  memset(arm, 0, sizeof *arm);
  pthread_mutex_init(&arm->mu, NULL);
  atomic_init(&arm->writes, 0);
  arm->group.name = "arm";
  arm->group.names = kNames;
  arm->group.name_count = JOINTS;
  arm->group.space = "position";
  arm->group.units = "rad";
}

/* Fields not set here stay zero from the memset. fs keeps cam's address rather than a copy of the
   camera. */
static void follower_settings_init(teleop_follower_settings* fs, const teleop_camera* cam) {
  memset(fs, 0, sizeof *fs);
  fs->control_hz = 200;
  fs->observation_hz = 30;
  fs->telemetry_hz = 1;
  fs->announce_hz = 1;
  fs->torque_control = true;
  fs->watchdog_timeout_s = 0.5;
  fs->max_staleness_ms = 500;
  fs->slew = 0.2;
  fs->cameras = cam;
  fs->camera_count = 1;
  fs->keyframe_interval_s = 2.0;
}

static void leader_settings_init(teleop_leader_settings* ls) {
  memset(ls, 0, sizeof *ls);
  ls->publish_hz = 200;
  ls->heartbeat_hz = 10;
  ls->max_misalignment = -1;
  ls->tol_ms = 40;
  ls->sync_video = true;
}

/* ---- robot and operator in one process */

static int run_all(const options* o) {
  /* The process id makes the default meeting id differ between two runs on one machine at the same
     time. */
  char own_meeting[64];
  snprintf(own_meeting, sizeof own_meeting, "c-host-%ld", (long)getpid());
  const char* meeting = o->meeting ? o->meeting : own_meeting;
  /* mkdtemp rewrites the XXXXXX in place, so root must be a writable array and not a pointer to a
     literal. */
  char root[] = "/tmp/teleop-c-host-XXXXXX";
  if (!mkdtemp(root)) {
    perror("mkdtemp");
    return 2;
  }
  CHECK(teleop_abi_version() == 1, "abi version");

  sim_arm arm;
  arm_init(&arm);
  /* Initialisers follow the field order checked by the asserts above; disconnect is left NULL. */
  const teleop_arm_driver driver = {&arm, arm_descriptor, arm_limits, arm_read, arm_write, arm_torque, arm_connect,
                                    NULL};
  /* pushed is true and device and fourcc are NULL: frames for "front" come only from robot_main's
     pushes. */
  const teleop_camera cam = {"front", CAM_W, CAM_H, 30, true, NULL, NULL};
  teleop_follower_settings fs;
  follower_settings_init(&fs, &cam);
  const teleop_session_config fc = session_config(o, meeting, "robot", "c-arm");
  teleop_follower* f = teleop_follower_new(&fc, &fs, &driver);
  CHECK(f != NULL, "follower_new");

  operator_dev op;
  memset(&op, 0, sizeof op);
  /* Copying the arm's group gives the operator the same joint names, space and units as the robot. */
  op.group = arm.group;
  const teleop_operator_source source = {&op, op_descriptor, op_read};
  teleop_leader_settings ls;
  leader_settings_init(&ls);
  const teleop_session_config lc = session_config(o, meeting, "operator", "op-1");
  teleop_leader* l = teleop_leader_new(&lc, &ls, &source);
  CHECK(l != NULL, "leader_new");
  if (!f || !l) return 1;

  /* 1. */
  CHECK(teleop_follower_tick(f, mono_us()) == 0, "tick before connect");
  /* Expects the exact error text, so a change to that message in the library breaks this check. */
  CHECK(teleop_follower_last_error(f) && strcmp(teleop_follower_last_error(f), "call connect() before tick()") == 0,
        "tick before connect: %s", teleop_follower_last_error(f));

  /* 2. */
  CHECK(teleop_follower_connect(f) == 1, "follower connect: %s", teleop_follower_last_error(f));
  CHECK(teleop_leader_connect(l) == 1, "leader connect: %s", teleop_leader_last_error(l));
  /* Records under the temporary root, which is removed at the end of the run. */
  CHECK(teleop_follower_start_recording(f, root) == 1, "recording: %s", teleop_follower_last_error(f));
  teleop_follower_register_rpc(f, "status", NULL, rpc_handler);
  robot r;
  /* clear_estop is true: in this script the robot thread clears the e-stop its own operator sends. */
  robot_init(&r, f, &arm, true);
  pthread_t thread;
  /* From here on only the robot thread calls into f; the main thread touches f again only after
     pthread_join. */
  if (pthread_create(&thread, NULL, robot_main, &r) != 0) return 2;
  /* 3. */
  int claimed = teleop_leader_claim_control(l, 3.0);
  /* Waits up to 3 s for the grant before streaming starts. */
  CHECK(claimed == 1, "claim_control: %s", teleop_leader_last_error(l));
  CHECK(teleop_leader_hold_deadman(l, true) == 1, "deadman: %s", teleop_leader_last_error(l));
  const uint64_t start = mono_us();
  uint64_t next = start;
  int saw_camera = 0;
  int acquired = 0;
  /* Two seconds of commands, and longer while no frame has come: a loaded
     machine can take that long to bring up the camera. */
  while (mono_us() - start < 2000000u || (!acquired && mono_us() - start < 10000000u)) {
    /* The operator's sine runs on time since streaming began. */
    op.t_s = (double)(mono_us() - start) / 1e6;
    teleop_leader_tick(l, mono_us());
    /* 4. */
    if (!acquired) {
      const char* obs = teleop_leader_observation_json(l);
      /* The frame is taken only once the observation lists "front" as its first image. */
      if (obs && strstr(obs, "\"images\":[\"front\"")) {
        saw_camera = 1;
        teleop_frame frame;
        memset(&frame, 0, sizeof frame);
        if (teleop_frame_acquire(teleop_leader_frame_handle(l), "front", &frame) == 1) {
          CHECK(frame.stride == frame.width, "stride %u width %u", frame.stride, frame.width);
          CHECK(frame.format == 1, "format %u", frame.format);
          teleop_frame_release(&frame);
          /* teleop_frame_release is expected to clear guard in the caller's struct. */
          CHECK(frame.guard == NULL, "guard cleared");
          acquired = 1;
        }
      }
    }
    /* The same absolute 5 ms schedule as the robot thread. */
    next += 5000;
    sleep_until_us(next);
  }
  CHECK(saw_camera, "the observation never listed the camera");
  CHECK(acquired, "no frame acquired");

  /* 5. */
  double values[20][JOINTS];
  /* Each row points into values, which must stay alive through the send. */
  teleop_joints rows[20];
  for (int i = 0; i < 20; ++i) {
    /* A ramp: row i puts 0.01·i on every joint, so the rows go from 0 to 0.19 rad. */
    for (int k = 0; k < JOINTS; ++k) values[i][k] = 0.01 * i;
    rows[i].names = kNames;
    rows[i].values = values[i];
    rows[i].count = JOINTS;
  }
  CHECK(teleop_leader_send_action_chunk(l, rows, 20, 20000, 0) == 1, "chunk: %s", teleop_leader_last_error(l));
  /* A chunk with no rows must be refused, with the exact message checked next. */
  CHECK(teleop_leader_send_action_chunk(l, rows, 0, 20000, 0) == 0, "empty chunk accepted");
  CHECK(strcmp(teleop_leader_last_error(l), "an action chunk needs at least one row") == 0, "empty chunk: %s",
        teleop_leader_last_error(l));

  /* 6. */
  const char* answer = teleop_leader_perform_rpc(l, teleop_leader_robot_peer(l), "status", "{\"q\":1}", 3.0);
  /* The answer comes from rpc_handler on the robot side, so it must echo the method name. */
  CHECK(answer != NULL, "rpc: %s", teleop_leader_last_error(l));
  CHECK(answer && strstr(answer, "\"method\":\"status\""), "rpc answer %s", answer ? answer : "NULL");

  /* 7. */
  teleop_leader_estop(l);
  /* The leader keeps ticking while it waits, up to 10 s, for the robot thread to report the
     estopped state. */
  const uint64_t wait_from = mono_us();
  while (!atomic_load(&r.saw_estop) && mono_us() - wait_from < 10000000u) {
    teleop_leader_tick(l, mono_us());
    sleep_until_us(mono_us() + 5000);
  }
  CHECK(atomic_load(&r.saw_estop), "the robot never saw the e-stop");

  /* 8. */
  const int32_t seq = teleop_leader_applied_seq(l);
  const uint64_t sent = teleop_leader_commands_sent(l);
  /* The thread is stopped and joined before f is freed, since it calls into f on every tick. */
  atomic_store(&r.stop, true);
  pthread_join(thread, NULL);
  const unsigned long applied = atomic_load(&r.applied);
  const unsigned long ticks = atomic_load(&r.ticks);
  /* Recording stops before the follower is freed; the loopback meeting is reset only after both
     records have left it. */
  teleop_follower_stop_recording(f);
  teleop_leader_free(l);
  teleop_follower_free(f);
  if (!o->hosted) teleop_reset_loopback(meeting);
  CHECK(applied > 0, "no command applied");
  /* applied_seq was read while the leader was still alive. */
  CHECK(seq >= 0, "applied_seq %d", (int)seq);

  char cmd[128];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "c host: could not remove %s\n", root);
  printf("c host: %lu robot ticks, %lu applied, %llu commands sent, applied_seq %d, %d failed checks\n", ticks,
         applied, (unsigned long long)sent, (int)seq, failures);
  return failures == 0 ? 0 : 1;
}

/* ---- the robot alone */

static int run_follower(const options* o) {
  sim_arm arm;
  arm_init(&arm);
  const teleop_arm_driver driver = {&arm, arm_descriptor, arm_limits, arm_read, arm_write, arm_torque, arm_connect,
                                    NULL};
  const teleop_camera cam = {"front", CAM_W, CAM_H, 30, true, NULL, NULL};
  teleop_follower_settings fs;
  follower_settings_init(&fs, &cam);
  /* parse_options has already required a meeting id for a hosted room, so o->meeting is not NULL
     here. */
  const teleop_session_config fc = session_config(o, o->meeting, "robot", "c-arm");
  teleop_follower* f = teleop_follower_new(&fc, &fs, &driver);
  if (!f) {
    fprintf(stderr, "c host follower: the library refused the follower's settings\n");
    return 1;
  }
  if (teleop_follower_connect(f) != 1) {
    printf("c host follower: the join failed: %s\n", teleop_follower_last_error(f));
    teleop_follower_free(f);
    return 1;
  }
  if (o->out && teleop_follower_start_recording(f, o->out) != 1) {
    printf("c host follower: recording under %s failed: %s\n", o->out, teleop_follower_last_error(f));
    teleop_follower_free(f);
    return 1;
  }
  teleop_follower_register_rpc(f, "status", NULL, rpc_handler);
  /* An e-stop from the room stays latched: only this robot's own host may
     clear it, and this one does not. */
  robot r;
  /* clear_estop is false here: an e-stop from the room is left latched. */
  robot_init(&r, f, &arm, false);
  pthread_t thread;
  if (pthread_create(&thread, NULL, robot_main, &r) != 0) {
    teleop_follower_free(f);
    return 1;
  }

  const uint64_t start = mono_us();
  uint64_t active_from = 0, gone_at = 0, settled_at = 0;
  /* With --seconds 5, the robot waits up to 65 s after it first becomes active for the holder to
     go. */
  const uint64_t leave_wait_us = (uint64_t)(o->seconds * 1e6) + WAIT_FOR_PEER_US;
  for (;;) {
    const uint64_t now = mono_us();
    /* Times are taken when this 10 ms poll notices a flag, so each can be up to one poll after the
       event. */
    if (!active_from && atomic_load(&r.was_active)) active_from = now;
    if (!gone_at && atomic_load(&r.holder_gone)) gone_at = now;
    /* Settled once the episode is closed, or once EPISODE_END_WAIT_US has passed since the holder
       went. */
    if (gone_at && !settled_at && (!atomic_load(&r.episode_open) || now - gone_at > EPISODE_END_WAIT_US)) {
      settled_at = now;
    }
    if (settled_at && now - settled_at >= LINGER_US) break;
    /* Gives up if no operator has driven the arm within WAIT_FOR_PEER_US. */
    if (!active_from && now - start > WAIT_FOR_PEER_US) break;
    if (active_from && !gone_at && now - active_from > leave_wait_us) break;
    sleep_until_us(now + 10000);
  }
  /* Read before stopping the thread, so only an episode still open during normal running counts as
     left open. */
  const bool episode_left_open = atomic_load(&r.episode_open) != 0;
  atomic_store(&r.stop, true);
  pthread_join(thread, NULL);
  /* The thread is joined, so the main thread is now the only caller on f. */
  const char* state = teleop_follower_state(f);
  char last_state[32];
  /* The state text is copied before the record is freed. */
  snprintf(last_state, sizeof last_state, "%s", state ? state : "?");
  if (o->out) teleop_follower_stop_recording(f);
  teleop_follower_free(f);

  const bool active = atomic_load(&r.was_active) != 0;
  const bool gone = atomic_load(&r.holder_gone) != 0;
  printf("c host follower: %s, %lu ticks, %lu applied, last state %s, e-stop %s\n",
         !active ? "never active (no operator drove the arm within 60 s)"
         : gone  ? "active, then the lease ended"
                 : "active, but the operator had not let go by the deadline",
         atomic_load(&r.ticks), atomic_load(&r.applied), last_state, atomic_load(&r.saw_estop) ? "seen" : "not seen");
  if (gone) printf("c host follower: the lease ended: %s\n", r.released_why[0] ? r.released_why : "?");
  /* Read once the record is freed: a write its teardown made counts too. */
  const unsigned long writes = atomic_load(&arm.writes);
  const unsigned long leased = atomic_load(&r.writes_leased);
  /* Writes minus leased writes, held at zero if leased is the larger of the two. */
  printf("c host follower: %lu arm writes, %lu of them with no live lease holder\n", writes,
         writes > leased ? writes - leased : 0ul);
  printf("c host follower: %d episodes ended%s\n", atomic_load(&r.episodes_ended),
         episode_left_open ? ", one still open when it stopped (ended by its stop)" : "");
  /* Success needs both an active period and the end of the lease that followed it. */
  return active && gone ? 0 : 1;
}

/* ---- the operator alone */

/* The value of "name" in the "joints" object of an observation text. */
static bool joint_value(const char* obs, const char* name, double* out) {
  /* The first '}' after "joints":{ bounds the search, and the key must come before it. With
     {"joints":{"shoulder":0.1,"elbow":-0.3}} and "elbow", out is -0.3. A missing key, a non-number
     or a value that is not finite gives false. */
  const char* joints = obs ? strstr(obs, "\"joints\":{") : NULL;
  if (!joints) return false;
  const char* end = strchr(joints, '}');
  char key[32];
  snprintf(key, sizeof key, "\"%s\":", name);
  const char* at = strstr(joints, key);
  if (!at || !end || at > end) return false;
  char* stop = NULL;
  const double v = strtod(at + strlen(key), &stop);
  if (stop == at + strlen(key) || !isfinite(v)) return false;
  *out = v;
  return true;
}

static int run_leader(const options* o) {
  operator_dev op;
  memset(&op, 0, sizeof op);
  /* Builds the same group arm_init gives the arm, so the robot can match these joints to its own. */
  op.group.name = "arm";
  op.group.names = kNames;
  op.group.name_count = JOINTS;
  op.group.space = "position";
  op.group.units = "rad";
  const teleop_operator_source source = {&op, op_descriptor, op_read};
  teleop_leader_settings ls;
  leader_settings_init(&ls);
  const teleop_session_config lc = session_config(o, o->meeting, "operator", "op-1");
  teleop_leader* l = teleop_leader_new(&lc, &ls, &source);
  if (!l) {
    fprintf(stderr, "c host leader: the library refused the leader's settings\n");
    return 1;
  }
  if (teleop_leader_connect(l) != 1) {
    printf("c host leader: the join failed: %s\n", teleop_leader_last_error(l));
    teleop_leader_free(l);
    return 1;
  }

  /* The operator starts where the robot is. */
  bool have_state = false;
  const uint64_t start = mono_us();
  /* Polls until all three joint values appear, or WAIT_FOR_PEER_US passes. */
  while (!have_state && mono_us() - start < WAIT_FOR_PEER_US) {
    teleop_leader_tick(l, mono_us());
    const char* obs = teleop_leader_observation_json(l);
    double pose[JOINTS];
    bool all = true;
    /* Stops at the first joint that is missing, leaving all false. */
    for (int i = 0; i < JOINTS && all; ++i) all = joint_value(obs, kNames[i], &pose[i]);
    if (all) {
      /* The robot's current pose becomes the centre of the sine, so streaming starts near where
         the arm already is. */
      memcpy(op.base, pose, sizeof pose);
      have_state = true;
    }
    sleep_until_us(mono_us() + 5000);
  }
  /* Control is claimed only once the robot's state has been seen. */
  const bool granted = have_state && teleop_leader_claim_control(l, CLAIM_TIMEOUT_S) == 1;
  bool deadman = false;
  if (granted) {
    deadman = teleop_leader_hold_deadman(l, true) == 1;
    const uint64_t from = mono_us();
    uint64_t next = from;
    /* Streams only while the deadman is held, for --seconds seconds on the 5 ms schedule. */
    while (deadman && mono_us() - from < (uint64_t)(o->seconds * 1e6)) {
      op.t_s = (double)(mono_us() - from) / 1e6;
      teleop_leader_tick(l, mono_us());
      next += 5000;
      sleep_until_us(next);
    }
    if (deadman) (void)teleop_leader_hold_deadman(l, false);
  }
  /* Counters and the error text are read before teleop_leader_free; the error is copied into why,
     cut to 159 characters. */
  const uint64_t sent = teleop_leader_commands_sent(l);
  const int32_t seq = teleop_leader_applied_seq(l);
  const char* error = teleop_leader_last_error(l);
  char why[160];
  snprintf(why, sizeof why, "%s", error ? error : "");
  /* Freeing the record releases the lease and leaves the room. */
  teleop_leader_free(l);

  printf("c host leader: %s, %llu commands sent, applied_seq %d\n",
         !have_state ? "never had the robot's state within 60 s (no robot with this arm's joints)"
         : !granted  ? "had the robot's state, but the lease was not granted within 10 s"
         : !deadman  ? "granted, but the deadman could not be held"
                     : "granted, streamed, released and left",
         (unsigned long long)sent, (int)seq);
  if (why[0]) printf("c host leader: last error: %s\n", why);
  /* Success needs the grant, a held deadman and at least one command sent. */
  return granted && deadman && sent > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  options o;
  const int parsed = parse_options(argc, argv, &o);
  /* -1 means --help was printed, which exits 0; a positive value is the exit code for bad
     arguments. */
  if (parsed < 0) return 0;
  if (parsed > 0) return parsed;
  /* ROLE_ALL falls through to run_all after the switch. */
  switch (o.role) {
    case ROLE_FOLLOWER: return run_follower(&o);
    case ROLE_LEADER: return run_leader(&o);
    case ROLE_ALL: break;
  }
  return run_all(&o);
}
