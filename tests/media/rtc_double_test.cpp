// The scripted WebRTC double the room client's tests stand on: what it
// records, holds and fails must be what a test asks for.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "rt/runtime.hpp"
#include "support/rtc_double.hpp"

namespace teleop::support {
namespace {

using media::RtcAdapterError;

// Wraps send_text in a coroutine so it can be spawned on the runtime and stay suspended while the
// double holds sends; the channel is taken by value, so the shared_ptr keeps it alive for the
// coroutine's whole life.
rt::Task<media::RtcResult<void>> send_one(std::shared_ptr<media::RtcDataChannel> ch, std::string text) {
  co_return co_await ch->send_text(std::move(text));
}

TEST(RtcDouble, ScriptsDescriptionsFailuresAndRecordsEveryCall) {
  // A runtime with one worker; every adapter call below is driven to completion through block_on,
  // whose result is dereferenced once more to reach the RtcResult.
  auto runtime = *rt::Runtime::start("double-test", 1);
  RtcDoubleApi api;
  RtcScript script;
  // Failures are keyed by method name, so only set_remote_description fails while create_offer
  // still hands back script.offer_sdp.
  script.failures["set_remote_description"] = RtcAdapterError{RtcAdapterError::Sdp, "bad"};
  api.queue(std::make_shared<RtcDoublePeerConnection>(script));
  // fail_next refuses only the next create_peer_connection, and the refusal does not consume the
  // queued double: created() holds one entry after the second call.
  api.fail_next(RtcAdapterError{RtcAdapterError::Rtc, "no stack"});
  auto refused = *runtime->block_on(api.create_peer_connection({}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "RTC error: no stack");
  auto pc = **runtime->block_on(api.create_peer_connection({}));
  ASSERT_EQ(api.created().size(), 1u);
  auto offer = *runtime->block_on(pc->create_offer());
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->sdp, script.offer_sdp);
  auto remote = *runtime->block_on(pc->set_remote_description({media::SdpType::Answer, "x"}));
  EXPECT_EQ(remote, std::unexpected(RtcAdapterError{RtcAdapterError::Sdp, "bad"}));
  media::RtcDataChannelInit init;
  // The negotiated id must appear in the call log as "id 3".
  init.negotiated = 3;
  auto ch = **runtime->block_on(pc->create_data_channel("reliable", init));
  // The log keeps call order and records the failing set_remote_description as well as the
  // successes.
  EXPECT_EQ(api.created()[0]->calls().lines(),
            (std::vector<std::string>{"create_offer", "set_remote_description(Answer)",
                                      "create_data_channel(reliable, id 3)"}));

  // Events on demand reach the registered handlers.
  std::vector<media::PeerConnectionState> states;
  pc->on_peer_connection_state_change([&](media::PeerConnectionState s) { states.push_back(s); });
  // The states vector is checked right after emit_state returns, so the handler must have run
  // inside that call.
  api.created()[0]->emit_state(media::PeerConnectionState::Connected);
  EXPECT_EQ(states, std::vector<media::PeerConnectionState>{media::PeerConnectionState::Connected});
  EXPECT_EQ(pc->connection_state(), media::PeerConnectionState::Connected);

  // A held send completes only when released; a scripted failure comes once.
  auto dbl = api.created()[0]->channels()[0];
  int opened = 0;
  ch->on_open([&] { ++opened; });
  // Opening twice must fire the open handler once.
  dbl->open();
  dbl->open();
  EXPECT_EQ(opened, 1);
  // While held, a send parks inside the double instead of completing.
  dbl->hold_sends(true);
  std::atomic<bool> done{false};
  // Spawned rather than block_on'd, because a held send would never finish on the test thread; the
  // done flag reports completion.
  runtime->spawn([](std::shared_ptr<media::RtcDataChannel> c, std::atomic<bool>* d) -> rt::Task<void> {
    (void)co_await send_one(c, "held");
    d->store(true);
  }(ch, &done));
  // Polls every 5 ms for up to five seconds and returns quietly on timeout, leaving the assertions
  // after it to report the failure.
  const auto within_5s = [](auto&& met) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!met() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  within_5s([&] { return dbl->held_sends() != 0; });
  EXPECT_EQ(dbl->held_sends(), 1u);
  EXPECT_FALSE(done.load());
  // A parked send is not in sent() until it is released.
  EXPECT_TRUE(dbl->sent().empty());
  dbl->hold_sends(false);
  within_5s([&] { return done.load(); });
  ASSERT_EQ(dbl->sent().size(), 1u);
  EXPECT_TRUE(dbl->sent()[0].is_string);
  // The queued error is consumed by the next send only, so the second send succeeds.
  dbl->fail_sends({RtcAdapterError{RtcAdapterError::DataChannel, "full"}});
  EXPECT_FALSE(runtime->block_on(ch->send({1}))->has_value());
  EXPECT_TRUE(runtime->block_on(ch->send({1}))->has_value());

  // A close is recorded, reaches the close handler once, and later sends fail.
  int closed = 0;
  ch->on_close([&] { ++closed; });
  EXPECT_TRUE(runtime->block_on(ch->close())->has_value());
  // A second close still succeeds and is logged (two "close" lines), but the close handler fires
  // once.
  EXPECT_TRUE(runtime->block_on(ch->close())->has_value());
  EXPECT_EQ(closed, 1);
  const auto lines = dbl->calls().lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "close"), 2);
  EXPECT_EQ(ch->ready_state(), media::DataChannelState::Closed);
  EXPECT_FALSE(runtime->block_on(ch->send({1}))->has_value());
  runtime->shutdown();
}

}  // namespace
}  // namespace teleop::support
