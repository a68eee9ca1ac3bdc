// Every conversion of the C interface's structures, built from the input:
// texts with invalid UTF-8 and embedded bytes, NULL pointers chosen by flag
// bits, counts no larger than the arrays built, arbitrary doubles and words,
// and a limits function answering fuzzed counts. Nothing may crash, and every
// text that comes out must be valid UTF-8 without a NUL.
//
// Input: one flags byte (bit k: pointer k is NULL), then per text a length
// byte and its bytes, per number its little-endian bytes, in the order the
// code below reads them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/cabi.hpp"
#include "script_reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

using teleop_fuzz::Reader;

void check(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !teleop::util::is_valid_utf8(text)) std::abort();
}
void check_out(const teleop::ffi::cabi::CText& t) {
  if (!t) std::abort();
  check(t.get());
}

double f64(Reader& in) {
  const std::uint64_t bits = in.u64();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The texts of one input; NUL-terminated, kept alive for the whole run.
struct Texts {
  std::deque<std::string> store;
  const char* next(Reader& in, bool null) {
    store.push_back(in.bytes(in.byte() % 24));
    return null ? nullptr : store.back().c_str();
  }
};

struct LimitsScript {
  static inline Reader* in = nullptr;
  static inline Texts* texts = nullptr;
  static std::size_t fill(void*, teleop_joint_limit* buf, std::size_t cap) {
    const std::size_t n = std::min<std::size_t>(in->byte(), cap);
    for (std::size_t i = 0; i < n; ++i) buf[i] = {texts->next(*in, (in->byte() & 1) != 0), f64(*in), f64(*in)};
    const std::uint8_t mode = in->byte();
    return mode < 64 ? n : mode < 128 ? cap : static_cast<std::size_t>(in->u32());
  }
};

void check_descriptor(const teleop::binding::DescriptorFfi& d) {
  check(d.robot_id);
  check(d.profile);
  for (const auto& g : d.groups) {
    check(g.name);
    for (const auto& n : g.names) check(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  teleop::util::log::clear_filter();
  Reader in{data, size};
  Texts texts;
  const std::uint8_t nulls = in.byte();
  auto null = [&](int bit) { return ((nulls >> bit) & 1) != 0; };

  // Texts out.
  const std::string raw = in.bytes(in.byte());
  check_out(teleop::ffi::cabi::to_c_string(raw));
  check(teleop::ffi::cabi::from_c(null(0) ? nullptr : texts.next(in, false)));

  // The session configuration.
  teleop_session_config config{};
  config.meeting_id = texts.next(in, null(1));
  config.token = texts.next(in, null(2));
  config.name = texts.next(in, false);
  config.signaling_base_url = texts.next(in, null(3));
  config.robot_id = texts.next(in, false);
  config.loopback = (in.byte() & 1) != 0;
  const auto c = teleop::ffi::cabi::session_config_from_c(config);
  for (const auto* t : {&c.meeting_id, &c.token, &c.name, &c.signaling_base_url, &c.robot_id}) check(*t);

  // Follower settings with cameras.
  std::vector<teleop_camera> cameras(in.byte() % 4);
  for (auto& cam : cameras) {
    cam = {texts.next(in, null(4)), in.u32(), in.u32(), in.u32(), (in.byte() & 1) != 0, texts.next(in, null(5)),
           texts.next(in, null(6))};
  }
  teleop_follower_settings fs{};
  fs.control_hz = in.u32();
  fs.observation_hz = f64(in);
  fs.slew = f64(in);
  fs.on_starvation = static_cast<std::int32_t>(in.u32());
  fs.keyframe_interval_s = f64(in);
  fs.video_bitrate = in.u32();
  fs.cameras = null(7) ? nullptr : cameras.data();
  fs.camera_count = cameras.size();
  const auto settings = teleop::ffi::cabi::follower_settings_from_c(fs, teleop::ffi::cabi::cameras_from_c(fs));
  if (!(settings.keyframe_interval_s > 0)) std::abort();
  for (const auto& cam : settings.cameras) {
    check(cam.label);
    check(cam.device);
    check(cam.fourcc);
  }

  // Leader settings.
  teleop_leader_settings ls{};
  ls.max_misalignment = f64(in);
  ls.robot_id = texts.next(in, null(0));
  const auto leader = teleop::ffi::cabi::leader_settings_from_c(ls);
  if (leader.robot_id) {
    if (leader.robot_id->empty()) std::abort();
    check(*leader.robot_id);
  }
  if (leader.max_misalignment && *leader.max_misalignment < 0) std::abort();

  // A descriptor with groups and names.
  std::vector<std::vector<const char*>> names(in.byte() % 4);
  std::vector<teleop_group> groups(names.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    names[g].resize(in.byte() % 5);
    for (auto& n : names[g]) n = texts.next(in, (in.byte() & 1) != 0);
    groups[g] = {texts.next(in, null(1)), null(2) ? nullptr : names[g].data(), names[g].size(),
                 texts.next(in, null(3)), texts.next(in, null(4))};
  }
  const teleop_descriptor d{texts.next(in, null(5)), texts.next(in, null(6)), null(7) ? nullptr : groups.data(),
                            groups.size(), in.u32()};
  check_descriptor(teleop::ffi::cabi::descriptor_from_c(d));

  // A joint vector.
  std::vector<const char*> jn(in.byte() % 6);
  std::vector<double> jv(jn.size());
  for (std::size_t i = 0; i < jn.size(); ++i) {
    jn[i] = texts.next(in, (in.byte() & 1) != 0);
    jv[i] = f64(in);
  }
  const teleop_joints joints{null(1) ? nullptr : jn.data(), null(2) ? nullptr : jv.data(), jn.size()};
  for (const auto& [name, value] : teleop::ffi::cabi::joints_from_c(joints)) check(name);

  // The limits read, answering fuzzed counts.
  LimitsScript::in = &in;
  LimitsScript::texts = &texts;
  teleop_arm_driver table{};
  table.limits = LimitsScript::fill;
  const auto limits = teleop::ffi::cabi::CArmDriver(table).limits();
  if (limits.size() > teleop::ffi::cabi::kLimitsMost) std::abort();
  for (const auto& l : limits) check(l.joint);
  return 0;
}
