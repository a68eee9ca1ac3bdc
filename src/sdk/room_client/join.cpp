/*
 * Runs the standalone parts of a room join: a blocking libcurl POST that fetches the server
 * configuration, plus builders for the signalling URL, the transport request data and HTTP status
 * text. The fetch goes from fetch_server_config to spawn_blocking_stoppable to post. post sets up
 * one easy handle, collects the body through keep_body under a size cap, and polls the pool's stop
 * flag through on_progress. Every failure, whether transport, size, status or parse, comes back as
 * a std::expected error and ends as a MeetingInitializationError message.
 */
#include "sdk/room_client/join.hpp"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include "sdk/room_client/sctp_capabilities.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop::sdk::room_client {

namespace {

using json = nlohmann::json;

// This is the unreserved set of RFC 3986. The test runs on unsigned char, so a byte of 0x80 or
// above never matches and is always encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// libcurl's process-wide set-up, before the first handle (reference
// counted by libcurl, so the tracer's sender and this do not clash).
bool curl_ready() {
  // The function-local static runs curl_global_init once, and C++ makes that initialisation
  // thread-safe. A failed init is remembered, so every later post fails at once with the same
  // message.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// too_large lets post tell a size refusal apart from other write failures, because libcurl reports
// both as the same write error.
struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // The check is written as a subtraction so it cannot overflow: bytes.size() never exceeds the
  // cap, so the right side is never negative. For example, with 10 bytes of room left, a 20-byte
  // chunk is refused and nothing is appended.
  if (n > kMaxServerConfigBytes - body->bytes.size()) {
    body->too_large = true;
    return 0;  // n > 0 here; any count other than n ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// Ends the transfer once the caller has stopped waiting for it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer, so setting the flag ends a stalled request
  // at the next progress poll.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct Answer {
  long status = 0;
  Body body;
};

// Owning both pointers here means every early return in post frees them. The header list must
// outlive curl_easy_perform because the handle keeps only the pointer.
struct CurlHandles {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

std::expected<Answer, std::string> post(const std::string& url, const std::string& token, const std::string& body,
                                        const std::atomic<bool>& stop) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  CurlHandles h;
  h.easy = curl_easy_init();
  if (h.easy == nullptr) return std::unexpected(std::string("libcurl could not make a handle"));
  // The token goes into the header line unchanged; fetch_server_config has already refused CR, LF
  // and NUL before post runs.
  const std::string authorization = "Authorization: " + token;
  h.headers = curl_slist_append(h.headers, authorization.c_str());
  h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Only http and https URLs are accepted. With redirects off, a 3xx comes back as an ordinary
  // status, which the caller then rejects.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Required on a pool thread: libcurl must not use signals.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The WebSocket client trusts this file too; one authority for both.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // The length is given explicitly, so the body is sent by size and not up to a terminating NUL.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
  // Progress callbacks are off by default; without this line on_progress never runs and the stop
  // flag has no effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &stop);
  // The buffer must stay in scope through curl_easy_perform. It may stay empty on failure, hence
  // the fallback to curl_easy_strerror below.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  const CURLcode done = curl_easy_perform(e);
  // This is checked before the CURLcode, which in this case is a write error, so the caller gets
  // the size message instead. The shift by 20 turns the 16 MiB cap into "16".
  if (answer.body.too_large) {
    return std::unexpected(fmt::format("Server config answer is larger than {} MiB", kMaxServerConfigBytes >> 20));
  }
  if (done != CURLE_OK) {
    return std::unexpected(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(done)));
  }
  // This runs only after a completed transfer; a non-2xx status is still returned as an Answer and
  // judged by the caller.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

// Each byte outside the unreserved set becomes '%' followed by the upper-case hex digits of its
// high and low nibbles. For example, '&' (0x26) gives "%26" and a space gives "%20". A multibyte
// UTF-8 character is encoded byte by byte.
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string signaling_url(const ServerInitConfig& config, const JoinTarget& target, std::string_view participant_id,
                          std::string_view peer_type) {
  std::string url = config.signalingUrl ? *config.signalingUrl : "wss://" + config.baseUrl;
  url += "/?roomId=";
  url += percent_encode(target.room_id);
  url += "&peerId=";
  url += percent_encode(participant_id);
  url += "&secret=";
  url += percent_encode(target.token);
  url += "&mode=";
  url += percent_encode(target.mode.name());
  url += "&peerType=";
  url += percent_encode(peer_type.empty() ? std::string_view("normal") : peer_type);
  return url;
}

json transport_request_data(bool producing, PreferredProtocol protocol) {
  json data = json::object();
  // consuming and producing are always opposites, so each request asks for a transport in one
  // direction.
  data["consuming"] = !producing;
  data["forceTcp"] = protocol == PreferredProtocol::UdpOverTcp;
  data["producing"] = producing;
  data["sctpCapabilities"] = sctp_capabilities();
  return data;
}

std::string status_text(long status) {
  // The range guard stops a negative or oversized long from wrapping when cast to unsigned. For
  // example, 404 gives "404 Not Found", while 0 or a code Beast does not know, such as 799, gives
  // the bare number.
  if (status >= 0 && status <= 999) {
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    if (known != boost::beast::http::status::unknown) {
      const auto phrase = boost::beast::http::obsolete_reason(known);
      return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
    }
  }
  return fmt::format("{}", status);
}

rt::Task<std::expected<json, SdkError>> fetch_server_config(std::string url, std::string token, std::string room_id) {
  using Result = std::expected<json, SdkError>;
  util::log::debug(kUtilsTarget, "Fetching server config for room={} url={}", room_id, url);
  // The token is written into a header line: a line break would add headers
  // of the caller's choosing to the request.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    co_return Result(std::unexpected(
        SdkError::meeting_initialization("room token contains a CR, LF or NUL character")));
  }
  json request = json::object();
  request["roomId"] = room_id;
  std::string body = util::json::dump(request);
  // The lambda owns moved copies of url, token and body because post runs on a pool thread while
  // this frame is suspended. The pool supplies the stop flag.
  auto job = rt::spawn_blocking_stoppable(
      [url = std::move(url), token = std::move(token), body = std::move(body)](const std::atomic<bool>& stop) {
        return post(url, token, body, stop);
      });
  auto answer = co_await std::move(job);
  if (!answer) co_return Result(std::unexpected(SdkError::meeting_initialization(std::move(answer.error()))));
  // Any status outside 200–299 is an error, including an unfollowed 3xx and the 0 left when no
  // code was read.
  if (answer->status < 200 || answer->status > 299) {
    co_return Result(std::unexpected(SdkError::meeting_initialization(
        fmt::format("Server config request failed with status {}", status_text(answer->status)))));
  }
  // An empty or non-JSON body in a 2xx answer fails here and carries the parser's message.
  auto parsed = util::json::parse_or_error(answer->body.bytes);
  if (!parsed) co_return Result(std::unexpected(SdkError::meeting_initialization(std::move(parsed.error().message))));
  util::log::debug(kUtilsTarget, "Server config received for room={}", room_id);
  co_return Result(std::move(*parsed));
}

}  // namespace teleop::sdk::room_client
