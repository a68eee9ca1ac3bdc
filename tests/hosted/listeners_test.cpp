// The hosted transport's room and participant listeners, called as the
// meeting's dispatch calls them, over a transport that never joined: what
// they hand the sink and what they store.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosted/hosted_fixture.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::hosted {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using protocol::Lane;
using testing::RecordingSink;

// A transport over a meeting that was initialised but never joined: its
// listeners and lanes work on its shared state without a room.
struct Unjoined {
  std::shared_ptr<TarnwickTransport> transport;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  Unjoined() {
    sdk::MeetingConfig config;
    config.token = "t";
    config.meetingId = "m";
    auto meeting = sdk::meeting::init_meeting_with(std::move(config), std::make_shared<support::RtcDoubleApi>());
    EXPECT_TRUE(meeting.has_value());
    auto runtime = rt::Runtime::start(std::string(kRuntimeName), 1);
    EXPECT_TRUE(runtime.has_value());
    auto shared = std::make_shared<SharedState>(std::string(kSharedLockName));
    transport = std::make_shared<TarnwickTransport>(*runtime, (*meeting)->local_participant->id, *meeting, shared);
    (*lock_shared(*shared))->transport = transport;
  }
  TarnwickRoomListener room_listener() const { return TarnwickRoomListener(transport, transport->shared); }
  TarnwickShared copy() const {
    auto g = lock_shared(*transport->shared);
    return **g;
  }
};

sdk::SharedStream video_stream(const std::string& id) {
  return sdk::Stream::into_shared(
      sdk::Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>(id, "s-" + id, media::MediaKind::Video)));
}

void deliver(TarnwickRoomListener& listener, std::string_view label, bool binary = true) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  listener.on_data_channel_message(bytes, "peer-1", binary, label);
}

// Records the order of the calls attach makes.
class OrderSink final : public transport::TransportSink {
 public:
  void on_frame(std::string_view, std::string_view, Lane) override {}
  void on_control(std::string_view, const nlohmann::json&) override {}
  void on_record(std::string_view, const nlohmann::json&) override {}
  void on_link(std::uint32_t code, std::string_view text) override { note("link:" + std::to_string(code) + ":" + std::string(text)); }
  bool wants_track(const transport::RemoteTrack& t) override {
    note("wants:" + t.track_id);
    return false;
  }
  void on_track(transport::RemoteTrack t) override { note("track:" + t.track_id); }
  void on_video(transport::RemoteFrame) override {}
  void on_track_removed(std::string_view id) override { note("removed:" + std::string(id)); }
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }

 private:
  void note(std::string c) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// Streams that arrived before any sink are offered to the first one, in
// arrival order, before "joined"; a second attach replaces the sink, lets
// the first go and reports "joined" to the new one.
TEST(HostedLanes, AttachReplaysPendingStreamsInOrderBeforeJoined) {
  Unjoined u;
  {
    auto g = lock_shared(*u.transport->shared);
    (*g)->pending_streams.emplace_back("peer-1", video_stream("cam-b"));
    (*g)->pending_streams.emplace_back("peer-2", video_stream("cam-a"));
  }
  auto first = std::make_shared<OrderSink>();
  u.transport->attach(first);
  EXPECT_EQ(first->calls(), (std::vector<std::string>{"wants:cam-b", "wants:cam-a", "link:1:joined"}));
  EXPECT_TRUE(u.copy().pending_streams.empty());

  auto second = std::make_shared<OrderSink>();
  u.transport->attach(second);
  EXPECT_EQ(second->calls(), (std::vector<std::string>{"link:1:joined"}));  // nothing pending any more
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->calls().size(), 3u);
}

TEST(HostedLanes, StatsBeforeAnyFigureAndProducerIds) {
  Unjoined u;
  const auto s = u.transport->stats();
  EXPECT_EQ(s, transport::LinkStats{});
  EXPECT_FALSE(u.transport->producer_id("wrist"));
  (*lock_shared(*u.transport->shared))->camera_producers["wrist"] = "prod-1";
  EXPECT_EQ(u.transport->producer_id("wrist"), "prod-1");
  EXPECT_FALSE(u.transport->producer_id("Wrist"));
  EXPECT_EQ(u.transport->peer_id(), u.transport->meeting->local_participant->id);
}

TEST(HostedListeners, LaneOfEachChannelLabel) {
  Unjoined u;
  auto listener = u.room_listener();
  deliver(listener, "RELIABLE");  // no sink yet: dropped for good
  u.transport->attach(u.sink);
  struct Case {
    std::string_view label;
    Lane lane;
  };
  const std::vector<Case> cases = {
      {"RELIABLE", Lane::Reliable},     {"reliable", Lane::Reliable},       {"ReLiAbLe", Lane::Reliable},
      {"UNRELIABLE", Lane::Unreliable}, {"reliable ", Lane::Unreliable},    {"", Lane::Unreliable},
      {"reliablE\0"sv, Lane::Unreliable}, {"unreliable", Lane::Unreliable},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) deliver(listener, cases[i].label, i % 2 == 0);
  const auto frames = u.sink->frames();
  ASSERT_EQ(frames.size(), cases.size());  // the one before attach never came
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(frames[i].lane, cases[i].lane) << "label \"" << cases[i].label << "\"";
    EXPECT_EQ(frames[i].from, "peer-1");
    EXPECT_EQ(frames[i].bytes, std::string("\x01\x02\x03"));
  }
}

TEST(HostedListeners, TransportFiguresKeepWhatANewRecordLacks) {
  Unjoined u;
  auto listener = u.room_listener();
  EXPECT_FALSE(u.transport->stats().rtt_ms || u.transport->stats().bytes_sent_wire ||
               u.transport->stats().bytes_received_wire || u.transport->stats().loss_out);
  struct Case {
    const char* name;
    sdk::TransportStatsData in;
    std::optional<double> rtt;
    std::uint64_t sent, received;
    std::optional<double> loss;
  };
  sdk::message_loop::TickSide failed;
  failed.state = sdk::message_loop::TickSide::State::QueryFailed;
  auto record = [](std::optional<std::uint32_t> rtt, std::uint64_t sent, std::uint64_t received, float loss) {
    sdk::TransportStatsData s;
    s.rtt_ms = rtt;
    s.video_bytes_sent = sent;
    s.video_bytes_received = received;
    s.audio_bytes_sent = 77;  // never reported
    s.fraction_lost = loss;
    return s;
  };
  const std::vector<Case> cases = {
      {"first", record(12, 1000, 2000, 0.25f), 12.0, 1000, 2000, 0.25},
      {"no rtt keeps the last", record(std::nullopt, 1500, 2500, 0.5f), 12.0, 1500, 2500, 0.5},
      {"nothing sent keeps the loss", record(20, 0, 3000, 0.75f), 20.0, 0, 3000, 0.5},
      // What the room client's tick reports when neither side's statistics
      // could be read: the last byte totals, no round trip, a loss of 0
      // that was never measured.
      {"a failed statistics query keeps the loss",
       sdk::message_loop::tick_figures({0, 4000, 0, 5000}, failed, failed, std::chrono::milliseconds(500)).stats,
       20.0, 4000, 5000, 0.5},
  };
  for (const auto& c : cases) {
    listener.on_transport_stats(c.in);
    const auto s = u.transport->stats();
    EXPECT_EQ(s.rtt_ms, c.rtt) << c.name;
    EXPECT_EQ(s.bytes_sent_wire, c.sent) << c.name;
    EXPECT_EQ(s.bytes_received_wire, c.received) << c.name;
    EXPECT_EQ(s.loss_out, c.loss) << c.name;
    EXPECT_EQ(s.sent_reliable + s.sent_unreliable + s.bytes_sent, 0u) << c.name;
  }
}

TEST(HostedListeners, MeetingLeftAndParticipantLeftReachTheSink) {
  Unjoined u;
  auto listener = u.room_listener();
  auto peer = sdk::Participant::create("peer-9", "Nine", "SEND_AND_RECV", std::nullopt, std::nullopt, nullptr, false);
  listener.on_participant_left(peer, sdk::LeaveReason::WebsocketDisconnected);  // no sink: nothing
  listener.on_meeting_left(nullptr);
  u.transport->attach(u.sink);
  listener.on_participant_left(peer, sdk::LeaveReason::ManualLeaveCalled);
  listener.on_meeting_left(nullptr);
  listener.on_meeting_left(nullptr);
  const auto controls = u.sink->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].from, "peer-9");
  EXPECT_EQ(controls[0].value, (nlohmann::json{{"op", "_left"}}));
  EXPECT_EQ(u.sink->events(),
            (std::vector<std::string>{"link:joined", "control", "link:meeting_left", "link:meeting_left"}));
}

// A stream announced to the sink is removed from it once, however often it
// is disabled; one seen but declined is never removed; either way the task
// that read it is told to stop.
TEST(HostedListeners, DisabledStreamIsRemovedOnceAndOnlyWhenAnnounced) {
  Unjoined u;
  u.transport->attach(u.sink);
  rt::CancellationToken announced_stop, declined_stop;
  {
    auto g = lock_shared(*u.transport->shared);
    (*g)->announced_tracks["cam-1"] = SeenStream{true, announced_stop};
    (*g)->announced_tracks["cam-2"] = SeenStream{false, declined_stop};
  }
  TarnwickParticipantListener listener("peer-1", u.transport);
  for (int i = 0; i < 2; ++i) {
    listener.on_stream_disabled(video_stream("cam-1"), nullptr);
    listener.on_stream_disabled(video_stream("cam-2"), nullptr);
    listener.on_stream_disabled(video_stream("never-seen"), nullptr);
  }
  EXPECT_EQ(u.sink->removed(), (std::vector<std::string>{"cam-1"}));
  EXPECT_TRUE(announced_stop.is_cancelled());
  EXPECT_TRUE(declined_stop.is_cancelled());
  EXPECT_TRUE(u.copy().announced_tracks.empty());
}

// A stream that ended before any sink was attached is never offered: its
// reader would wait on a closed consumer until leave.
TEST(HostedListeners, AStreamDisabledBeforeAttachIsNotOffered) {
  Unjoined u;
  {
    auto g = lock_shared(*u.transport->shared);
    (*g)->pending_streams.emplace_back("peer-1", video_stream("cam-gone"));
    (*g)->pending_streams.emplace_back("peer-1", video_stream("cam-live"));
  }
  TarnwickParticipantListener listener("peer-1", u.transport);
  listener.on_stream_disabled(video_stream("cam-gone"), nullptr);
  auto sink = std::make_shared<OrderSink>();
  u.transport->attach(sink);
  EXPECT_EQ(sink->calls(), (std::vector<std::string>{"wants:cam-live", "link:1:joined"}));
}

TEST(HostedListeners, GoneTransportMakesTheParticipantListenerDoNothing) {
  auto sink = std::make_shared<RecordingSink>();
  std::weak_ptr<TarnwickTransport> weak;
  std::shared_ptr<SharedState> shared;
  {
    Unjoined u;
    u.transport->attach(sink);
    (*lock_shared(*u.transport->shared))->announced_tracks["cam-1"] = SeenStream{true, rt::CancellationToken()};
    weak = u.transport;
    shared = u.transport->shared;
  }
  ASSERT_TRUE(weak.expired());
  TarnwickParticipantListener listener("peer-1", weak);
  listener.on_stream_enabled(video_stream("cam-2"), nullptr);
  listener.on_stream_disabled(video_stream("cam-1"), nullptr);
  EXPECT_TRUE(sink->removed().empty());
  // The room listener still reaches the sink through the shared state.
  TarnwickRoomListener room(weak, shared);
  room.on_meeting_left(nullptr);
  EXPECT_EQ(sink->links().back().text, "meeting_left");
}

// Adding the listener replays every stream the participant already has, so
// two streams give two arrivals (pending here: no sink is attached).
TEST(HostedListeners, WatchingAParticipantReplaysItsStreams) {
  Unjoined u;
  auto peer = sdk::Participant::create("peer-2", "Two", "SEND_AND_RECV", std::nullopt, std::nullopt, nullptr, false);
  auto r = u.transport->runtime->block_on([](std::shared_ptr<sdk::Participant> p) -> rt::Task<void> {
    auto a = p->add_stream("c1", video_stream("cam-a"));
    co_await std::move(a);
    auto b = p->add_stream("c2", video_stream("cam-b"));
    co_await std::move(b);
  }(peer));
  ASSERT_TRUE(r.has_value());
  auto room = u.room_listener();
  room.on_participant_joined(peer);
  ASSERT_TRUE(testsupport::wait_until([&] { return u.copy().pending_streams.size() == 2; }, 5000ms));
  const auto pending = u.copy().pending_streams;
  EXPECT_EQ(pending[0].first, "peer-2");
  EXPECT_EQ(pending[0].second->id, "cam-a");
  EXPECT_EQ(pending[1].second->id, "cam-b");
}

}  // namespace
}  // namespace teleop::hosted
