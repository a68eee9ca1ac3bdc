#pragma once
// Two adapter peer connections in one process joined directly: loopback ICE
// candidates relayed as they come, one offer and one answer. The adapter's
// own data-channel figure, and the anchor of figures that add hops to it.
#include <memory>
#include <optional>
#include <string>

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

}  // namespace teleop_bench
