/*
 * Turns follower and runtime events into the TeleopEvent records hosts receive, and also builds
 * the same payloads as util::json::Map trees. payload_map builds the tree form, while
 * from_follower_event and from_runtime_event write the payload text directly through the Obj
 * writer. For each kind shown, both forms carry the same keys, and the text form places them in
 * byte order by hand; a key added to one form must therefore be added to the other, in its sorted
 * place. A runtime event that wraps a FollowerEvent takes the follower path, and runtime kinds
 * that runtime_kind does not name are dropped.
 */
#include "binding/events.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace teleop::binding::events {

using control::Applied;
using control::FollowerEvent;
using control::LimitEvent;
using protocol::JointMap;
using protocol::LimitRule;
using protocol::RpcOutcome;

namespace {

// The rule word hosts see: a position clamp, or any other rule as "slew".
std::string_view rule_word(LimitRule r) { return r == LimitRule::Position ? "position" : "slew"; }

// Absent becomes JSON null, and a present value keeps its own type, so Episode's optional success
// becomes true or false rather than a number.
template <class T>
util::json::Map opt_number(const std::optional<T>& v) {
  return v ? util::json::Map(*v) : util::json::Map(nullptr);
}

// NaN and the infinities have no JSON form, so the Map payloads show them as null: a requested
// position of NaN becomes "requested": null.
util::json::Map number(double v) { return std::isfinite(v) ? util::json::Map(v) : util::json::Map(nullptr); }

// These are the same four keys as write_limit and as the Limited payload of write_payload.
util::json::Map limit_json(const LimitEvent& l) {
  util::json::Map m = util::json::Map::object();
  m["applied"] = number(l.applied);
  m["joint"] = l.joint;
  m["requested"] = number(l.requested);
  m["rule"] = std::string(rule_word(l.rule));
  return m;
}

// The names cross over: "action" holds a.target and "target" holds a.requested, both here and in
// write_applied.
util::json::Map applied_json(const Applied& a) {
  util::json::Map m = util::json::Map::object();
  m["action"] = joint_map_json(a.target);
  m["applied_mono"] = number(a.applied_mono);
  // applied_seq is narrowed to int32 here and in write_applied alike, so both forms print the same
  // number.
  m["applied_seq"] = static_cast<std::int32_t>(a.applied_seq);
  m["applied_ts"] = number(a.applied_ts);
  // When the command did not come from a chunk this is null, not 0.
  m["chunk_row"] = a.from_chunk ? util::json::Map(a.chunk_row) : util::json::Map(nullptr);
  m["command_id"] = opt_number(a.command_id);
  util::json::Map limits = util::json::Map::array();
  for (const LimitEvent& l : a.limits) limits.push_back(limit_json(l));
  m["limits"] = std::move(limits);
  // This is null unless echo_resolved is set, whatever obs_to_applied_ms holds.
  m["obs_to_applied_ms"] = a.echo_resolved ? number(a.obs_to_applied_ms) : util::json::Map(nullptr);
  m["observation_id"] = opt_number(a.observation_id);
  m["observation_id_local"] = opt_number(a.observation_id_local);
  m["staleness_ms"] = number(a.staleness_ms);
  m["target"] = joint_map_json(a.requested);
  m["write_ok"] = a.write_ok;
  return m;
}

// ---- the text form, keys written in byte order by hand

class Obj {
 public:
  // The constructor writes "{" and the destructor writes "}", so the object closes when the Obj
  // leaves scope, and every value written through key() must be complete by then.
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // Keys are this file's own ASCII words: written as they are.
  std::string& key(std::string_view k) {
    // first_ puts a comma before every key except the first.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    // The output string itself is returned, so the caller appends the value right after the colon,
    // and an Obj built on it writes a nested object.
    return out_;
  }
  void text(std::string_view k, std::string_view v) { util::json::append_string(key(k), v); }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      text(k, *v);
    } else {
      null(k);
    }
  }
  void num(std::string_view k, double v) { util::json::append_double(key(k), v); }
  void uint(std::string_view k, unsigned long long v) { util::json::append_uint(key(k), v); }
  void opt_uint(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) {
      uint(k, *v);
    } else {
      null(k);
    }
  }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void null(std::string_view k) { key(k) += "null"; }
  // Joint names are escaped as JSON strings, unlike keys, because they are not this file's own
  // words; pairs follow the map's iteration order.
  void joints(std::string_view k, const JointMap& m) {
    std::string& out = key(k);
    out += '{';
    bool first = true;
    for (const auto& [name, v] : m) {
      if (!first) out += ',';
      first = false;
      util::json::append_string(out, name);
      out += ':';
      util::json::append_double(out, v);
    }
    out += '}';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The keys, in byte order, are applied, joint, requested and rule.
void write_limit(std::string& out, const LimitEvent& l) {
  Obj o(out);
  o.num("applied", l.applied);
  o.text("joint", l.joint);
  o.num("requested", l.requested);
  o.text("rule", rule_word(l.rule));
}

// The keys run in byte order from "action" to "write_ok", and a new key must go in its sorted
// place.
void write_applied(std::string& out, const Applied& a) {
  Obj o(out);
  o.joints("action", a.target);
  o.num("applied_mono", a.applied_mono);
  util::json::append_int(o.key("applied_seq"), static_cast<std::int32_t>(a.applied_seq));
  o.num("applied_ts", a.applied_ts);
  if (a.from_chunk) {
    o.uint("chunk_row", a.chunk_row);
  } else {
    o.null("chunk_row");
  }
  o.opt_uint("command_id", a.command_id);
  // lim is the same string as out, so each write_limit nests a complete object inside the brackets
  // before o closes.
  std::string& lim = o.key("limits");
  lim += '[';
  for (std::size_t i = 0; i < a.limits.size(); ++i) {
    if (i) lim += ',';
    write_limit(lim, a.limits[i]);
  }
  lim += ']';
  if (a.echo_resolved) {
    o.num("obs_to_applied_ms", a.obs_to_applied_ms);
  } else {
    o.null("obs_to_applied_ms");
  }
  o.opt_uint("observation_id", a.observation_id);
  o.opt_uint("observation_id_local", a.observation_id_local);
  o.num("staleness_ms", a.staleness_ms);
  o.joints("target", a.requested);
  o.boolean("write_ok", a.write_ok);
}

void write_payload(std::string& out, const FollowerEvent& event) {
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // One Obj per alternative: the lambda's scope opens and closes the payload, so kinds with
        // no branch, Applied included, come out as {}.
        Obj o(out);
        if constexpr (std::is_same_v<E, FollowerEvent::SafeState>) {
          if (e.reason) {
            o.text("reason", word(*e.reason));
          } else {
            o.null("reason");
          }
          o.opt_text("source", e.source);
          o.text("state", word(e.state));
        } else if constexpr (std::is_same_v<E, FollowerEvent::Limited>) {
          o.num("applied", e.limit.applied);
          o.text("joint", e.limit.joint);
          o.num("requested", e.limit.requested);
          o.text("rule", rule_word(e.limit.rule));
        } else if constexpr (std::is_same_v<E, FollowerEvent::Observed>) {
          o.uint("oid", e.observation_id);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Rejected>) {
          if (e.seq) {
            o.uint("seq", *e.seq);
          } else {
            o.null("seq");
          }
          o.text("why", e.why);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Granted>) {
          o.text("holder", e.holder);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Released> ||
                             std::is_same_v<E, FollowerEvent::Disconnected>) {
          o.text("why", e.why);
        } else if constexpr (std::is_same_v<E, FollowerEvent::RpcRequest>) {
          o.text("from", e.from);
          o.uint("id", e.id);
          o.text("method", e.method);
        } else if constexpr (std::is_same_v<E, FollowerEvent::RpcReply>) {
          // "error" sorts before "id" and "ok", and "result" sorts after them, so each of the two
          // optional keys sits on its own side.
          if (!e.result) o.text("error", e.result.error());
          o.uint("id", e.id);
          o.boolean("ok", e.result.has_value());
          if (e.result) util::json::append(o.key("result"), *e.result);
        } else if constexpr (std::is_same_v<E, FollowerEvent::ActiveOperator>) {
          o.opt_text("identity", e.operator_id);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Deadman>) {
          o.boolean("held", e.held);
        } else if constexpr (std::is_same_v<E, FollowerEvent::TorqueCutFailed>) {
          o.text("reason", word(e.reason));
        } else if constexpr (std::is_same_v<E, FollowerEvent::RobotFault>) {
          o.opt_text("joint", e.joint);
          // "max", "min" and "reading" fall between "joint" and "why" in byte order, and an absent
          // value is written as null rather than skipped.
          for (const auto& [k, v] : {std::pair{"max", e.max}, std::pair{"min", e.min}, std::pair{"reading", e.reading}}) {
            if (v) {
              o.num(k, *v);
            } else {
              o.null(k);
            }
          }
          o.text("why", e.why);
        }
        // Ready, TorqueRestoreFailed, RemoteStats: no field. Applied is
        // written by write_applied.
      },
      event.value);
}

// The runtime's own kinds; none for Rejoined.
std::optional<std::string_view> runtime_kind(const follower::RuntimeEvent& event) {
  using RE = follower::RuntimeEvent;
  // Any kind not named here yields nullopt, and from_runtime_event then drops the event.
  if (event.get<RE::Episode>()) return "episode";
  if (event.get<RE::EpisodeRefused>()) return "episode_refused";
  if (event.get<RE::CloudRecording>()) return "cloud_recording";
  if (event.get<RE::JointReadFault>()) return "joint_read_fault";
  if (event.get<RE::JointWriteFault>()) return "joint_write_fault";
  return std::nullopt;
}

void write_runtime_payload(std::string& out, const follower::RuntimeEvent& event) {
  using RE = follower::RuntimeEvent;
  Obj o(out);
  // Keys are in byte order within each kind; a kind with no branch would write {}, but
  // from_runtime_event filters those out first.
  if (const auto* e = event.get<RE::Episode>()) {
    o.text("action", e->action);
    o.text("id", e->id);
    // An unset success is written as null, not omitted.
    if (e->success) {
      o.boolean("success", *e->success);
    } else {
      o.null("success");
    }
    o.text("task", e->task);
  } else if (const auto* r = event.get<RE::EpisodeRefused>()) {
    o.text("state", word(r->state));
    // Only the refusals the cloud gate did not make carry a reason; the
    // gate's keep the payload hosts already read.
    if (r->why) o.text("why", *r->why);
  } else if (const auto* c = event.get<RE::CloudRecording>()) {
    o.opt_text("detail", c->detail);
    o.text("state", word(c->state));
  } else if (const auto* f = event.get<RE::JointReadFault>()) {
    o.text("why", f->why);
  } else if (const auto* w = event.get<RE::JointWriteFault>()) {
    o.text("why", w->why);
  }
}

}  // namespace

// This is the Map counterpart of Obj::opt_text: absent text becomes null.
util::json::Map opt_text(const std::optional<std::string>& v) { return v ? util::json::Map(*v) : util::json::Map(nullptr); }

util::json::Map joint_map_json(const std::map<std::string, double>& joints) {
  util::json::Map m = util::json::Map::object();
  // Each value goes through number(), so a NaN reading shows as null under its joint name.
  for (const auto& [name, v] : joints) m[name] = number(v);
  return m;
}

// "id" and "ok" are always set, and then exactly one of "result" and "error", chosen by whether
// the outcome holds a value.
void put_rpc_reply(util::json::Map& m, std::uint64_t id, const RpcOutcome& result) {
  m["id"] = id;
  m["ok"] = result.has_value();
  if (result) {
    m["result"] = *result;
  } else {
    m["error"] = result.error();
  }
}

// A kind with no branch here gives an empty object.
util::json::Map payload_map(const FollowerEvent& event) {
  util::json::Map m = util::json::Map::object();
  std::visit(
      [&m](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, FollowerEvent::SafeState>) {
          m["state"] = std::string(word(e.state));
          m["reason"] = e.reason ? util::json::Map(std::string(word(*e.reason))) : util::json::Map(nullptr);
          m["source"] = opt_text(e.source);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Limited>) {
          // Limited and Applied replace the whole object with their own builders rather than
          // adding fields to it.
          m = limit_json(e.limit);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Applied>) {
          m = applied_json(*e.record);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Observed>) {
          m["oid"] = e.observation_id;
        } else if constexpr (std::is_same_v<E, FollowerEvent::Rejected>) {
          m["seq"] = opt_number(e.seq);
          m["why"] = std::string(e.why);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Granted>) {
          m["holder"] = e.holder;
        } else if constexpr (std::is_same_v<E, FollowerEvent::Released> ||
                             std::is_same_v<E, FollowerEvent::Disconnected>) {
          m["why"] = e.why;
        } else if constexpr (std::is_same_v<E, FollowerEvent::RpcRequest>) {
          m["from"] = e.from;
          m["id"] = e.id;
          m["method"] = e.method;
        } else if constexpr (std::is_same_v<E, FollowerEvent::RpcReply>) {
          put_rpc_reply(m, e.id, e.result);
        } else if constexpr (std::is_same_v<E, FollowerEvent::ActiveOperator>) {
          m["identity"] = opt_text(e.operator_id);
        } else if constexpr (std::is_same_v<E, FollowerEvent::Deadman>) {
          m["held"] = e.held;
        } else if constexpr (std::is_same_v<E, FollowerEvent::TorqueCutFailed>) {
          m["reason"] = std::string(word(e.reason));
        } else if constexpr (std::is_same_v<E, FollowerEvent::RobotFault>) {
          m["why"] = e.why;
          m["joint"] = opt_text(e.joint);
          m["reading"] = e.reading ? number(*e.reading) : util::json::Map(nullptr);
          m["min"] = e.min ? number(*e.min) : util::json::Map(nullptr);
          m["max"] = e.max ? number(*e.max) : util::json::Map(nullptr);
        }
      },
      event.value);
  return m;
}

std::optional<util::json::Map> payload_map(const follower::RuntimeEvent& event) {
  using RE = follower::RuntimeEvent;
  // A wrapped FollowerEvent always yields a payload; only runtime kinds without a branch give
  // nullopt.
  if (const auto* core = event.get<FollowerEvent>()) return payload_map(*core);
  util::json::Map m = util::json::Map::object();
  if (const auto* e = event.get<RE::Episode>()) {
    m["action"] = e->action;
    m["id"] = e->id;
    m["task"] = e->task;
    m["success"] = opt_number(e->success);
  } else if (const auto* r = event.get<RE::EpisodeRefused>()) {
    m["state"] = std::string(word(r->state));
    // "why" is set only when present, as in the text form, which also omits the key rather than
    // writing null.
    if (r->why) m["why"] = *r->why;
  } else if (const auto* c = event.get<RE::CloudRecording>()) {
    m["state"] = std::string(word(c->state));
    m["detail"] = opt_text(c->detail);
  } else if (const auto* f = event.get<RE::JointReadFault>()) {
    m["why"] = f->why;
  } else if (const auto* w = event.get<RE::JointWriteFault>()) {
    m["why"] = w->why;
  } else {
    return std::nullopt;
  }
  return m;
}

TeleopEvent from_follower_event(const FollowerEvent& event) {
  TeleopEvent out;
  // The kind string comes from the event itself; only the payload is built here.
  out.kind = std::string(event.kind());
  if (const auto* a = event.get<FollowerEvent::Applied>()) {
    const Applied& r = *a->record;
    // Room for the fixed keys and, per joint of both maps and per clamp,
    // a name and a number, so the text is written in one allocation.
    std::size_t room = 320 + 96 * r.limits.size();
    // The size is estimated from target alone and doubled to cover requested. For example, 6
    // joints with 10-character names and 2 clamps reserve 320 + 192 + 6 × 76 = 968 bytes; an
    // underestimate costs only a reallocation.
    for (const auto& [name, v] : r.target) room += 2 * (name.size() + 28);
    out.payload.reserve(room);
    write_applied(out.payload, r);
  } else {
    // Every other follower kind goes through write_payload, whose visitor writes {} for Applied,
    // so Applied must stay on the branch above.
    write_payload(out.payload, event);
  }
  return out;
}

std::optional<TeleopEvent> from_runtime_event(const follower::RuntimeEvent& event) {
  // A wrapped follower event is converted here, even though runtime_kind has no name for it.
  if (const auto* core = event.get<FollowerEvent>()) return from_follower_event(*core);
  const auto kind = runtime_kind(event);
  // A kind without a name, Rejoined among them, produces no TeleopEvent.
  if (!kind) return std::nullopt;
  TeleopEvent out;
  out.kind = std::string(*kind);
  write_runtime_payload(out.payload, event);
  return out;
}

void append_runtime_events(const std::vector<follower::RuntimeEvent>& list, std::vector<TeleopEvent>& out) {
  for (const auto& e : list) {
    // Events without a TeleopEvent form are skipped, so out may grow by fewer than list.size()
    // entries.
    if (auto t = from_runtime_event(e)) out.push_back(std::move(*t));
  }
}

std::vector<TeleopEvent> from_runtime_events(const std::vector<follower::RuntimeEvent>& list) {
  std::vector<TeleopEvent> out;
  // list.size() is an upper bound, since dropped events add nothing.
  out.reserve(list.size());
  append_runtime_events(list, out);
  return out;
}

}  // namespace teleop::binding::events
