/*
 * Each block below gives a record's interface name and passes each field to the visitor `v` as a
 * name and a reference into `r`. The same visitor calls serve every use of the record: table.cpp's
 * FieldsJson turns them into the manifest's field list, with the names given here and in this
 * order. A field that is added, renamed or moved here therefore changes what the host is told. A
 * field whose type is itself a record, such as `cameras`, `safety` or `groups`, refers to that
 * record's own block.
 */
#pragma once
// Each record of the interface, its fields once, in declared order: lift,
// lower, the declaration table and the signature checksums all read them
// from here. Declared defaults are the host's: the library always receives
// every field.
#include "binding/leader_records.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/records.hpp"
#include "ffi/codec.hpp"
#include "ffi/enums.hpp"

// In the records' own namespace: the codec finds record_name and fields by
// argument-dependent lookup.
namespace teleop::binding {

TELEOP_FFI_RECORD(SessionConfig, "SessionConfig") {
  v("meeting_id", r.meeting_id);
  v("token", r.token);
  v("name", r.name);
  v("signaling_base_url", r.signaling_base_url);
  v("robot_id", r.robot_id);
  v("loopback", r.loopback);
}

// Carried inside FollowerSettings through its `cameras` field.
TELEOP_FFI_RECORD(CameraSpecFfi, "CameraSpecFfi") {
  v("label", r.label);
  v("width", r.width);
  v("height", r.height);
  v("fps", r.fps);
  v("pushed", r.pushed);
  v("device", r.device);
  v("fourcc", r.fourcc);
}

// Carried inside FollowerSettings through its `safety` field.
TELEOP_FFI_RECORD(SafetyFfi, "SafetyFfi") {
  v("watchdog_timeout_s", r.watchdog_timeout_s);
  v("max_staleness_ms", r.max_staleness_ms);
  v("slew", r.slew);
  v("slew_per_joint", r.slew_per_joint);
  v("require_deadman", r.require_deadman);
  v("on_starvation", r.on_starvation);
  v("resume_requires_reclaim", r.resume_requires_reclaim);
}

TELEOP_FFI_RECORD(FollowerSettings, "FollowerSettings") {
  v("control_hz", r.control_hz);
  v("observation_hz", r.observation_hz);
  v("telemetry_hz", r.telemetry_hz);
  v("announce_hz", r.announce_hz);
  v("stats_hz", r.stats_hz);
  v("torque_control", r.torque_control);
  v("cloud_recording", r.cloud_recording);
  v("cloud_recording_timeout_s", r.cloud_recording_timeout_s);
  v("auto_episode", r.auto_episode);
  v("host_clock", r.host_clock);
  v("cameras", r.cameras);
  // The Default text is parsed as JSON into the manifest's "default" entry, so "null" becomes a
  // JSON null there, not a string. Fields given no Default have no default key at all.
  v("video_bitrate", r.video_bitrate, ffi::Default{"null"});
  // "2.0" is parsed into a JSON number, not a string.
  v("keyframe_interval_s", r.keyframe_interval_s, ffi::Default{"2.0"});
  v("safety", r.safety);
}

TELEOP_FFI_RECORD(LeaderSettings, "LeaderSettings") {
  v("publish_hz", r.publish_hz);
  v("heartbeat_hz", r.heartbeat_hz);
  v("stats_hz", r.stats_hz);
  v("max_misalignment", r.max_misalignment);
  v("tol_ms", r.tol_ms);
  v("max_wait_ms", r.max_wait_ms);
  v("hold_ms", r.hold_ms);
  v("sync_video", r.sync_video);
  v("host_clock", r.host_clock);
  // Last field, with a null default, as `video_bitrate` has in FollowerSettings.
  v("robot_id", r.robot_id, ffi::Default{"null"});
}

TELEOP_FFI_RECORD(RecorderSettings, "RecorderSettings") {
  v("root", r.root);
  v("recording_id", r.recording_id);
  v("tol_ms", r.tol_ms);
  v("max_wait_ms", r.max_wait_ms);
  v("obs_hold_s", r.obs_hold_s);
  v("status_period_s", r.status_period_s);
}

TELEOP_FFI_RECORD(PushedFrame, "PushedFrame") {
  v("label", r.label);
  v("data", r.data);
  v("width", r.width);
  v("height", r.height);
  v("format", r.format);
  v("captured_us_ago", r.captured_us_ago);
}

// Carried inside DescriptorFfi through its `groups` field.
TELEOP_FFI_RECORD(GroupFfi, "GroupFfi") {
  v("name", r.name);
  v("names", r.names);
  v("space", r.space);
  v("units", r.units);
}

TELEOP_FFI_RECORD(DescriptorFfi, "DescriptorFfi") {
  v("robot_id", r.robot_id);
  v("profile", r.profile);
  v("groups", r.groups);
  v("control_hz", r.control_hz);
  v("capabilities", r.capabilities);
}

TELEOP_FFI_RECORD(JointLimit, "JointLimit") {
  v("joint", r.joint);
  v("min", r.min);
  v("max", r.max);
}

TELEOP_FFI_RECORD(Telemetry, "Telemetry") {
  v("load", r.load);
  v("temp_c", r.temp_c);
}

TELEOP_FFI_RECORD(TeleopEvent, "TeleopEvent") {
  v("kind", r.kind);
  v("payload", r.payload);
}

// Nests other values: `events` refers to the TeleopEvent record declared above.
TELEOP_FFI_RECORD(TickPlan, "TickPlan") {
  v("target", r.target);
  v("write_ok", r.write_ok);
  v("observed", r.observed);
  v("events", r.events);
}

TELEOP_FFI_RECORD(Observation, "Observation") {
  v("observation_id", r.observation_id);
  v("t_capture_us", r.t_capture_us);
  v("capture_ts_ms", r.capture_ts_ms);
  v("joints", r.joints);
  v("frames", r.frames);
}

TELEOP_FFI_RECORD(SyncedObservation, "SyncedObservation") {
  v("joints", r.joints);
  v("images", r.images);
  v("observation_id", r.observation_id);
  v("t_capture_us", r.t_capture_us);
  v("capture_ts_ms", r.capture_ts_ms);
  v("interpolated_ms", r.interpolated_ms);
  v("bracketed", r.bracketed);
  v("exact", r.exact);
  v("skew_ms", r.skew_ms);
  v("missing", r.missing);
}

TELEOP_FFI_RECORD(SyncQuality, "SyncQuality") {
  v("rows", r.rows);
  v("rows_per_s", r.rows_per_s);
  v("skew_p50_ms", r.skew_p50_ms);
  v("skew_max_ms", r.skew_max_ms);
  v("interp_mean_ms", r.interp_mean_ms);
  v("interp_max_ms", r.interp_max_ms);
  v("coverage", r.coverage);
  v("frames_unsynced", r.frames_unsynced);
}

// A single-field record: the host sees a record named StatsReport with one field, `json`.
TELEOP_FFI_RECORD(StatsReport, "StatsReport") { v("json", r.json); }

// The interface name differs from the C++ type: the manifest and host know this record only as
// "ClosedEpisode".
TELEOP_FFI_RECORD(ClosedEpisodeRecord, "ClosedEpisode") {
  v("dir", r.dir);
  v("meta_json", r.meta_json);
}

TELEOP_FFI_RECORD(LimitEventFfi, "LimitEventFfi") {
  v("joint", r.joint);
  v("requested", r.requested);
  v("applied", r.applied);
  v("rule", r.rule);
}

}  // namespace teleop::binding
