#pragma once
// Two peer connections on one runtime, negotiated through the interfaces
// only, with loopback trickle: only 127.0.0.1 candidates are relayed, so no
// check leaves the loopback range.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "support/loopback_ice.hpp"

namespace teleop::media::testing {

#ifdef TELEOP_GST_REGISTRY
// Before GStreamer first starts in this program.
inline const bool kRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

// Waits on plain threads for what handlers record on the runtime.
class Recorder {
 public:
  template <class F>
  void update(F f) {
    {
      std::lock_guard<std::mutex> lock(m_);
      f();
    }
    cv_.notify_all();
  }
  // True when `ready` (read under the lock) held within `limit`.
  template <class F>
  bool wait(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polled as well: some conditions change without an update().
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  template <class F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(m_);
    return f();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

inline rt::Task<void> relay_candidate(std::shared_ptr<RtcPeerConnection> to, RtcIceCandidate c) {
  auto r = co_await to->add_ice_candidate(std::move(c));
  // A candidate still trickling while the test closes its peers may fail.
  if (!r && to->connection_state() != PeerConnectionState::Closed) ADD_FAILURE() << r.error().display();
}

// Relays `from`'s loopback candidates to `to` as they come.
inline void trickle(const std::shared_ptr<rt::Runtime>& runtime, const std::shared_ptr<RtcPeerConnection>& from,
                    const std::shared_ptr<RtcPeerConnection>& to) {
  std::weak_ptr<RtcPeerConnection> weak_to = to;
  std::weak_ptr<rt::Runtime> weak_rt = runtime;
  from->on_ice_candidate([weak_to, weak_rt](std::optional<RtcIceCandidate> c) {
    if (!c || c->candidate.find(" 127.0.0.1 ") == std::string::npos) return;
    auto target = weak_to.lock();
    auto rt = weak_rt.lock();
    if (target && rt) rt->spawn(relay_candidate(target, *c));
  });
}

struct PeerPair {
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<RtcPeerConnection> a;
  std::shared_ptr<RtcPeerConnection> b;
  SessionDescription offer;
  SessionDescription answer;

  PeerPair() {
    auto r = rt::Runtime::start("webrtc-test", 2);
    if (!r) throw std::runtime_error(r.error().text);
    runtime = *r;
    WebRtcApi api;
    a = make(api);
    b = make(api);
    trickle(runtime, a, b);
    trickle(runtime, b, a);
  }
  ~PeerPair() {
    if (a) (void)runtime->block_on(a->close());
    if (b) (void)runtime->block_on(b->close());
    a.reset();
    b.reset();
    runtime->shutdown();
  }
  PeerPair(const PeerPair&) = delete;
  PeerPair& operator=(const PeerPair&) = delete;

  std::shared_ptr<RtcPeerConnection> make(RtcApi& api) {
    auto pc = runtime->block_on(api.create_peer_connection({}));
    if (!pc) throw std::runtime_error(pc.error().text);
    if (!*pc) throw std::runtime_error((*pc).error().display());
    return **pc;
  }

  template <class T>
  T run(rt::Task<T> task) {
    auto r = runtime->block_on(std::move(task));
    if (!r) throw std::runtime_error(r.error().text);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // A offers, B answers. `before_answer` runs on B once the offer is set.
  void negotiate(const std::function<void()>& before_answer = {}) {
    offer = expect_ok(run(a->create_offer()));
    expect_ok(run(a->set_local_description(offer)));
    expect_ok(run(b->set_remote_description(offer)));
    if (before_answer) before_answer();
    answer = expect_ok(run(b->create_answer()));
    expect_ok(run(b->set_local_description(answer)));
    expect_ok(run(a->set_remote_description(answer)));
  }

  template <class T>
  static T expect_ok(RtcResult<T> r) {
    if (!r) throw std::runtime_error(r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace teleop::media::testing
