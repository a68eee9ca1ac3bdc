// Untrusted JSON into the descriptor and safety readers: nothing may crash,
// and whatever is accepted must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/descriptor.hpp"
#include "protocol/safety.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void descriptor(const nlohmann::json& v) {
  const auto d = teleop::protocol::RobotDescriptor::from_json(v);
  if (!d) return;
  check(d->schema_hash().size() == 8);
  const auto ws = d->wire_schema();
  check(ws.joint_count == d->joint_names().size());
  check(ws.schema_fp == d->schema_fp());
  (void)d->validate();
  const auto packed = d->pack({});
  check(packed.size() == ws.joint_count);
  check(d->unpack(packed).has_value());

  const auto text = teleop::util::json::dump(d->to_json());
  const auto reparsed = teleop::util::json::parse(text);
  check(reparsed.has_value());
  const auto back = teleop::protocol::RobotDescriptor::from_json(*reparsed);
  check(back.has_value());
  check(*back == *d);
  check(back->schema_hash() == d->schema_hash());
  check(back->schema_fp() == d->schema_fp());
}

void safety(const nlohmann::json& v) {
  const auto s = teleop::protocol::SafetyConfig::from_json(v);
  if (!s) return;
  // What a follower announces is the normalised record; it must read back
  // as itself. (A raw one may hold an infinity, which is written as null.)
  const auto n = s->normalized();
  check(n.normalized() == n);
  const auto text = teleop::util::json::dump(n.to_json());
  const auto reparsed = teleop::util::json::parse(text);
  check(reparsed.has_value());
  const auto back = teleop::protocol::SafetyConfig::from_json(*reparsed);
  check(back.has_value());
  check(*back == n);
  (void)s->slew.limit_for("joint");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = teleop::util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  descriptor(*v);
  safety(*v);
  return 0;
}
