#pragma once
// A scripted protoo server for room clients over the WebRTC double: every
// request recorded; answers, refusals, held and silenced answers by method.
// Its `respond` is the WebSocket test server's answer function.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/signalling/protoo.hpp"

namespace teleop::sdk::scripted {

class FakeSignalling {
 public:
  using json = nlohmann::json;
  struct Request {
    std::string method;
    json data;
  };

  std::string respond(const std::string& text) {
    const json request = json::parse(text);
    const auto id = request.at("id").get<std::uint32_t>();
    const std::string method = request.at("method").get<std::string>();
    std::unique_lock<std::mutex> lock(m_);
    requests_.push_back({method, request.value("data", json())});
    if (held_.erase(method) > 0) released_.wait(lock, [&] { return open_; });
    if (auto& f = failures_[method]; !f.empty()) {
      const std::string reason = f.front();
      f.pop_front();
      return protoo_ws::write_response_error(id, 500, reason);
    }
    // An empty frame, which the client skips: the request stays unanswered.
    if (silenced_.count(method) != 0) return {};
    if (silenced_once_.erase(method) > 0) return {};
    if (auto& a = answers_[method]; !a.empty()) {
      json data = a.front();
      a.pop_front();
      return protoo_ws::write_response_ok(id, data);
    }
    if (method == "produce") return protoo_ws::write_response_ok(id, json{{"id", "producer-" + std::to_string(++produced_)}});
    return protoo_ws::write_response_ok(id, json::object());
  }

  // The next request of `method` is refused with `reason`.
  void fail_next(const std::string& method, std::string reason) {
    std::lock_guard<std::mutex> lock(m_);
    failures_[method].push_back(std::move(reason));
  }
  // Every later request of `method` stays unanswered.
  void silence(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_);
    silenced_.insert(method);
  }
  // The next request of `method` stays unanswered.
  void silence_next(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_);
    silenced_once_.insert(method);
  }
  // The answer to the next request of `method` waits until `release`.
  void hold_next(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_);
    held_.insert(method);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    released_.notify_all();
  }
  void answer_next(const std::string& method, json data) {
    std::lock_guard<std::mutex> lock(m_);
    answers_[method].push_back(std::move(data));
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method);
    return out;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.method == method ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<std::string>> failures_;
  std::map<std::string, std::deque<json>> answers_;
  std::set<std::string> silenced_;
  std::set<std::string> silenced_once_;
  std::set<std::string> held_;
  bool open_ = true;
  std::condition_variable released_;
  int produced_ = 0;
};

// A createWebRtcTransport answer as the SFU gives one: ICE-lite parameters
// under `password`, one loopback host candidate unless told otherwise, and
// `sctp` as its sctpParameters when given.
inline nlohmann::json sfu_transport(const std::string& id, const std::string& password = "sfu-password",
                                    bool candidate = true, nlohmann::json sctp = nullptr) {
  using json = nlohmann::json;
  json out{{"id", id},
           {"iceParameters", {{"usernameFragment", "sfu-ufrag"}, {"password", password}, {"iceLite", true}}},
           {"iceCandidates", json::array()},
           {"dtlsParameters",
            {{"role", "auto"}, {"fingerprints", json::array({{{"algorithm", "sha-256"}, {"value", "DD:EE"}}})}}}};
  if (candidate) {
    out["iceCandidates"].push_back(json{{"foundation", "f1"},
                                        {"priority", 100},
                                        {"ip", "127.0.0.1"},
                                        {"port", 40000},
                                        {"protocol", "udp"},
                                        {"type", "host"}});
  }
  if (!sctp.is_null()) out["sctpParameters"] = std::move(sctp);
  return out;
}

}  // namespace teleop::sdk::scripted
