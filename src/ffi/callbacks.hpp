#pragma once
// The host's callback objects: the function tables the host registers once
// per process, and the proxies that implement the library's callback
// interfaces by calling through them. Each proxy owns one host handle and
// gives it back through slot 0 exactly once, on whichever thread drops the
// proxy's last reference.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "binding/arm_callbacks.hpp"
#include "binding/leader_records.hpp"
#include "ffi/abi.hpp"
#include "ffi/codec.hpp"

extern "C" {

typedef void (*TeleopFfiFreeSlot)(std::uint64_t handle);
typedef std::uint64_t (*TeleopFfiCloneSlot)(std::uint64_t handle);
// A method with no arguments; the result slot is passed even when the method
// returns nothing.
typedef void (*TeleopFfiMethodSlot)(std::uint64_t handle, ByteBuffer* result, CallStatus* status);
typedef void (*TeleopFfiBufferArgSlot)(std::uint64_t handle, ByteBuffer arg, ByteBuffer* result, CallStatus* status);
typedef void (*TeleopFfiBoolArgSlot)(std::uint64_t handle, std::int8_t arg, ByteBuffer* result, CallStatus* status);
typedef void (*TeleopFfiTwoBufferSlot)(std::uint64_t handle, ByteBuffer a, ByteBuffer b, ByteBuffer* result,
                                       CallStatus* status);

struct ArmCallbacksTable {
  TeleopFfiFreeSlot free;
  TeleopFfiCloneSlot clone;
  TeleopFfiMethodSlot descriptor;
  TeleopFfiMethodSlot limits;
  TeleopFfiMethodSlot read_joints;
  TeleopFfiMethodSlot read_images;
  TeleopFfiBufferArgSlot write_joints;
  TeleopFfiMethodSlot telemetry;
  TeleopFfiBoolArgSlot torque_enable;
  TeleopFfiMethodSlot connect;
  TeleopFfiMethodSlot disconnect;
};
struct OperatorCallbacksTable {
  TeleopFfiFreeSlot free;
  TeleopFfiCloneSlot clone;
  TeleopFfiMethodSlot descriptor;
  TeleopFfiMethodSlot read_joints;
};
struct RpcCallbackTable {
  TeleopFfiFreeSlot free;
  TeleopFfiCloneSlot clone;
  TeleopFfiTwoBufferSlot call;
};
struct CloudHooksTable {
  TeleopFfiFreeSlot free;
  TeleopFfiCloneSlot clone;
  TeleopFfiMethodSlot start;
  TeleopFfiMethodSlot stop;
};

}  // extern "C"

namespace teleop::ffi {

// The registered tables. Registration may race with a proxy call on another
// thread only if the host misbehaves; the slots are atomic all the same.
void register_table(const ArmCallbacksTable* t) noexcept;
void register_table(const OperatorCallbacksTable* t) noexcept;
void register_table(const RpcCallbackTable* t) noexcept;
void register_table(const CloudHooksTable* t) noexcept;

class ArmCallbacksProxy final : public binding::ArmCallbacks {
 public:
  explicit ArmCallbacksProxy(std::uint64_t handle) : handle_(handle) {}
  ArmCallbacksProxy(const ArmCallbacksProxy&) = delete;
  ArmCallbacksProxy& operator=(const ArmCallbacksProxy&) = delete;
  ~ArmCallbacksProxy() override;

  binding::DescriptorFfi descriptor() override;
  std::vector<binding::JointLimit> limits() override;
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override;
  std::vector<binding::PushedFrame> read_images() override;
  std::expected<void, binding::TeleopError> write_joints(const std::map<std::string, double>& target) override;
  std::optional<binding::Telemetry> telemetry() override;
  std::expected<void, binding::TeleopError> torque_enable(bool on) override;
  std::expected<void, binding::TeleopError> connect() override;
  void disconnect() override;
  // A new host handle for the same object, with a reference of its own.
  [[nodiscard]] std::uint64_t clone_handle() const;
  [[nodiscard]] std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
};

class OperatorCallbacksProxy final : public binding::OperatorCallbacks {
 public:
  explicit OperatorCallbacksProxy(std::uint64_t handle) : handle_(handle) {}
  OperatorCallbacksProxy(const OperatorCallbacksProxy&) = delete;
  OperatorCallbacksProxy& operator=(const OperatorCallbacksProxy&) = delete;
  ~OperatorCallbacksProxy() override;

  binding::DescriptorFfi descriptor() override;
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override;
  [[nodiscard]] std::uint64_t clone_handle() const;
  [[nodiscard]] std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
};

class RpcCallbackProxy final : public binding::RpcCallback {
 public:
  explicit RpcCallbackProxy(std::uint64_t handle) : handle_(handle) {}
  RpcCallbackProxy(const RpcCallbackProxy&) = delete;
  RpcCallbackProxy& operator=(const RpcCallbackProxy&) = delete;
  ~RpcCallbackProxy() override;

  std::expected<std::string, binding::TeleopError> call(const std::string& method, const std::string& payload) override;
  [[nodiscard]] std::uint64_t clone_handle() const;
  [[nodiscard]] std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
};

class CloudHooksProxy final : public binding::CloudHooks {
 public:
  explicit CloudHooksProxy(std::uint64_t handle) : handle_(handle) {}
  CloudHooksProxy(const CloudHooksProxy&) = delete;
  CloudHooksProxy& operator=(const CloudHooksProxy&) = delete;
  ~CloudHooksProxy() override;

  std::expected<void, binding::TeleopError> start() override;
  std::expected<void, binding::TeleopError> stop() override;
  [[nodiscard]] std::uint64_t clone_handle() const;
  [[nodiscard]] std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
};

// Takes over a host handle argument. An even value cannot be a host handle
// (the library makes no callback objects of its own), so it is refused with
// a LiftError naming `name`, and nothing is released. When the proxy cannot
// be allocated, the handle goes back through slot 0 before the failure.
std::shared_ptr<ArmCallbacksProxy> lift_arm_callbacks(std::uint64_t handle, std::string_view name);
std::shared_ptr<OperatorCallbacksProxy> lift_operator_callbacks(std::uint64_t handle, std::string_view name);
std::shared_ptr<RpcCallbackProxy> lift_rpc_callback(std::uint64_t handle, std::string_view name);
std::shared_ptr<CloudHooksProxy> lift_cloud_hooks(std::uint64_t handle, std::string_view name);

// A host handle argument of an export, taken over when the export starts, so
// that its reference goes back through slot 0 also when an argument before
// it fails to lift and it is never reached. `Lift` is one of the lifts above.
template <auto Lift>
class HostArg {
 public:
  explicit HostArg(std::uint64_t handle) : handle_(handle) {}
  HostArg(const HostArg&) = delete;
  HostArg& operator=(const HostArg&) = delete;
  ~HostArg() {
    if ((handle_ & 1U) == 0) return;  // lifted already, or not the host's to give back
    try {
      (void)Lift(handle_, "");  // the proxy's end releases it
    } catch (...) {
      // A failed proxy allocation released it already.
    }
  }
  auto lift(std::string_view name) { return Lift(std::exchange(handle_, 0), name); }

 private:
  std::uint64_t handle_;
};

}  // namespace teleop::ffi

namespace teleop::ffi {

// A host callback object as a declared argument: a handle, not a value, so
// it has a text for the declaration table and nothing to encode.
template <class Interface>
struct HostObject {};
template <class Interface>
struct HostObjectName;
template <>
struct HostObjectName<binding::ArmCallbacks> {
  static constexpr std::string_view kName = "ArmCallbacks";
};
template <>
struct HostObjectName<binding::OperatorCallbacks> {
  static constexpr std::string_view kName = "OperatorCallbacks";
};
template <>
struct HostObjectName<binding::RpcCallback> {
  static constexpr std::string_view kName = "RpcCallback";
};
template <>
struct HostObjectName<binding::CloudHooks> {
  static constexpr std::string_view kName = "CloudHooks";
};
template <class Interface>
struct Codec<HostObject<Interface>> {
  static void type(std::string& out, bool) {
    out += "callback ";
    out += HostObjectName<Interface>::kName;
  }
};

}  // namespace teleop::ffi
