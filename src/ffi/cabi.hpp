#pragma once
// The C interface's plumbing: owned C texts, the conversions of the C
// structures into the handles' records, the adapters over the host's
// function tables, the handle records and the containment of internal
// failures.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/arm_callbacks.hpp"
#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/leader_records.hpp"
#include "binding/records.hpp"
#include "teleop.h"
#include "util/forced_unwind.hpp"

namespace teleop::ffi::cabi {

// ------------------------------------------------------------ texts

struct FreeText {
  void operator()(char* p) const noexcept { delete[] p; }
};
// An owned NUL-terminated text handed to the host.
using CText = std::unique_ptr<char[], FreeText>;

// `text` as an owned C text: every NUL becomes U+FFFD (EF BF BD) and every
// invalid UTF-8 sequence too, so what the host reads is the whole text and
// valid UTF-8.
[[nodiscard]] CText to_c_string(std::string_view text);

// A text the host passed: NULL is empty, invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string from_c(const char* text);

// ------------------------------------------------------------ conversions

[[nodiscard]] binding::SessionConfig session_config_from_c(const teleop_session_config& c);
[[nodiscard]] std::vector<binding::CameraSpecFfi> cameras_from_c(const teleop_follower_settings& s);
// The settings with the values the C path supplies: no cloud recording, a
// cloud timeout of 90 s, no per-joint slew.
[[nodiscard]] binding::FollowerSettings follower_settings_from_c(const teleop_follower_settings& s,
                                                                 std::vector<binding::CameraSpecFfi> cameras);
[[nodiscard]] binding::LeaderSettings leader_settings_from_c(const teleop_leader_settings& s);
[[nodiscard]] binding::DescriptorFfi descriptor_from_c(const teleop_descriptor& d);
// A later duplicate name wins; NULL arrays read as empty.
[[nodiscard]] std::map<std::string, double> joints_from_c(const teleop_joints& j);
[[nodiscard]] binding::JointLimit limit_from_c(const teleop_joint_limit& l);
// A synced observation as the leader's observation text: one compact object,
// keys in byte order, absent and non-finite values as null.
[[nodiscard]] std::string observation_text(const binding::SyncedObservation& o);

// A follower tick as one word: bit 0 a target, bit 8 the write succeeded,
// bit 16 an observation, bits 32 to 63 the number of events.
constexpr std::uint64_t pack_tick(bool target, bool write_ok, bool observed, std::uint64_t events) {
  return (target ? 1u : 0u) | (write_ok ? 1u << 8 : 0u) | (observed ? 1u << 16 : 0u) | (events << 32);
}

// ------------------------------------------------------------ adapters

inline constexpr std::size_t kLimitsFirst = 64;
inline constexpr std::size_t kLimitsMost = 4096;

// The host's arm over a copy of its table. write_joints builds its arrays in
// buffers kept here: a steady period allocates nothing.
class CArmDriver final : public binding::ArmCallbacks {
 public:
  explicit CArmDriver(const teleop_arm_driver& table) : table_(table) {}
  binding::DescriptorFfi descriptor() override;
  std::vector<binding::JointLimit> limits() override;
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override;
  std::vector<binding::PushedFrame> read_images() override { return {}; }
  std::expected<void, binding::TeleopError> write_joints(const std::map<std::string, double>& target) override;
  std::optional<binding::Telemetry> telemetry() override { return std::nullopt; }
  std::expected<void, binding::TeleopError> torque_enable(bool on) override;
  std::expected<void, binding::TeleopError> connect() override;
  void disconnect() override;
  std::string_view host_name() const override { return "teleop_arm_driver"; }

 private:
  const teleop_arm_driver table_;
  std::vector<const char*> names_;
  std::vector<double> values_;
};

class COperatorSource final : public binding::OperatorCallbacks {
 public:
  explicit COperatorSource(const teleop_operator_source& table) : table_(table) {}
  binding::DescriptorFfi descriptor() override;
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override;

 private:
  const teleop_operator_source table_;
};

// The host's RPC method as the follower runtime calls it.
class CRpcHandler {
 public:
  CRpcHandler(teleop_rpc_handler handler, void* user_data) : handler_(handler), user_data_(user_data) {}
  std::expected<nlohmann::json, std::string> operator()(std::string_view method, const nlohmann::json& payload) const;

 private:
  teleop_rpc_handler handler_;
  void* user_data_;
};

// ------------------------------------------------------------ records

struct Event {
  CText kind;
  CText payload;
};

template <class Handle>
struct Record {
  std::vector<Event> events;
  std::shared_ptr<Handle> handle;
  CText last_error;
  CText slot;
  // The e-stop after an internal failure could not be latched: every later
  // call but the free and the readers is refused.
  bool failed = false;
  std::vector<Event> scratch;  // the next event list, built before the swap

  explicit Record(std::shared_ptr<Handle> h) : handle(std::move(h)) {}
  // The new text is made before the old one goes, so each failure leaves a
  // new pointer.
  void record_failure(std::string_view text) { last_error = to_c_string(text); }
  const char* put_slot(std::string_view text) {
    slot = to_c_string(text);
    return slot.get();
  }
  // Converts every event, then swaps the lists.
  std::uint64_t install(const std::vector<binding::TeleopEvent>& list) {
    scratch.clear();
    scratch.reserve(list.size());
    for (const auto& e : list) scratch.push_back(Event{to_c_string(e.kind), to_c_string(e.payload)});
    events.swap(scratch);
    scratch.clear();
    return events.size();
  }
};

// ------------------------------------------------------------ containment

inline constexpr std::string_view kTarget = "tarnwick_teleop_ffi::cabi";
inline constexpr std::string_view kNonString = "<non-string payload>";
inline constexpr std::string_view kPanicPrefix = "panic in the teleop C ABI: ";

// A fault a test arms before a call exists in the test build only: the
// test program compiles these entry points once more with
// TELEOP_CABI_FAULTS and links its own definitions (tests/support/
// cabi_faults.cpp); the shipped library checks nothing before a call.
#ifdef TELEOP_CABI_FAULTS
namespace testing {
// The next forwarded call on this thread throws `message` (none: a value
// that is not an exception, which carries no text).
void fail_next_call(std::optional<std::string> message);
}  // namespace testing
namespace detail {
void before_forward();  // throws the fault armed on this thread, once
}  // namespace detail
#endif

// A record's construction gets no record, and so no last error, when it is
// refused: the log line is all a C host has, and a refusal is often the
// first call a host makes. So the process's logging set-up runs here, before
// anything is checked, and a NULL argument is named. True when every
// argument is there; as with contained(), only a forced unwind leaves it.
struct NamedArgument {
  std::string_view name;
  const void* value;
};
[[nodiscard]] bool arguments_present(std::string_view entry, std::initializer_list<NamedArgument> arguments);

namespace detail {
std::string current_message();  // of the exception being handled
void log_plain(std::string_view message) noexcept;
// Behaviour for a record: the two lines, the last error, the e-stop; a
// failed e-stop marks the record. The e-stop reaches the host's driver, so
// these are not noexcept: a thread its host ends there unwinds through them.
void contain_follower(Record<binding::FollowerHandle>& rec, std::string_view message);
void contain_leader(Record<binding::LeaderHandle>& rec, std::string_view message);
inline void contain(Record<binding::FollowerHandle>& rec, std::string_view m) { contain_follower(rec, m); }
inline void contain(Record<binding::LeaderHandle>& rec, std::string_view m) { contain_leader(rec, m); }
}  // namespace detail

// An entry point on a record: NULL and a failed record give `failure` at
// once; an internal failure is contained on the record. Nothing but the
// forced unwind of a thread its host ends leaves it (hence no noexcept).
template <class Rec, class R, class F>
R on_record(Rec* rec, R failure, F&& body) {
  if (rec == nullptr || rec->failed) return failure;
  try {
#ifdef TELEOP_CABI_FAULTS
    detail::before_forward();
#endif
    return body(*rec);
  } catch (...) {
    util::pass_forced_unwind();
    detail::contain(*rec, detail::current_message());
  }
  return failure;
}
template <class Rec, class F>
void on_record_void(Rec* rec, F&& body) {
  on_record(rec, 0, [&](Rec& r) {
    body(r);
    return 0;
  });
}

// Any other entry point: one error line and `failure` (and, as above, the
// forced unwind passes).
template <class R, class F>
R contained(R failure, F&& body) {
  try {
#ifdef TELEOP_CABI_FAULTS
    detail::before_forward();
#endif
    return body();
  } catch (...) {
    util::pass_forced_unwind();
    detail::log_plain(detail::current_message());
  }
  return failure;
}

}  // namespace teleop::ffi::cabi

struct teleop_follower : teleop::ffi::cabi::Record<teleop::binding::FollowerHandle> {
  using Record::Record;
};
struct teleop_leader : teleop::ffi::cabi::Record<teleop::binding::LeaderHandle> {
  using Record::Record;
};
