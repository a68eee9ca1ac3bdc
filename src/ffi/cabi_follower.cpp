// The robot side of the C interface, and what both record kinds share.
#include <memory>
#include <string>

#include "binding/settings_check.hpp"
#include "ffi/cabi.hpp"
#include "ffi/exports.hpp"
#include "util/log.hpp"

using teleop::binding::FollowerHandle;
using teleop::binding::SafeStateFfi;
using teleop::ffi::cabi::from_c;
using teleop::ffi::cabi::on_record;
using teleop::ffi::cabi::on_record_void;

namespace {

// The readers that cannot fail, for either record kind.
template <class Rec>
const char* event_text(const Rec* rec, std::uint32_t index, bool kind) {
  // NULL or an index at or past the event count gives NULL. The texts belong to the record: the
  // next tick or run swaps in a new list and frees these, and the free frees them too. The failed
  // flag is not checked, so events stay readable after a failure.
  if (rec == nullptr || index >= rec->events.size()) return nullptr;
  const auto& e = rec->events[index];
  return kind ? e.kind.get() : e.payload.get();
}

// Each state maps to a fixed word; the words are literals, so put_slot copies them into the record
// before the host sees them.
std::string_view state_word(SafeStateFfi s) {
  switch (s) {
    case SafeStateFfi::Disconnected: return "disconnected";
    case SafeStateFfi::Holding: return "holding";
    case SafeStateFfi::Active: return "active";
    case SafeStateFfi::Estopped: return "estopped";
    case SafeStateFfi::TorqueOff: return "torque_off";
  }
  // Reached only by a value outside the five enumerators, which then reads as disconnected.
  return "disconnected";
}

}  // namespace

extern "C" {

TELEOP_FFI_EXPORT std::uint32_t teleop_abi_version(void) { return 1; }

TELEOP_FFI_EXPORT const char* teleop_follower_event_kind(const teleop_follower* f, std::uint32_t index) {
  return event_text(f, index, true);
}
TELEOP_FFI_EXPORT const char* teleop_follower_event_payload(const teleop_follower* f, std::uint32_t index) {
  return event_text(f, index, false);
}
// The pointer stays NULL until the first recorded failure and changes with each later one. Calls
// refused for a NULL or failed record leave it as it was.
TELEOP_FFI_EXPORT const char* teleop_follower_last_error(const teleop_follower* f) {
  return f ? f->last_error.get() : nullptr;
}
// Read straight from the handle, without on_record, so a failed record still answers; NULL gives
// 0.
TELEOP_FFI_EXPORT std::uint64_t teleop_follower_frame_handle(const teleop_follower* f) {
  return f ? f->handle->frame_handle() : 0;
}
TELEOP_FFI_EXPORT const char* teleop_leader_event_kind(const teleop_leader* l, std::uint32_t index) {
  return event_text(l, index, true);
}
TELEOP_FFI_EXPORT const char* teleop_leader_event_payload(const teleop_leader* l, std::uint32_t index) {
  return event_text(l, index, false);
}
TELEOP_FFI_EXPORT const char* teleop_leader_last_error(const teleop_leader* l) {
  return l ? l->last_error.get() : nullptr;
}
TELEOP_FFI_EXPORT std::uint64_t teleop_leader_frame_handle(const teleop_leader* l) {
  return l ? l->handle->frame_handle() : 0;
}

TELEOP_FFI_EXPORT teleop_follower* teleop_follower_new(const teleop_session_config* config,
                                                       const teleop_follower_settings* settings,
                                                       const teleop_arm_driver* driver) {
  // A refused argument is named in the log line, and the host gets NULL with no record to read an
  // error from.
  if (!teleop::ffi::cabi::arguments_present("teleop_follower_new",
                                            {{"config", config}, {"settings", settings}, {"driver", driver}})) {
    return nullptr;
  }
  // Any exception here becomes one error line and a NULL result.
  return teleop::ffi::cabi::contained<teleop_follower*>(nullptr, [&]() -> teleop_follower* {
    // Everything is converted before the handle exists, so a failure leaves
    // nothing half-built.
    auto cameras = teleop::ffi::cabi::cameras_from_c(*settings);
    // The cameras are taken first because follower_settings_from_c takes them by value and moves
    // them into the settings.
    auto cfg = teleop::ffi::cabi::session_config_from_c(*config);
    auto s = teleop::ffi::cabi::follower_settings_from_c(*settings, std::move(cameras));
    // This interface has no error record before the handle exists: the
    // refusal is logged and the host gets no handle.
    if (auto checked = teleop::binding::check_follower_settings(s); !checked) {
      teleop::util::log::error(teleop::ffi::cabi::kTarget, "teleop_follower_new: {}", checked.error().message());
      return nullptr;
    }
    // The driver keeps its own copy of the host's table, so the host's struct need not outlive
    // this call.
    auto arm = std::make_shared<teleop::ffi::cabi::CArmDriver>(*driver);
    // The unique_ptr frees the record if the handle's construction throws; release hands ownership
    // to the host, which gives it back through teleop_follower_free.
    auto rec = std::make_unique<teleop_follower>(std::make_shared<FollowerHandle>(std::move(cfg), std::move(s), arm));
    return rec.release();
  });
}

// The free runs even on a failed record. Every pointer read from this record, such as event texts,
// the last error and the slot, dies with it.
TELEOP_FFI_EXPORT void teleop_follower_free(teleop_follower* f) {
  if (f == nullptr) return;
  const std::unique_ptr<teleop_follower> owned(f);
  // A throw from disconnect is logged, and the free goes on.
  teleop::ffi::cabi::contained(0, [&] {
    f->handle->disconnect();
    return 0;
  });
  // The handle itself goes when its last reference does; that it may not
  // be this one is why the disconnect above comes first.
  teleop::ffi::cabi::contained(0, [&] {
    // Dropping this reference may destroy the handle, so a throw there is contained too; the
    // record itself goes when owned leaves scope.
    owned->handle.reset();
    return 0;
  });
}

// Returns 1 on success. It returns 0 on a refused connect, with the last error set, and also for a
// NULL or failed record, with no new error.
TELEOP_FFI_EXPORT int teleop_follower_connect(teleop_follower* f) {
  return on_record(f, 0, [](teleop_follower& r) {
    if (auto c = r.handle->connect(); !c) {
      r.record_failure(c.error().message());
      return 0;
    }
    return 1;
  });
}

// For example, a written target, a successful write, an observation and 3 events pack to 1 | 1<<8
// | 1<<16 | 3<<32 = 0x300010101.
TELEOP_FFI_EXPORT std::uint64_t teleop_follower_tick(teleop_follower* f, std::uint64_t now_us) {
  return on_record(f, std::uint64_t{0}, [&](teleop_follower& r) -> std::uint64_t {
    auto plan = r.handle->tick(now_us);
    if (!plan) {
      r.record_failure(plan.error().message());
      return 0;
    }
    const std::uint64_t n = r.install(plan->events);
    // The plan's write_ok is also true when nothing was written; the byte
    // says a write happened and succeeded.
    const bool wrote = plan->target.has_value();
    // With no target, the write bit stays clear even though the plan reports write_ok.
    return teleop::ffi::cabi::pack_tick(wrote, wrote && plan->write_ok, plan->observed, n);
  });
}

// Returns the number of events installed. A failure gives 0 with the last error set, and so does a
// run that produced no events.
TELEOP_FFI_EXPORT std::uint64_t teleop_follower_run(teleop_follower* f, std::uint32_t hz, std::uint64_t n) {
  return on_record(f, std::uint64_t{0}, [&](teleop_follower& r) -> std::uint64_t {
    auto events = r.handle->ticks(hz, n);
    if (!events) {
      r.record_failure(events.error().message());
      return 0;
    }
    return r.install(*events);
  });
}

// A NULL source is passed on as an empty text.
TELEOP_FFI_EXPORT void teleop_follower_estop(teleop_follower* f, const char* source) {
  on_record_void(f, [&](teleop_follower& r) { r.handle->estop(from_c(source)); });
}

TELEOP_FFI_EXPORT void teleop_follower_clear_estop(teleop_follower* f) {
  on_record_void(f, [](teleop_follower& r) { r.handle->clear_estop(); });
}

// Returns 1 whenever arm returns; a throw is contained and gives 0.
TELEOP_FFI_EXPORT int teleop_follower_arm(teleop_follower* f) {
  return on_record(f, 0, [](teleop_follower& r) {
    r.handle->arm();
    return 1;
  });
}

// The state, stats and operator readers share one slot, so each call frees the text returned by
// the previous one.
TELEOP_FFI_EXPORT const char* teleop_follower_state(teleop_follower* f) {
  return on_record(f, static_cast<const char*>(nullptr),
                   [](teleop_follower& r) { return r.put_slot(state_word(r.handle->state())); });
}

TELEOP_FFI_EXPORT const char* teleop_follower_stats_json(teleop_follower* f) {
  return on_record(f, static_cast<const char*>(nullptr),
                   [](teleop_follower& r) { return r.put_slot(r.handle->stats().json); });
}

TELEOP_FFI_EXPORT const char* teleop_follower_active_operator(teleop_follower* f) {
  // No active operator reads as an empty text. NULL means a NULL or failed record, or a contained
  // failure.
  return on_record(f, static_cast<const char*>(nullptr),
                   [](teleop_follower& r) { return r.put_slot(r.handle->active_operator().value_or("")); });
}

TELEOP_FFI_EXPORT void teleop_follower_set_active_operator(teleop_follower* f, const char* identity) {
  on_record_void(f, [&](teleop_follower& r) { r.handle->set_active_operator(from_c(identity)); });
}

TELEOP_FFI_EXPORT void teleop_follower_register_rpc(teleop_follower* f, const char* method, void* user_data,
                                                    teleop_rpc_handler handler) {
  // A NULL handler is dropped before the record is looked at, so nothing is recorded.
  if (handler == nullptr) return;
  on_record_void(f, [&](teleop_follower& r) {
    // user_data is stored beside the handler and handed back to it; this library does not own or
    // free it.
    r.handle->register_rpc_handler(from_c(method), teleop::ffi::cabi::CRpcHandler(handler, user_data));
  });
}

TELEOP_FFI_EXPORT int teleop_follower_start_recording(teleop_follower* f, const char* root) {
  return on_record(f, 0, [&](teleop_follower& r) {
    // A NULL root becomes an empty path, and the handle decides whether to refuse it.
    if (auto s = r.handle->start_recording(from_c(root)); !s) {
      r.record_failure(s.error().message());
      return 0;
    }
    return 1;
  });
}

TELEOP_FFI_EXPORT void teleop_follower_stop_recording(teleop_follower* f) {
  on_record_void(f, [](teleop_follower& r) { r.handle->stop_recording(); });
}

}  // extern "C"
