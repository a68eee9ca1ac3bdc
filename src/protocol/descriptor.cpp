#include "protocol/descriptor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "util/text.hpp"

// OpenSSL sets itself up on the first thread that uses it and keeps that
// thread's error state; a short-lived worker (a pool thread connecting a
// handle) must not be that thread, so the library sets it up while loading.
[[maybe_unused]] static const bool kCryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

namespace teleop::protocol {

void assign_joint_map(JointMap& dst, const JointMap& src) {
  if (dst.size() == src.size()) {
    // One pass: values go over as long as the keys match; a mismatch falls
    // back to a full copy, which overwrites what was written so far.
    auto d = dst.begin();
    auto s = src.begin();
    for (; s != src.end(); ++d, ++s) {
      if (d->first != s->first) break;
      d->second = s->second;
    }
    if (s == src.end()) return;
  }
  dst = src;
}

namespace {

constexpr std::array<std::string_view, 3> kSpaceWords{"position", "velocity", "effort"};
constexpr std::array<std::string_view, 4> kUnitsWords{"deg", "rad", "m", "norm"};

constexpr char kHex[] = "0123456789abcdef";

// Step 2 of the hashed text: JSON's two-character escapes, \u00xx for the
// other control bytes, every other byte as it is.
void append_hash_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_u16_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// Step 3: every non-ASCII character as its UTF-16 units. `text` must be valid
// UTF-8 (the caller replaces invalid sequences first).
std::string ascii_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (i + len > text.size()) len = text.size() - i;  // unreachable for valid UTF-8
    std::uint32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      append_u16_escape(out, 0xD800 + (v >> 10));
      append_u16_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u16_escape(out, cp);
    }
  }
  return out;
}

// Double to float as IEEE rounding does it: nearest, with overflow to an
// infinity. A plain cast of a finite double beyond the float range is
// undefined, and joint values come from the host unchecked.
float narrow(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half an ulp above the largest float; from there on (ties to even, and
  // the largest float's last bit is odd) the nearest is the infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(v) <= kMax || std::isnan(v)) return static_cast<float>(v);
  const float inf = std::numeric_limits<float>::infinity();
  if (std::fabs(v) >= kOverflow) return v < 0 ? -inf : inf;
  return v < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
}

// Names from a host may not be valid UTF-8; fingerprints see them as they
// will look once written as JSON.
std::uint32_t fnv_feed_text(std::uint32_t h, std::string_view s) {
  if (util::is_valid_utf8(s)) return util::fnv1a_feed(h, s);
  return util::fnv1a_feed(h, util::lossy_utf8(s));
}

[[nodiscard]] util::json::Read<std::vector<Group>> read_groups(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(util::json::invalid_type(v, "a sequence"));
  std::vector<Group> groups;
  groups.reserve(v.size());
  for (const auto& item : v) {
    auto g = Group::from_json(item);
    if (!g) return std::unexpected(std::move(g.error()));
    groups.push_back(std::move(*g));
  }
  return groups;
}

}  // namespace

std::string_view word(Space s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kSpaceWords.size() ? kSpaceWords[i] : kSpaceWords[0];
}

std::string_view word(Units u) {
  const auto i = static_cast<std::size_t>(u);
  return i < kUnitsWords.size() ? kUnitsWords[i] : kUnitsWords[0];
}

[[nodiscard]] util::json::Read<Space> space_from_json(const nlohmann::json& v) {
  auto i = util::json::read_word(v, kSpaceWords);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<Space>(*i);
}

[[nodiscard]] util::json::Read<Units> units_from_json(const nlohmann::json& v) {
  auto i = util::json::read_word(v, kUnitsWords);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<Units>(*i);
}

// ---------------------------------------------------------------- Group

util::json::Read<Group> Group::from_json(const nlohmann::json& v) {
  auto rec = util::json::RecordIn::open(v, "Group", {"name", "names", "space", "units"});
  if (!rec) return std::unexpected(std::move(rec.error()));
  Group g;
  auto name = rec->required(0, util::json::read_string);
  if (!name) return std::unexpected(std::move(name.error()));
  auto names = rec->required(1, util::json::read_string_list);
  if (!names) return std::unexpected(std::move(names.error()));
  auto space = rec->optional(2, space_from_json, Space::Position);
  if (!space) return std::unexpected(std::move(space.error()));
  auto units = rec->optional(3, units_from_json, Units::Deg);
  if (!units) return std::unexpected(std::move(units.error()));
  g.name = std::move(*name);
  g.names = std::move(*names);
  g.space = *space;
  g.units = *units;
  return g;
}

util::json::Map Group::to_json() const {
  util::json::Map out = util::json::Map::object();
  out["name"] = name;
  out["names"] = names;
  out["space"] = std::string(word(space));
  out["units"] = std::string(word(units));
  return out;
}

// ---------------------------------------------------------------- DescriptorError

DescriptorError DescriptorError::wrong_length(std::size_t expected, std::size_t got) {
  DescriptorError e;
  e.kind = Kind::WrongLength;
  e.expected = expected;
  e.got = got;
  return e;
}

DescriptorError DescriptorError::duplicate_joint(std::string name) {
  DescriptorError e;
  e.kind = Kind::DuplicateJoint;
  e.name = std::move(name);
  return e;
}

DescriptorError DescriptorError::no_joints() { return DescriptorError{}; }

std::string DescriptorError::message() const {
  switch (kind) {
    case Kind::WrongLength:
      return "expected " + std::to_string(expected) + " values for this descriptor, got " + std::to_string(got);
    case Kind::DuplicateJoint:
      return "duplicate joint name " + util::quoted(name);
    case Kind::NoJoints:
      break;
  }
  return "descriptor declares no joints";
}

// ---------------------------------------------------------------- RobotDescriptor

std::vector<std::string_view> RobotDescriptor::joint_names() const {
  std::vector<std::string_view> out;
  out.reserve(joint_count());
  for (const auto& g : groups)
    for (const auto& n : g.names) out.emplace_back(n);
  return out;
}

std::size_t RobotDescriptor::joint_count() const {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.names.size();
  return n;
}

std::string RobotDescriptor::schema_hash() const {
  std::string text = "[";
  bool first_group = true;
  for (const auto& g : groups) {
    if (!first_group) text.push_back(',');
    first_group = false;
    text += "{\"name\":";
    append_hash_string(text, g.name);
    text += ",\"names\":[";
    bool first_name = true;
    for (const auto& n : g.names) {
      if (!first_name) text.push_back(',');
      first_name = false;
      append_hash_string(text, n);
    }
    text += "],\"space\":";
    append_hash_string(text, word(g.space));
    text += ",\"units\":";
    append_hash_string(text, word(g.units));
    text.push_back('}');
  }
  text.push_back(']');

  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    // Escaping above only touched ASCII bytes, so replacing invalid UTF-8 in
    // the whole text equals replacing it in each name.
    text = ascii_escaped(util::is_valid_utf8(text) ? text : util::lossy_utf8(text));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  std::string out;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 || digest_len < 4) {
    // Only an unusable crypto library gets here; a fixed text keeps the
    // fingerprint well formed and simply never matches a peer.
    return "00000000";
  }
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::uint32_t RobotDescriptor::schema_fp() const {
  std::uint32_t h = util::kFnvBasis;
  for (const auto& g : groups) {
    for (const auto& n : g.names) {
      h = fnv_feed_text(h, n);
      h = util::fnv1a_byte(h, 0);
      h = util::fnv1a_feed(h, "f32");
      h = util::fnv1a_byte(h, 0);
      h = fnv_feed_text(h, g.name);
      h = util::fnv1a_byte(h, 0);
      h = util::fnv1a_feed(h, word(g.space));
      h = util::fnv1a_byte(h, 0);
      h = util::fnv1a_feed(h, word(g.units));
      h = util::fnv1a_byte(h, 0);
    }
  }
  return h;
}

WireSchema RobotDescriptor::wire_schema() const { return WireSchema{joint_count(), schema_fp()}; }

std::vector<float> RobotDescriptor::pack(const JointMap& values) const {
  std::vector<float> out;
  pack(values, out);
  return out;
}

void RobotDescriptor::pack(const JointMap& values, std::vector<float>& out) const {
  out.clear();
  out.reserve(joint_count());
  for (const auto& g : groups) {
    for (const auto& n : g.names) {
      const auto it = values.find(n);
      out.push_back(it == values.end() ? 0.0f : narrow(it->second));
    }
  }
}

std::expected<JointMap, DescriptorError> RobotDescriptor::unpack(std::span<const float> values) const {
  const std::size_t count = joint_count();
  if (values.size() != count) return std::unexpected(DescriptorError::wrong_length(count, values.size()));
  JointMap out;
  std::size_t i = 0;
  for (const auto& g : groups) {
    for (const auto& n : g.names) {
      // A name repeated in an unvalidated descriptor keeps its last value.
      out.insert_or_assign(n, static_cast<double>(values[i++]));
    }
  }
  return out;
}

std::vector<std::string> RobotDescriptor::missing_joints(const JointMap& values) const {
  std::vector<std::string> out;
  for (const auto& g : groups)
    for (const auto& n : g.names)
      if (!values.contains(n)) out.push_back(n);
  return out;
}

std::expected<void, DescriptorError> RobotDescriptor::validate() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& g : groups) {
    for (const auto& n : g.names) {
      if (!seen.insert(n).second) return std::unexpected(DescriptorError::duplicate_joint(n));
    }
  }
  if (seen.empty()) return std::unexpected(DescriptorError::no_joints());
  return {};
}

util::json::Read<RobotDescriptor> RobotDescriptor::from_json(const nlohmann::json& v) {
  auto rec = util::json::RecordIn::open(v, "RobotDescriptor", {"robot_id", "profile", "groups", "control_hz", "caps"});
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto robot_id = rec->required(0, util::json::read_string);
  if (!robot_id) return std::unexpected(std::move(robot_id.error()));
  auto profile = rec->optional(1, util::json::read_string, std::string());
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto groups = rec->required(2, read_groups);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto control_hz = rec->optional(3, util::json::read_u32, std::uint32_t{200});
  if (!control_hz) return std::unexpected(std::move(control_hz.error()));
  auto caps = rec->optional(4, util::json::read_string_list, std::vector<std::string>{});
  if (!caps) return std::unexpected(std::move(caps.error()));
  RobotDescriptor d;
  d.robot_id = std::move(*robot_id);
  d.profile = std::move(*profile);
  d.groups = std::move(*groups);
  d.control_hz = *control_hz;
  d.caps = std::move(*caps);
  return d;
}

util::json::Map RobotDescriptor::to_json() const {
  util::json::Map out = util::json::Map::object();
  util::json::Map gs = util::json::Map::array();
  for (const auto& g : groups) gs.push_back(g.to_json());
  out["caps"] = caps;
  out["control_hz"] = control_hz;
  out["groups"] = std::move(gs);
  out["profile"] = profile;
  out["robot_id"] = robot_id;
  return out;
}

}  // namespace teleop::protocol
