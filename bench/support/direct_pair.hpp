#pragma once
// Two adapter peer connections in one process joined directly: loopback ICE
// candidates relayed as they come, one offer and one answer. The adapter's
// own data-channel figure, and the anchor of figures that add hops to it.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "media/rtc/rtc.hpp"
#include "rt/runtime.hpp"

namespace teleop_bench {

inline teleop::rt::Task<void> relay_candidate(std::shared_ptr<teleop::media::RtcPeerConnection> to,
                                              teleop::media::RtcIceCandidate c) {
  (void)co_await to->add_ice_candidate(std::move(c));
}

// Hands `from`'s 127.0.0.1 candidates to `to`.
inline void trickle(const std::shared_ptr<teleop::rt::Runtime>& runtime,
                    const std::shared_ptr<teleop::media::RtcPeerConnection>& from,
                    const std::shared_ptr<teleop::media::RtcPeerConnection>& to) {
  std::weak_ptr<teleop::media::RtcPeerConnection> weak = to;
  teleop::rt::Runtime* r = runtime.get();
  from->on_ice_candidate([weak, r](std::optional<teleop::media::RtcIceCandidate> c) {
    if (!c || c->candidate.find(" 127.0.0.1 ") == std::string::npos) return;
    if (auto target = weak.lock()) r->spawn(relay_candidate(target, *c));
  });
}

// A offers, B answers; both trickle. Channels made before this are in the offer.
inline void negotiate(const std::shared_ptr<teleop::rt::Runtime>& runtime,
                      const std::shared_ptr<teleop::media::RtcPeerConnection>& a,
                      const std::shared_ptr<teleop::media::RtcPeerConnection>& b) {
  trickle(runtime, a, b);
  trickle(runtime, b, a);
  auto offer = **runtime->block_on(a->create_offer());
  (void)runtime->block_on(a->set_local_description(offer));
  (void)runtime->block_on(b->set_remote_description(offer));
  auto answer = **runtime->block_on(b->create_answer());
  (void)runtime->block_on(b->set_local_description(answer));
  (void)runtime->block_on(a->set_remote_description(answer));
}

// Two directly joined peers with one negotiated channel "lane" each. The
// open count is shared with the channels' callbacks, so a callback that
// comes late never reaches a pair that has gone.
struct ChannelPair {
  std::shared_ptr<teleop::rt::Runtime> runtime;
  std::shared_ptr<teleop::media::RtcPeerConnection> a, b;
  std::shared_ptr<teleop::media::RtcDataChannel> ca, cb;
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);

  // Whether both channels opened within `limit`.
  bool wait_open(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (opened->load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return opened->load() >= 2;
  }
  // Unhooks the callbacks and closes both peers.
  void close() {
    ca->on_open([] {});
    cb->on_open([] {});
    cb->on_message([](teleop::media::RtcDataChannelMessage) {});
    (void)runtime->block_on(a->close());
    (void)runtime->block_on(b->close());
  }
};

// Makes the pair with channels of `init` (given id 0) and negotiates it.
inline ChannelPair open_channel_pair(const std::shared_ptr<teleop::rt::Runtime>& runtime,
                                     teleop::media::RtcApi& api, teleop::media::RtcDataChannelInit init) {
  init.negotiated = 0;
  ChannelPair p;
  p.runtime = runtime;
  p.a = **runtime->block_on(api.create_peer_connection({}));
  p.b = **runtime->block_on(api.create_peer_connection({}));
  p.ca = **runtime->block_on(p.a->create_data_channel("lane", init));
  p.cb = **runtime->block_on(p.b->create_data_channel("lane", init));
  p.ca->on_open([n = p.opened] { ++*n; });
  p.cb->on_open([n = p.opened] { ++*n; });
  negotiate(runtime, p.a, p.b);
  return p;
}

// A bare connect: the pair made and negotiated until both channels are
// open, in ms; none when they do not open within 20 s.
inline std::optional<double> bare_connect_ms(const std::shared_ptr<teleop::rt::Runtime>& runtime,
                                             teleop::media::RtcApi& api) {
  const auto start = std::chrono::steady_clock::now();
  auto p = open_channel_pair(runtime, api, {});
  const bool open = p.wait_open(std::chrono::seconds(20));
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  p.close();
  if (!open) return std::nullopt;
  return took;
}

}  // namespace teleop_bench
