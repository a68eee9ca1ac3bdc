/*
 * Implements the scripted server behind one thread. The constructor binds a loopback acceptor on a
 * port the kernel picks and starts accept_loop on a one-thread io_context. accept_loop gives the
 * i-th connection script[i]. serve reads one request, records it, may stall while watching the
 * socket, writes the step's bytes and closes. stop() posts the closing of the acceptor and of
 * every live connection onto the io thread and joins it. `live` is used only on the io thread;
 * `records` and `dropped` are shared with the test thread under `mu`.
 */
#include "support/rest_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>

#include "util/thread.hpp"

namespace teleop::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Longest any single read or write may take.
constexpr auto kIoDeadline = 5s;
// Longest a script may stall.
constexpr int kMaxStallMs = 30'000;

// Four-iterator std::equal returns false on unequal lengths, so "Host" never matches "Hos". The
// casts to unsigned char keep std::tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Any status not listed gets the phrase "Status", e.g. 418 writes "HTTP/1.1 418 Status".
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Extra headers come before Content-Length and Connection. A Content-Length among them is written
// in addition to this one.
std::string head(int status, std::size_t length, const Headers& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", length);
  return out;
}

// Held by shared_ptr, so both `live` and the serving coroutine keep it alive. The timer shares the
// stream's executor, so stop() can cancel a stall on the io thread.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)), timer(stream.get_executor()) {}
  beast::tcp_stream stream;
  asio::steady_timer timer;
};

}  // namespace

// First match in sent order wins: with two "X-A" fields, the first one's value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

std::string http_response(int status, std::string_view body, const Headers& headers) {
  return head(status, body.size(), headers) + std::string(body);
}

std::string json_response(int status, std::string_view body) {
  return http_response(status, body, {{"Content-Type", "application/json"}});
}

// `sent` is clamped to the body's size. With a 10-byte body and sent 4, the head says
// Content-Length: 10 and 4 bytes follow before serve closes.
Step Step::drop_mid_body(int status, std::string_view body, std::size_t sent) {
  return raw(head(status, body.size(), {}) + std::string(body.substr(0, std::min(sent, body.size()))));
}

struct RestServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::vector<Step> script;
  std::uint16_t port = 0;
  // Lets stop() reach connections whose serve coroutine is suspended; each serve removes its own
  // entry.
  std::list<std::shared_ptr<Conn>> live;  // the io thread's only
  mutable std::mutex mu;
  std::vector<RecordedRequest> records;
  std::size_t dropped = 0;  // under mu
  util::NamedThread thread;

  asio::awaitable<void> accept_loop() {
    // With an empty script the loop never runs and the acceptor is closed at once.
    for (std::size_t i = 0; i < script.size(); ++i) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // An accept error, including one caused by stop() closing the acceptor, ends the loop.
      if (ec) co_return;
      // Past the script's end a connection is refused, not left waiting.
      if (i + 1 == script.size()) acceptor.close(ec);
      auto conn = std::make_shared<Conn>(std::move(socket));
      live.push_back(conn);
      // serve keeps a reference to script[i]. The script is not changed after the constructor, so
      // the reference holds while Impl lives.
      asio::co_spawn(ioc, serve(conn, script[i]), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn, const Step& step) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raised above Beast's default body limit so that large uploads are read whole.
    parser.body_limit(64u * 1024u * 1024u);
    conn->stream.expires_after(kIoDeadline);
    auto [rec, n] = co_await http::async_read(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A request that fails to parse or misses the deadline is neither recorded nor answered; the
    // connection is only closed.
    if (!rec) {
      const auto& req = parser.get();
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      // Computed before `r` is moved into `records`.
      std::string bytes = step.kind == Step::Kind::Reply ? step.reply(r) : step.bytes;
      {
        std::lock_guard lock(mu);
        records.push_back(std::move(r));
      }
      bool go_on = true;
      if (step.stall_ms > 0) {
        using namespace asio::experimental::awaitable_operators;
        // Clamped, so stall(60000) waits 30 s.
        conn->timer.expires_after(std::chrono::milliseconds(std::min(step.stall_ms, kMaxStallMs)));
        // The stall also watches the socket: a client that gives up on the
        // answer ends it, and the test can see that it did.
        char probe = 0;
        // The || operator cancels whichever of the two waits is still pending. Index 0 of the
        // result means the timer finished, index 1 the read.
        auto ended = co_await (conn->timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               conn->stream.socket().async_read_some(asio::buffer(&probe, 1),
                                                                     asio::as_tuple(asio::use_awaitable)));
        if (ended.index() == 0) {
          // An error here is operation_aborted from stop()'s cancel, and then nothing is written.
          go_on = !std::get<0>(std::get<0>(ended));  // cancelled by stop()
        } else {
          const auto [pec, got] = std::get<1>(ended);
          (void)got;
          // A byte arriving gives no error, so the answer is still written. Only eof or reset
          // counts as a drop; other errors skip the write without counting.
          if (pec == asio::error::eof || pec == asio::error::connection_reset) {
            std::lock_guard lock(mu);
            ++dropped;
          }
          go_on = !pec;
        }
      }
      // Close steps and empty bytes write nothing; the connection is just closed.
      if (go_on && step.kind != Step::Kind::Close && !bytes.empty()) {
        // A large body under a sanitizer on a busy machine takes seconds to be
        // read: the deadline grows by a second per MiB, so only a stuck client
        // is cut off.
        conn->stream.expires_after(kIoDeadline + std::chrono::seconds(bytes.size() >> 20));
        auto [wec, w] = co_await asio::async_write(conn->stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        (void)wec;
        (void)w;
      }
    }
    // Reached on every path, so each connection ends after at most one answer. Errors are ignored
    // because stop() may already have closed the socket.
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
    live.remove(conn);
  }
};

// The acceptor is bound before the thread starts, so port() is valid as soon as the constructor
// returns.
RestServer::RestServer(std::vector<Step> script) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.script = std::move(script);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(at);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Spawned before run(), so the io_context has work and run() does not return at once.
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  std::string error;
  s.thread = util::NamedThread::spawn("rest-test-srv", [&s] { s.ioc.run(); }, &error);
  if (!s.thread.joinable()) throw std::runtime_error("test server thread: " + error);
}

// stop() returns early once the thread is joined, so an explicit stop() followed by destruction is
// harmless.
RestServer::~RestServer() { stop(); }

std::uint16_t RestServer::port() const { return impl_->port; }

std::string RestServer::base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void RestServer::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  // Posted, so that the acceptor and `live` are touched only on the io thread. The closes fail the
  // pending operations, every coroutine then finishes, run() runs out of work, and join returns.
  asio::post(s.ioc, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    for (auto& c : s.live) {
      // The cancel ends a stall's timer wait with operation_aborted, so serve skips its write.
      c->timer.cancel();
      c->stream.socket().close(ignored);
    }
  });
  s.thread.join();
}

std::size_t RestServer::dropped_during_stall() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

// Returned as a copy taken under the lock.
std::vector<RecordedRequest> RestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

}  // namespace teleop::testing
