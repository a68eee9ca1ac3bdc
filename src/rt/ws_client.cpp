// The WebSocket client over Beast. Beast is slow to compile: it stays in this
// file (and the test server's), never in a header.
#include "rt/ws_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace teleop::rt {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace detail {

// The connection behind WsClient, WsReader and WsWriter, which share one instance through
// shared_ptr. The header names only this interface, so it needs no Beast types.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual Task<std::expected<WsMessage, Error>> read() = 0;
  virtual Task<std::expected<void, Error>> write(bool text, std::string payload) = 0;
  virtual Task<std::expected<void, Error>> close() = 0;
  virtual void set_no_delay(bool on) = 0;
};

namespace {

// Keeps only the message text; the error code and its category are dropped.
Error error_of(const boost::system::error_code& ec) { return Error{ec.message()}; }

// Each operation takes a shared_ptr from shared_from_this, so the connection lives until its
// spawned coroutine ends even if the reader and writer are gone. The object must already be owned
// by a shared_ptr, as make_shared in open() ensures.
template <class NextLayer>
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  // The remaining arguments go to the websocket::stream constructor: the strand for Plain, or the
  // strand and the TLS context for Secure.
  template <class... A>
  Connection(Strand strand, std::shared_ptr<asio::ssl::context> tls, A&&... a)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<A>(a)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }
  const Strand& strand() const { return strand_; }

  // Both halves initiate their operations from the strand: Beast allows one
  // read and one write in flight, but not from two threads at once. Each
  // operation is a coroutine of its own, spawned there, holding the
  // connection.
  Task<std::expected<WsMessage, Error>> read() override {
    // The coroutine is created here but starts only when co_spawn runs it on the strand. The
    // caller resumes once it completes, with its result or its exception.
    auto op = do_read(this->shared_from_this());
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }
  Task<std::expected<void, Error>> write(bool text, std::string payload) override {
    auto op = do_write(this->shared_from_this(), text, std::move(payload));
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }
  Task<std::expected<void, Error>> close() override {
    auto op = do_close(this->shared_from_this());
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  static Task<std::expected<WsMessage, Error>> do_read(std::shared_ptr<Connection> self) {
    // Once the stream has ended, every later read returns End without touching the socket.
    if (self->ended_) co_return WsMessage{WsMessage::Kind::End, {}};
    // Starting from an empty buffer makes buffers_to_string below hold exactly this one message.
    self->buffer_.clear();
    auto [ec, n] = co_await self->ws_.async_read(self->buffer_, asio::as_tuple(asio::use_awaitable));
    // The peer's Close finished the closing handshake. Its reason text, possibly empty, is copied
    // into the message.
    if (ec == websocket::error::closed) {
      self->ended_ = true;
      co_return WsMessage{WsMessage::Kind::Close, std::string(self->ws_.reason().reason.c_str())};
    }
    // closing_ is set by do_close on the same strand, so it is already visible when this aborted
    // read resumes.
    if (ec == asio::error::operation_aborted && self->closing_) {
      // Our own Close ended the stream before the peer's answer reached this
      // read: the stream simply ends.
      self->ended_ = true;
      co_return WsMessage{WsMessage::Kind::End, {}};
    }
    // Any other error also ends the stream, so later reads return End rather than trying the
    // socket again.
    if (ec) {
      self->ended_ = true;
      co_return std::unexpected(error_of(ec));
    }
    WsMessage m{self->ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                beast::buffers_to_string(self->buffer_.data())};
    self->buffer_.consume(n);
    co_return m;
  }

  static Task<std::expected<void, Error>> do_write(std::shared_ptr<Connection> self, bool text, std::string payload) {
    // Sets the opcode for this message. Writes run one at a time on the strand, so no other write
    // can change the flag before this one goes.
    self->ws_.text(text);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, Error>{};
  }

  static Task<std::expected<void, Error>> do_close(std::shared_ptr<Connection> self) {
    // Set before the Close goes out, so a read aborted by it ends quietly instead of failing.
    self->closing_ = true;
    // close_code::none makes a Close frame with neither a code nor a reason.
    const websocket::close_reason no_code(websocket::close_code::none);
    auto [ec] = co_await self->ws_.async_close(no_code, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, Error>{};
  }

  void set_no_delay(bool on) override {
    // Applied on the strand so that it never races the halves' operations.
    asio::dispatch(strand_, [self = this->shared_from_this(), on] {
      boost::system::error_code ignored;
      // A failure to set the option is ignored, for example on a socket that has already closed.
      // For TLS the lowest layer is still the TCP stream.
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(on), ignored);
    });
  }

 private:
  Strand strand_;
  // Declared before `ws_`, and members are destroyed in reverse order, so the stream goes first.
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  // ended_ and closing_ are read and written only by the operations that run on the strand.
  bool ended_ = false;
  bool closing_ = false;  // our Close was sent (or is being sent)
};

using Plain = Connection<beast::tcp_stream>;
// Asio's TLS stream rather than Beast's wrapper of it: clang finds two
// equally good teardown functions for the wrapper.
using Secure = Connection<asio::ssl::stream<beast::tcp_stream>>;

// Builds the Host value with the port always present and an IPv6 literal bracketed. For example,
// host ::1 with port 8080 gives "[::1]:8080", and example.com with port 443 gives
// "example.com:443".
std::string host_field(const WsUrl& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

template <class Conn>
Task<std::expected<void, Error>> handshake(Conn& c, const WsUrl& url, const WsHeaders& extra) {
  // The decorator holds its own copy of the headers. req.set replaces any field of the same name,
  // including ones Beast would set itself.
  c.ws().set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [name, value] : extra) req.set(name, value);
  }));
  // Named, not temporaries inside the co_await: GCC 12 may destroy those
  // twice.
  const std::string host = host_field(url);
  auto [ec] = co_await c.ws().async_handshake(host, url.target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::expected<void, Error>{};
}

// Resolves the host, connects over TCP, runs the TLS handshake for wss, then the WebSocket
// handshake. The first failure returns its error. The resolver and both streams use one strand
// made from the caller's executor, so every later operation of this connection is serialized on
// it.
Task<std::expected<std::shared_ptr<WsConnection>, Error>> open(WsUrl url, WsHeaders extra) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  const std::string port = std::to_string(url.port);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(error_of(rec));

  if (!url.secure) {
    // No TLS context is needed for a plain connection.
    auto c = std::make_shared<Plain>(strand, nullptr, strand);
    auto [cec, ep] = co_await beast::get_lowest_layer(c->ws()).async_connect(endpoints,
                                                                               asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return std::unexpected(error_of(cec));
    if (auto h = co_await handshake(*c, url, extra); !h) co_return std::unexpected(h.error());
    co_return std::shared_ptr<WsConnection>(c);
  }

  // Each secure connection gets its own TLS context, held by the connection for as long as the
  // stream exists.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // Loads the default trust store. If that fails, the error is returned before any connection is
  // made.
  tls->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(error_of(ec));
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto c = std::make_shared<Secure>(strand, tls, strand, *tls);
  auto& ssl = c->ws().next_layer();
  // The peer certificate must match url.host, in addition to chaining to a trusted root under
  // verify_peer.
  ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(url.host, addr_ec);
  // SNI is set only when the host does not parse as an IP address, so IP literals are never sent
  // as a server name. If setting it fails, the connection is abandoned.
  if (addr_ec && !SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) {
    co_return std::unexpected(Error{"cannot set the TLS server name " + url.host});
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(c->ws()).async_connect(endpoints,
                                                                             asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return std::unexpected(error_of(cec));
  // The TLS handshake follows the TCP connect and comes before the WebSocket upgrade request.
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(error_of(hec));
  if (auto h = co_await handshake(*c, url, extra); !h) co_return std::unexpected(h.error());
  co_return std::shared_ptr<WsConnection>(c);
}

}  // namespace
}  // namespace detail

// A parse error is passed on unchanged, with its text quoting the whole URL.
Task<std::expected<WsClient, Error>> WsClient::connect(std::string url, WsHeaders extra_headers) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto c = co_await detail::open(std::move(*parsed), std::move(extra_headers));
  if (!c) co_return std::unexpected(c.error());
  co_return WsClient(std::move(*c));
}

// Goes through the connection's dispatch onto the strand, so the option may be applied after this
// returns.
void WsClient::set_tcp_no_delay(bool on) { c_->set_no_delay(on); }

// Callable only on an rvalue. The reader gets a copy of the pointer and the writer takes the
// client's own, leaving the client empty.
std::pair<WsReader, WsWriter> WsClient::split() && { return {WsReader(c_), WsWriter(std::move(c_))}; }

// Each of these forwards the connection's task as it is; its operation runs only when the task is
// awaited.
Task<std::expected<WsMessage, Error>> WsReader::next() { return c_->read(); }
Task<std::expected<void, Error>> WsWriter::send_text(std::string text) { return c_->write(true, std::move(text)); }
Task<std::expected<void, Error>> WsWriter::send_binary(std::string bytes) { return c_->write(false, std::move(bytes)); }
Task<std::expected<void, Error>> WsWriter::close() { return c_->close(); }

}  // namespace teleop::rt
