/*
 * Turns accepted tracer calls into JSON records for the backend sender. write_record copies the
 * endpoint and the metadata under their own shared locks, so the setters can run alongside
 * logging, then builds the record with build_record and hands it to the sender with no lock held.
 * Span starts are ignored and successful span ends are dropped. An event reaching on_event yields
 * a record only while both an endpoint and a sender are set.
 */
#include "sdk/tracer/backend.hpp"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/json_read.hpp"

namespace teleop::sdk {
namespace {

nlohmann::json value_json(const AttributeValue& v) {
  switch (v.kind()) {
    case AttributeValue::Kind::Text: return v.text();
    case AttributeValue::Kind::Bool: return v.as_bool();
    case AttributeValue::Kind::Int: return v.as_int();
    // JSON has no NaN or infinity, so 1.5 stays 1.5 while NaN or inf becomes null.
    case AttributeValue::Kind::Float: return std::isfinite(v.as_float()) ? nlohmann::json(v.as_float()) : nlohmann::json();
    case AttributeValue::Kind::Json: {
      // A Json value is embedded as parsed JSON when it parses; text that does not parse, such as
      // "{bad", is sent as a plain string instead.
      if (auto parsed = util::json::parse(v.text())) return std::move(*parsed);
      return v.text();
    }
  }
  // Reached only for a kind outside the enum's five values.
  return nullptr;
}

// Critical folds into ERROR alongside Error; any level not named here, such as Debug, Trace or
// Info, becomes INFO.
std::string_view log_type(CallLevel level) {
  switch (level) {
    case CallLevel::Warn: return "WARN";
    case CallLevel::Error:
    case CallLevel::Critical: return "ERROR";
    default: return "INFO";
  }
}

}  // namespace

BackendOutput::BackendOutput(std::shared_ptr<RecordSender> sender) : sender_(std::move(sender)) {}

nlohmann::json BackendOutput::build_record(std::string_view message, CallLevel level, const Attributes& attributes,
                                           bool dashboard, const LogMetadata& metadata) {
  nlohmann::json attrs = nlohmann::json::object();
  for (const auto& [key, value] : attributes) attrs[key] = value_json(value);
  const std::pair<std::string_view, const std::optional<std::string>*> extra[] = {
      {"SDK", &metadata.sdk},         {"SDK_VERSION", &metadata.sdk_version}, {"roomId", &metadata.room_id},
      {"peerId", &metadata.peer_id},  {"sessionId", &metadata.session_id},    {"modelName", &metadata.model_name},
      {"brand", &metadata.brand},     {"osVersion", &metadata.os_version},
  };
  for (const auto& [key, text] : extra) {
    // A caller's attribute wins over metadata: attributes holding "roomId": "a" together with
    // metadata room_id "b" keep "a".
    if (!*text || (*text)->empty() || attrs.contains(key)) continue;
    attrs[std::string(key)] = **text;
  }
  nlohmann::json record = nlohmann::json::object();
  record["attributes"] = std::move(attrs);
  record["dashboardLog"] = dashboard;
  record["debugMode"] = metadata.debug_mode;
  record["logText"] = std::string(message);
  record["logType"] = std::string(log_type(level));
  return record;
}

void BackendOutput::write_record(std::string_view message, CallLevel level, const Attributes& attributes,
                                 bool dashboard) {
  // The endpoint is copied so its lock is released before sending; a concurrent set_endpoint never
  // waits on a send.
  std::optional<std::string> endpoint;
  {
    std::shared_lock lock(endpoint_mutex_);
    endpoint = endpoint_;
  }
  if (!endpoint || !sender_) return;
  LogMetadata metadata;
  {
    std::shared_lock lock(metadata_mutex_);
    metadata = metadata_;
  }
  // The record is built and sent outside both locks, so a slow build does not block the setters.
  sender_->send(*endpoint, build_record(message, level, attributes, dashboard, metadata));
}

void BackendOutput::on_span_end(std::string_view /*span_id*/, std::string_view name, CallLevel level,
                                std::int64_t /*elapsed_ms*/, bool success, std::string_view message,
                                const Attributes& attributes, bool dashboard) {
  // Only failures are reported: a span named "connect" ending with message "timeout" becomes the
  // text "connect: timeout".
  if (success) return;
  std::string text(name);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  write_record(text, level, attributes, dashboard);
}

void BackendOutput::on_event(std::string_view message, const Attributes& attributes,
                             std::optional<std::string_view> /*parent_id*/, CallLevel level, bool dashboard) {
  write_record(message, level, attributes, dashboard);
}

void BackendOutput::set_endpoint(std::optional<std::string> endpoint) {
  // Normalising "" to absent means write_record's single check is enough to stop records.
  if (endpoint && endpoint->empty()) endpoint.reset();
  std::unique_lock lock(endpoint_mutex_);
  endpoint_ = std::move(endpoint);
}

void BackendOutput::set_metadata(LogMetadata metadata) {
  std::unique_lock lock(metadata_mutex_);
  metadata_ = std::move(metadata);
}

void BackendOutput::set_session_id(std::optional<std::string> session_id) {
  std::unique_lock lock(metadata_mutex_);
  // Only the session id changes; the rest of the metadata set earlier is kept.
  metadata_.session_id = std::move(session_id);
}

}  // namespace teleop::sdk
