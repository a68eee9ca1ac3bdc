#pragma once
// A scripted HTTP server on 127.0.0.1 for the REST client's tests: one script
// step per accepted connection, each connection closed after its answer (so a
// retry is a new connection), answers written as raw bytes so that broken
// ones are possible, and every request recorded for the test to read. It
// runs in the test process on one thread, "rest-test-srv"; every read, write
// and stall has a deadline, so no test can hang on it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace teleop::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, not decoded
  Headers headers;     // in the order sent, names as sent
  std::string body;

  // The first value of a header (names compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// "HTTP/1.1 {status} {reason}", the extra headers, Content-Length and
// "Connection: close", then the body bytes exactly.
std::string http_response(int status, std::string_view body, const Headers& headers = {});
// The same with "Content-Type: application/json".
std::string json_response(int status, std::string_view body);

struct Step {
  enum class Kind { Write, Close, Reply };
  Kind kind = Kind::Write;
  int stall_ms = 0;   // before anything is written
  std::string bytes;  // written, then the connection is closed
  std::function<std::string(const RecordedRequest&)> reply;

  // Raw bytes as they are: a whole answer, a partial one, or not HTTP.
  static Step raw(std::string bytes) { return {Kind::Write, 0, std::move(bytes), {}}; }
  static Step answer(int status, std::string_view body, const Headers& headers = {}) {
    return raw(http_response(status, body, headers));
  }
  static Step json(int status, std::string_view body) { return raw(json_response(status, body)); }
  // Nothing before the status line for `ms` (at most 30 s, and no longer
  // than the client waits), then `bytes`.
  static Step stall(int ms, std::string bytes = json_response(200, "{}")) {
    return {Kind::Write, ms, std::move(bytes), {}};
  }
  // Headers announcing `body`, then only its first `sent` bytes, then a close.
  static Step drop_mid_body(int status, std::string_view body, std::size_t sent);
  // The request is read, then the connection closed without an answer.
  static Step close() { return {Kind::Close, 0, {}, {}}; }
  static Step not_http() { return raw("SSH-2.0-not-a-web-server\r\n\r\n"); }
  // The answer computed from the request.
  static Step respond(std::function<std::string(const RecordedRequest&)> f) { return {Kind::Reply, 0, {}, std::move(f)}; }
};

class RestServer {
 public:
  explicit RestServer(std::vector<Step> script);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  std::uint16_t port() const;
  std::string base() const;  // "http://127.0.0.1:{port}"
  // Closes the acceptor and every connection, cancels the stalls, joins.
  void stop();
  // What arrived so far; complete once stop() has returned.
  std::vector<RecordedRequest> requests() const;
  // Stalls the client ended by closing its connection before the answer.
  std::size_t dropped_during_stall() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teleop::testing
