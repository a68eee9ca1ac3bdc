// The WebSocket client against the in-process test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/ws_client.hpp"
#include "ws_test_server.hpp"

namespace teleop::rt {
namespace {

using testsupport::WsStep;
using testsupport::WsTestServer;
using Kind = WsMessage::Kind;

// Each test gets its own two-worker runtime from SetUp, so nothing carries over between tests. run
// drives one task to its end on the test thread, and connect and open are built on run.
class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = *Runtime::start("ws-test", 2); }

  template <class T>
  T run(Task<T> t) {
    // block_on gives an error when the task throws or the runtime refuses it. The test then fails
    // with that error's text.
    auto r = rt_->block_on(std::move(t));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return std::move(*r);
  }
  std::expected<WsClient, Error> connect(const std::string& url, WsHeaders h = {}) {
    // WsClient::connect yields an expected of its own. A refused or failed connection therefore
    // comes back as a value the test can inspect, not as a failure inside run.
    return run(WsClient::connect(url, std::move(h)));
  }
  // Connects and splits, failing the test when the connection fails.
  std::optional<std::pair<WsReader, WsWriter>> open(const WsTestServer& server, WsHeaders h = {}) {
    auto c = connect(server.url(), std::move(h));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    // open reports the failure here and returns nullopt. Callers stop with ASSERT_TRUE on the
    // result.
    if (!c) return std::nullopt;
    // split consumes the client and gives separate reader and writer halves, each driven with its
    // own calls.
    return std::move(*c).split();
  }

  std::shared_ptr<Runtime> rt_;
};

TEST_F(WsClientTest, ExtraUpgradeHeaderArrivesAsGivenAndReplacesTheSameName) {
  // The script only closes. This test inspects the upgrade request the server recorded, not any
  // messages.
  auto server = WsTestServer::start({.script = {{WsStep::Kind::Close}}});
  auto halves = open(*server, {{"Sec-WebSocket-Protocol", "protoo"}, {"X-Teleop-Probe", "a b;c"}});
  ASSERT_TRUE(halves);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["Sec-WebSocket-Protocol"], "protoo");
  // A value with a space and a semicolon must arrive byte for byte, without quoting or splitting.
  EXPECT_EQ(reqs[0]["X-Teleop-Probe"], "a b;c");
  EXPECT_EQ(reqs[0]["Upgrade"], "websocket");
}

TEST_F(WsClientTest, ReaderYieldsTextBinaryAndCloseAndAnswersPingsItself) {
  // The server plays the steps in order. Its Read step blocks it until the client sends one
  // message, which holds back the Close.
  auto server = WsTestServer::start({.script = {{WsStep::Kind::Text, "hello"},
                                                {WsStep::Kind::Ping, "p"},
                                                {WsStep::Kind::Binary, std::string("\0\x01\xff", 3)},
                                                {WsStep::Kind::Read},
                                                {WsStep::Kind::Close}}});
  auto halves = open(*server);
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  struct Want {
    Kind kind;
    std::string data;
  };
  // The ping yields no message, because the reader answers it internally. After the Close, next
  // keeps returning End, and two calls check that it does.
  const std::vector<Want> want = {{Kind::Text, "hello"}, {Kind::Binary, std::string("\0\x01\xff", 3)},
                                  {Kind::Close, ""}, {Kind::End, ""}, {Kind::End, ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The server reads one message (and with it our pong) before it closes.
    if (i == 2) {
      ASSERT_TRUE(run(writer.send_text("after ping")).has_value());
    }
    auto m = run(reader.next());
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->kind, want[i].kind);
    EXPECT_EQ(m->data, want[i].data);
  }
  // A pong count of one shows the reader answered the ping on its own while reading.
  EXPECT_EQ(server->pongs(), 1);
  EXPECT_EQ(server->received(), std::vector<std::string>{"after ping"});
}

TEST_F(WsClientTest, WriterSendsTextBinaryAndACloseTheServerSees) {
  auto server = WsTestServer::start({.script = {{WsStep::Kind::Read}, {WsStep::Kind::Read}, {WsStep::Kind::Echo}}});
  auto halves = open(*server);
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  EXPECT_TRUE(run(writer.send_text("{\"request\":true}")).has_value());
  EXPECT_TRUE(run(writer.send_binary(std::string("\x00\x02", 2))).has_value());
  // A send completes on the client's side before the server has recorded the message, so the test
  // waits for the server.
  ASSERT_TRUE(server->wait_until([&] { return server->received().size() == 2; }));
  EXPECT_EQ(server->received()[0], "{\"request\":true}");
  EXPECT_EQ(server->received()[1], std::string("\x00\x02", 2));
  // After our Close the reader sees the server's answering Close, or, when
  // the closing handshake finished before it read, just the end.
  EXPECT_TRUE(run(writer.close()).has_value());
  auto m = run(reader.next());
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_TRUE(m->kind == Kind::Close || m->kind == Kind::End);
  // Whichever of Close or End came first, the next read after it is End.
  EXPECT_EQ(run(reader.next())->kind, Kind::End);
}

TEST_F(WsClientTest, DroppedConnectionEndsTheReaderWithAnErrorAndTheNextWriteFails) {
  // Drop ends the connection at once, with no closing handshake, so the reader gets an error
  // rather than Close or End.
  auto server = WsTestServer::start({.script = {{WsStep::Kind::Drop}}});
  auto halves = open(*server);
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  auto m = run(reader.next());
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(m.error().text.empty());
  // The peer is gone: writing fails with a text (and no SIGPIPE ends the
  // test program); it may take a second write for the reset to show.
  std::expected<void, Error> w;
  // w starts out holding a value, so the loop runs. It stops at the first failed write or after 20
  // writes of 64 KiB each, which are enough to notice the reset.
  for (int i = 0; i < 20 && w.has_value(); ++i) w = run(writer.send_text(std::string(64 * 1024, 'x')));
  ASSERT_FALSE(w.has_value());
  EXPECT_FALSE(w.error().text.empty());
}

TEST_F(WsClientTest, OneMegabyteMessageRoundTrips) {
  auto server = WsTestServer::start();
  auto halves = open(*server);
  ASSERT_TRUE(halves);
  auto& [reader, writer] = *halves;
  // 1 << 20 is 1048576 bytes cycling through a to z, so index 27 holds 'b'. Comparing with ==
  // makes a failure print a boolean, not a megabyte of text.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(run(writer.send_text(big)).has_value());
  auto m = run(reader.next());
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->kind, Kind::Text);
  EXPECT_EQ(m->data == big, true);
}

// SSL_CERT_FILE for the length of one test.
class CertFile {
 public:
  // The constructor saves any earlier SSL_CERT_FILE before overwriting it, and the destructor puts
  // it back or removes the variable. The change applies to the whole process while the object
  // lives.
  explicit CertFile(const char* path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", path, 1);
  }
  ~CertFile() {
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(WsClientTest, WssVerifiesThePeerAgainstTheTrustStore) {
  using testsupport::tls_file;
  const std::string ca = tls_file("ca.pem");
  // The file holds no certificate, so the client trusts no issuer and even a valid server
  // certificate fails.
  const std::string empty_store = tls_file("make.sh");  // no certificate in it
  struct Case {
    const char* name;
    std::string cert, key;
    std::string trust;
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"test CA, certificate for 127.0.0.1", "server.pem", "server.key", ca, "127.0.0.1", true},
      {"test CA, certificate for localhost", "server.pem", "server.key", ca, "localhost", true},
      {"certificate for another host", "other.pem", "other.key", ca, "127.0.0.1", false},
      {"no CA that signed it", "server.pem", "server.key", empty_store, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = WsTestServer::start({.script = {{WsStep::Kind::Text, "secure"}},
                                       .cert_chain_file = tls_file(c.cert),
                                       .key_file = tls_file(c.key)});
    // Each case sets its own trust store before connecting. It is restored at the end of the
    // iteration, before the next case starts.
    CertFile trust(c.trust.c_str());
    auto client = run(WsClient::connect("wss://" + c.host + ":" + std::to_string(server->port()) + "/x"));
    ASSERT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().text);
    if (c.ok) {
      auto [reader, writer] = std::move(*client).split();
      auto m = run(reader.next());
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->data, "secure");
    } else {
      // Both failing cases, the wrong host and the missing CA, must surface the TLS library's
      // verify failure text.
      EXPECT_NE(client.error().text.find("certificate verify failed"), std::string::npos) << client.error().text;
    }
  }
}

TEST_F(WsClientTest, ConnectFailuresCarryTheirText) {
  // Nothing listens on the port a closed server had.
  std::uint16_t port;
  {
    // The server is destroyed at the end of this block, so its port has no listener and connecting
    // to it gives "refused".
    auto server = WsTestServer::start();
    port = server->port();
  }
  auto refused = connect("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
  // An http scheme is rejected. The error quotes the whole URL as given, query included.
  auto bad = connect("http://127.0.0.1/?secret=s3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text.find("\"http://127.0.0.1/?secret=s3\""), std::string::npos) << bad.error().text;
}

}  // namespace
}  // namespace teleop::rt
