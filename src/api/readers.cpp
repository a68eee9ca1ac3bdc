/*
 * Turns the service's raw answers into typed results and builds the error texts, with no network
 * I/O. read_answer parses a body once into an Answer that keeps both the parsed tree and the
 * original text. read_room_id, read_recording and read_conversions then read that Answer, and
 * read_recording scans the text again to catch a repeated key that the tree has merged.
 * read_error_body takes a code and a message from a JSON object, or falls back to a bounded
 * excerpt. check_id and error_text stand apart from the answer readers.
 */
#include "api/readers.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::api {
namespace {

using V = nlohmann::json::value_t;

// Every read failure becomes an ApiError with neither status nor code, so message() prints just
// "<op> failed: unreadable response: <why>".
ApiError unreadable(std::string_view op, std::string_view why) {
  return ApiError{std::string(op), std::nullopt, std::nullopt, fmt::format("unreadable response: {}", why)};
}

// Letters, digits, "-", "_" and "~" pass through unchanged; every other byte, including each byte
// of a multi-byte UTF-8 character, is percent-encoded by check_id.
bool id_byte_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

// One field of a recording answer: text, or null for absent.
util::json::Read<std::optional<std::string>> text_or_null(const nlohmann::json& v) {
  // Null and a missing key are treated alike; any non-null value that read_string refuses ends the
  // whole read with its error.
  if (v.is_null()) return std::nullopt;
  auto s = util::json::read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// How often the top-level object of `text` names the id and the status. The
// parsed tree keeps only the last of a repeated key, so the text is read
// again with the parser's callback.
struct KeyCounts {
  // Both "recordingId" and "id" count here, so an answer that carries one of each counts 2 and is
  // refused as a duplicate.
  int id = 0;
  int status = 0;
};
KeyCounts count_top_keys(std::string_view text) {
  KeyCounts counts;
  // This depth is tracked here: the top-level object's start raises it to 1, so only that object's
  // keys are counted, while keys of nested objects, or of objects inside a top-level array, sit at
  // 2 or deeper.
  int depth = 0;
  using E = nlohmann::json::parse_event_t;
  auto cb = [&](int, E event, nlohmann::json& parsed) {
    switch (event) {
      case E::object_start:
      case E::array_start: ++depth; break;
      case E::object_end:
      case E::array_end: --depth; break;
      case E::key:
        if (depth == 1 && parsed.is_string()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (k == "recordingId" || k == "id") ++counts.id;
          if (k == "status") ++counts.status;
        }
        break;
      case E::value: break;
    }
    // Returning true keeps every value, so the parse runs over the whole text.
    return true;
  };
  // allow_exceptions is false, so malformed text yields a discarded value instead of throwing, and
  // the counts gathered up to that point are returned.
  const nlohmann::json ignored = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  (void)ignored;
  return counts;
}

util::json::Read<RecordingRef> recording_from_object(const Answer& answer) {
  const KeyCounts counts = count_top_keys(answer.body);
  // This is checked before the tree is read, because answer.value holds only the last of a
  // repeated key and would hide the duplicate.
  if (counts.id > 1) return std::unexpected(util::json::ReadError{"duplicate field `recordingId`"});
  if (counts.status > 1) return std::unexpected(util::json::ReadError{"duplicate field `status`"});
  RecordingRef ref;
  // Keys other than these three are skipped, and whichever of "id" or "recordingId" is present
  // fills ref.id.
  for (const auto& [key, value] : answer.value.items()) {
    std::optional<std::string>* field = nullptr;
    if (key == "recordingId" || key == "id") {
      field = &ref.id;
    } else if (key == "status") {
      field = &ref.status;
    } else {
      continue;
    }
    auto read = text_or_null(value);
    if (!read) return std::unexpected(read.error());
    *field = std::move(*read);
  }
  return ref;
}

util::json::Read<RecordingRef> recording_from_array(const nlohmann::json& v) {
  // In the positional form, element 0 is the id and element 1 is the status; each is read through
  // text_or_null, with an empty optional as the fallback.
  auto rec = util::json::RecordIn::open(v, "RecordingRef", {"recordingId", "status"});
  if (!rec) return std::unexpected(rec.error());
  RecordingRef ref;
  auto id = rec->optional(0, text_or_null, std::optional<std::string>{});
  if (!id) return std::unexpected(id.error());
  auto status = rec->optional(1, text_or_null, std::optional<std::string>{});
  if (!status) return std::unexpected(status.error());
  ref.id = std::move(*id);
  ref.status = std::move(*status);
  return ref;
}

// A text member that is not empty after trimming, trimmed.
std::optional<std::string> trimmed_text(const nlohmann::json& obj, const char* key) {
  // A missing key, a non-string value and a blank string all give nullopt, so read_room_id can
  // fall through to its next key.
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = util::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Without a status, only the text follows the op. Example: op "create room", status 401, no code
// and text "denied" give "create room failed: HTTP 401 denied -- the API token is invalid or
// expired".
std::string ApiError::message() const {
  std::string out = op + " failed: ";
  if (!status) return out + text;
  out += fmt::format("HTTP {}", *status);
  if (code) out += fmt::format(" (code {})", *code);
  if (!text.empty()) out.append(" ").append(text);
  // The token hint is added for any 401, and for a 400 only when its code is 4001 or 4002.
  if (*status == 401 || (*status == 400 && code && (*code == 4001 || *code == 4002))) {
    out += " -- the API token is invalid or expired";
  }
  return out;
}

std::string error_text(int curl_code, std::string_view error_buffer) {
  std::string out = curl_easy_strerror(static_cast<CURLcode>(curl_code));
  // The buffer is skipped when it is empty or already contained in libcurl's text, so the same
  // words are not printed twice.
  if (!error_buffer.empty() && out.find(error_buffer) == std::string::npos) out.append(": ").append(error_buffer);
  return out;
}

Result<std::string> check_id(std::string_view op, std::string_view id) {
  const std::string_view t = util::trim(id);
  // These are refused before encoding: "." and ".." are path levels of their own, "/" and "\"
  // would split the segment, and "%" is refused so that no input byte can pose as an escape.
  if (t.empty() || t == "." || t == ".." || t.find_first_of("%/\\") != std::string_view::npos) {
    return std::unexpected(
        ApiError{std::string(op), std::nullopt, std::nullopt, util::quoted(t) + " is not a usable id"});
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // In the worst case every byte becomes three characters.
  out.reserve(t.size() * 3);
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (id_byte_kept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::int64_t> read_error_code(const nlohmann::json& code) {
  // Both JSON integer kinds are accepted, and an unsigned value above the int64 maximum gives
  // nullopt rather than wrapping; floats, bools and other types give nullopt.
  if (code.type() == V::number_integer) return code.get<std::int64_t>();
  if (code.type() == V::number_unsigned) {
    const auto u = code.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!code.is_string()) return std::nullopt;
  std::string_view s = code.get_ref<const std::string&>();
  // One sign at most; from_chars takes a "-" but not a "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  // Once a leading "+" is dropped, a following "-" is no longer skipped, so "+-5" fails the digit
  // check. "-12" checks "12" and parses as -12, and "+7" parses as 7.
  const bool plus = s.size() < code.get_ref<const std::string&>().size();
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  // A digit string too large for int64, such as one of 20 digits, is caught here through the error
  // code.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string excerpt(std::string_view body) {
  const std::string_view t = util::trim(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // before a lead byte and never splits a character.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    // This is reached at the lead byte of the 301st character: 301 ASCII characters give the first
    // 300 plus "...", while exactly 300 come back whole.
    if (chars == kExcerptChars) {
      std::string out;
      out.reserve(i + 3);
      out.append(t.substr(0, i)).append("...");
      return out;
    }
    ++chars;
  }
  return std::string(t);
}

ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  // Only an object names a code or a message; anything else is shown as an
  // excerpt, without parsing (and scanning) a large plain-text page.
  const auto v = util::trim(body).starts_with('{') ? util::json::parse(body) : std::nullopt;
  if (!v || !v->is_object()) {
    out.text = excerpt(body);
    return out;
  }
  // A code that read_error_code rejects leaves out.code empty and does not affect the text.
  if (const auto c = v->find("code"); c != v->end()) out.code = read_error_code(*c);
  // "message" wins over "error". A "message" that is present but not a string gives the excerpt,
  // and "error" is not tried.
  auto chosen = v->find("message");
  if (chosen == v->end()) chosen = v->find("error");
  if (chosen != v->end() && chosen->is_string()) {
    out.text = chosen->get<std::string>();
  } else {
    out.text = excerpt(body);
  }
  return out;
}

std::expected<Answer, std::string> read_answer(std::string body) {
  // The untrimmed body is kept; only the emptiness test uses the trimmed view.
  if (util::trim(body).empty()) return Answer{nullptr, std::move(body)};
  auto v = util::json::parse_or_error(body);
  if (!v) return std::unexpected(std::move(v.error().message));
  return Answer{std::move(*v), std::move(body)};
}

Result<std::string> read_room_id(const Answer& answer) {
  if (answer.value.is_object()) {
    // "roomId" is preferred, and a blank or non-string "roomId" falls back to "id"; the id
    // returned is trimmed.
    if (auto id = trimmed_text(answer.value, "roomId")) return std::move(*id);
    if (auto id = trimmed_text(answer.value, "id")) return std::move(*id);
  }
  // Any non-object answer, an array for example, also ends here, and its dumped value shows what
  // came back.
  return std::unexpected(ApiError{std::string(kOpCreateRoom), std::nullopt, std::nullopt,
                                  "no roomId in response: " + util::json::dump(answer.value)});
}

Result<RecordingRef> read_recording(std::string_view op, const Answer& answer) {
  const nlohmann::json& v = answer.value;
  // This starts as an empty RecordingRef, which a null answer, including an empty body, returns
  // unchanged: both fields are absent, and this is not an error.
  util::json::Read<RecordingRef> ref = RecordingRef{};
  if (v.is_object()) {
    ref = recording_from_object(answer);
  } else if (v.is_array()) {
    ref = recording_from_array(v);
  } else if (!v.is_null()) {
    // Strings, numbers and bools are refused.
    ref = std::unexpected(util::json::invalid_type(v, "struct RecordingRef"));
  }
  // Every reader failure is reported under the caller's op as an unreadable response.
  if (!ref) return std::unexpected(unreadable(op, ref.error().message));
  return std::move(*ref);
}

Result<std::vector<nlohmann::json>> read_conversions(const Answer& answer) {
  // The answer must be a record with a required "conversions" field holding an array; its elements
  // are returned as raw JSON values, with no check of their shape.
  auto rec = util::json::RecordIn::open(answer.value, "ConversionList", {"conversions"});
  if (!rec) return std::unexpected(unreadable(kOpListConversions, rec.error().message));
  auto list = rec->required(0, [](const nlohmann::json& v) -> util::json::Read<std::vector<nlohmann::json>> {
    if (!v.is_array()) return std::unexpected(util::json::invalid_type(v, "a sequence"));
    return v.get<std::vector<nlohmann::json>>();
  });
  if (!list) return std::unexpected(unreadable(kOpListConversions, list.error().message));
  return std::move(*list);
}

}  // namespace teleop::api
