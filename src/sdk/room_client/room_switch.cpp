// The traced, at-most-once join of the meeting, and the move of a joined
// client into another room of the service.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/services.hpp"
#include "util/log.hpp"

// GCC 12 pairs Asio's recycling frame allocator with the wrong delete once it
// inlines the frame of a coroutine this long: a false positive of its
// coroutine lowering, as the allocation and the release both go through
// awaitable_frame_base.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace teleop::sdk {

namespace {

using room_client::kLogTarget;
using Result = RoomClient::Result;

rt::Task<void> close_channel(std::shared_ptr<media::RtcDataChannel> channel) {
  if (!channel) co_return;
  auto closing = channel->close();
  (void)co_await std::move(closing);
}

rt::Task<void> close_producer_slot(rt::AsyncMutex<std::shared_ptr<DataProducer>>& slot) {
  auto held = co_await slot.lock();
  std::shared_ptr<DataProducer> producer = std::exchange(*held, nullptr);
  if (!producer) co_return;
  auto closing = close_channel(producer->channel());
  co_await std::move(closing);
}

template <class T>
rt::Task<void> empty_slot(rt::AsyncMutex<T>& slot) {
  auto held = co_await slot.lock();
  *held = T{};
}

// A join_meeting whose caller stops waiting (a time limit on the hosted
// join) ends without a result: it is a failed join, or the guard would make
// every later call report a room that was never joined as joined. Its span
// is closed as failed too, or the trace would show a join still under way.
class AbandonedJoin {
 public:
  explicit AbandonedJoin(RoomClient& client) : client_(client) {}
  AbandonedJoin(const AbandonedJoin&) = delete;
  AbandonedJoin& operator=(const AbandonedJoin&) = delete;
  ~AbandonedJoin() {
    const SdkError abandoned = SdkError::other("the join was abandoned before it ended");
    if (!ended_) {
      if (auto g = client_.join_failure.lock(); g && !**g) **g = abandoned;
    }
    if (!span_) return;
    // The slot is only ever held for a copy or a swap; taken by someone
    // else, it still holds this span, which nothing else will close.
    if (auto slot = client_.join_span.try_lock(); slot && **slot && (**slot)->id == span_->id) **slot = std::nullopt;
    const std::string text = ended_ && outcome_ ? outcome_->display() : abandoned.display();
    if (ended_ && !outcome_) {
      tracer::global().end_span(span_, span_->level, std::nullopt, true, "Meeting Joined");
      return;
    }
    Attributes error;
    error.emplace("error", AttributeValue::Text(text));
    tracer::global().end_span(span_, CallLevel::Error, std::move(error), false,
                              fmt::format("Could not join the room: {}", text));
  }
  // The span to close when nothing else does.
  void opened(const Span& span) { span_ = span; }
  // The join returned: none for success, else its error.
  void ended(std::optional<SdkError> outcome) {
    ended_ = true;
    outcome_ = std::move(outcome);
  }
  // The span was closed with the join's outcome.
  void closed() { span_ = std::nullopt; }

 private:
  RoomClient& client_;
  bool ended_ = false;
  std::optional<SdkError> outcome_;
  std::optional<Span> span_;
};

}  // namespace

rt::Task<Result> RoomClient::join_meeting() {
  auto self = shared_from_this();
  if (join_started.exchange(true)) {
    // The guard keeps a second join out; a caller after a failed one must
    // not read that as a joined room.
    std::optional<SdkError> failed;
    if (auto g = join_failure.lock()) failed = **g;
    if (failed) {
      co_return std::unexpected(
          SdkError::other(fmt::format("an earlier join of this client failed: {}", failed->display())));
    }
    co_return Result{};
  }
  AbandonedJoin abandoned(*this);
  JoinTarget target;
  {
    auto slot = co_await join_target.lock();
    target = *slot;
  }
  util::log::debug(kLogTarget, "RoomClient::join starting for room={}", target.room_id);
  (void)tracer::global().null_output();

  Attributes attributes;
  attributes.emplace("mode", AttributeValue::Text(std::string(target.mode.name())));
  attributes.emplace("displayName", AttributeValue::Text(config_.participantName));
  attributes.emplace("meetingId", AttributeValue::Text(target.room_id));
  attributes.emplace("localParticipantId", AttributeValue::Text(config_.participantId));
  attributes.emplace("micEnabled", AttributeValue::Bool(config_.micEnabled));
  attributes.emplace("webcamEnabled", AttributeValue::Bool(config_.webcamEnabled));
  attributes.emplace("signalingUrl", AttributeValue::Text(config_.signalingBaseUrl));
  const Span span = tracer::global().start_span("Joining the meeting", std::move(attributes), ParentRef{},
                                                LogComponent::Meeting, CallLevel::Info);
  abandoned.opened(span);
  {
    auto slot = co_await join_span.lock();
    *slot = span;
  }

  auto joining = join(target, span);
  Result result = co_await std::move(joining);
  // Recorded before the next wait, which a caller's cancellation may end.
  if (!result) {
    if (auto g = join_failure.lock()) **g = result.error();
  }
  abandoned.ended(result ? std::nullopt : std::optional<SdkError>(result.error()));

  std::optional<Span> held;
  {
    auto slot = co_await join_span.lock();
    held = std::exchange(*slot, std::nullopt);
  }
  abandoned.closed();
  if (held) {
    if (!result) {
      const std::string text = result.error().display();
      Attributes error;
      error.emplace("error", AttributeValue::Text(text));
      tracer::global().end_span(held, CallLevel::Error, std::move(error), false,
                                fmt::format("Could not join the room: {}", text));
    } else {
      tracer::global().end_span(held, held->level, std::nullopt, true, "Meeting Joined");
    }
  }
  co_return result;
}

rt::Task<Result> RoomClient::switching_room() {
  auto self = shared_from_this();
  std::optional<PendingSwitch> next;
  {
    auto slot = co_await pending_switch.lock();
    next = std::exchange(*slot, std::nullopt);
  }
  if (!next) {
    util::log::warn(services::kLogTarget, "switching_room called with no pending switch");
    co_return std::unexpected(SdkError::other("no pending switch credentials"));
  }
  const ParticipantMode mode = ParticipantMode::parse(next->mode);
  const bool known = mode != ParticipantMode::Unknown;
  if (!known) util::log::warn(services::kLogTarget, "switching_room: unknown mode `{}`, keeping current", next->mode);
  {
    auto slot = co_await join_target.lock();
    slot->room_id = next->room_id;
    slot->token = next->token;
    if (known) slot->mode = mode;
  }

  // The old room's loops, link watch and transport reports end here, before
  // anything of it is closed: the switch's own close is no lost link.
  joined.store(false);
  if (auto g = join_token.lock(); g && **g) (**g)->cancel();

  {
    auto slot = co_await signaling.lock();
    if (*slot) (*slot)->close();
    *slot = nullptr;
  }
  std::vector<std::shared_ptr<media::RtcDataChannel>> channels;
  {
    auto reserved = co_await reserved_recv_channels.lock();
    for (auto& [id, channel] : *reserved) channels.push_back(std::move(channel));
    reserved->clear();
  }
  for (auto& channel : channels) {
    auto closing = close_channel(std::move(channel));
    co_await std::move(closing);
  }
  std::vector<std::shared_ptr<DataConsumer>> closed_consumers;
  {
    auto map = co_await data_consumers.write();
    for (auto& [id, consumer] : *map) closed_consumers.push_back(std::move(consumer));
    map->clear();
  }
  // The new room's SFU numbers its streams afresh: an old binding must not
  // make its first announcement on a reused id close a consumer of this room.
  {
    auto bound = co_await recv_stream_consumers.lock();
    bound->clear();
  }
  for (auto& consumer : closed_consumers) {
    auto closing = close_channel(consumer ? consumer->channel : nullptr);
    co_await std::move(closing);
  }
  if (!closed_consumers.empty()) {
    util::log::debug(services::kLogTarget, "[datachannel] closed {} data consumer(s)", closed_consumers.size());
  }
  {
    auto closing = close_producer_slot(reliable_producer);
    co_await std::move(closing);
  }
  {
    auto closing = close_producer_slot(unreliable_producer);
    co_await std::move(closing);
  }
  recv_sctp_negotiated.store(false);
  next_stream_id.store(0);

  {
    auto emptying = empty_slot(device);
    co_await std::move(emptying);
  }
  {
    auto emptying = empty_slot(send_transport);
    co_await std::move(emptying);
  }
  {
    // The new room's SFU names its mids afresh: a track of the old receive
    // transport, filed by its mid, would go to the new consumer of that mid
    // under its label. The old peer connection is told to stop reporting
    // first, so what the channel holds afterwards is all there is of it.
    std::shared_ptr<WebRtcTransport> old_recv;
    {
      auto slot = co_await recv_transport.lock();
      old_recv = std::exchange(*slot, nullptr);
    }
    if (old_recv) old_recv->peer_connection()->on_track([](media::RtcTrackEvent) {});
    old_recv = nullptr;
    auto received = co_await recv_tracks.lock();
    received->forget();
    recv_generation.store(received->generation, std::memory_order_release);
  }
  {
    auto emptying = empty_slot(send_transport_params);
    co_await std::move(emptying);
  }
  {
    auto emptying = empty_slot(recv_transport_params);
    co_await std::move(emptying);
  }
  {
    auto emptying = empty_slot(recv_remote_sdp);
    co_await std::move(emptying);
  }
  send_connected.store(false);
  recv_connected.store(false);
  send_connect_unsettled.store(false);
  recv_connect_unsettled.store(false);
  {
    auto emptying = empty_slot(audio_producer);
    co_await std::move(emptying);
  }
  {
    auto emptying = empty_slot(video_producer);
    co_await std::move(emptying);
  }
  {
    auto emptying = empty_slot(share_producer);
    co_await std::move(emptying);
  }
  {
    auto emptying = empty_slot(session_id);
    co_await std::move(emptying);
  }

  join_started.store(false);
  if (auto g = join_failure.lock()) **g = std::nullopt;
  switching.store(true);
  auto joining = join_meeting();
  Result result = co_await std::move(joining);
  switching.store(false);
  co_return result;
}

}  // namespace teleop::sdk
