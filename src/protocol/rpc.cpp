/*
 * Builds and reads the "rpc" and "rpc_reply" control messages and tracks both directions of
 * traffic in RpcState. A caller's request() numbers an outgoing call and records it as pending
 * before the message is published. An incoming message goes through parse. A Request is then
 * checked with accept_request against the seen list. A Reply is matched with take_pending. Both
 * lists are capped at 64 and drop their oldest entry. Misses bump the counters that stats_record
 * reports.
 */
#include "protocol/rpc.hpp"

#include <algorithm>

#include "protocol/stats_records.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace teleop::protocol {

namespace rpc {

util::json::Map reply(std::uint64_t id, std::string_view requester, const RpcOutcome& outcome) {
  util::json::Map m = util::json::Map::object();
  m["op"] = "rpc_reply";
  m["id"] = id;
  m["participant"] = std::string(requester);
  if (outcome) {
    m["ok"] = true;
    m["result"] = *outcome;
  } else {
    m["ok"] = false;
    m["error"] = outcome.error();
  }
  return m;
}

std::optional<RpcMessage> parse(const util::json::Map& message) {
  if (!message.is_object()) return std::nullopt;
  const auto id_it = message.find("id");
  if (id_it == message.end()) return std::nullopt;
  // Only a JSON integer counts; 3.0 or -1 are not request ids.
  const auto id = util::json::read_u64(*id_it);
  if (!id) return std::nullopt;
  const auto op_it = message.find("op");
  if (op_it == message.end() || !op_it->is_string()) return std::nullopt;
  const auto& op = op_it->get_ref<const std::string&>();

  if (op == "rpc_reply") {
    const auto ok_it = message.find("ok");
    // Only the JSON boolean true means success; a missing "ok", a string or a number all read as
    // failure.
    if (ok_it != message.end() && ok_it->is_boolean() && ok_it->get<bool>()) {
      const auto r = message.find("result");
      // A success without "result" carries a null Map.
      return rpc::Reply{*id, RpcOutcome(r == message.end() ? util::json::Map() : *r)};
    }
    const auto e = message.find("error");
    // A failure without a string "error" still yields a Reply, carrying kFailedText.
    std::string text = (e != message.end() && e->is_string()) ? e->get<std::string>() : std::string(kFailedText);
    return rpc::Reply{*id, std::unexpected(std::move(text))};
  }
  if (op == "rpc") {
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return std::nullopt;
    const auto p = message.find("payload");
    // A missing "payload" becomes a null Map rather than rejecting the request.
    return rpc::Request{*id, method->get<std::string>(), p == message.end() ? util::json::Map() : *p};
  }
  return std::nullopt;
}

}  // namespace rpc

std::pair<std::uint64_t, util::json::Map> RpcState::request(std::string_view callee, std::string_view method,
                                                      util::json::Map payload) {
  // The pre-increment makes the first id 1; ids are unique for this RpcState, not across restarts.
  const std::uint64_t id = ++next_id;
  // An evicted request's late reply later counts as repliesIgnored in take_pending.
  if (pending.size() >= rpc::kPendingCap) pending.pop_front();
  pending.push_back(Pending{id, std::string(callee)});

  util::json::Map m = util::json::Map::object();
  m["op"] = "rpc";
  m["id"] = id;
  m["participant"] = std::string(callee);
  m["method"] = std::string(method);
  m["payload"] = std::move(payload);
  return {id, std::move(m)};
}

bool RpcState::accept_request(std::string_view requester, std::uint64_t id) {
  // Duplicates are keyed by the pair, so the same id from two requesters is served twice.
  const bool repeat = std::any_of(seen.begin(), seen.end(),
                                  [&](const Seen& s) { return s.id == id && s.requester == requester; });
  if (repeat) {
    ++requests_deduped;
    return false;
  }
  // Once 64 newer requests have pushed an entry out, a repeat of it is served again.
  if (seen.size() >= rpc::kSeenCap) seen.pop_front();
  seen.push_back(Seen{std::string(requester), id});
  return true;
}

bool RpcState::take_pending(std::string_view replier, std::uint64_t id) {
  // The lookup is by id alone; the callee is checked afterwards, so a reply carrying another
  // peer's id counts as wrong peer, not ignored.
  const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.id == id; });
  if (it == pending.end()) {
    ++replies_ignored;
    return false;
  }
  if (it->callee != replier) {
    ++replies_wrong_peer;
    return false;
  }
  pending.erase(it);
  return true;
}

std::optional<util::json::Map> RpcState::stats_record(double timestamp) const {
  if (replies_ignored == 0 && replies_wrong_peer == 0 && requests_deduped == 0) return std::nullopt;
  util::json::Map r = stats::head("teleop-rpc", "rpc", timestamp);
  r["repliesIgnored"] = replies_ignored;
  r["repliesWrongPeer"] = replies_wrong_peer;
  r["requestsDeduped"] = requests_deduped;
  return r;
}

std::string RpcError::message() const {
  if (const auto* t = std::get_if<Timeout>(&value)) {
    return "rpc " + util::quoted(t->method) + " to " + util::quoted(t->peer) + " timed out after " +
           util::shortest_decimal(t->secs) + "s";
  }
  // With two alternatives, a value that is not a Timeout is a Failed, so std::get cannot throw
  // here.
  const auto& f = std::get<Failed>(value);
  return "rpc " + util::quoted(f.method) + " failed: " + f.error;
}

}  // namespace teleop::protocol
