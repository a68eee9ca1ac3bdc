#pragma once
// The WebSocket client (RFC 6455) over TCP, or TLS for wss URLs, with the
// system's trust store (SSL_CERT_FILE honoured), peer and host-name
// verification and SNI. A connection splits into a reader and a writer whose
// operations run on one strand; different connections run in parallel.
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/asio.hpp"
#include "rt/errors.hpp"
#include "rt/ws_url.hpp"

namespace teleop::rt {

struct WsMessage {
  enum class Kind { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string data;  // the payload; for Close the peer's reason, if any
};

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

namespace detail {
class WsConnection;
}

class WsReader {
 public:
  // A text or binary message, the peer's Close (the stream then ends), the
  // end of the stream, or an error with its text. Pings are answered by the
  // client itself; pongs are ignored. One call at a time.
  Task<std::expected<WsMessage, Error>> next();

 private:
  friend class WsClient;
  explicit WsReader(std::shared_ptr<detail::WsConnection> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::WsConnection> c_;
};

class WsWriter {
 public:
  // Each sends one whole frame and flushes it. One call at a time.
  Task<std::expected<void, Error>> send_text(std::string text);
  Task<std::expected<void, Error>> send_binary(std::string bytes);
  // A Close frame without code or reason.
  Task<std::expected<void, Error>> close();

 private:
  friend class WsClient;
  explicit WsWriter(std::shared_ptr<detail::WsConnection> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::WsConnection> c_;
};

class WsClient {
 public:
  // Opens the connection and performs the opening handshake with the extra
  // request headers (each replacing any value of the same name). No time
  // limit of its own; Nagle's algorithm stays as the socket has it.
  static Task<std::expected<WsClient, Error>> connect(std::string url, WsHeaders extra_headers = {});

  // Sets TCP_NODELAY; for measurements that compare against the default.
  void set_tcp_no_delay(bool on);

  std::pair<WsReader, WsWriter> split() &&;

 private:
  explicit WsClient(std::shared_ptr<detail::WsConnection> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::WsConnection> c_;
};

}  // namespace teleop::rt
