#pragma once
// Request/reply bookkeeping for RPC on the control topic: message building
// and reading, request numbering, the pending and seen lists, and the
// "teleop-rpc" record, and the error a runtime's blocking call reports. No
// clock and no timeouts: callers decide how long to wait.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/json_write.hpp"

namespace teleop::protocol {

// A reply's outcome: the method's result, or the failure text.
using RpcOutcome = std::expected<util::json::Map, std::string>;

namespace rpc {

inline constexpr std::size_t kPendingCap = 64;
inline constexpr std::size_t kSeenCap = 64;
inline constexpr std::string_view kFailedText = "rpc failed";
// The most an RPC payload or result may take as compact JSON text: a task
// text or a small parameter map is far less; three data-channel messages'
// worth is generous. The control topic's own bound is larger by the
// envelope (control::kMaxMessageBytes).
inline constexpr std::size_t kMaxPayloadBytes = 49152;

struct Request {
  std::uint64_t id = 0;
  std::string method;
  util::json::Map payload;  // null when the message had none
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::uint64_t id = 0;
  RpcOutcome outcome;
  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace rpc

// A parsed "rpc" or "rpc_reply" control-topic message.
using RpcMessage = std::variant<rpc::Request, rpc::Reply>;

namespace rpc {

// The reply message to request `id` from `requester`:
// {"id","ok":true,"op":"rpc_reply","participant","result"} or
// {"error","id","ok":false,"op":"rpc_reply","participant"}.
util::json::Map reply(std::uint64_t id, std::string_view requester, const RpcOutcome& outcome);

// Reads a control-topic message as an RPC message; nullopt when it is not one
// ("participant" is not examined: addressing is the caller's business).
std::optional<RpcMessage> parse(const util::json::Map& message);

}  // namespace rpc

struct RpcState {
  struct Pending {
    std::uint64_t id = 0;
    std::string callee;
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Seen {
    std::string requester;
    std::uint64_t id = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };

  std::deque<Pending> pending;  // sent and unanswered, oldest first; at most 64
  std::deque<Seen> seen;        // received, newest last; at most 64
  std::uint64_t next_id = 0;    // id of the last request sent
  std::uint64_t replies_ignored = 0;     // "repliesIgnored"
  std::uint64_t replies_wrong_peer = 0;  // "repliesWrongPeer"
  std::uint64_t requests_deduped = 0;    // "requestsDeduped"

  // A new request to `callee`: its id (from 1) and the message to publish.
  // The oldest pending request is forgotten when 64 are outstanding.
  std::pair<std::uint64_t, util::json::Map> request(std::string_view callee, std::string_view method,
                                              util::json::Map payload);

  // True when (requester, id) is new and must be served; false for a repeat.
  bool accept_request(std::string_view requester, std::uint64_t id);

  // True when the reply answers a pending request sent to this very peer
  // (the request is then forgotten). A reply from another peer leaves the
  // request pending so the right peer's answer still matches.
  bool take_pending(std::string_view replier, std::uint64_t id);

  // The "teleop-rpc" record, or nullopt while all three counters are 0.
  std::optional<util::json::Map> stats_record(double timestamp) const;
};

// The failure of a runtime's blocking RPC.
struct RpcError {
  // "rpc {method} to {peer} timed out after {secs}s": method and peer quoted
  // and escaped, the seconds in their shortest decimal form ("2", "0.5").
  struct Timeout {
    std::string method;
    std::string peer;
    double secs = 0;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // "rpc {method} failed: {error}": method quoted, error text unchanged.
  struct Failed {
    std::string method;
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Timeout, Failed> value;

  static RpcError timeout(std::string method, std::string peer, double secs) {
    return {Timeout{std::move(method), std::move(peer), secs}};
  }
  static RpcError failed(std::string method, std::string error) { return {Failed{std::move(method), std::move(error)}}; }

  std::string message() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace teleop::protocol
