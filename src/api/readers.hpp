#pragma once
// The REST client's error value and the readers of the service's answers.
// None of them talks HTTP, so each can be checked on bytes alone.
#include <nlohmann/json.hpp>  // full type: an answer holds its body by value

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teleop::api {

// A failed REST call. `text` says what went wrong; message() is what a host
// reads: "{op} failed: HTTP {status} (code {code}) {text}".
struct ApiError {
  std::string op;
  std::optional<std::uint16_t> status;
  std::optional<std::int64_t> code;
  std::string text;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using Result = std::expected<T, ApiError>;

// The operations' names, as error texts show them.
inline constexpr std::string_view kOpAuthorize = "authorize";
inline constexpr std::string_view kOpBuildClient = "build the HTTP client";
inline constexpr std::string_view kOpCreateRoom = "create room";
inline constexpr std::string_view kOpStartRecording = "start cloud recording";
inline constexpr std::string_view kOpStopRecording = "stop cloud recording";
inline constexpr std::string_view kOpStartConversion = "start conversion";
inline constexpr std::string_view kOpListConversions = "list conversions";

// What the recording calls answer.
struct RecordingRef {
  std::optional<std::string> id;
  std::optional<std::string> status;
  friend bool operator==(const RecordingRef&, const RecordingRef&) = default;
};

// Error excerpts keep this many characters of a body, then "...".
inline constexpr std::size_t kExcerptChars = 300;

// libcurl's text for `curl_code`, then ": " and the handle's error buffer
// when that says something the first part does not.
std::string error_text(int curl_code, std::string_view error_buffer);

// An id made fit for one path segment: trimmed, refused when empty, ".",
// "..", or holding "%", "/" or "\", then percent-encoded byte by byte (only
// ASCII letters, digits, "-", "_" and "~" stay).
[[nodiscard]] Result<std::string> check_id(std::string_view op, std::string_view id);

// The body of an error answer: `code` and `text` of the ApiError it gives.
struct ErrorBody {
  std::optional<std::int64_t> code;
  std::string text;
};
// `body` is valid UTF-8 (the caller has checked).
ErrorBody read_error_body(std::string_view body);
// The body trimmed, cut after kExcerptChars characters with "..." appended.
std::string excerpt(std::string_view body);
// "code" of an error body: an integer that fits i64, or such an integer as
// decimal text with one optional sign.
std::optional<std::int64_t> read_error_code(const nlohmann::json& code);

// A successful answer: the parsed value and the text it came from, which
// still shows a key given twice.
struct Answer {
  nlohmann::json value;
  std::string body;
};
// An empty or white-space body is JSON null; else the parser's message.
[[nodiscard]] std::expected<Answer, std::string> read_answer(std::string body);

[[nodiscard]] Result<std::string> read_room_id(const Answer& answer);
[[nodiscard]] Result<RecordingRef> read_recording(std::string_view op, const Answer& answer);
[[nodiscard]] Result<std::vector<nlohmann::json>> read_conversions(const Answer& answer);

}  // namespace teleop::api
