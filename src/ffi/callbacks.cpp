/*
 * Links library code to callback objects that the host implements. Each interface has one
 * process-wide atomic slot for the host's function table, stored by register_table and loaded on
 * every proxy call. A proxy holds one host handle, calls the table's function with it and two out
 * parameters, and turns what the host wrote into a value, a declared TeleopError or an
 * InternalFailure. HostOutcome owns the buffers the host writes, and a proxy's destructor returns
 * its handle through the table's free. Tables must be registered before any proxy method runs.
 */
#include "ffi/callbacks.hpp"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <utility>

#include "binding/teleop_error.hpp"
#include "ffi/buffer.hpp"
#include "ffi/codec.hpp"
#include "ffi/records.hpp"
#include "util/text.hpp"

namespace teleop::ffi {

using binding::InternalFailure;
namespace {

using binding::TeleopError;

// Specialised once per table type, pairing the interface name used in messages with its atomic
// table pointer.
template <class Table>
struct Slot;
template <>
struct Slot<ArmCallbacksTable> {
  static constexpr std::string_view kName = "ArmCallbacks";
  static inline std::atomic<const ArmCallbacksTable*> table{nullptr};
};
template <>
struct Slot<OperatorCallbacksTable> {
  static constexpr std::string_view kName = "OperatorCallbacks";
  static inline std::atomic<const OperatorCallbacksTable*> table{nullptr};
};
template <>
struct Slot<RpcCallbackTable> {
  static constexpr std::string_view kName = "RpcCallback";
  static inline std::atomic<const RpcCallbackTable*> table{nullptr};
};
template <>
struct Slot<CloudHooksTable> {
  static constexpr std::string_view kName = "CloudHooks";
  static inline std::atomic<const CloudHooksTable*> table{nullptr};
};

// The acquire load pairs with the release store in register_table, so a thread that sees the
// pointer also sees the table's contents. Throws InternalFailure naming the interface while no
// table is stored.
template <class Table>
const Table& table_or_fail() {
  const Table* t = Slot<Table>::table.load(std::memory_order_acquire);
  if (t == nullptr)
    throw InternalFailure(fmt::format("{}: the host's callback table pointer is not set", Slot<Table>::kName));
  return *t;
}

// Drops a host reference. Without a table there is nobody to give it to.
template <class Table>
void release(std::uint64_t handle) noexcept {
  // Called from destructors, so it is noexcept and never throws. With no table, or a table without
  // free, the handle is simply dropped.
  if (const Table* t = Slot<Table>::table.load(std::memory_order_acquire); t && t->free) t->free(handle);
}

// Asks the host for a new handle to the same object; throws through table_or_fail when no table is
// registered.
template <class Table>
std::uint64_t clone_of(std::uint64_t handle) {
  return table_or_fail<Table>().clone(handle);
}

// What the host wrote: both buffers are the library's to free, whatever the
// outcome.
struct HostOutcome {
  // Both buffers start empty and the code starts at kSuccess, so the destructor can free them even
  // when the host wrote nothing. A host that writes nothing reads as success.
  ByteBuffer result = empty_buffer();
  CallStatus status{kSuccess, empty_buffer()};
  HostOutcome() = default;
  HostOutcome(const HostOutcome&) = delete;
  HostOutcome& operator=(const HostOutcome&) = delete;
  ~HostOutcome() {
    free_buffer(result);
    free_buffer(status.error_buf);
  }
  // An empty or malformed error buffer gives an empty string instead of a throw; otherwise invalid
  // UTF-8 is replaced while decoding.
  [[nodiscard]] std::string error_text() const {
    const ByteBuffer& b = status.error_buf;
    if (malformed(b) || b.length == 0) return {};
    return util::lossy_utf8({reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.length)});
  }
};

// A malformed buffer is refused with LiftError before any byte is read. A string result is the raw
// bytes; every other type goes through lift_bytes over length bytes.
template <class T>
T decode_result(const ByteBuffer& b) {
  if (malformed(b)) throw LiftError(fmt::format("malformed buffer (capacity {}, length {})", b.capacity, b.length));
  if constexpr (std::is_same_v<T, std::string>) {  // a top-level string: its bare bytes
    if (b.length == 0) return {};
    return util::lossy_utf8({reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.length)});
  } else {
    return lift_bytes<T>(b.data, static_cast<std::size_t>(b.length));
  }
}

// The outcome of a method that declares TeleopError. T = void: no result.
template <class T>
std::expected<T, TeleopError> declared(const HostOutcome& o) {
  // kSuccess decodes the result, or nothing for void. kDeclaredError decodes the error buffer as a
  // TeleopError and returns it as the unexpected value. Any other code throws InternalFailure with
  // the host's message. A decode failure is rethrown as InternalFailure, so it never reads as an
  // argument conversion error.
  switch (o.status.code) {
    case kSuccess:
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        try {
          return decode_result<T>(o.result);
        } catch (const LiftError& e) {
          throw InternalFailure(e.what());
        }
      }
    case kDeclaredError:
      try {
        return std::unexpected(decode_result<TeleopError>(o.status.error_buf));
      } catch (const LiftError& e) {
        throw InternalFailure(fmt::format("Failed to decode the callback's TeleopError: {}", e.what()));
      }
    default:
      throw InternalFailure(o.error_text());
  }
}

// The outcome of a method that declares no error.
template <class T>
T undeclared(const HostOutcome& o) {
  // Decodes like declared, but these methods have no error type to return. A declared-error code
  // is therefore itself thrown as an InternalFailure, and so is every other failure.
  switch (o.status.code) {
    case kSuccess:
      if constexpr (std::is_void_v<T>) {
        return;
      } else {
        try {
          return decode_result<T>(o.result);
        } catch (const LiftError& e) {
          throw InternalFailure(fmt::format("Callback interface failure: {}", e.what()));
        }
      }
    case kDeclaredError:
      throw InternalFailure("Callback interface method returned unexpected error");
    default:
      throw InternalFailure(fmt::format("Callback interface failure: {}", o.error_text()));
  }
}

// Host handles have the low bit set: 4 is refused as not a host handle and 5 is accepted. If the
// proxy cannot be allocated, the handle is released here, because no proxy destructor will run for
// it.
template <class Proxy, class Table>
std::shared_ptr<Proxy> lift_handle(std::uint64_t handle, std::string_view name) {
  if ((handle & 1U) == 0)
    throw LiftError(fmt::format("Failed to convert arg '{}':\n{} is not a host callback handle", name, handle));
  try {
    return std::make_shared<Proxy>(handle);
  } catch (...) {
    release<Table>(handle);
    throw;
  }
}

}  // namespace

// The release store pairs with the acquire loads. Storing null returns an interface to the
// unregistered state, so later calls throw.
void register_table(const ArmCallbacksTable* t) noexcept { Slot<ArmCallbacksTable>::table.store(t, std::memory_order_release); }
void register_table(const OperatorCallbacksTable* t) noexcept {
  Slot<OperatorCallbacksTable>::table.store(t, std::memory_order_release);
}
void register_table(const RpcCallbackTable* t) noexcept { Slot<RpcCallbackTable>::table.store(t, std::memory_order_release); }
void register_table(const CloudHooksTable* t) noexcept { Slot<CloudHooksTable>::table.store(t, std::memory_order_release); }

// ---- ArmCallbacks ----

ArmCallbacksProxy::~ArmCallbacksProxy() { release<ArmCallbacksTable>(handle_); }
std::uint64_t ArmCallbacksProxy::clone_handle() const { return clone_of<ArmCallbacksTable>(handle_); }

binding::DescriptorFfi ArmCallbacksProxy::descriptor() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  // o takes ownership of whatever the host writes into result and status, and frees both when this
  // method returns, after decoding. Each proxy method below follows this pattern.
  t.descriptor(handle_, &o.result, &o.status);
  return undeclared<binding::DescriptorFfi>(o);
}
std::vector<binding::JointLimit> ArmCallbacksProxy::limits() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.limits(handle_, &o.result, &o.status);
  return undeclared<std::vector<binding::JointLimit>>(o);
}
std::expected<std::map<std::string, double>, TeleopError> ArmCallbacksProxy::read_joints() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.read_joints(handle_, &o.result, &o.status);
  return declared<std::map<std::string, double>>(o);
}
std::vector<binding::PushedFrame> ArmCallbacksProxy::read_images() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.read_images(handle_, &o.result, &o.status);
  return undeclared<std::vector<binding::PushedFrame>>(o);
}
std::expected<void, TeleopError> ArmCallbacksProxy::write_joints(const std::map<std::string, double>& target) {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.write_joints(handle_, lower(target), &o.result, &o.status);
  return declared<void>(o);
}
std::optional<binding::Telemetry> ArmCallbacksProxy::telemetry() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.telemetry(handle_, &o.result, &o.status);
  return undeclared<std::optional<binding::Telemetry>>(o);
}
std::expected<void, TeleopError> ArmCallbacksProxy::torque_enable(bool on) {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  // The bool crosses the boundary as 1 or 0.
  t.torque_enable(handle_, on ? 1 : 0, &o.result, &o.status);
  return declared<void>(o);
}
std::expected<void, TeleopError> ArmCallbacksProxy::connect() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.connect(handle_, &o.result, &o.status);
  return declared<void>(o);
}
void ArmCallbacksProxy::disconnect() {
  const auto& t = table_or_fail<ArmCallbacksTable>();
  HostOutcome o;
  t.disconnect(handle_, &o.result, &o.status);
  // The return value is discarded; a host failure or a declared-error code is thrown as
  // InternalFailure.
  undeclared<void>(o);
}

// ---- OperatorCallbacks ----

OperatorCallbacksProxy::~OperatorCallbacksProxy() { release<OperatorCallbacksTable>(handle_); }
std::uint64_t OperatorCallbacksProxy::clone_handle() const { return clone_of<OperatorCallbacksTable>(handle_); }

binding::DescriptorFfi OperatorCallbacksProxy::descriptor() {
  const auto& t = table_or_fail<OperatorCallbacksTable>();
  HostOutcome o;
  t.descriptor(handle_, &o.result, &o.status);
  return undeclared<binding::DescriptorFfi>(o);
}
std::expected<std::map<std::string, double>, TeleopError> OperatorCallbacksProxy::read_joints() {
  const auto& t = table_or_fail<OperatorCallbacksTable>();
  HostOutcome o;
  t.read_joints(handle_, &o.result, &o.status);
  return declared<std::map<std::string, double>>(o);
}

// ---- RpcCallback ----

RpcCallbackProxy::~RpcCallbackProxy() { release<RpcCallbackTable>(handle_); }
std::uint64_t RpcCallbackProxy::clone_handle() const { return clone_of<RpcCallbackTable>(handle_); }

// Both lengths are checked before any buffer exists, so an oversized string throws without
// allocating. If the payload buffer fails after the method buffer was made, the method buffer is
// freed here, because the host never receives it.
std::expected<std::string, TeleopError> RpcCallbackProxy::call(const std::string& method, const std::string& payload) {
  const auto& t = table_or_fail<RpcCallbackTable>();
  checked_count(method.size(), "a string length");
  checked_count(payload.size(), "a string length");
  HostOutcome o;
  ByteBuffer m = buffer_of(method);
  ByteBuffer p;
  try {
    p = buffer_of(payload);
  } catch (...) {
    free_buffer(m);
    throw;
  }
  // The two argument buffers go to the host here; this method does not free them afterwards.
  t.call(handle_, m, p, &o.result, &o.status);
  return declared<std::string>(o);
}

// ---- CloudHooks ----

CloudHooksProxy::~CloudHooksProxy() { release<CloudHooksTable>(handle_); }
std::uint64_t CloudHooksProxy::clone_handle() const { return clone_of<CloudHooksTable>(handle_); }

std::expected<void, TeleopError> CloudHooksProxy::start() {
  const auto& t = table_or_fail<CloudHooksTable>();
  HostOutcome o;
  t.start(handle_, &o.result, &o.status);
  return declared<void>(o);
}
std::expected<void, TeleopError> CloudHooksProxy::stop() {
  const auto& t = table_or_fail<CloudHooksTable>();
  HostOutcome o;
  t.stop(handle_, &o.result, &o.status);
  return declared<void>(o);
}

// These four wrappers pick the proxy and table types; the odd-handle check and release-on-failure
// come from lift_handle.
std::shared_ptr<ArmCallbacksProxy> lift_arm_callbacks(std::uint64_t handle, std::string_view name) {
  return lift_handle<ArmCallbacksProxy, ArmCallbacksTable>(handle, name);
}
std::shared_ptr<OperatorCallbacksProxy> lift_operator_callbacks(std::uint64_t handle, std::string_view name) {
  return lift_handle<OperatorCallbacksProxy, OperatorCallbacksTable>(handle, name);
}
std::shared_ptr<RpcCallbackProxy> lift_rpc_callback(std::uint64_t handle, std::string_view name) {
  return lift_handle<RpcCallbackProxy, RpcCallbackTable>(handle, name);
}
std::shared_ptr<CloudHooksProxy> lift_cloud_hooks(std::uint64_t handle, std::string_view name) {
  return lift_handle<CloudHooksProxy, CloudHooksTable>(handle, name);
}

}  // namespace teleop::ffi
