/*
 * Converts the C structures a host passes across the binding into the library's own types, and
 * wraps a host's C function tables as the arm driver, operator source and RPC handler the library
 * calls. Text crossing in either direction goes through from_c and to_c_string: null pointers read
 * as empty strings and invalid UTF-8 is repaired lossily. The static_asserts fix every size and
 * offset the host was built against. The containment helpers catch exceptions, handing each
 * catch-all to util::pass_forced_unwind first; contain_follower and contain_leader log a failure,
 * record it on the handle's record and then try to e-stop the session.
 */
#include "ffi/cabi.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>

#include "binding/logging.hpp"
#include "util/forced_unwind.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

// The C structures are an external format: every size and offset is fixed.
#define TELEOP_AT(type, member, offset) static_assert(offsetof(type, member) == (offset), #type "." #member)
// The offsets below hold only for a target with one-byte bool and eight-byte pointers and size_t.
static_assert(sizeof(bool) == 1 && sizeof(void*) == 8 && sizeof(std::size_t) == 8);
// Five string pointers at 0 through 32, then the one-byte loopback flag, padded to 48.
static_assert(sizeof(teleop_session_config) == 48);
TELEOP_AT(teleop_session_config, meeting_id, 0);
TELEOP_AT(teleop_session_config, token, 8);
TELEOP_AT(teleop_session_config, name, 16);
TELEOP_AT(teleop_session_config, signaling_base_url, 24);
TELEOP_AT(teleop_session_config, robot_id, 32);
TELEOP_AT(teleop_session_config, loopback, 40);
static_assert(sizeof(teleop_follower_settings) == 120);
TELEOP_AT(teleop_follower_settings, control_hz, 0);
TELEOP_AT(teleop_follower_settings, observation_hz, 8);
TELEOP_AT(teleop_follower_settings, telemetry_hz, 16);
TELEOP_AT(teleop_follower_settings, announce_hz, 24);
TELEOP_AT(teleop_follower_settings, stats_hz, 32);
TELEOP_AT(teleop_follower_settings, torque_control, 40);
TELEOP_AT(teleop_follower_settings, auto_episode, 41);
TELEOP_AT(teleop_follower_settings, host_clock, 42);
// The three one-byte flags at 40 to 42 are followed by padding up to this eight-aligned double.
TELEOP_AT(teleop_follower_settings, watchdog_timeout_s, 48);
TELEOP_AT(teleop_follower_settings, max_staleness_ms, 56);
TELEOP_AT(teleop_follower_settings, slew, 64);
TELEOP_AT(teleop_follower_settings, require_deadman, 72);
TELEOP_AT(teleop_follower_settings, on_starvation, 76);
TELEOP_AT(teleop_follower_settings, resume_requires_reclaim, 80);
TELEOP_AT(teleop_follower_settings, cameras, 88);
TELEOP_AT(teleop_follower_settings, camera_count, 96);
TELEOP_AT(teleop_follower_settings, video_bitrate, 104);
TELEOP_AT(teleop_follower_settings, keyframe_interval_s, 112);
static_assert(sizeof(teleop_camera) == 40);
TELEOP_AT(teleop_camera, label, 0);
TELEOP_AT(teleop_camera, width, 8);
TELEOP_AT(teleop_camera, height, 12);
TELEOP_AT(teleop_camera, fps, 16);
TELEOP_AT(teleop_camera, pushed, 20);
TELEOP_AT(teleop_camera, device, 24);
TELEOP_AT(teleop_camera, fourcc, 32);
static_assert(sizeof(teleop_leader_settings) == 48);
TELEOP_AT(teleop_leader_settings, publish_hz, 0);
TELEOP_AT(teleop_leader_settings, heartbeat_hz, 4);
TELEOP_AT(teleop_leader_settings, stats_hz, 8);
TELEOP_AT(teleop_leader_settings, max_misalignment, 16);
TELEOP_AT(teleop_leader_settings, tol_ms, 24);
TELEOP_AT(teleop_leader_settings, sync_video, 32);
TELEOP_AT(teleop_leader_settings, host_clock, 33);
TELEOP_AT(teleop_leader_settings, robot_id, 40);
static_assert(sizeof(teleop_descriptor) == 40);
TELEOP_AT(teleop_descriptor, robot_id, 0);
TELEOP_AT(teleop_descriptor, profile, 8);
TELEOP_AT(teleop_descriptor, groups, 16);
TELEOP_AT(teleop_descriptor, group_count, 24);
TELEOP_AT(teleop_descriptor, control_hz, 32);
static_assert(sizeof(teleop_group) == 40);
TELEOP_AT(teleop_group, name, 0);
TELEOP_AT(teleop_group, names, 8);
TELEOP_AT(teleop_group, name_count, 16);
TELEOP_AT(teleop_group, space, 24);
TELEOP_AT(teleop_group, units, 32);
static_assert(sizeof(teleop_joints) == 24);
TELEOP_AT(teleop_joints, names, 0);
TELEOP_AT(teleop_joints, values, 8);
TELEOP_AT(teleop_joints, count, 16);
static_assert(sizeof(teleop_joint_limit) == 24);
TELEOP_AT(teleop_joint_limit, joint, 0);
TELEOP_AT(teleop_joint_limit, min, 8);
TELEOP_AT(teleop_joint_limit, max, 16);
static_assert(sizeof(teleop_arm_driver) == 64);
TELEOP_AT(teleop_arm_driver, user_data, 0);
TELEOP_AT(teleop_arm_driver, descriptor, 8);
TELEOP_AT(teleop_arm_driver, limits, 16);
TELEOP_AT(teleop_arm_driver, read_joints, 24);
TELEOP_AT(teleop_arm_driver, write_joints, 32);
TELEOP_AT(teleop_arm_driver, torque_enable, 40);
TELEOP_AT(teleop_arm_driver, connect, 48);
TELEOP_AT(teleop_arm_driver, disconnect, 56);
static_assert(sizeof(teleop_operator_source) == 24);
TELEOP_AT(teleop_operator_source, user_data, 0);
TELEOP_AT(teleop_operator_source, descriptor, 8);
TELEOP_AT(teleop_operator_source, read_joints, 16);
static_assert(sizeof(teleop_frame) == 56);
TELEOP_AT(teleop_frame, data, 0);
TELEOP_AT(teleop_frame, len, 8);
TELEOP_AT(teleop_frame, width, 16);
TELEOP_AT(teleop_frame, height, 20);
TELEOP_AT(teleop_frame, stride, 24);
TELEOP_AT(teleop_frame, format, 28);
TELEOP_AT(teleop_frame, t_capture_us, 32);
TELEOP_AT(teleop_frame, frame_id, 40);
TELEOP_AT(teleop_frame, guard, 48);
static_assert(sizeof(teleop_sync_quality) == 64);
TELEOP_AT(teleop_sync_quality, rows, 0);
TELEOP_AT(teleop_sync_quality, rows_per_s, 8);
TELEOP_AT(teleop_sync_quality, skew_p50_ms, 16);
TELEOP_AT(teleop_sync_quality, skew_max_ms, 24);
TELEOP_AT(teleop_sync_quality, interp_mean_ms, 32);
TELEOP_AT(teleop_sync_quality, interp_max_ms, 40);
TELEOP_AT(teleop_sync_quality, coverage, 48);
TELEOP_AT(teleop_sync_quality, frames_unsynced, 56);
#undef TELEOP_AT

namespace teleop::ffi::cabi {

using binding::TeleopError;

// ------------------------------------------------------------ texts

namespace {
// The bytes put in place of each NUL in to_c_string.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Allocates one byte more than the text for the terminator; empty text yields a one-byte "" and
// skips memcpy, whose source may be null.
CText copy_out(std::string_view text) {
  CText out(new char[text.size() + 1]);
  if (!text.empty()) std::memcpy(out.get(), text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}
}  // namespace

// Text without NULs that is already valid UTF-8 is copied unchanged. Otherwise each NUL is
// replaced first, because a C reader would stop at it, and lossy_utf8 then repairs what remains.
// Example: "a\0b" becomes a, the three replacement bytes and b, which is five bytes plus the
// terminator.
CText to_c_string(std::string_view text) {
  if (text.find('\0') == std::string_view::npos && util::is_valid_utf8(text)) return copy_out(text);
  std::string fixed;
  // Each NUL grows the text by two bytes, so the extra 8 covers up to four NULs without
  // reallocating.
  fixed.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      fixed += kReplacement;
    } else {
      fixed += c;
    }
  }
  return copy_out(util::lossy_utf8(fixed));
}

std::string from_c(const char* text) {
  // An unset char* field reads as the empty string, never as an error.
  if (text == nullptr) return {};
  return util::lossy_utf8(std::string_view(text));
}

// ------------------------------------------------------------ conversions

binding::SessionConfig session_config_from_c(const teleop_session_config& c) {
  binding::SessionConfig out;
  out.meeting_id = from_c(c.meeting_id);
  out.token = from_c(c.token);
  out.name = from_c(c.name);
  out.signaling_base_url = from_c(c.signaling_base_url);
  out.robot_id = from_c(c.robot_id);
  out.loopback = c.loopback;
  return out;
}

std::vector<binding::CameraSpecFfi> cameras_from_c(const teleop_follower_settings& s) {
  std::vector<binding::CameraSpecFfi> out;
  // A null array yields no cameras, whatever camera_count says; otherwise camera_count entries are
  // read, so the host must supply that many.
  if (s.cameras == nullptr) return out;
  out.reserve(s.camera_count);
  for (std::size_t i = 0; i < s.camera_count; ++i) {
    const teleop_camera& c = s.cameras[i];
    out.push_back({from_c(c.label), c.width, c.height, c.fps, c.pushed, from_c(c.device), from_c(c.fourcc)});
  }
  return out;
}

binding::FollowerSettings follower_settings_from_c(const teleop_follower_settings& s,
                                                   std::vector<binding::CameraSpecFfi> cameras) {
  binding::FollowerSettings out;
  out.control_hz = s.control_hz;
  out.observation_hz = s.observation_hz;
  out.telemetry_hz = s.telemetry_hz;
  out.announce_hz = s.announce_hz;
  out.stats_hz = s.stats_hz;
  out.torque_control = s.torque_control;
  // Cloud recording has no field in the C struct: it is always off here, with a fixed 90 s
  // timeout.
  out.cloud_recording = false;
  out.cloud_recording_timeout_s = 90.0;
  out.auto_episode = s.auto_episode;
  out.host_clock = s.host_clock;
  out.cameras = std::move(cameras);
  // A bitrate of 0 means none was given.
  out.video_bitrate = s.video_bitrate == 0 ? std::nullopt : std::optional<std::uint32_t>(s.video_bitrate);
  out.keyframe_interval_s = s.keyframe_interval_s > 0 ? s.keyframe_interval_s : 2.0;  // NaN too
  out.safety.watchdog_timeout_s = s.watchdog_timeout_s;
  out.safety.max_staleness_ms = s.max_staleness_ms;
  out.safety.slew = s.slew;
  // The C struct carries only the single slew value, so the per-joint table is left empty.
  out.safety.slew_per_joint.clear();
  out.safety.require_deadman = s.require_deadman;
  // Only the value 1 selects TorqueOff; 0 and any other value, in range or not, select Hold.
  out.safety.on_starvation =
      s.on_starvation == 1 ? binding::FailsafeActionFfi::TorqueOff : binding::FailsafeActionFfi::Hold;
  out.safety.resume_requires_reclaim = s.resume_requires_reclaim;
  return out;
}

binding::LeaderSettings leader_settings_from_c(const teleop_leader_settings& s) {
  binding::LeaderSettings out;
  out.publish_hz = s.publish_hz;
  out.heartbeat_hz = s.heartbeat_hz;
  out.stats_hz = s.stats_hz;
  // NaN is not below 0: it is used as given.
  out.max_misalignment = s.max_misalignment < 0 ? std::nullopt : std::optional<double>(s.max_misalignment);
  out.tol_ms = s.tol_ms;
  // Neither value has a field in the C struct, so both are fixed here.
  out.max_wait_ms = 250.0;
  out.hold_ms = 120.0;
  out.sync_video = s.sync_video;
  out.host_clock = s.host_clock;
  std::string robot = from_c(s.robot_id);
  // A null or empty robot_id leaves the setting unset rather than set to "".
  if (!robot.empty()) out.robot_id = std::move(robot);
  return out;
}

namespace {

// Matching is exact and case-sensitive: "Velocity", an unknown word, empty text and null all give
// Position.
binding::SpaceFfi space_from_c(const char* word) {
  const std::string_view w = word ? word : "";
  if (w == "velocity") return binding::SpaceFfi::Velocity;
  if (w == "effort") return binding::SpaceFfi::Effort;
  return binding::SpaceFfi::Position;
}

// Unmatched words fall back to degrees; "m" selects meters.
binding::UnitsFfi units_from_c(const char* word) {
  const std::string_view w = word ? word : "";
  if (w == "rad") return binding::UnitsFfi::Rad;
  if (w == "m") return binding::UnitsFfi::Meters;
  if (w == "norm") return binding::UnitsFfi::Normalized;
  return binding::UnitsFfi::Deg;
}

// Used when the host gives no descriptor callback: only the id and a 50 Hz control rate are set,
// with no groups.
binding::DescriptorFfi default_descriptor(std::string robot_id) {
  binding::DescriptorFfi d;
  d.robot_id = std::move(robot_id);
  d.control_hz = 50;
  return d;
}

// Shared by both adapters. A missing callback and a false return each become a driver error.
// Because `out` starts zeroed, a callback that returns true without filling it yields an empty
// map.
std::expected<std::map<std::string, double>, TeleopError> read_joints_through(bool (*fn)(void*, teleop_joints*),
                                                                                void* user_data) {
  if (fn == nullptr) return std::unexpected(TeleopError::driver("no read_joints"));
  teleop_joints out{};
  if (!fn(user_data, &out)) return std::unexpected(TeleopError::driver("read_joints failed"));
  return joints_from_c(out);
}

}  // namespace

binding::DescriptorFfi descriptor_from_c(const teleop_descriptor& d) {
  binding::DescriptorFfi out;
  out.robot_id = from_c(d.robot_id);
  out.profile = from_c(d.profile);
  out.control_hz = d.control_hz;
  // As with cameras, a null array means no groups and a null names array means no names, whatever
  // the counts say.
  if (d.groups != nullptr) {
    out.groups.reserve(d.group_count);
    for (std::size_t i = 0; i < d.group_count; ++i) {
      const teleop_group& g = d.groups[i];
      binding::GroupFfi group;
      group.name = from_c(g.name);
      if (g.names != nullptr) {
        group.names.reserve(g.name_count);
        for (std::size_t k = 0; k < g.name_count; ++k) group.names.push_back(from_c(g.names[k]));
      }
      group.space = space_from_c(g.space);
      group.units = units_from_c(g.units);
      out.groups.push_back(std::move(group));
    }
  }
  return out;
}

std::map<std::string, double> joints_from_c(const teleop_joints& j) {
  std::map<std::string, double> out;
  if (j.names == nullptr || j.values == nullptr) return out;
  // Duplicate names keep the last value: names a, a with values 1, 2 give a = 2. A null name
  // becomes the key "".
  for (std::size_t i = 0; i < j.count; ++i) out.insert_or_assign(from_c(j.names[i]), j.values[i]);
  return out;
}

binding::JointLimit limit_from_c(const teleop_joint_limit& l) { return {from_c(l.joint), l.min, l.max}; }

// ------------------------------------------------------------ adapters

binding::DescriptorFfi CArmDriver::descriptor() {
  // A missing callback gives the default descriptor, named "follower".
  if (table_.descriptor == nullptr) return default_descriptor("follower");
  return descriptor_from_c(table_.descriptor(table_.user_data));
}

std::vector<binding::JointLimit> CArmDriver::limits() {
  // A missing callback reports no limits.
  if (table_.limits == nullptr) return {};
  // A count equal to the capacity may mean there are more: ask again with
  // twice the room, from scratch, up to the most we take.
  std::size_t cap = kLimitsFirst;
  std::vector<teleop_joint_limit> buf;
  std::size_t count = 0;
  for (;;) {
    // The buffer is zeroed again on each round, so a callback that writes fewer entries leaves
    // zeros behind rather than entries from the previous round.
    buf.assign(cap, teleop_joint_limit{});
    count = table_.limits(table_.user_data, buf.data(), cap);
    // Stops once the reply fits (count below capacity) or the capacity has reached kLimitsMost.
    if (count < cap || cap >= kLimitsMost) break;
    cap *= 2;
  }
  // Logged when the last round, at the largest capacity, still came back full.
  if (cap >= kLimitsMost && count >= kLimitsMost) {
    util::log::error(kTarget, "the arm reported more than {} joint limits; the rest are being ignored", kLimitsMost);
  }
  // Caps a count the callback reports beyond the buffer it was given.
  const std::size_t n = std::min(count, cap);
  std::vector<binding::JointLimit> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(limit_from_c(buf[i]));
  return out;
}

std::expected<std::map<std::string, double>, TeleopError> CArmDriver::read_joints() {
  return read_joints_through(table_.read_joints, table_.user_data);
}

std::expected<void, TeleopError> CArmDriver::write_joints(const std::map<std::string, double>& target) {
  if (table_.write_joints == nullptr) return std::unexpected(TeleopError::driver("no write_joints"));
  // The arrays are members so their storage is reused across calls; the c_str pointers refer into
  // `target` and stay valid for the duration of the callback.
  names_.clear();
  values_.clear();
  for (const auto& [name, value] : target) {
    // A name with a NUL would be cut short in C: it goes as the empty text.
    names_.push_back(name.find('\0') == std::string::npos ? name.c_str() : "");
    values_.push_back(value);
  }
  // An empty target is passed as null arrays with count 0.
  const teleop_joints joints{target.empty() ? nullptr : names_.data(), target.empty() ? nullptr : values_.data(),
                             target.size()};
  if (!table_.write_joints(table_.user_data, &joints)) return std::unexpected(TeleopError::driver("write_joints failed"));
  return {};
}

std::expected<void, TeleopError> CArmDriver::torque_enable(bool on) {
  if (table_.torque_enable == nullptr) return std::unexpected(TeleopError::driver("no torque_enable"));
  if (!table_.torque_enable(table_.user_data, on)) return std::unexpected(TeleopError::driver("torque_enable failed"));
  return {};
}

std::expected<void, TeleopError> CArmDriver::connect() {
  // Connecting is optional: without a callback the arm counts as connected.
  if (table_.connect == nullptr) return {};
  // Called through its declared type. The returned byte is read as it is
  // rather than tested as a bool: the language promises only 0 and 1, but a
  // host returning another non-zero value still reads as success on the
  // usual ABIs, which hand the byte over unchanged.
  const bool connected = table_.connect(table_.user_data);
  unsigned char byte = 0;
  std::memcpy(&byte, &connected, 1);
  if (byte == 0) return std::unexpected(TeleopError::driver("connect failed"));
  return {};
}

void CArmDriver::disconnect() {
  // Disconnecting is optional as well.
  if (table_.disconnect != nullptr) table_.disconnect(table_.user_data);
}

binding::DescriptorFfi COperatorSource::descriptor() {
  // A missing callback gives the default descriptor, named "operator".
  if (table_.descriptor == nullptr) return default_descriptor("operator");
  return descriptor_from_c(table_.descriptor(table_.user_data));
}

std::expected<std::map<std::string, double>, TeleopError> COperatorSource::read_joints() {
  return read_joints_through(table_.read_joints, table_.user_data);
}

std::expected<nlohmann::json, std::string> CRpcHandler::operator()(std::string_view method,
                                                                  const nlohmann::json& payload) const {
  // Both texts are owned here and outlive the call; the payload crosses as serialized JSON.
  const CText m = to_c_string(method);
  const CText p = to_c_string(util::json::dump(payload));
  char* out = nullptr;
  // `out` starts null, so a handler that sets nothing is read as "".
  const bool ok = handler_(user_data_, m.get(), p.get(), &out);
  // `out` stays the host's: read, never freed.
  const std::string text = from_c(out);
  if (!ok) {
    // A failure that gives no message is reported with a generic text.
    if (text.empty()) return std::unexpected(std::string("rpc handler failed"));
    return std::unexpected(text);
  }
  auto value = util::json::parse_or_error(text);
  // On success the handler's text must parse as JSON; a parse error is passed on with this prefix.
  if (!value) return std::unexpected("handler returned non-JSON: " + value.error().message);
  return std::move(*value);
}

// ------------------------------------------------------------ containment

bool arguments_present(std::string_view entry, std::initializer_list<NamedArgument> arguments) {
  try {
    // Logging is set up before the error below can be written, even on the first call into the
    // library.
    binding::logging::init();
    std::string missing;
    // Every null argument is named, not just the first; for example two null arguments give
    // "name1, name2".
    for (const NamedArgument& a : arguments) {
      if (a.value != nullptr) continue;
      if (!missing.empty()) missing += ", ";
      missing += a.name;
    }
    if (missing.empty()) return true;
    util::log::error(kTarget, "{}: NULL argument: {}", entry, missing);
  } catch (...) {
    // Anything thrown while checking, other than what pass_forced_unwind lets through, is dropped
    // and the call counts as failed.
    util::pass_forced_unwind();
  }
  // Reached both when an argument is null and when checking threw.
  return false;
}

namespace detail {

// Must be called from inside a catch handler: it rethrows the exception in flight to read what(),
// and anything not derived from std::exception yields kNonString.
std::string current_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    util::pass_forced_unwind();
    return std::string(kNonString);
  }
}

// noexcept: a failure while logging is dropped.
void log_plain(std::string_view message) noexcept {
  try {
    util::log::error(kTarget, "something went wrong inside the teleop library ({})", message);
  } catch (...) {
  }
}

namespace {

// Three separate try blocks keep the steps independent: a logging failure does not stop the
// record, and a failed record does not stop the e-stop. Rec must provide record_failure, handle
// and failed.
template <class Rec, class Stop>
void contain_record(Rec& rec, std::string_view message, Stop&& stop) {
  try {
    util::log::error(kTarget, "something went wrong inside the teleop library ({}); the session has been stopped", message);
    util::log::debug(kTarget, "{}{}", kPanicPrefix, message);
  } catch (...) {
  }
  try {
    // The stored failure carries kPanicPrefix, the same prefix the debug log line uses.
    std::string text(kPanicPrefix);
    text += message;
    rec.record_failure(text);
  } catch (...) {
  }
  try {
    // On success the function returns and rec.failed stays as it was.
    stop(*rec.handle);
    return;
  } catch (...) {
    util::pass_forced_unwind();
    // Set only when the e-stop itself threw; the log below describes this as the record refusing
    // further calls.
    rec.failed = true;
    try {
      util::log::error(kTarget,
                 "the e-stop after an internal failure could not be latched ({}); this record refuses further calls",
                 current_message());
    } catch (...) {
    }
  }
}

}  // namespace

void contain_follower(Record<binding::FollowerHandle>& rec, std::string_view message) {
  // The follower's e-stop carries the reason "panic".
  contain_record(rec, message, [](binding::FollowerHandle& h) { h.estop("panic"); });
}

void contain_leader(Record<binding::LeaderHandle>& rec, std::string_view message) {
  // The leader's e-stop takes no reason.
  contain_record(rec, message, [](binding::LeaderHandle& h) { h.estop(); });
}

}  // namespace detail

}  // namespace teleop::ffi::cabi
