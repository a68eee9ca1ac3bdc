/*
 * Implements the free REST calls on top of ApiClient. Every call first goes through client(),
 * which turns a refused construction into an Api error. Results then leave by one of two paths:
 * recording calls pass through recording_id, and JSON results are re-serialised by response_text.
 * Dataset text is read only by parse_dataset. The calls share no state. They check in different
 * orders, so the same bad input can surface as different errors in different calls.
 */
#include "binding/rest.hpp"

#include "api/api_client.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::binding {

using api::ApiClient;
using api::ApiError;
using api::RecordingRef;
using api::Result;

namespace {

using binding::TeleopError;

// The ApiClient is moved out of the expected, so each REST call works on its own client; a refused
// construction becomes an Api error, the same kind as a failed call.
Exported<ApiClient> client(std::string_view token, std::string_view base, double timeout_s) {
  auto c = ApiClient::create(token, base, timeout_s);
  if (!c) return std::unexpected(api_error(c.error()));
  return std::move(*c);
}

// Shared tail of both recording calls. An ApiError becomes Api, while a reference without an id
// succeeds with an empty string rather than failing.
Exported<std::string> recording_id(const Result<RecordingRef>& ref) {
  if (!ref) return std::unexpected(api_error(ref.error()));
  return ref->id.value_or("");
}

}  // namespace

TeleopError api_error(const ApiError& e) { return TeleopError::api(e.message()); }

// Trimming first means text such as spaces and newlines counts as no dataset. A parse failure is
// Config rather than Api, because the text came from the host.
Exported<std::optional<nlohmann::json>> parse_dataset(std::string_view dataset_json) {
  const std::string_view t = util::trim(dataset_json);
  if (t.empty()) return std::optional<nlohmann::json>{};
  auto v = util::json::parse_or_error(t);
  if (!v) return std::unexpected(TeleopError::config("dataset is not JSON: " + v.error().message));
  return std::optional<nlohmann::json>(std::move(*v));
}

// Any exception dump throws is returned as an Api error, so nothing escapes to the foreign
// interface.
Exported<std::string> response_text(const nlohmann::json& value) {
  try {
    return util::json::dump(value);
  } catch (const std::exception& e) {
    return std::unexpected(TeleopError::api(std::string("unserialisable response: ") + e.what()));
  }
}

// The room id is returned unchanged; a client failure and a call failure both reach the host as
// Api errors.
Exported<std::string> create_room(std::string_view token, std::string_view base, double timeout_s) {
  auto c = client(token, base, timeout_s);
  if (!c) return std::unexpected(std::move(c.error()));
  auto id = c->create_room();
  if (!id) return std::unexpected(api_error(id.error()));
  return std::move(*id);
}

Exported<std::string> start_cloud_recording(std::string_view token, std::string_view base, std::string_view room_id,
                                            std::string_view dataset_json, double timeout_s) {
  // A missing token is reported before a bad dataset.
  auto c = client(token, base, timeout_s);
  if (!c) return std::unexpected(std::move(c.error()));
  auto dataset = parse_dataset(dataset_json);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  // The optional is passed on as is, so blank dataset text starts the recording with no dataset
  // instead of being refused.
  return recording_id(c->start_cloud_recording(room_id, *dataset));
}

Exported<std::string> end_cloud_recording(std::string_view token, std::string_view base, std::string_view room_id,
                                          double timeout_s) {
  auto c = client(token, base, timeout_s);
  if (!c) return std::unexpected(std::move(c.error()));
  return recording_id(c->end_cloud_recording(room_id));
}

Exported<std::string> start_conversion(std::string_view token, std::string_view base, std::string_view recording_id,
                                       std::string_view dataset_json, double timeout_s) {
  // A bad or missing dataset is reported before a missing token.
  auto dataset = parse_dataset(dataset_json);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  // Unlike a recording, a conversion refuses three kinds of input, each as a Config error: blank
  // text, a non-object such as [1], and the empty object {}.
  if (!*dataset || !(*dataset)->is_object() || (*dataset)->empty()) {
    return std::unexpected(TeleopError::config(std::string(kConversionNeedsDataset)));
  }
  auto c = client(token, base, timeout_s);
  if (!c) return std::unexpected(std::move(c.error()));
  // The first * unwraps the expected and the second the optional; the check above guarantees a
  // non-empty object here.
  auto conversion = c->start_conversion(recording_id, **dataset);
  if (!conversion) return std::unexpected(api_error(conversion.error()));
  return response_text(*conversion);
}

Exported<std::string> list_conversions(std::string_view token, std::string_view base, std::string_view recording_id,
                                       double timeout_s) {
  auto c = client(token, base, timeout_s);
  if (!c) return std::unexpected(std::move(c.error()));
  auto list = c->list_conversions(recording_id);
  if (!list) return std::unexpected(api_error(list.error()));
  // The list is wrapped in a JSON value first, so response_text can serialise it as one array.
  return response_text(nlohmann::json(std::move(*list)));
}

// Returns kWireVersion, which is 2 here.
std::uint32_t wire_version() { return kWireVersion; }

}  // namespace teleop::binding
