// The test WebSocket server over Beast, in a file of its own (Beast is slow
// to compile).
#include "ws_test_server.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "util/thread.hpp"

namespace teleop::testsupport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// A Stall step's session ends after this wait; the destructor's io.stop ends it sooner.
constexpr auto kStallLimit = std::chrono::seconds(30);
// Beast's idle timeout; since keep_alive_pings is off, a connection silent this long is closed.
constexpr auto kIdleLimit = std::chrono::seconds(30);

// State shared between the io thread's coroutines and the test thread: the mutex m guards
// requests, received and pongs, which sessions write and the public getters copy out.
struct WsTestServer::Impl {
  WsTestServerOptions options;
  std::unique_ptr<asio::ssl::context> tls;  // outlives the sessions' streams
  // Concurrency hint of one: every coroutine runs on the single thread started in start, so only
  // the recorded fields need the lock.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  util::NamedThread thread;

  mutable std::mutex m;
  std::vector<std::map<std::string, std::string>> requests;
  std::vector<std::string> received;
  int pongs = 0;

  template <class Ws>
  awaitable<void> session(Ws& ws, beast::flat_buffer& buffer);
  awaitable<void> serve(tcp::socket s);
  awaitable<void> accept_loop();
};

namespace {

// Applied between reading the upgrade request and accepting it; the callback captures impl by
// reference, so it relies on Impl outliving every session.
template <class Ws>
void set_server_options(Ws& ws, WsTestServer::Impl& impl) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = kIdleLimit;
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(64u * 1024u * 1024u);
  // Beast calls this for ping, pong and close frames; only pongs are counted. For example, a Ping
  // step the client answers raises pongs() by one.
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      std::lock_guard<std::mutex> lock(impl.m);
      ++impl.pongs;
    }
  });
}

}  // namespace

// Plays a copy of the script, where an empty script means one Echo step. Text, Binary, Ping and
// Read go on to the next step; Close, Drop and Stall end the session. Echo and Respond loop until
// a read or write fails, so any step after them never runs. Every I/O error ends the session
// without a report.
template <class Ws>
awaitable<void> WsTestServer::Impl::session(Ws& ws, beast::flat_buffer& buffer) {
  std::vector<WsStep> script = options.script;
  if (script.empty()) script.push_back({WsStep::Kind::Echo});
  for (const auto& step : script) {
    switch (step.kind) {
      case WsStep::Kind::Text:
      case WsStep::Kind::Binary: {
        ws.text(step.kind == WsStep::Kind::Text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(step.data), asio::as_tuple(use_awaitable));
        if (ec) co_return;
        break;
      }
      case WsStep::Kind::Ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(step.data.c_str()), asio::as_tuple(use_awaitable));
        if (ec) co_return;
        break;
      }
      case WsStep::Kind::Close: {
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
        co_return;
      }
      case WsStep::Kind::Read: {
        // async_read appends to the buffer, so clearing it keeps each recorded message to that
        // message alone.
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        std::lock_guard<std::mutex> lock(m);
        received.push_back(beast::buffers_to_string(buffer.data()));
        break;
      }
      case WsStep::Kind::Drop: {
        boost::system::error_code ignored;
        // Works on the TCP socket beneath any TLS layer, so the client gets neither a Close frame
        // nor a TLS shutdown.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
      }
      case WsStep::Kind::Stall: {
        asio::steady_timer t(co_await asio::this_coro::executor, kStallLimit);
        co_await t.async_wait(asio::as_tuple(use_awaitable));
        co_return;
      }
      case WsStep::Kind::Echo: {
        for (;;) {
          buffer.clear();
          auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
          if (ec) co_return;
          // The reply uses the frame type the client sent, text or binary.
          ws.text(ws.got_text());
          auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(use_awaitable));
          if (wec) co_return;
        }
      }
      case WsStep::Kind::Respond: {
        for (;;) {
          buffer.clear();
          auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
          if (ec) co_return;
          // Binary messages, and every message when no respond callback is set, are read and left
          // unanswered.
          if (!ws.got_text() || !options.respond) continue;
          const std::string answer = options.respond(beast::buffers_to_string(buffer.data()));
          ws.text(true);
          auto [wec, wn] = co_await ws.async_write(asio::buffer(answer), asio::as_tuple(use_awaitable));
          if (wec) co_return;
        }
      }
    }
  }
}

namespace {

// Reads the upgrade request (recording its headers), then accepts it.
template <class Ws>
awaitable<bool> accept(Ws& ws, beast::flat_buffer& buffer, WsTestServer::Impl& impl) {
  // The 10 s deadline bounds the HTTP read. expires_never then hands timing to the websocket
  // timeouts set just below.
  http::request<http::string_body> req;
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, asio::as_tuple(use_awaitable));
  if (ec) co_return false;
  {
    std::map<std::string, std::string> headers;
    // Header names are kept as sent; a header that repeats keeps only its last value.
    for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
    std::lock_guard<std::mutex> lock(impl.m);
    impl.requests.push_back(std::move(headers));
  }
  beast::get_lowest_layer(ws).expires_never();
  set_server_options(ws, impl);
  // Agree to the first sub-protocol asked for, as a real server would.
  if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) {
    std::string first(it->value());
    // "a, b" gives "a"; with no comma, find yields npos and the whole value is kept.
    first = first.substr(0, first.find(','));
    ws.set_option(websocket::stream_base::decorator(
        [first](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, first); }));
  }
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
  co_return !aec;
}

}  // namespace

// A coroutine with its own parameters, not a capturing lambda: the frame
// must own what it uses.
awaitable<void> WsTestServer::Impl::serve(tcp::socket s) {
  // Lives in this coroutine frame and is passed by reference through accept and session.
  beast::flat_buffer buffer;
  if (tls) {
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(s), *tls);
    // For TLS this deadline covers the TLS handshake; accept then sets a fresh 10 s for the HTTP
    // read.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (hec) co_return;
    if (!co_await accept(ws, buffer, *this)) co_return;
    co_await session(ws, buffer);
  } else {
    websocket::stream<beast::tcp_stream> ws(std::move(s));
    if (!co_await accept(ws, buffer, *this)) co_return;
    co_await session(ws, buffer);
  }
}

awaitable<void> WsTestServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    // An accept error, such as the acceptor closing, ends the loop for good.
    if (ec) co_return;
    // The server answers at once, so that a measurement shows the client's
    // own delays (Nagle's algorithm on its side) and not the server's.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Each connection runs as its own detached coroutine on the same io; nothing waits for it.
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

WsTestServer::WsTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// TLS is set up only when cert_chain_file is non-empty. Port 0 lets the system pick, and the
// chosen port is read back after listen. Setup failures throw from these asio overloads.
std::unique_ptr<WsTestServer> WsTestServer::start(WsTestServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.cert_chain_file.empty()) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(impl->options.cert_chain_file);
    impl->tls->use_private_key_file(impl->options.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  // Spawned before io.run starts, so the loop already has work and run does not return at once.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
  // released.
  impl->thread = util::NamedThread::spawn("ws-test-server", [i = impl.get()] { i->io.run(); });
  return std::unique_ptr<WsTestServer>(new WsTestServer(std::move(impl)));
}

// Stopping first makes io.run return, so the join cannot wait on open connections.
WsTestServer::~WsTestServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(const std::string& target) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + target;
}

// Each getter returns a copy taken under the lock, so callers never touch vectors the io thread is
// writing.
std::vector<std::map<std::string, std::string>> WsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->requests;
}

std::vector<std::string> WsTestServer::received() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->received;
}

int WsTestServer::pongs() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->pongs;
}

// done is polled on the caller's thread every 2 ms; reaching the deadline exactly counts as
// failure.
bool WsTestServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// TELEOP_TLS_DIR comes from the build; tls_file("ca.pem") yields that directory plus "/ca.pem".
std::string tls_file(const std::string& name) { return std::string(TELEOP_TLS_DIR) + "/" + name; }

}  // namespace teleop::testsupport
