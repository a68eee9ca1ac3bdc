#pragma once
// An in-process WebSocket server on 127.0.0.1, at a port the system picks,
// for tests and benchmarks. Without a script it echoes every message; with
// one it plays the steps after the opening handshake. It records each upgrade
// request's headers. Every wait in it is bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace teleop::testsupport {

struct WsStep {
  enum class Kind {
    Text,    // send `data` as a text frame
    Binary,  // send `data` as a binary frame
    Ping,    // send a ping with `data`
    Close,   // the closing handshake (normal closure)
    Read,    // wait for one message and record it
    Drop,    // drop the TCP connection without a Close frame
    Stall,   // do nothing until the server stops (at most 30 s)
    Echo,    // echo until the client closes
    Respond, // answer each text message with `respond` of it until the client closes
  };
  Kind kind;
  std::string data = {};
};

struct WsTestServerOptions {
  std::vector<WsStep> script;  // empty: echo
  std::string cert_chain_file = {};  // both set: TLS
  std::string key_file = {};
  // The answer to one text message, for Respond steps; called on the
  // server's thread.
  std::function<std::string(const std::string&)> respond = {};
};

class WsTestServer {
 public:
  static std::unique_ptr<WsTestServer> start(WsTestServerOptions options = {});
  ~WsTestServer();  // stops and joins; open connections are dropped

  std::uint16_t port() const;
  std::string url(const std::string& target = "/") const;  // ws:// or wss://127.0.0.1:port

  // Header name (as sent) to value, per upgrade request in arrival order.
  std::vector<std::map<std::string, std::string>> requests() const;
  std::vector<std::string> received() const;  // what Read steps recorded
  int pongs() const;                           // pongs the server received

  // Polls `done` until it holds or `limit` passes.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  explicit WsTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The committed test TLS material.
std::string tls_file(const std::string& name);  // "ca.pem", "server.pem", ...

}  // namespace teleop::testsupport
