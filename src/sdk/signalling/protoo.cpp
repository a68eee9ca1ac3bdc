/*
 * Reads and writes the JSON text frames of the protoo exchange. parse_message parses a frame and
 * picks the record kind from whichever of "response", "notification" or "request" is boolean true.
 * It then hands the parsed object to the matching reader, which moves strings and data out of it
 * instead of copying them. The writers build the three outgoing texts, outcome turns a response
 * into what a waiting request receives, and redact_url masks secret values in text.
 */
#include "sdk/signalling/protoo.hpp"

#include <limits>
#include <utility>

#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::sdk {
namespace {

using Json = nlohmann::json;

// True only for a JSON boolean true; a key holding 1, "true" or null does not count, so such a
// frame matches no kind.
bool marked(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A member to move out of, or nullptr when absent.
Json* member(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent id, or one read_u32 refuses, gives nullopt, and every reader that needs an id then
// rejects the whole record.
std::optional<std::uint32_t> read_id(Json* v) {
  if (v == nullptr) return std::nullopt;
  auto id = util::json::read_u32(*v);
  if (!id) return std::nullopt;
  return *id;
}

// A required text; nullopt when absent or not a string.
std::optional<std::string> take_text(Json* v) {
  // The text is moved out of the parsed document rather than copied, so each key should be taken
  // at most once.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::move(v->get_ref<std::string&>());
}

// An "ok" that is present must be a boolean, so "ok":null rejects the response rather than
// counting as absent. Any optional field that fails to read rejects the whole record, not just
// that field.
std::optional<ProtoResponse> read_response(Json& obj) {
  ProtoResponse r;
  auto id = read_id(member(obj, "id"));
  if (!id) return std::nullopt;
  r.id = *id;
  if (Json* ok = member(obj, "ok")) {
    if (!ok->is_boolean()) return std::nullopt;
    r.ok = ok->get<bool>();
  }
  if (Json* data = member(obj, "data"); data != nullptr && !data->is_null()) r.data = std::move(*data);
  if (Json* code = member(obj, "errorCode"); code != nullptr && !code->is_null()) {
    // The code is read as a 64-bit integer and then range-checked, so 3000000000 rejects the
    // response instead of wrapping into a negative 32-bit code.
    auto c = util::json::read_i64(*code);
    if (!c || *c < std::numeric_limits<std::int32_t>::min() || *c > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    r.error_code = static_cast<std::int32_t>(*c);
  }
  if (Json* reason = member(obj, "errorReason"); reason != nullptr && !reason->is_null()) {
    auto t = take_text(reason);
    if (!t) return std::nullopt;
    r.error_reason = std::move(*t);
  }
  return r;
}

// data must be present but may be null: member returns a pointer to the null value, not nullptr,
// so only a missing key fails.
std::optional<ProtoNotification> read_notification(Json& obj) {
  auto method = take_text(member(obj, "method"));
  Json* data = member(obj, "data");
  if (!method || data == nullptr) return std::nullopt;
  return ProtoNotification{std::move(*method), std::move(*data)};
}

std::optional<ProtoServerRequest> read_server_request(Json& obj) {
  auto id = read_id(member(obj, "id"));
  if (!id) return std::nullopt;
  auto method = take_text(member(obj, "method"));
  Json* data = member(obj, "data");
  if (!method || data == nullptr) return std::nullopt;
  return ProtoServerRequest{*id, std::move(*method), std::move(*data)};
}

template <class R>
std::optional<ProtooMessage> as_message(std::optional<R> r) {
  if (!r) return std::nullopt;
  return ProtooMessage(std::move(*r));
}

}  // namespace

namespace protoo_ws {

std::optional<ProtooMessage> parse_message(std::string_view text) {
  auto v = util::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  if (marked(*v, "response")) return as_message(read_response(*v));
  if (marked(*v, "notification")) return as_message(read_notification(*v));
  if (marked(*v, "request")) return as_message(read_server_request(*v));
  return std::nullopt;
}

// Built by hand rather than through a Map so the keys come out in request, id, method, data order;
// the reserve is only a starting size and the string grows as data needs.
std::string write_request(std::uint32_t id, std::string_view method, const nlohmann::json& data) {
  std::string out;
  out.reserve(48 + method.size());
  out += R"({"request":true,"id":)";
  util::json::append_uint(out, id);
  out += R"(,"method":)";
  util::json::append_string(out, method);
  out += R"(,"data":)";
  util::json::append(out, data);
  out += '}';
  return out;
}

std::string write_response_ok(std::uint32_t id, const nlohmann::json& data) {
  util::json::Map m = util::json::Map::object();
  m["response"] = true;
  m["id"] = id;
  m["ok"] = true;
  m["data"] = data;
  return util::json::dump(m);
}

std::string write_response_error(std::uint32_t id, std::int32_t code, std::string_view reason) {
  util::json::Map m = util::json::Map::object();
  m["response"] = true;
  m["id"] = id;
  m["ok"] = false;
  m["errorCode"] = code;
  m["errorReason"] = std::string(reason);
  return util::json::dump(m);
}

// Only ok decides the branch, so ok true with an errorReason still succeeds. The response is taken
// by value so its data and reason can be moved out.
std::expected<nlohmann::json, SdkError> outcome(ProtoResponse response) {
  if (response.ok) return response.data ? std::move(*response.data) : nlohmann::json(nullptr);
  return std::unexpected(SdkError::rtc(response.error_reason ? std::move(*response.error_reason) : "Unknown error"));
}

// Data {"a":1} gives Some({"a":1}); absent data gives None, while a present JSON null gives
// Some(null).
std::string describe_data(const std::optional<nlohmann::json>& data) {
  if (!data) return "None";
  std::string out = "Some(";
  util::json::append(out, *data);
  out += ')';
  return out;
}

}  // namespace protoo_ws

namespace signaling {

// Example: "a?secret=xyz&b=1" copies "a?secret=", writes "***", skips to the '&' and copies
// "&b=1", giving "a?secret=***&b=1". A trailing "secret=" with no value still gains "***".
std::string redact_url(std::string_view text) {
  static constexpr std::string_view kKey = "secret=";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kKey, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    const std::size_t value = at + kKey.size();
    out.append(text.substr(pos, value - pos));
    out += "***";
    std::size_t end = value;
    while (end < text.size() && text[end] != '&' && util::space_length_at(text, end) == 0) ++end;
    pos = end;
  }
}

}  // namespace signaling

}  // namespace teleop::sdk
