// Drives a connected follower core with a script read from the input: data
// frames (commands and chunks with the right fingerprint, heartbeats, raw
// bytes), control messages (claims, releases, e-stops, the active operator,
// RPCs), local operations and advancing instants; on request random position
// limits (inverted and non-finite ones included) and readings with missing,
// NaN and infinite joints at connect, at reconnects and at every restore.
// After every period it checks the envelope against a model of the last
// known position of each joint (the reading connected or restored with, or
// the last target the bus accepted, or a reading the core adopted while it
// held): a target leaves the core only while Active with a lease held; it
// names only joints whose last known position is finite, is within one slew
// step of it and inside the joint's limits (or, for a joint already outside
// them, no farther out). With random readings, observations bring scripted
// readings (some outside the limits, some unusable) and runs of failed
// reads, and writes fail now and then, as a refused or a throwing write
// does; no period that goes Active does so while the latest reading has a
// joint outside its limits, and nothing is written while the position is
// unknown: after a failed write until a usable reading, and once a read has
// failed, later than the watchdog timeout after the last usable reading.
// With the flags' top bit, the arm has 1 to 100 joints instead of three,
// named so that their wire order is not their name order and every other
// name is too long for a short-string buffer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/control_msg.hpp"
#include "control/follower.hpp"
#include "protocol/wire.hpp"
#include "util/json_read.hpp"
#include "script_reader.hpp"

using teleop::control::CameraCapture;
using teleop::control::FollowerCfg;
using teleop::control::FollowerCfgError;
using teleop::control::FollowerControl;
using teleop::control::FollowerCore;
using teleop::control::JointLimits;
using teleop::control::ServoTelemetry;
using teleop::control::TickOutput;
using teleop::control::TorqueAction;
using teleop::control::WriteResult;
using teleop::protocol::FailsafeAction;
using teleop::protocol::Group;
using teleop::protocol::JointMap;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafeState;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Slew;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::protocol::WireSchema;

namespace {

using namespace teleop;

using teleop_fuzz::Reader;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "follower envelope broken: %s\n", what);
  std::abort();
}

// The arm's joints in wire order; set once per input.
std::vector<std::string> g_joints;

std::vector<std::string> joint_names(std::size_t n, bool many) {
  if (!many) return {"j0", "j1", "j2"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    // Descending numbers: the wire order runs against the name order.
    names.push_back((i % 2 ? "a_joint_name_past_the_short_buffer_" : "j") + std::to_string(n - i));
  }
  return names;
}

RobotDescriptor descriptor() {
  RobotDescriptor d;
  d.robot_id = "fuzz-arm";
  // Two groups when there are enough joints: the wire order crosses them.
  const std::size_t half = g_joints.size() > 3 ? g_joints.size() / 2 : g_joints.size();
  d.groups = {Group{"arm", {g_joints.begin(), g_joints.begin() + static_cast<std::ptrdiff_t>(half)}, Space::Position,
                    Units::Rad}};
  if (half < g_joints.size()) {
    d.groups.push_back(Group{"wrist", {g_joints.begin() + static_cast<std::ptrdiff_t>(half), g_joints.end()},
                             Space::Position, Units::Rad});
  }
  return d;
}

const char* const kPeers[] = {"L", "M", "O", ""};

float value_of(std::uint8_t b) {
  // Mostly ordinary values, some far outside the limits.
  return b < 200 ? (static_cast<float>(b) - 100.0f) / 40.0f : (static_cast<float>(b) - 228.0f) * 1000.0f;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A joint value as a servo bus might report it: mostly ordinary, sometimes
// missing (none), NaN or infinite.
std::optional<double> reading_value(Reader& in) {
  const std::uint8_t b = in.byte();
  if (b < 8) return std::nullopt;
  if (b < 12) return kNaN;
  if (b < 14) return kInf;
  if (b < 16) return -kInf;
  return static_cast<double>(value_of(in.byte()));
}

JointMap reading_of(Reader& in) {
  JointMap m;
  for (const std::string& j : g_joints)
    if (const auto v = reading_value(in)) m[j] = *v;
  if (in.byte() & 1) m["extra"] = kNaN;  // not a joint: no problem
  return m;
}

double bound_of(Reader& in) {
  const std::uint8_t b = in.byte();
  if (b == 0) return kNaN;
  if (b == 1) return kInf;
  if (b == 2) return -kInf;
  return static_cast<double>(value_of(b));
}

bool limit_ok(const std::pair<double, double>& l) {
  return std::isfinite(l.first) && std::isfinite(l.second) && l.first <= l.second;
}

// The last known position of each joint; none when unknown or unusable.
using Known = std::map<std::string, std::optional<double>>;

void know(Known& known, const JointMap& reading) {
  for (const std::string& j : g_joints) {
    const auto it = reading.find(j);
    known[j] = it != reading.end() && std::isfinite(it->second) ? std::optional(it->second) : std::nullopt;
  }
}

void forget(Known& known) {
  for (const std::string& j : g_joints) known[j].reset();
}

bool usable(const JointMap& reading) {
  for (const std::string& j : g_joints) {
    const auto it = reading.find(j);
    if (it == reading.end() || !std::isfinite(it->second)) return false;
  }
  return true;
}

bool inside(const JointMap& reading, const JointLimits& limits) {
  for (const auto& [joint, l] : limits) {
    const auto it = reading.find(joint);
    if (it != reading.end() && (it->second < l.first || it->second > l.second)) return false;
  }
  return true;
}

// What the harness knows of the readings the core was given.
struct Readings {
  std::optional<JointMap> latest;  // the last usable reading
  double at = 0.0;                 // when it came
  bool fault_since = false;        // a read failed after it
  bool after_failed_write = false; // a write failed after it

  void usable_reading(const JointMap& r, double t) {
    latest = r;
    at = t;
    fault_since = false;
    after_failed_write = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  SafetyConfig safety;
  const std::uint8_t flags = in.byte();
  const bool many = (flags & 128) != 0;
  g_joints = joint_names(many ? 1 + in.byte() % 100 : 3, many);
  const std::vector<std::string>& joints = g_joints;
  const std::size_t n = joints.size();
  safety.slew = (flags & 1) ? Slew::uniform(0.1) : Slew::per_joint({{joints[1 % n], 0.05}});
  safety.require_deadman = (flags & 2) != 0;
  safety.resume_requires_reclaim = (flags & 4) != 0;
  safety.on_starvation = (flags & 8) ? FailsafeAction::TorqueOff : FailsafeAction::Hold;
  safety.max_staleness_ms = (flags & 16) ? 0.0 : 100.0;
  FollowerCfg cfg;
  cfg.torque_control = true;
  cfg.observation_hz = 50;
  const bool random_limits = (flags & 32) != 0;
  const bool random_readings = (flags & 64) != 0;
  JointLimits limits;
  limits[joints[0]] = {-1.0, 1.0};
  limits[joints[2 % n]] = {-0.5, 2.0};
  if (random_limits) {
    limits.clear();
    for (const std::string& j : joints) {
      if (in.byte() & 1) limits[j] = {bound_of(in), bound_of(in)};
    }
    if (in.byte() & 1) limits["nowhere"] = {bound_of(in), bound_of(in)};
  }
  auto made = FollowerCore::create(descriptor(), limits, safety, cfg);
  // Refused exactly when a joint of the descriptor has an unusable limit.
  bool bad = false;
  for (const auto& [joint, l] : limits) bad = bad || (joint != "nowhere" && !limit_ok(l));
  if (bad != !made) fail("limit check at create");
  if (!made) {
    if (made.error().kind != FollowerCfgError::Kind::PositionLimit) fail("limit refused as another error");
    std::erase_if(limits, [](const auto& e) { return !limit_ok(e.second); });
    made = FollowerCore::create(descriptor(), limits, safety, cfg);
    if (!made) fail("create");
  }
  limits.erase("nowhere");
  FollowerCore core = std::move(*made);
  core.set_lease_seed(0x5eed);
  const WireSchema schema = core.wire_schema();
  double now = 1.0;
  Known known;
  JointMap zero;
  for (const std::string& j : joints) zero[j] = 0.0;
  const JointMap first = random_readings ? reading_of(in) : zero;
  (void)core.connect(first, now, 1.7e12);
  know(known, first);
  const double timeout = core.safety().watchdog_timeout_s;
  Readings readings;
  if (usable(first)) readings.usable_reading(first, now);
  std::uint32_t seq = 0;
  TickOutput tick;
  WriteResult write;

  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const std::uint8_t arg = in.byte();
    const char* peer = kPeers[arg & 3];
    std::optional<std::uint32_t> lease = core.lease();
    if (arg & 4) lease = in.u32();  // a wrong or absent lease now and then
    if ((arg & 12) == 12) lease.reset();
    switch (op % 17) {
      case 0:
        now += static_cast<double>(arg) * 0.002;
        break;
      case 1: {
        protocol::wire::Command c;
        seq += (arg & 0x30) == 0x30 ? 0 : 1 + (arg >> 6);
        c.seq = seq;
        c.sent_us = static_cast<std::uint64_t>(now * 1e6) - (arg & 0x10 ? in.u16() : 0);
        c.lease = lease;
        if (arg & 0x40) c.observation_id = in.byte();
        for (std::size_t j = 0; j < n; ++j) c.joints.push_back(value_of(in.byte()));
        (void)core.on_frame(peer, protocol::wire::encode_command(schema, c), now);
        break;
      }
      case 2: {
        protocol::wire::ActionChunk c;
        seq += 1 + (arg >> 6);
        c.seq = seq;
        c.sent_us = static_cast<std::uint64_t>(now * 1e6);
        c.lease = lease;
        c.row_dt_us = in.u16();
        const int rows = 1 + (in.byte() % 5);
        for (int r = 0; r < rows; ++r) {
          std::vector<float> row;
          for (std::size_t j = 0; j < n; ++j) row.push_back(value_of(in.byte()));
          c.rows.push_back(std::move(row));
        }
        (void)core.on_frame(peer, protocol::wire::encode_chunk(schema, c), now);
        break;
      }
      case 3:
        (void)core.on_frame(peer, protocol::wire::encode_heartbeat(protocol::wire::Heartbeat{lease, (arg & 0x10) != 0,
                                                                   static_cast<std::uint64_t>(now * 1e6)}),
                      now);
        break;
      case 4:
        (void)core.on_control(peer, FollowerControl{FollowerControl::Claim{}});
        break;
      case 5:
        (void)core.on_control(peer, FollowerControl{FollowerControl::Release{lease.value_or(0)}});
        break;
      case 6:
        (void)core.on_control(peer, FollowerControl{FollowerControl::Left{}});
        break;
      case 7:
        (void)core.on_control(peer, FollowerControl{FollowerControl::Estop{}});
        break;
      case 8:
        if (arg & 0x10) {
          (void)core.estop("host");
        } else if (arg & 0x20) {
          (void)core.clear_estop();
        } else {
          (void)core.arm();
        }
        break;
      case 9:
        (void)core.on_control(peer, FollowerControl{FollowerControl::SetActiveOperator{kPeers[(arg >> 4) & 3]}});
        break;
      case 10:
      case 11:
      case 12: {
        const bool was_active = core.state() == SafeState::Active;
        core.control_step_into(now, tick);
        if (tick.target) {
          if (core.state() != SafeState::Active) fail("target outside Active");
          if (!core.lease()) fail("target without a lease");
          if (!readings.latest) fail("target without a usable reading");
          if (!was_active && !inside(*readings.latest, limits)) fail("went Active with a joint read outside its limits");
          if (readings.after_failed_write) fail("target after a failed write before a reading");
          if (readings.fault_since && !(now - readings.at <= timeout)) {
            fail("target while the position is unknown past the watchdog timeout");
          }
          // Every joint of the arm and nothing else: a partial target would
          // leave joints to whatever the bus does with them.
          if (tick.target->size() != n) fail("target does not name exactly the arm's joints");
          for (const auto& [joint, v] : *tick.target) {
            if (!std::isfinite(v)) fail("non-finite target");
            const auto k = known.find(joint);
            if (k == known.end() || !k->second) fail("target for a joint whose position is unknown");
            const double p = *k->second;
            if (!(std::abs(v - p) <= safety.slew.limit_for(joint) + 1e-9)) fail("target beyond one slew step");
            if (const auto l = limits.find(joint); l != limits.end()) {
              const auto [lo, hi] = l->second;
              auto outside = [&](double x) { return x < lo ? lo - x : (x > hi ? x - hi : 0.0); };
              if (outside(v) > outside(p) + 1e-9 || (outside(p) == 0.0 && outside(v) > 0.0))
                fail("target outside the position limits");
            }
          }
          // 0x70: the bus refused the write; 0x60: the write threw, which
          // the runtime reports the same way.
          const bool ok = (arg & 0x70) != 0x70 && (!random_readings || (arg & 0x70) != 0x60);
          core.on_write_result_into(ok, now + 0.0005, 1.7e12 + now * 1000, write);
          if (ok) know(known, *tick.target);
          if (!ok) readings.after_failed_write = true;
        }
        if (tick.torque) {
          const bool ok = (arg & 0x80) == 0;
          std::optional<JointMap> reading = JointMap{};
          for (std::size_t j = 0; j < n; ++j) (*reading)[joints[j]] = static_cast<double>(j + 1) / 10.0;
          if (random_readings && (in.byte() & 1)) reading = std::nullopt;  // the read after the restore failed
          if (random_readings && reading) reading = reading_of(in);
          (void)core.finish_deferred(ok, reading);
          if (ok && *tick.torque == TorqueAction::Restore) {
            // The arm may have moved while its torque was off: only the new
            // reading says where it is.
            if (reading) {
              know(known, *reading);
              if (usable(*reading)) readings.usable_reading(*reading, now);
            } else {
              forget(known);
            }
          }
        }
        if (tick.observe_due) {
          JointMap reading = core.hold_pose();
          std::uint8_t faults = 0;
          if (random_readings) {
            const std::uint8_t how = in.byte();
            if (how & 1) reading = reading_of(in);
            if (how & 2) faults = static_cast<std::uint8_t>(1 + (how >> 2) % 16);  // a run of failed reads
          }
          for (std::uint8_t f = 0; f < faults; ++f) core.note_read_fault("read_joints failed");
          if (faults) readings.fault_since = true;
          if (faults == 0 && usable(reading)) {
            const JointMap held = core.hold_pose();
            (void)core.observe(reading, ServoTelemetry{{{joints[0], 1.0}}, {}},
                               {CameraCapture{"front", now - 0.01, 1.7e12, arg}}, now, 1.7e12 + now * 1000);
            readings.usable_reading(reading, now);
            // The hold pose stays, or becomes the reading (after a hold for
            // want of one or for a breach); never anything else.
            // (Joints only, and NaN equal to NaN: an unusable pose may hold one.)
            auto same = [](const JointMap& x, const JointMap& y) {
              for (const std::string& j : g_joints) {
                const auto a = x.find(j);
                const auto b = y.find(j);
                if ((a == x.end()) != (b == y.end())) return false;
                if (a == x.end()) continue;
                if (!(a->second == b->second) && !(std::isnan(a->second) && std::isnan(b->second))) return false;
              }
              return true;
            };
            if (!same(core.hold_pose(), held)) {
              if (!same(core.hold_pose(), reading)) fail("hold pose changed to something no one read");
              know(known, reading);
            }
          } else if (faults == 0) {
            core.note_read_fault("unusable reading");
            readings.fault_since = true;
          }
        }
        now += 0.005;
        break;
      }
      case 13:
        (void)core.check_stall(now + static_cast<double>(arg) * 0.01);
        break;
      case 14:
        if (random_readings && (arg & 0x20)) {
          const JointMap reading = reading_of(in);
          (void)core.connect(reading, now, 1.7e12 + now * 1000);
          know(known, reading);
          if (usable(reading)) {
            readings.usable_reading(reading, now);
          } else {
            readings = Readings{};
          }
        } else {
          (void)core.on_link((arg & 0x10) != 0, "link");
        }
        break;
      case 15: {
        const std::string raw = in.bytes(arg % 64);
        (void)core.on_frame(peer, raw, now);
        break;
      }
      case 16: {
        const std::string text = in.bytes(arg % 96);
        if (auto v = util::json::parse(text)) {
          const FollowerControl c = control::follower::parse_control(*v);
          if (!c.unknown()) (void)core.on_control(peer, c);
          (void)control::leader::parse_control(*v, peer);
          if (v->is_object() && v->contains("lease")) (void)control::parse_lease((*v)["lease"]);
        }
        break;
      }
    }
    if (core.state() == SafeState::Active && !core.lease()) fail("Active without a lease");
  }
  (void)core.stats_records(now, 1.7e12);
  (void)core.flush_labels();
  return 0;
}
