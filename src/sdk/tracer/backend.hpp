#pragma once
// The backend output: every accepted event and every failed span end becomes
// one JSON record, handed to a record sender for the service's observability
// endpoint. Until an endpoint is set it produces nothing.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sdk/tracer/output.hpp"

namespace teleop::sdk {

struct LogMetadata {
  std::optional<std::string> sdk;          // "SDK"
  std::optional<std::string> sdk_version;  // "SDK_VERSION"
  std::optional<std::string> room_id;      // "roomId"
  std::optional<std::string> peer_id;      // "peerId"
  std::optional<std::string> session_id;   // "sessionId"
  std::optional<std::string> model_name;   // "modelName"
  std::optional<std::string> brand;        // "brand"
  std::optional<std::string> os_version;   // "osVersion"
  bool debug_mode = false;
};

// Carries records to the service. `send` must return at once.
class RecordSender {
 public:
  virtual ~RecordSender() = default;
  virtual void send(std::string_view endpoint, const nlohmann::json& record) = 0;
};

class BackendOutput final : public LogOutput {
 public:
  explicit BackendOutput(std::shared_ptr<RecordSender> sender);

  LevelSet config() const override { return {CallLevel::Critical, CallLevel::Error, CallLevel::Warn}; }
  bool takes_raw_attributes() const override { return false; }
  bool uses_global_level() const override { return false; }
  std::uint32_t category() const override { return kBackendCategory; }

  void on_span_start(std::string_view, std::string_view, std::optional<std::string_view>, const Attributes&,
                     CallLevel) override {}
  // A failed end only: "name: message", or the name alone.
  void on_span_end(std::string_view span_id, std::string_view name, CallLevel level, std::int64_t elapsed_ms,
                   bool success, std::string_view message, const Attributes& attributes, bool dashboard) override;
  void on_event(std::string_view message, const Attributes& attributes, std::optional<std::string_view> parent_id,
                CallLevel level, bool dashboard) override;
  void set_level(LogLevel) override {}
  void flush() override {}

  // An empty text counts as absent: records stop.
  void set_endpoint(std::optional<std::string> endpoint);
  void set_metadata(LogMetadata metadata);
  void set_session_id(std::optional<std::string> session_id);
  const std::shared_ptr<RecordSender>& sender() const { return sender_; }

  // The record of one call, keys in byte order: "attributes", "dashboardLog",
  // "debugMode", "logText", "logType". The metadata texts join the
  // attributes after redaction, each only when present, not empty and not
  // already a key.
  static nlohmann::json build_record(std::string_view message, CallLevel level, const Attributes& attributes,
                                     bool dashboard, const LogMetadata& metadata);

 private:
  void write_record(std::string_view message, CallLevel level, const Attributes& attributes, bool dashboard);

  std::shared_ptr<RecordSender> sender_;
  mutable std::shared_mutex endpoint_mutex_;
  std::optional<std::string> endpoint_;
  mutable std::shared_mutex metadata_mutex_;
  LogMetadata metadata_;
};

}  // namespace teleop::sdk
