// The operator side of the C interface.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/cabi.hpp"
#include "ffi/exports.hpp"
#include "util/json_write.hpp"

using teleop::binding::LeaderHandle;
using teleop::ffi::cabi::from_c;
using teleop::ffi::cabi::on_record;
using teleop::ffi::cabi::on_record_void;

namespace {

// Passed to on_record by every text export as the value it gives in place of a slot pointer.
constexpr const char* kNoText = nullptr;
// Recorded as the failure when send_action_chunk gets a null row pointer or zero rows.
constexpr std::string_view kEmptyChunk = "an action chunk needs at least one row";

// An empty optional becomes an explicit JSON null instead of being left out, so the key is still
// written.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

namespace teleop::ffi::cabi {

// The observation as one compact object, keys sorted, non-finite numbers
// and absent values as null.
std::string observation_text(const binding::SyncedObservation& o) {
  // Every key is written whatever the observation holds, so a host can read each field without a
  // presence check; only the three optional fields can be null.
  nlohmann::json j = nlohmann::json::object();
  j["bracketed"] = o.bracketed;
  j["capture_ts_ms"] = or_null(o.capture_ts_ms);
  j["exact"] = o.exact;
  j["images"] = o.images;
  j["interpolated_ms"] = o.interpolated_ms;
  j["joints"] = o.joints;
  j["missing"] = o.missing;
  j["observation_id"] = or_null(o.observation_id);
  j["skew_ms"] = o.skew_ms;
  j["t_capture_us"] = or_null(o.t_capture_us);
  return util::json::dump(j);
}

}  // namespace teleop::ffi::cabi

extern "C" {

// Each pointer is checked by arguments_present before it is dereferenced. The config, settings and
// operator source are then built from the C structs, and a new LeaderHandle is wrapped in a heap
// record the host owns until teleop_leader_free. Returns nullptr for a missing argument.
TELEOP_FFI_EXPORT teleop_leader* teleop_leader_new(const teleop_session_config* config,
                                                   const teleop_leader_settings* settings,
                                                   const teleop_operator_source* source) {
  if (!teleop::ffi::cabi::arguments_present("teleop_leader_new",
                                            {{"config", config}, {"settings", settings}, {"source", source}})) {
    return nullptr;
  }
  return teleop::ffi::cabi::contained<teleop_leader*>(nullptr, [&]() -> teleop_leader* {
    auto cfg = teleop::ffi::cabi::session_config_from_c(*config);
    auto s = teleop::ffi::cabi::leader_settings_from_c(*settings);
    auto op = std::make_shared<teleop::ffi::cabi::COperatorSource>(*source);
    // The unique_ptr frees the record if the LeaderHandle constructor throws, before ownership
    // passes to the host.
    auto rec = std::make_unique<teleop_leader>(std::make_shared<LeaderHandle>(std::move(cfg), std::move(s), op));
    return rec.release();
  });
}

// Ownership is taken first, so the record is deleted on every path, even when disconnect throws.
// Disconnect and the handle reset run in separate contained blocks, so a failing disconnect still
// drops the handle. A null record is ignored.
TELEOP_FFI_EXPORT void teleop_leader_free(teleop_leader* l) {
  if (l == nullptr) return;
  const std::unique_ptr<teleop_leader> owned(l);
  teleop::ffi::cabi::contained(0, [&] {
    l->handle->disconnect();
    return 0;
  });
  teleop::ffi::cabi::contained(0, [&] {
    // Resetting inside contained keeps a throw from the LeaderHandle's teardown, when this is its
    // last owner, from escaping through the record's destructor.
    owned->handle.reset();
    return 0;
  });
}

// Returns 1 on success; otherwise the connect error's message is stored with record_failure and 0
// is returned.
TELEOP_FFI_EXPORT int teleop_leader_connect(teleop_leader* l) {
  return on_record(l, 0, [](teleop_leader& r) {
    if (auto c = r.handle->connect(); !c) {
      r.record_failure(c.error().message());
      return 0;
    }
    return 1;
  });
}

// Advances the handle to now_us and returns install's result for the events it produced. When tick
// fails, the message is recorded and 0 is returned.
TELEOP_FFI_EXPORT std::uint64_t teleop_leader_tick(teleop_leader* l, std::uint64_t now_us) {
  return on_record(l, std::uint64_t{0}, [&](teleop_leader& r) -> std::uint64_t {
    auto events = r.handle->tick(now_us);
    if (!events) {
      r.record_failure(events.error().message());
      return 0;
    }
    return r.install(*events);
  });
}

TELEOP_FFI_EXPORT void teleop_leader_estop(teleop_leader* l) {
  on_record_void(l, [](teleop_leader& r) { r.handle->estop(); });
}

// claim_control gives only a bool. When the handle reports a schema mismatch, that text is
// recorded; otherwise a refusal records nothing.
TELEOP_FFI_EXPORT int teleop_leader_claim_control(teleop_leader* l, double timeout_s) {
  return on_record(l, 0, [&](teleop_leader& r) {
    if (r.handle->claim_control(timeout_s)) return 1;
    // A refused schema would otherwise look like a robot that never answered.
    if (auto mismatch = r.handle->schema_mismatch()) r.record_failure(*mismatch);
    return 0;
  });
}

TELEOP_FFI_EXPORT int teleop_leader_hold_deadman(teleop_leader* l, bool held) {
  return on_record(l, 0, [&](teleop_leader& r) {
    if (auto h = r.handle->hold_deadman(held); !h) {
      r.record_failure(h.error().message());
      return 0;
    }
    return 1;
  });
}

// Converts each of the n_rows C rows into a joint-name-to-value map and sends them as one chunk.
// Null rows or zero rows record kEmptyChunk and return 0 without calling the handle.
TELEOP_FFI_EXPORT int teleop_leader_send_action_chunk(teleop_leader* l, const teleop_joints* rows, std::size_t n_rows,
                                                      std::uint32_t row_dt_us, std::uint64_t in_reply_to) {
  return on_record(l, 0, [&](teleop_leader& r) {
    if (rows == nullptr || n_rows == 0) {
      r.record_failure(kEmptyChunk);
      return 0;
    }
    std::vector<std::map<std::string, double>> list;
    list.reserve(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) list.push_back(teleop::ffi::cabi::joints_from_c(rows[i]));
    // The row spacing in seconds, with 0 raised to 1 µs so it is never zero: a row_dt_us of 20000
    // gives 0.02, and 0 gives 0.000001.
    const double spacing = static_cast<double>(std::max<std::uint32_t>(row_dt_us, 1)) / 1e6;
    // An in_reply_to of 0 means no reply; any other value, such as 42, is passed as the id being
    // answered.
    const std::optional<std::uint64_t> reply = in_reply_to == 0 ? std::nullopt : std::optional(in_reply_to);
    if (auto s = r.handle->send_action_chunk(list, spacing, reply); !s) {
      r.record_failure(s.error().message());
      return 0;
    }
    return 1;
  });
}

// On failure the message is recorded and the slot gets the JSON literal null rather than nullptr,
// so either outcome parses as JSON.
TELEOP_FFI_EXPORT const char* teleop_leader_observation_json(teleop_leader* l) {
  return on_record(l, kNoText, [](teleop_leader& r) {
    auto o = r.handle->observation();
    if (!o) {
      r.record_failure(o.error().message());
      return r.put_slot("null");
    }
    return r.put_slot(teleop::ffi::cabi::observation_text(*o));
  });
}

// An absent or empty payload is sent as the JSON text null. Returns the answer in the record's
// slot, or nullptr with the message recorded.
TELEOP_FFI_EXPORT const char* teleop_leader_perform_rpc(teleop_leader* l, const char* peer, const char* method,
                                                        const char* payload, double timeout_s) {
  return on_record(l, kNoText, [&](teleop_leader& r) -> const char* {
    std::string body = from_c(payload);
    if (body.empty()) body = "null";
    auto answer = r.handle->perform_rpc(from_c(peer), from_c(method), body, timeout_s);
    if (!answer) {
      r.record_failure(answer.error().message());
      return nullptr;
    }
    return r.put_slot(*answer);
  });
}

// out is checked before the record, so a null out returns 0 even for a valid leader. The eight
// SyncQuality fields are copied in order.
TELEOP_FFI_EXPORT int teleop_leader_quality(teleop_leader* l, teleop_sync_quality* out) {
  if (out == nullptr) return 0;
  return on_record(l, 0, [&](teleop_leader& r) {
    const teleop::binding::SyncQuality q = r.handle->quality();
    *out = teleop_sync_quality{q.rows,          q.rows_per_s,    q.skew_p50_ms, q.skew_max_ms,
                               q.interp_mean_ms, q.interp_max_ms, q.coverage,    q.frames_unsynced};
    return 1;
  });
}

// -1 is the value given to on_record in place of the handle's applied sequence.
TELEOP_FFI_EXPORT std::int32_t teleop_leader_applied_seq(teleop_leader* l) {
  return on_record(l, std::int32_t{-1}, [](teleop_leader& r) { return r.handle->applied_seq(); });
}

// Reads one entry of the handle's counters map; a missing commands_sent key gives 0.
TELEOP_FFI_EXPORT std::uint64_t teleop_leader_commands_sent(teleop_leader* l) {
  return on_record(l, std::uint64_t{0}, [](teleop_leader& r) -> std::uint64_t {
    const auto counters = r.handle->counters();
    const auto it = counters.find("commands_sent");
    return it == counters.end() ? 0 : it->second;
  });
}

// When no operator is active, the slot gets an empty string, not nullptr.
TELEOP_FFI_EXPORT const char* teleop_leader_active_operator(teleop_leader* l) {
  return on_record(l, kNoText, [](teleop_leader& r) { return r.put_slot(r.handle->active_operator().value_or("")); });
}

TELEOP_FFI_EXPORT void teleop_leader_set_active_operator(teleop_leader* l, const char* identity) {
  on_record_void(l, [&](teleop_leader& r) { r.handle->set_active_operator(from_c(identity)); });
}

TELEOP_FFI_EXPORT const char* teleop_leader_peer_id(teleop_leader* l) {
  return on_record(l, kNoText, [](teleop_leader& r) { return r.put_slot(r.handle->peer_id()); });
}

TELEOP_FFI_EXPORT const char* teleop_leader_robot_peer(teleop_leader* l) {
  return on_record(l, kNoText, [](teleop_leader& r) { return r.put_slot(r.handle->robot_peer()); });
}

// The text from remote_stats goes into the slot unchanged.
TELEOP_FFI_EXPORT const char* teleop_leader_remote_stats_json(teleop_leader* l) {
  return on_record(l, kNoText, [](teleop_leader& r) { return r.put_slot(r.handle->remote_stats()); });
}

}  // extern "C"
