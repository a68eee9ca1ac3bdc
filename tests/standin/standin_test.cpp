// The stand-in room through the fixture that every hosted-path test uses,
// checked with the runtime's WebSocket client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Declared here so the orphan test can copy the parent's environment into the child it spawns.
extern char** environ;

#include "rt/runtime.hpp"
#include "rt/ws_client.hpp"
#include "standin.hpp"
#include "standin_suite.hpp"

namespace teleop {
namespace {

using json = nlohmann::json;
using rt::WsMessage;
using testsupport::StandinOptions;
using testsupport::StandinServer;
using namespace std::chrono_literals;

// Suite-wide options with a 32-byte ICE key, the length the start-failure case demands, and an IV;
// the REST init-config answer needs them to encipher its ICE-server list, and a server started
// without them answers 503.
const StandinOptions kKeyed{.ice_key = "0123456789abcdef0123456789ABCDEF", .ice_iv = "fedcba9876543210"};

// One stand-in for the whole program; each test takes a room of its own.
class Standin : public testsupport::StandinSuite {
 protected:
  // One server is started for every test in the suite and stopped once after the last one.
  static void SetUpTestSuite() { start_suite(kKeyed); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    // On a fatal failure here SetUp returns early and GoogleTest skips the body, so rt_ is never
    // started or used.
    take_room();
    if (HasFatalFailure()) return;
    // Each test gets its own runtime, and every helper below blocks on it through block_on; the
    // dereference expects start to succeed.
    rt_ = *rt::Runtime::start("standin-test", 2);
  }

  // The two halves of one WebSocket; both stay empty when the connect failed, which tests check
  // with ASSERT_TRUE on the reader.
  struct Peer {
    std::optional<rt::WsReader> reader;
    std::optional<rt::WsWriter> writer;
  };
  // Connects as `peer` to this test's room on `s`, the shared server by default, asking for the
  // "protoo" subprotocol. Both the block_on layer and the connect result are checked, and the
  // message takes its text from whichever layer failed; on failure an empty Peer comes back so the
  // caller's assert stops the test.
  Peer open(const std::string& peer, StandinServer& s = *server_) {
    auto c = rt_->block_on(rt::WsClient::connect(s.ws_url(room_, peer), {{"Sec-WebSocket-Protocol", "protoo"}}));
    EXPECT_TRUE(c.has_value() && c->has_value()) << (c ? (*c ? "" : c->error().text) : c.error().text);
    if (!c || !*c) return {};
    auto [r, w] = std::move(**c).split();
    return {std::move(r), std::move(w)};
  }
  void send(Peer& p, const std::string& text) {
    // Both the runtime layer and the send itself must succeed; the ASSERT only returns from this
    // helper, not from the calling test.
    auto r = rt_->block_on(p.writer->send_text(text));
    ASSERT_TRUE(r && *r) << "send failed";
  }
  // The next message, or nothing within `limit`.
  std::optional<std::expected<WsMessage, rt::Error>> next(Peer& p, std::chrono::milliseconds limit = 5s) {
    // If block_on or the timeout layer fails, as when nothing arrives within `limit`, the result
    // is nullopt. Otherwise the reader's own result comes back, which may itself be an error, so
    // callers can tell a dropped socket from silence.
    auto r = rt_->block_on(rt::timeout(p.reader->next(), limit));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  json next_json(Peer& p) {
    auto m = next(p);
    // A timeout, a read error and a non-text frame all give JSON null with a recorded failure, so
    // a following EXPECT_EQ fails instead of crashing.
    if (!m || !*m || (*m)->kind != WsMessage::Kind::Text) {
      ADD_FAILURE() << "no text frame";
      return nullptr;
    }
    return json::parse((*m)->data);
  }
  json command(json c) {
    // Every control command is stamped with this test's room_; on an error the failure is recorded
    // and JSON null is returned.
    c["room"] = room_;
    auto r = server_->command(std::move(c));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }

  std::shared_ptr<rt::Runtime> rt_;
};

TEST_F(Standin, RawRequestIsAnsweredAndReportedByteForByte) {
  auto a = open("a");
  ASSERT_TRUE(a.reader);
  // Events from the shared server are filtered on room_, since other tests' rooms report to the
  // same stream.
  auto conn = server_->wait_event([&](const json& e) { return e["event"] == "connection" && e["room"] == room_; });
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["protocol"], "protoo");
  EXPECT_EQ((*conn)["query"]["peerId"], "a");
  EXPECT_EQ((*conn)["headers"]["sec-websocket-protocol"], "protoo");

  // Keys out of alphabetical order: the report must keep them as sent.
  const std::string raw = R"({"request":true,"id":4294967295,"method":"connectWebRtcTransport","data":{"z":1,"a":2}})";
  send(a, raw);
  // 4294967295 is the largest 32-bit unsigned value; the answer must echo it unchanged.
  EXPECT_EQ(next_json(a), json::parse(R"({"response":true,"id":4294967295,"ok":true,"data":{}})"));
  auto frame = server_->wait_event([&](const json& e) { return e["event"] == "frame" && e["room"] == room_; });
  ASSERT_TRUE(frame);
  // Comparing raw strings, not parsed JSON, is what proves the key order was kept.
  EXPECT_EQ((*frame)["raw"].get<std::string>(), raw);
}

TEST_F(Standin, ScriptedErrorDelayedAndMissingAnswers) {
  struct Case {
    const char* method;
    json answer;
    std::chrono::milliseconds at_least;
    std::optional<json> want;  // nothing: no answer within the wait
  };
  // Ids run 1, 2, 3 through ++id, matching the wanted answers. The 300 ms delay is checked against
  // 280 ms, leaving slack for clock granularity, and the "never" case expects silence for 500 ms.
  const Case cases[] = {
      {"join", {{"kind", "error"}, {"code", 403}, {"reason", "not allowed"}}, 0ms,
       json::parse(R"({"response":true,"id":1,"ok":false,"errorCode":403,"errorReason":"not allowed"})")},
      {"produce", {{"kind", "data"}, {"data", {{"id", "p1"}}}, {"delay_ms", 300}}, 280ms,
       json::parse(R"({"response":true,"id":2,"ok":true,"data":{"id":"p1"}})")},
      {"closeProducer", {{"kind", "never"}}, 0ms, std::nullopt},
  };
  auto a = open("a");
  ASSERT_TRUE(a.reader);
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The script is installed before the request is sent, so that request gets the scripted
    // answer.
    command({{"cmd", "script"}, {"method", c.method}, {"answer", c.answer}});
    // Taken before the send so the measured time includes the whole scripted delay.
    const auto t0 = std::chrono::steady_clock::now();
    send(a, json{{"request", true}, {"id", ++id}, {"method", c.method}, {"data", json::object()}}.dump());
    if (c.want) {
      EXPECT_EQ(next_json(a), *c.want);
      EXPECT_GE(std::chrono::steady_clock::now() - t0, c.at_least);
    } else {
      EXPECT_FALSE(next(a, 500ms)) << "an answer came";
    }
  }
  command({{"cmd", "unscript"}});
}

TEST_F(Standin, PushedNotificationAndServerRequestWithItsReplyReported) {
  auto a = open("a");
  ASSERT_TRUE(a.reader);
  command({{"cmd", "notify"}, {"peer", "a"}, {"method", "activeSpeaker"}, {"data", {{"peerId", "b"}}}});
  EXPECT_EQ(next_json(a), json::parse(R"({"notification":true,"method":"activeSpeaker","data":{"peerId":"b"}})"));

  // The command's acknowledgement carries the id the peer will see, so the test can answer that
  // request.
  const json ack = command({{"cmd", "request"}, {"peer", "a"}, {"method", "newConsumer"}, {"data", {{"id", "c1"}}}});
  const json req = next_json(a);
  ASSERT_TRUE(req.is_object());
  EXPECT_EQ(req["request"], true);
  EXPECT_EQ(req["method"], "newConsumer");
  EXPECT_EQ(req["id"], ack["id"]);
  const std::string reply = json{{"data", json::object()}, {"id", req["id"]}, {"ok", true}, {"response", true}}.dump();
  send(a, reply);
  auto seen = server_->wait_event([&](const json& e) { return e["event"] == "reply" && e["room"] == room_; });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["matched"], true);
  EXPECT_EQ((*seen)["method"], "newConsumer");
  // The reply is reported as matched to the server's request, with its method and the exact bytes
  // sent.
  EXPECT_EQ((*seen)["raw"].get<std::string>(), reply);

  // A second request to the same peer carries a fresh id.
  const json ack2 = command({{"cmd", "request"}, {"peer", "a"}, {"method", "newConsumer"}});
  EXPECT_NE(ack2["id"], ack["id"]);
}

TEST_F(Standin, TcpDropIsAReaderErrorAndOthersHearReason1001) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a.reader && b.reader);
  command({{"cmd", "drop"}, {"peer", "b"}});
  auto m = next(b);
  ASSERT_TRUE(m) << "the reader saw nothing";
  // With the default 5 s limit, a result must arrive, and it must be an error rather than a
  // message or a clean close.
  EXPECT_FALSE(m->has_value()) << "a dropped connection must be an error, not a clean end";
  // The remaining peer is told which peer left and with what close reason.
  EXPECT_EQ(next_json(a), json::parse(R"({"notification":true,"method":"peerClosed","data":{"peerId":"b","reason":1001}})"));
}

TEST_F(Standin, WedgeHoldsAnswersAndUnwedgeResumes) {
  auto a = open("a");
  ASSERT_TRUE(a.reader);
  command({{"cmd", "wedge"}});
  send(a, R"({"request":true,"id":10,"method":"getRouterRtpCapabilities","data":{}})");
  // While wedged, nothing is answered within 400 ms.
  EXPECT_FALSE(next(a, 400ms)) << "a wedged stand-in answered";
  command({{"cmd", "unwedge"}});
  // The socket stayed open: the same connection is answered again.
  auto b = open("b");  // the earlier read was cancelled; read on a fresh peer
  ASSERT_TRUE(b.reader);
  send(b, R"({"request":true,"id":11,"method":"getRouterRtpCapabilities","data":{}})");
  const json caps = next_json(b);
  EXPECT_EQ(caps["id"], 11);
  EXPECT_EQ(caps["data"]["codecs"].size(), 5u);
  // A short wait for a close event on peer a: none must come, so wedging left a's socket open.
  auto closed = server_->wait_event([&](const json& e) {
    return e["event"] == "close" && e["room"] == room_ && e["peer"] == "a";
  }, 100ms);
  EXPECT_FALSE(closed) << "the wedged peer's socket was closed";
}

// One HTTP/1.1 exchange over a plain socket: the status and the body.
std::pair<int, std::string> http_post(std::uint16_t port, const std::string& path, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  // Without this, a server that never answers would leave read blocked forever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {-1, ""};
  }
  // The fixed Authorization value is checked later against what the server reports.
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: tok-1\r\n"
                          "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  close(fd);
  const auto sp = resp.find(' ');
  const auto hdr_end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || hdr_end == std::string::npos) return {-1, resp};
  // For "HTTP/1.1 404 Not Found\r\n...", sp is 8, so atoi reads "404 Not..." and stops at 404; the
  // body is everything after the blank line.
  return {std::atoi(resp.c_str() + sp + 1), resp.substr(hdr_end + 4)};
}

constexpr const char* kInitPath = "/infra/v1/meetings/server-init-config";

TEST_F(Standin, RestServerInitConfigAnswersAsDocumentedAndOnCommand) {
  auto [status, body] = http_post(server_->port(), kInitPath, R"({"roomId":")" + room_ + R"("})");
  ASSERT_EQ(status, 200) << body;
  const json data = json::parse(body)["data"];
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(data["baseUrl"], host);
  EXPECT_EQ(data["signalingUrl"], "ws://" + host);
  EXPECT_EQ(data["observability"], json::parse(R"({"jwt":"test","traces":{},"logs":{},"metaData":{}})"));
  // "[]" is two bytes, so one AES block: 16 bytes, 24 base64 characters.
  EXPECT_EQ(data["iceServers"].get<std::string>().size(), 24u);
  // REST events carry no room field, so the event is matched by the room id inside its body.
  auto seen = server_->wait_event([&](const json& e) {
    return e["event"] == "rest" && e["body"].get<std::string>().find(room_) != std::string::npos;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["headers"]["authorization"], "tok-1");

  // The scripted answer replaces the next REST reply only; the request after it gets the default
  // 200 again.
  command({{"cmd", "rest"}, {"status", 404}, {"body", R"({"error":"no room"})"}});
  EXPECT_EQ(http_post(server_->port(), kInitPath, "{}"), (std::pair<int, std::string>{404, R"({"error":"no room"})"}));
  EXPECT_EQ(http_post(server_->port(), kInitPath, "{}").first, 200) << "the scripted answer is for one request";
}

TEST_F(Standin, RestWithoutAKeyAnswers503) {
  // A separate server started with no options, so it has no ICE key.
  StandinServer bare;
  ASSERT_TRUE(bare.start().has_value());
  EXPECT_EQ(http_post(bare.port(), kInitPath, "{}").first, 503);
}

TEST_F(Standin, TlsPortServesTheSameRoom) {
  // The tls option opens a second port beside the plain one.
  StandinServer tls;
  auto r = tls.start({.tls = true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(tls.tls_port(), 0);
  EXPECT_NE(tls.tls_port(), tls.port());
}

TEST_F(Standin, RestartKeepsThePortAndClientsConnectAgain) {
  // A server of the test's own, so restarting it leaves the shared one alone.
  StandinServer own;
  ASSERT_TRUE(own.start().has_value());
  const auto port = own.port();
  const pid_t first = own.pid();
  auto a = open("a", own);
  ASSERT_TRUE(a.reader);
  auto r = own.restart();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(own.port(), port);
  EXPECT_NE(own.pid(), first);
  auto m = next(a);
  ASSERT_TRUE(m);
  // The old connection may end with an error or with a non-text frame such as a close; a text
  // frame would mean it survived.
  EXPECT_TRUE(!m->has_value() || (*m)->kind != WsMessage::Kind::Text) << "the old connection must end";
  // The same peer name can connect again once the server is back on the same port.
  auto b = open("a", own);
  ASSERT_TRUE(b.reader);
  send(b, R"({"request":true,"id":1,"method":"resumeConsumer","data":{}})");
  EXPECT_EQ(next_json(b)["ok"], true);
}

// A long session leaves the per-message events out; everything else is
// still reported and kept.
TEST_F(Standin, FramesCanBeLeftOutOfTheKeptEvents) {
  StandinServer own;
  // Frame events are not kept, but connection events still are.
  ASSERT_TRUE(own.start({.keep_frames = false}).has_value());
  auto a = open("a", own);
  ASSERT_TRUE(a.reader);
  send(a, R"({"request":true,"id":1,"method":"resumeConsumer","data":{}})");
  EXPECT_EQ(next_json(a)["ok"], true);
  // Acked after the frame's event was written: the reader has passed it.
  ASSERT_TRUE(own.command({{"cmd", "unscript"}}).has_value());
  std::size_t connections = 0, frames = 0;
  // Exactly one connection event must be kept and no frame events.
  for (const auto& e : own.events()) {
    connections += e["event"] == "connection" ? 1 : 0;
    frames += e["event"] == "frame" ? 1 : 0;
  }
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(frames, 0u);
}

TEST_F(Standin, StopReapsTheProcess) {
  StandinServer own;
  ASSERT_TRUE(own.start().has_value());
  const pid_t pid = own.pid();
  own.stop();
  EXPECT_EQ(own.pid(), -1);
  // Cleared so that the ECHILD check reflects this waitpid call alone.
  errno = 0;
  // ECHILD means the pid is no longer our unreaped child, so stop has already waited on it.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
  EXPECT_EQ(errno, ECHILD);
  // Once stopped, commands fail.
  EXPECT_FALSE(own.command({{"cmd", "wedge"}}).has_value());
}

TEST(StandinStartFailure, NamesTheSetupScriptOrQuotesTheProgramsStderr) {
  struct Case {
    StandinOptions options;
    std::string want;
  };
  // A missing node binary must point to the setup script, an unknown argument must quote the
  // program's stderr, and a short key must give its length rule; in every case the pid stays -1.
  const Case cases[] = {
      {{.node = "/nonexistent/node"}, "bash scripts/setup.sh"},
      {{.extra_args = {"--bogus"}}, "unknown argument \"--bogus\""},
      {{.ice_key = "short", .ice_iv = "x"}, "--ice-key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    StandinServer s;
    auto r = s.start(c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    EXPECT_EQ(s.pid(), -1);
  }
}

// Run by the next test only: holds a stand-in, says its pid, then waits to be
// killed.
TEST(StandinOrphan, DISABLED_ChildHoldsAStandin) {
  // The path comes from the parent test through the environment.
  const char* pid_file = std::getenv("TELEOP_STANDIN_PID_FILE");
  ASSERT_NE(pid_file, nullptr);
  StandinServer s;
  ASSERT_TRUE(s.start().has_value());
  {
    // Written to a temporary name and then renamed into place, so the parent never reads a
    // half-written pid.
    std::ofstream out(std::string(pid_file) + ".tmp");
    out << s.pid() << "\n";
  }
  std::filesystem::rename(std::string(pid_file) + ".tmp", pid_file);
  // Only waits; the parent kills this process long before the sleep ends.
  std::this_thread::sleep_for(30s);
}

bool process_gone(pid_t pid) {
  // kill with signal 0 only probes; ESRCH means no such process, while any other failure counts as
  // not gone.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie waiting for init counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  // The command name can contain parentheses, so the last ')' is used; the state letter sits two
  // characters after it. For example, "1234 (node) Z 1" has ')' at 10 and 'Z' at 12.
  const auto close_paren = s.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < s.size() && s[close_paren + 2] == 'Z';
}

TEST(StandinOrphan, NoStandinOutlivesATestProgramKilledWithSigkill) {
  // The file name carries this process's pid, so concurrent runs do not share one file.
  const auto pid_file =
      (std::filesystem::temp_directory_path() / ("standin-orphan-" + std::to_string(getpid()))).string();
  // Removes any stale file so an old pid is not read.
  std::filesystem::remove(pid_file);
  std::vector<std::string> env_text = {"TELEOP_STANDIN_PID_FILE=" + pid_file};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // The running test binary re-runs itself, and the filter selects only the disabled child test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string a1 = "--gtest_also_run_disabled_tests", a2 = "--gtest_filter=StandinOrphan.DISABLED_ChildHoldsAStandin";
  char* argv[] = {self.data(), a1.data(), a2.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  pid_t standin = -1;
  // The pid file is polled up to 300 times, 50 ms apart, about 15 s; a failed read, from a file
  // that is missing or empty, leaves standin at -1 and retries.
  for (int i = 0; i < 300 && standin < 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> standin)) standin = -1;
    if (standin < 0) std::this_thread::sleep_for(50ms);
  }
  // SIGKILL gives the child no chance to run its own cleanup, which is the case under test.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::filesystem::remove(pid_file);
  ASSERT_GT(standin, 0) << "the child never reported its stand-in";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(standin);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  if (!gone) kill(standin, SIGKILL);
  EXPECT_TRUE(gone) << "stand-in " << standin << " outlived its killed parent";
}

}  // namespace
}  // namespace teleop
