/*
 * Parses control messages for both sides: lease values, size limits, and the op-keyed variants a
 * follower or a leader acts on. member and string_member look up keys only in objects and give
 * null for a missing or wrongly typed field. Every parser turns such a null into an empty control
 * value, which ignores the message. A lease is read from either a JSON integer or hex text, and
 * written back through lease_text.
 */
#include "control/control_msg.hpp"

#include "util/json_size.hpp"
#include "util/text.hpp"

namespace teleop::control {

using protocol::RpcMessage;

namespace {

// The object test keeps a top-level array or scalar from being treated as having the key.
const nlohmann::json* member(const nlohmann::json& message, std::string_view key) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& message, std::string_view key) {
  const nlohmann::json* v = member(message, key);
  // The returned pointer points into message and stays valid only while message is alive and
  // unchanged.
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Any other character, including a sign or a space, gives -1, which makes parse_lease refuse the
// whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<RpcMessage> rpc_of(const nlohmann::json& message) { return protocol::rpc::parse(message); }

}  // namespace

std::optional<Lease> parse_lease(const nlohmann::json& value) {
  // A value above 0xFFFFFFFF is refused rather than truncated, so 4294967296 gives no lease.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > 0xFFFF'FFFFull) return std::nullopt;
    return static_cast<Lease>(v);
  }
  if (value.is_number_integer()) {  // signed storage: a negative, or a small positive
    const auto v = value.get<std::int64_t>();
    if (v < 0 || v > 0xFFFF'FFFFll) return std::nullopt;
    return static_cast<Lease>(v);
  }
  if (!value.is_string()) return std::nullopt;  // floats (42.0 too), booleans, null...
  std::string_view text = value.get_ref<const std::string&>();
  // A single leading plus is allowed; "+" alone is then empty and refused, and "-1" fails at
  // hex_digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The text is always hex, even without a 0x prefix, so "10" is lease 16. For "00ff", v goes 0,
  // 0, 15, 255. For "100000000", v reaches 0x100000000 at the ninth digit and the text is refused.
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
    // Leading zeros keep v at 0, so any number of them is fine; a value that
    // once exceeds 32 bits can only grow.
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<Lease>(v);
}

std::string lease_text(Lease lease) { return util::hex8(lease); }

std::optional<Oversize> oversize(const nlohmann::json& message) {
  // The whole message is measured first, whatever its op, so an oversized message of any kind is
  // reported as a control message.
  if (util::json::encoded_size_within(message, kMaxMessageBytes) > kMaxMessageBytes) {
    return Oversize{"control message", kMaxMessageBytes};
  }
  const std::string* op = string_member(message, "op");
  // Only rpc and rpc_reply have a separately bounded part; any other op passes once the whole
  // message fits.
  if (op == nullptr || (*op != "rpc" && *op != "rpc_reply")) return std::nullopt;
  // Both keys are checked on either op, and the first part over the limit is reported.
  for (const std::string_view key : {"payload", "result"}) {
    const nlohmann::json* part = member(message, key);
    if (part != nullptr && util::json::encoded_size_within(*part, protocol::rpc::kMaxPayloadBytes) > protocol::rpc::kMaxPayloadBytes) {
      return Oversize{"rpc payload", protocol::rpc::kMaxPayloadBytes};
    }
  }
  return std::nullopt;
}

namespace follower {

FollowerControl parse_control(const nlohmann::json& message) {
  const std::string* op = string_member(message, "op");
  // A missing or non-string op yields the default FollowerControl, just as an unknown op does.
  if (op == nullptr) return {};
  if (*op == "claim") return {FollowerControl::Claim{}};
  if (*op == "_left") return {FollowerControl::Left{}};
  if (*op == "estop") return {FollowerControl::Estop{}};
  if (*op == "desc_req") return {FollowerControl::DescReq{}};
  if (*op == "release") {
    const nlohmann::json* l = member(message, "lease");
    // A release with a missing or unreadable lease is dropped whole, rather than releasing some
    // other lease.
    if (l == nullptr) return {};
    const auto lease = control::parse_lease(*l);
    if (!lease) return {};
    return {FollowerControl::Release{*lease}};
  }
  if (*op == "set_active_operator") {
    const std::string* o = string_member(message, "operator");
    // A missing or non-string operator is passed on as an empty string.
    return {FollowerControl::SetActiveOperator{o != nullptr ? *o : std::string()}};
  }
  if (*op == "rpc" || *op == "rpc_reply") {
    auto m = rpc_of(message);
    if (!m) return {};
    return {FollowerControl::Rpc{std::move(*m)}};
  }
  return {};
}

}  // namespace follower

namespace leader {

LeaderControl parse_control(const nlohmann::json& message, std::string_view own_id) {
  // A message naming another participant is ignored; one without a participant string is handled
  // by every leader.
  if (const std::string* p = string_member(message, "participant"); p != nullptr && *p != own_id) return {};
  const std::string* op = string_member(message, "op");
  if (op == nullptr) return {};
  if (*op == "rpc" || *op == "rpc_reply") {
    auto m = rpc_of(message);
    if (!m) return {};
    return {LeaderControl::Rpc{std::move(*m)}};
  }
  if (*op == "deny") {
    const std::string* r = string_member(message, "reason");
    // A deny without a reason string is given the text "denied".
    return {LeaderControl::Deny{r != nullptr ? *r : std::string("denied")}};
  }
  if (*op == "grant") {
    const nlohmann::json* l = member(message, "lease");
    if (l == nullptr) return {};
    const auto lease = control::parse_lease(*l);
    if (!lease) return {};
    const std::string* schema = string_member(message, "schema");
    // An absent or non-string schema gives nullopt, but the grant itself still stands.
    return {LeaderControl::Grant{*lease, schema != nullptr ? std::optional<std::string>(*schema) : std::nullopt}};
  }
  if (*op == "active_operator") {
    const std::string* o = string_member(message, "operator");
    LeaderControl::ActiveOperator a;
    // An empty or missing operator leaves operator_id and is_me default-constructed.
    if (o != nullptr && !o->empty()) {
      a.operator_id = *o;
      a.is_me = *o == own_id;
    }
    return {std::move(a)};
  }
  return {};
}

// True only for an ev message whose kind is lease_granted or lease_released; both fields must be
// strings.
bool is_lease_record(const nlohmann::json& message) {
  const std::string* op = string_member(message, "op");
  const std::string* kind = string_member(message, "kind");
  return op != nullptr && *op == "ev" && kind != nullptr && (*kind == "lease_granted" || *kind == "lease_released");
}

}  // namespace leader

}  // namespace teleop::control
