/*
 * An HTTP client for the REST helpers, built on one libcurl easy handle per client. create takes
 * the token and base from its arguments or else from environment variables, caps the timeout and
 * builds the handle. Each endpoint method passes a JSON body to request, which sets one deadline
 * and calls attempt, retrying a failed GET once. attempt resets the shared handle, performs one
 * transfer and sorts the outcome into an answer or an ApiError. The move operations hand the
 * handle over, so only one client ever cleans it up.
 */
#include "api/api_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "util/base_url.hpp"
#include "util/deployment.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::api {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up is not thread-safe and must run once.
CURLcode global_init() {
  // The result is cached, so every later call returns the first init's code; a failed init is not
  // tried again.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// An environment variable, trimmed; unset or not UTF-8 counts as empty.
std::string env_trimmed(std::string_view name) {
  // The view may not be NUL-terminated, so it is copied into a std::string before getenv.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !util::is_valid_utf8(v)) return {};
  return std::string(util::trim(v));
}

// Bytes that would end or split a header line.
bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is allowed because header values may hold it; DEL (127) counts as a control byte.
    return (c < 32 && c != '\t') || c == 127;
  });
}

// A Location value shown in an error: printable ASCII and tab only.
bool printable_header(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c <= 126) || c == '\t';
  });
}

// Collects the response body and records whether the size cap stopped it.
struct BodySink {
  std::string bytes;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Written as a subtraction so it cannot overflow; bytes never grows past kMaxBodyBytes, because
  // data is appended only when it fits. With 10 bytes of room left and n = 20, the transfer is
  // aborted.
  if (n > kMaxBodyBytes - sink->bytes.size()) {
    sink->too_large = true;
    return 0;  // n > 0 here; any count other than n aborts the transfer
  }
  sink->bytes.append(data, n);
  return n;
}

// Owns the header list. When curl_slist_append fails it returns NULL and keeps the old list, which
// the destructor still frees.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// A failure that carries no server error code.
ApiError failure(std::string_view op, std::optional<std::uint16_t> status, std::string text) {
  return ApiError{std::string(op), status, std::nullopt, std::move(text)};
}

}  // namespace

std::chrono::nanoseconds effective_timeout(double timeout_s) {
  // Non-positive, NaN and infinite values take the default; other values are capped at
  // kMaxTimeoutS. For example, 0 and infinity both give kDefaultTimeoutS.
  const double s = timeout_s > 0 && std::isfinite(timeout_s) ? std::min(timeout_s, kMaxTimeoutS) : kDefaultTimeoutS;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

Result<ApiClient> ApiClient::create(std::string_view token, std::string_view base, double timeout_s) {
  // The argument comes first; if it is blank after trimming, the environment variable is used.
  std::string tok(util::trim(token));
  if (tok.empty()) tok = env_trimmed(kTokenVariable);
  if (tok.empty()) {
    return std::unexpected(failure(kOpAuthorize, std::nullopt, fmt::format("no API token: pass one or set {}", kTokenVariable)));
  }
  std::string b(util::trim(base));
  if (b.empty()) b = env_trimmed(kBaseVariable);
  // An empty base resolves to the default; a refusal's message is passed on as the error.
  auto origin = util::resolve_api_base(b, util::kDefaultApiBase);
  if (!origin) return std::unexpected(failure(kOpBuildClient, std::nullopt, std::move(origin.error().message)));
  const auto limit = effective_timeout(timeout_s);

  // The process-wide init must succeed before any easy handle is created.
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(failure(kOpBuildClient, std::nullopt, error_text(code, {})));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return std::unexpected(failure(kOpBuildClient, std::nullopt, error_text(CURLE_FAILED_INIT, {})));
  // The client takes ownership of the handle and cleans it up in its destructor.
  return ApiClient(std::move(tok), std::move(*origin), limit, handle);
}

ApiClient::ApiClient(std::string token, std::string base, std::chrono::nanoseconds timeout, void* handle)
    : token_(std::move(token)), base_(std::move(base)), timeout_(timeout), handle_(handle) {}

ApiClient::ApiClient(ApiClient&& o) noexcept
    : token_(std::move(o.token_)),
      base_(std::move(o.base_)),
      timeout_(o.timeout_),
      handle_(std::exchange(o.handle_, nullptr)) {}

ApiClient& ApiClient::operator=(ApiClient&& o) noexcept {
  if (this != &o) {
    // The client's own handle is released before it takes the other's.
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    token_ = std::move(o.token_);
    base_ = std::move(o.base_);
    timeout_ = o.timeout_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

ApiClient::~ApiClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Answer> ApiClient::request(Method method, std::string_view path, const nlohmann::json* body,
                                  std::string_view op) {
  // One deadline covers both attempts, so a retry gets only the time that is left.
  const auto deadline = Clock::now() + timeout_;
  // A control character would end the header line and start another; the
  // error names the header, never its value.
  if (has_control_byte(token_)) {
    return std::unexpected(failure(op, std::nullopt,
                                   "the API token cannot be sent: the Authorization header cannot hold a control "
                                   "character"));
  }
  std::string url;
  url.reserve(base_.size() + path.size());
  url.append(base_).append(path);
  std::optional<std::string> text;
  if (body != nullptr) text = util::json::dump(*body);

  auto result = attempt(method, url, text ? &*text : nullptr, op, deadline);
  // Only a GET is retried, and only once, and only when no status came back or the status was 5xx;
  // 3xx and 4xx answers are final.
  if (!result && method == Method::Get && (!result.error().status || *result.error().status >= 500) &&
      Clock::now() < deadline) {
    result = attempt(method, url, text ? &*text : nullptr, op, deadline);
  }
  return result;
}

Result<Answer> ApiClient::attempt(Method method, const std::string& url, const std::string* body,
                                  std::string_view op, Clock::time_point deadline) {
  CURL* h = static_cast<CURL*>(handle_);
  // Clears every option from the previous attempt, including the pointers into that attempt's
  // stack frame.
  curl_easy_reset(h);
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  BodySink sink;
  HeaderList headers;
  // An "Expect:" header with no value removes the header libcurl would otherwise add. Content-Type
  // is sent only with a body. The chain stops at the first failed append.
  const bool headers_ok = headers.add("Authorization: " + token_) &&
                          (body == nullptr || headers.add("Content-Type: application/json")) &&
                          headers.add("Expect:");
  if (!headers_ok) return std::unexpected(failure(op, std::nullopt, error_text(CURLE_OUT_OF_MEMORY, {})));

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The floor of 1 ms matters because CURLOPT_TIMEOUT_MS 0 means no timeout at all. A deadline
  // already passed gives a negative left and so 1 ms. The cap keeps the value inside long.
  const long limit_ms = static_cast<long>(std::clamp<long long>(left, 1, 1'000'000'000));

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits the transfer to http and https. If either setopt fails, perform is skipped and rc
  // carries that error.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed; a 3xx is reported as an error below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (method == Method::Post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // A POST without a body sends an empty body of size 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? body->c_str() : "");
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    rc = curl_easy_perform(h);
  }
  long code = 0;
  // code stays 0 when no response status was received.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // No status: a timeout gets its own text, and a transfer that reported success without a status
  // counts as a weird server reply.
  if (code <= 0) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(failure(op, std::nullopt, "timed out"));
    return std::unexpected(failure(op, std::nullopt, error_text(rc == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : rc, error_buffer)));
  }
  // Capped so the status fits in 16 bits.
  const auto status = static_cast<std::uint16_t>(std::min(code, 65535L));
  if (status >= 300 && status <= 399) {
    curl_header* location = nullptr;
    std::string shown = "no Location";
    // The Location value is shown only when it is printable; otherwise the message says "no
    // Location".
    if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location != nullptr &&
        location->value != nullptr && printable_header(location->value)) {
      shown = location->value;
    }
    return std::unexpected(failure(op, status, fmt::format("redirect to {} not followed", shown)));
  }
  // A status arrived but the body failed; the status is dropped, so a GET that fails this way is
  // retried.
  if (rc != CURLE_OK) {
    if (sink.too_large) return std::unexpected(failure(op, std::nullopt, "unreadable body: response larger than 16 MiB"));
    return std::unexpected(failure(op, std::nullopt, "unreadable body: " + error_text(rc, error_buffer)));
  }
  // A non-UTF-8 body is rejected before either error or answer parsing.
  if (!util::is_valid_utf8(sink.bytes)) return std::unexpected(failure(op, status, "body was not UTF-8"));
  if (status < 200 || status > 299) {
    // For a non-2xx answer, the server's error body supplies the code and the text.
    ErrorBody e = read_error_body(sink.bytes);
    return std::unexpected(ApiError{std::string(op), status, e.code, std::move(e.text)});
  }
  auto answer = read_answer(std::move(sink.bytes));
  if (!answer) return std::unexpected(failure(op, status, "malformed JSON: " + answer.error()));
  return std::move(*answer);
}

Result<std::string> ApiClient::create_room() {
  // The room is created with an empty JSON object as its body.
  const nlohmann::json body = nlohmann::json::object();
  auto answer = request(Method::Post, "/v2/rooms", &body, kOpCreateRoom);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_room_id(*answer);
}

Result<RecordingRef> ApiClient::start_cloud_recording(std::string_view room_id,
                                                      const std::optional<nlohmann::json>& dataset) {
  nlohmann::json body = nlohmann::json::object();
  // dataset is included only when given; roomId is always sent.
  if (dataset) body["dataset"] = *dataset;
  body["roomId"] = std::string(room_id);
  auto answer = request(Method::Post, "/ai/v1/teleop-recordings/start", &body, kOpStartRecording);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_recording(kOpStartRecording, *answer);
}

Result<RecordingRef> ApiClient::end_cloud_recording(std::string_view room_id) {
  nlohmann::json body = nlohmann::json::object();
  body["roomId"] = std::string(room_id);
  auto answer = request(Method::Post, "/ai/v1/teleop-recordings/end", &body, kOpStopRecording);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_recording(kOpStopRecording, *answer);
}

Result<nlohmann::json> ApiClient::start_conversion(std::string_view recording_id, const nlohmann::json& dataset) {
  // The id is checked before it is put into the URL path.
  auto id = check_id(kOpStartConversion, recording_id);
  if (!id) return std::unexpected(std::move(id.error()));
  nlohmann::json body = nlohmann::json::object();
  body["dataset"] = dataset;
  auto answer = request(Method::Post, "/ai/v1/teleop-recordings/" + *id + "/convert", &body, kOpStartConversion);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->value);
}

Result<std::vector<nlohmann::json>> ApiClient::list_conversions(std::string_view recording_id) {
  auto id = check_id(kOpListConversions, recording_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // A GET with no body, so a network or 5xx failure here is retried once.
  auto answer = request(Method::Get, "/ai/v1/teleop-recordings/" + *id + "/conversions", nullptr, kOpListConversions);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_conversions(*answer);
}

}  // namespace teleop::api
