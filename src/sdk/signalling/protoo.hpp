#pragma once
// The protoo messages of the signalling WebSocket: the records read from a
// received text frame, its classification, and the three texts this side
// writes (a request, a success reply and an error reply).
#include <nlohmann/json.hpp>  // full type: messages hold their data by value

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

// {response, id, ok, data | errorCode, errorReason}. A null `data`,
// `errorCode` or `errorReason` is read as absent; an absent `ok` as true.
struct ProtoResponse {
  std::uint32_t id = 0;
  bool ok = true;
  std::optional<nlohmann::json> data;
  std::optional<std::int32_t> error_code;
  std::optional<std::string> error_reason;
};

// {notification, method, data}; `data` is required, null allowed.
struct ProtoNotification {
  std::string method;
  nlohmann::json data;
};

// {request, id, method, data}: a request of the server's own.
struct ProtoServerRequest {
  std::uint32_t id = 0;
  std::string method;
  nlohmann::json data;
};

using ProtooMessage = std::variant<ProtoResponse, ProtoNotification, ProtoServerRequest>;

namespace protoo_ws {

// One received text frame: exactly one JSON object whose "response",
// "notification" or "request" member (tried in that order) is the boolean
// true, read as that kind's record. Anything else, or a record of the chosen
// kind that does not read, is nothing; no other kind is tried.
[[nodiscard]] std::optional<ProtooMessage> parse_message(std::string_view text);

// {"request":true,"id":ID,"method":METHOD,"data":DATA} in exactly this
// order, compact, objects inside `data` with sorted keys.
[[nodiscard]] std::string write_request(std::uint32_t id, std::string_view method, const nlohmann::json& data);
// {"data":DATA,"id":ID,"ok":true,"response":true}
[[nodiscard]] std::string write_response_ok(std::uint32_t id, const nlohmann::json& data);
// {"errorCode":CODE,"errorReason":REASON,"id":ID,"ok":false,"response":true}
[[nodiscard]] std::string write_response_error(std::uint32_t id, std::int32_t code, std::string_view reason);

// What the waiting request receives: the data (null when absent) when `ok`,
// else RtcError with the reason, or "Unknown error". The code plays no part.
[[nodiscard]] std::expected<nlohmann::json, SdkError> outcome(ProtoResponse response);

// How the debug line shows a response's data: None, or Some(compact JSON).
[[nodiscard]] std::string describe_data(const std::optional<nlohmann::json>& data);

}  // namespace protoo_ws

namespace signaling {

// A copy of `text` in which the value after every "secret=" (case-sensitive,
// also at the end of a longer name) up to the next "&" or Unicode white space
// or the end is replaced by "***". What follows the value is copied and
// searched again. Bytes that are not UTF-8 are never white space.
[[nodiscard]] std::string redact_url(std::string_view text);

}  // namespace signaling

}  // namespace teleop::sdk
