#pragma once
// The vocabulary of the control topic "teleop/v2/ctl": how the follower and a
// leader read each other's arbitration messages, and the lease text.
//
// The transport's sender id is the only identity either side trusts: a
// claimer, a remote e-stop source or an RPC requester is always the sender,
// never a member of the message. Both readers never fail: a message they
// cannot read is `Unknown` (follower) or `Other` (leader) and is ignored.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/rpc.hpp"
#include "protocol/types.hpp"
#include "util/json_write.hpp"

namespace teleop::control {

// A control lease: the follower mints one per grant; every command and action
// chunk of the holder carries it. Written on the topic as 8 lower-case hex
// digits.
using Lease = std::uint32_t;

// kControlTopic and kRecordTopic live in protocol/types.hpp.

// A lease from a JSON value: a non-negative JSON integer below 2^32, or a
// string of hexadecimal digits (either case, leading zeros allowed, one
// optional leading "+") whose value fits 32 bits. Everything else
// ("-", "0x", spaces, 42.0, other types) is unreadable.
[[nodiscard]] std::optional<Lease> parse_lease(const nlohmann::json& value);

// Always exactly 8 lower-case hex digits ("0000002a").
std::string lease_text(Lease lease);

// The most a control-topic message may take as compact JSON text. The
// arbitration words are a few dozen bytes; the largest legitimate message
// is an RPC request or reply around its payload (rpc::kMaxPayloadBytes),
// which leaves 16 KiB for the envelope and the peer ids. A data-channel
// message is at most 15360 bytes; this reliable topic gets four times that,
// and no more: each message is parsed and handed on whole.
inline constexpr std::size_t kMaxMessageBytes = 65536;

// A received control message that breaks a size bound: which part
// ("control message", or "rpc payload" for a request's payload or a reply's
// result) and the limit it exceeds.
struct Oversize {
  std::string_view what;
  std::size_t limit = 0;
  friend bool operator==(const Oversize&, const Oversize&) = default;
};
// Measured without copying; a message of megabytes costs at most the limit's
// worth of walking. None when the message is within both bounds.
[[nodiscard]] std::optional<Oversize> oversize(const nlohmann::json& message);

// The follower's reading of one control-topic message.
struct FollowerControl {
  struct Claim {
    friend bool operator==(const Claim&, const Claim&) = default;
  };
  struct Release {
    Lease lease = 0;
    friend bool operator==(const Release&, const Release&) = default;
  };
  struct Left {
    friend bool operator==(const Left&, const Left&) = default;
  };
  struct Estop {
    friend bool operator==(const Estop&, const Estop&) = default;
  };
  struct DescReq {
    friend bool operator==(const DescReq&, const DescReq&) = default;
  };
  struct SetActiveOperator {
    std::string operator_id;  // empty: nobody (first come, first served)
    friend bool operator==(const SetActiveOperator&, const SetActiveOperator&) = default;
  };
  struct Rpc {
    protocol::RpcMessage message;
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Unknown, Claim, Release, Left, Estop, DescReq, SetActiveOperator, Rpc> value;

  bool unknown() const { return std::holds_alternative<Unknown>(value); }
  friend bool operator==(const FollowerControl&, const FollowerControl&) = default;
};

// A leader's reading of one control-topic message.
struct LeaderControl {
  struct Grant {
    Lease lease = 0;
    std::optional<std::string> schema;
    friend bool operator==(const Grant&, const Grant&) = default;
  };
  struct Deny {
    std::string reason;
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  struct ActiveOperator {
    std::optional<std::string> operator_id;  // none when the robot is pointed at nobody
    bool is_me = false;
    friend bool operator==(const ActiveOperator&, const ActiveOperator&) = default;
  };
  struct Rpc {
    protocol::RpcMessage message;
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Other, Grant, Deny, ActiveOperator, Rpc> value;

  bool other() const { return std::holds_alternative<Other>(value); }
  friend bool operator==(const LeaderControl&, const LeaderControl&) = default;
};

namespace follower {
// "participant" is never looked at here: addressing is the router's job, and
// a claim naming someone else is still the sender's claim.
[[nodiscard]] FollowerControl parse_control(const nlohmann::json& message);
}  // namespace follower

namespace leader {
// A message whose "participant" is a string other than `own_id` is `Other`
// before "op" is looked at.
[[nodiscard]] LeaderControl parse_control(const nlohmann::json& message, std::string_view own_id);
// A record-topic event of the robot's lease: {"op":"ev"} of kind
// "lease_granted" or "lease_released".
[[nodiscard]] bool is_lease_record(const nlohmann::json& message);
}  // namespace leader

}  // namespace teleop::control
