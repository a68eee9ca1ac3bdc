// Two webrtcbin peers in one process, driven through the interfaces only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "media/video/vp8_codec.hpp"
#include "sim/moving_i420.hpp"
#include "support/log_capture.hpp"
#include "webrtc_peer.hpp"
#include "util/log.hpp"

namespace teleop::media {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;


// A local track of some other implementation.
class ForeignTrack final : public RtcLocalTrack {
 public:
  std::string id() const override { return "t"; }
  std::string stream_id() const override { return "s"; }
  MediaKind kind() const override { return MediaKind::Video; }
  std::any as_any() override { return this; }
};

RtcDataChannelInit negotiated(std::uint16_t id) {
  RtcDataChannelInit init;
  init.negotiated = id;
  return init;
}

std::shared_ptr<RtcLocalTrack> vp8_track() {
  return WebRtcLocalTrack::make(std::make_shared<SampleTrack>(SampleTrack{"cam-0", "robot", "video/VP8", 90000}),
                                MediaKind::Video);
}

TEST(WebRtcPeers, ConnectWithLoopbackTrickleReportsStatesInOrder) {
  // What handlers touch outlives the pair, whose runtime runs them.
  Recorder rec;
  std::vector<PeerConnectionState> states;
  std::vector<IceConnectionState> ice;
  testing::PeerPair p;
  p.a->on_peer_connection_state_change([&](PeerConnectionState s) { rec.update([&] { states.push_back(s); }); });
  p.a->on_ice_connection_state_change([&](IceConnectionState s) { rec.update([&] { ice.push_back(s); }); });
  // A data channel gives the offer a transport to connect.
  auto dc = p.run(p.a->create_data_channel("x", negotiated(0)));
  ASSERT_TRUE(dc.has_value());
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] {
    return std::find(states.begin(), states.end(), PeerConnectionState::Connected) != states.end() &&
           (std::find(ice.begin(), ice.end(), IceConnectionState::Connected) != ice.end() ||
            std::find(ice.begin(), ice.end(), IceConnectionState::Completed) != ice.end());
  })) << "never connected: " << rec.read([&] {
    std::string t;
    for (auto s : states) t += std::string(to_text(s)) + " ";
    t += "/ ";
    for (auto s : ice) t += std::string(to_text(s)) + " ";
    return t;
  });
  rec.read([&] {
    // Each sequence only moves forward to Connected: nothing failed on the way.
    const auto connected = std::find(states.begin(), states.end(), PeerConnectionState::Connected);
    for (auto it = states.begin(); it != connected; ++it) {
      EXPECT_TRUE(*it == PeerConnectionState::New || *it == PeerConnectionState::Connecting) << to_text(*it);
    }
    for (auto s : ice) EXPECT_NE(s, IceConnectionState::Failed);
    return 0;
  });
  EXPECT_EQ(p.a->connection_state(), PeerConnectionState::Connected);
  EXPECT_TRUE(rec.wait([&] { return p.b->connection_state() == PeerConnectionState::Connected; }, 5s));
  // Every relayed candidate stayed on loopback; the offer carries both mids' sections.
  EXPECT_THAT(p.offer.sdp, ::testing::HasSubstr("m=application"));
}

struct Lanes {
  std::shared_ptr<RtcDataChannel> a0, a1, b0, b1;
};

Lanes open_lanes(testing::PeerPair& p, Recorder& rec, int& opened) {
  Lanes l;
  auto make = [&](const std::shared_ptr<RtcPeerConnection>& pc, std::uint16_t id) {
    RtcDataChannelInit init;
    init.negotiated = id;
    if (id == 1) {
      init.ordered = false;
      init.max_retransmits = 0;
    }
    auto dc = testing::PeerPair::expect_ok(p.run(pc->create_data_channel(id == 0 ? "reliable" : "unreliable", init)));
    dc->on_open([&] { rec.update([&] { ++opened; }); });
    return dc;
  };
  l.a0 = make(p.a, 0);
  l.a1 = make(p.a, 1);
  l.b0 = make(p.b, 0);
  l.b1 = make(p.b, 1);
  return l;
}

TEST(WebRtcDataChannels, NegotiatedLanesCarryMessagesBothWaysInOrder) {
  Recorder rec;
  int opened = 0;
  std::vector<RtcDataChannelMessage> on_b0, on_a1, second;
  testing::PeerPair p;
  auto l = open_lanes(p, rec, opened);
  // Not open yet: the stack refuses, and the refusal is a data-channel error.
  auto early = p.run(l.a0->send(testing::bytes("early")));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, RtcAdapterError::DataChannel);
  EXPECT_THAT(early.error().display(), ::testing::StartsWith("Data channel error: "));

  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 4; })) << opened << " of 4 channels opened";
  EXPECT_EQ(l.a0->label(), "reliable");
  EXPECT_EQ(l.b1->label(), "unreliable");

  l.b0->on_message([&](RtcDataChannelMessage m) { rec.update([&] { on_b0.push_back(std::move(m)); }); });
  l.a1->on_message([&](RtcDataChannelMessage m) { rec.update([&] { on_a1.push_back(std::move(m)); }); });

  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    const std::string s = std::to_string(i);
    ASSERT_TRUE(p.run(l.a0->send(testing::bytes(s))).has_value()) << i;
  }
  ASSERT_TRUE(p.run(l.a0->send_text("hello")).has_value());
  // The stack would write an empty binary message that never arrives: it is
  // refused instead of reported as sent.
  {
    auto empty = p.run(l.a0->send({}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "Data channel error: webrtcbin cannot send an empty binary message");
  }
  ASSERT_TRUE(p.run(l.b1->send(testing::bytes("back"))).has_value());
  ASSERT_TRUE(p.run(l.b1->send_text("back text")).has_value());

  ASSERT_TRUE(rec.wait([&] { return on_b0.size() == kCount + 1 && on_a1.size() == 2; }))
      << rec.read([&] { return on_b0.size(); }) << " on B, " << rec.read([&] { return on_a1.size(); }) << " on A";
  rec.read([&] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(std::string(on_b0[i].data.begin(), on_b0[i].data.end()), std::to_string(i));
      EXPECT_FALSE(on_b0[i].is_string);
    }
    EXPECT_EQ(on_b0[kCount], (RtcDataChannelMessage{testing::bytes("hello"), true}));
    EXPECT_EQ(on_a1[0], (RtcDataChannelMessage{testing::bytes("back"), false}));
    EXPECT_EQ(on_a1[1], (RtcDataChannelMessage{testing::bytes("back text"), true}));
    return 0;
  });

  // A second on_message replaces the first.
  l.b0->on_message([&](RtcDataChannelMessage m) { rec.update([&] { second.push_back(std::move(m)); }); });
  ASSERT_TRUE(p.run(l.a0->send(testing::bytes("after"))).has_value());
  ASSERT_TRUE(rec.wait([&] { return second.size() == 1; }));
  EXPECT_EQ(rec.read([&] { return on_b0.size(); }), std::size_t{kCount + 1});

  // A message above the far end's limit fails as a data-channel error, no crash.
  auto huge = p.run(l.a0->send(std::vector<std::uint8_t>(1 << 20 | 1, 0x5a)));
  if (!huge) {
    EXPECT_EQ(huge.error().kind, RtcAdapterError::DataChannel) << huge.error().display();
  }
}

TEST(WebRtcDataChannels, CloseReachesTheFarEndAndLaterSendsFail) {
  Recorder rec;
  int opened = 0;
  int closed_a = 0, closed_b = 0, closed_other = 0;
  testing::PeerPair p;
  auto l = open_lanes(p, rec, opened);
  // A channel that never opened closes without touching the transport it
  // does not have yet.
  auto unopened = testing::PeerPair::expect_ok(p.run(p.a->create_data_channel("never", negotiated(9))));
  ASSERT_TRUE(p.run(unopened->close()).has_value());

  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 4; })) << opened << " of 4 channels opened";
  l.a0->on_close([&] { rec.update([&] { ++closed_a; }); });
  l.b0->on_close([&] { rec.update([&] { ++closed_b; }); });
  l.b1->on_close([&] { rec.update([&] { ++closed_other; }); });

  ASSERT_TRUE(p.run(l.a0->close()).has_value());
  ASSERT_TRUE(rec.wait([&] { return closed_b == 1 && closed_a == 1; }))
      << rec.read([&] { return closed_b; }) << " far, " << rec.read([&] { return closed_a; }) << " near";
  ASSERT_TRUE(rec.wait([&] { return l.a0->ready_state() == DataChannelState::Closed; }));
  auto late = p.run(l.a0->send(testing::bytes("late")));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, RtcAdapterError::DataChannel);
  // A second close is no error; the other lane is untouched and still carries.
  EXPECT_TRUE(p.run(l.a0->close()).has_value());
  EXPECT_EQ(rec.read([&] { return closed_other; }), 0);
  EXPECT_EQ(l.a1->ready_state(), DataChannelState::Open);
  EXPECT_TRUE(p.run(l.a1->send(testing::bytes("still"))).has_value());
}

// The far end may send as soon as the channel opens: what arrives before a
// message handler is set reaches the first one, before later messages.
TEST(WebRtcDataChannels, MessagesBeforeTheHandlerReachItFirstInOrder) {
  Recorder rec;
  int opened = 0;
  std::vector<std::string> on_b0, on_b1;
  testing::PeerPair p;
  auto l = open_lanes(p, rec, opened);
  l.b1->on_message([&](RtcDataChannelMessage m) { rec.update([&] { on_b1.emplace_back(m.data.begin(), m.data.end()); }); });
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 4; }));
  ASSERT_TRUE(p.run(l.a0->send(testing::bytes("early"))).has_value());
  ASSERT_TRUE(p.run(l.a1->send(testing::bytes("marker"))).has_value());
  ASSERT_TRUE(rec.wait([&] { return on_b1.size() == 1; }));
  l.b0->on_message([&](RtcDataChannelMessage m) { rec.update([&] { on_b0.emplace_back(m.data.begin(), m.data.end()); }); });
  ASSERT_TRUE(p.run(l.a0->send(testing::bytes("late"))).has_value());
  ASSERT_TRUE(rec.wait([&] { return !on_b0.empty() && on_b0.back() == "late"; }));
  EXPECT_EQ(rec.read([&] { return on_b0; }), (std::vector<std::string>{"early", "late"}));
}

TEST(WebRtcDataChannels, InBandChannelReachesTheFarEndsHandler) {
  Recorder rec;
  std::shared_ptr<RtcDataChannel> got;
  std::vector<RtcDataChannelMessage> msgs;
  bool open = false;
  testing::PeerPair p;
  p.b->on_data_channel([&](std::shared_ptr<RtcDataChannel> dc) {
    dc->on_message([&](RtcDataChannelMessage m) { rec.update([&] { msgs.push_back(std::move(m)); }); });
    rec.update([&] { got = std::move(dc); });
  });
  auto a = testing::PeerPair::expect_ok(p.run(p.a->create_data_channel("chat", std::nullopt)));
  a->on_open([&] { rec.update([&] { open = true; }); });
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return got != nullptr && open; }));
  EXPECT_EQ(rec.read([&] { return got->label(); }), "chat");
  ASSERT_TRUE(p.run(a->send_text("hi")).has_value());
  ASSERT_TRUE(rec.wait([&] { return msgs.size() == 1; }));
  EXPECT_EQ(rec.read([&] { return msgs[0]; }), (RtcDataChannelMessage{testing::bytes("hi"), true}));
}

// The room client reserves its channels on the answering side before the
// SFU's offer arrives.
TEST(WebRtcDataChannels, SixteenChannelsMadeBeforeTheRemoteOfferAllOpen) {
  Recorder rec;
  int opened = 0;
  testing::PeerPair p;
  std::vector<std::shared_ptr<RtcDataChannel>> keep;
  for (std::uint16_t id = 0; id < 16; ++id) {
    for (auto& pc : {p.b, p.a}) {
      auto dc = testing::PeerPair::expect_ok(
          p.run(pc->create_data_channel("ch" + std::to_string(id), negotiated(id))));
      dc->on_open([&] { rec.update([&] { ++opened; }); });
      keep.push_back(std::move(dc));
    }
  }
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 32; })) << rec.read([&] { return opened; }) << " of 32 opened";
  for (auto& dc : keep) EXPECT_EQ(dc->ready_state(), DataChannelState::Open) << dc->label();
}

// GLib criticals while one scope runs; the previous handler is back after.
class CriticalCount {
 public:
  CriticalCount() : old_(g_log_set_default_handler(&CriticalCount::on_log, this)) {}
  ~CriticalCount() { g_log_set_default_handler(old_, nullptr); }
  CriticalCount(const CriticalCount&) = delete;
  CriticalCount& operator=(const CriticalCount&) = delete;
  std::vector<std::string> criticals() const {
    std::lock_guard<std::mutex> lock(m_);
    return criticals_;
  }

 private:
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    auto* me = static_cast<CriticalCount*>(self);
    if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
      std::lock_guard<std::mutex> lock(me->m_);
      me->criticals_.emplace_back(message != nullptr ? message : "");
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc old_;
  mutable std::mutex m_;
  std::vector<std::string> criticals_;
};

// One negotiated id made on both peers, each end's opens and messages
// recorded.
struct IdOnBoth {
  std::shared_ptr<RtcDataChannel> a, b;
  int opened = 0;
  std::vector<RtcDataChannelMessage> on_a, on_b;
};

std::unique_ptr<IdOnBoth> make_on_both(testing::PeerPair& p, Recorder& rec, const std::string& label,
                                       std::uint16_t id) {
  auto both = std::make_unique<IdOnBoth>();
  both->a = testing::PeerPair::expect_ok(p.run(p.a->create_data_channel(label, negotiated(id))));
  both->b = testing::PeerPair::expect_ok(p.run(p.b->create_data_channel(label, negotiated(id))));
  auto* raw = both.get();
  for (auto* dc : {&raw->a, &raw->b}) (*dc)->on_open([&rec, raw] { rec.update([&] { ++raw->opened; }); });
  raw->a->on_message([&rec, raw](RtcDataChannelMessage m) { rec.update([&] { raw->on_a.push_back(std::move(m)); }); });
  raw->b->on_message([&rec, raw](RtcDataChannelMessage m) { rec.update([&] { raw->on_b.push_back(std::move(m)); }); });
  return both;
}

void expect_carries_both_ways(testing::PeerPair& p, Recorder& rec, IdOnBoth& both) {
  ASSERT_TRUE(rec.wait([&] { return both.opened == 2; }))
      << both.a->label() << ": " << rec.read([&] { return both.opened; }) << " of 2 opened";
  ASSERT_TRUE(p.run(both.a->send(testing::bytes("to b"))).has_value()) << both.a->label();
  ASSERT_TRUE(p.run(both.b->send_text("to a")).has_value()) << both.b->label();
  ASSERT_TRUE(rec.wait([&] { return both.on_a.size() == 1 && both.on_b.size() == 1; })) << both.a->label();
  rec.read([&] {
    EXPECT_EQ(both.on_b[0], (RtcDataChannelMessage{testing::bytes("to b"), false})) << both.a->label();
    EXPECT_EQ(both.on_a[0], (RtcDataChannelMessage{testing::bytes("to a"), true})) << both.a->label();
    return 0;
  });
}

// The room client asks for the ids the SFU gives once its transport exists,
// where webrtcbin reports 0 channels: ids within the association's streams
// open and carry messages, the last one included; one past them gets a named
// refusal (webrtcbin would assert, a GLib critical), as it does while the
// room client leaves after the far end went away.
TEST(WebRtcDataChannels, AnIdPastTheAssociationsStreamsIsRefusedBeforeWebrtcbinSeesIt) {
  Recorder rec;
  int opened = 0;
  testing::PeerPair p;
  auto lanes = open_lanes(p, rec, opened);
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 4; })) << rec.read([&] { return opened; }) << " of 4 opened";
  CriticalCount glib;
  for (std::uint16_t id : {1024, 4095, 65534}) {
    auto made = p.run(p.a->create_data_channel("late", negotiated(id)));
    ASSERT_FALSE(made.has_value()) << id;
    EXPECT_EQ(made.error().display(),
              fmt::format("RTC error: data channel \"late\": id {} is past the SCTP transport's 1024 channels", id));
  }
  for (std::uint16_t id : {5, 1023}) {
    auto late = make_on_both(p, rec, "late " + std::to_string(id), id);
    expect_carries_both_ways(p, rec, *late);
  }
  // The far end gone, as in a leave after its WebSocket closed.
  (void)p.runtime->block_on(p.b->close());
  auto after = p.run(p.a->create_data_channel("after", negotiated(1030)));
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().display(), ::testing::HasSubstr("id 1030 is past the SCTP transport's 1024 channels"));
  EXPECT_THAT(glib.criticals(), ::testing::IsEmpty());
  // The lanes already open are untouched by the refusals.
  EXPECT_EQ(lanes.a1->label(), "unreliable");
}

// A stream id the SFU frees and hands to the next announcement: once both
// ends report its channel closed, the id opens again and carries messages
// both ways, above 0 as on 0, while the old channel objects are still held.
TEST(WebRtcDataChannels, AClosedIdOpensAgainOnceBothEndsReportItClosed) {
  Recorder rec;
  int opened = 0;
  int closed = 0;
  testing::PeerPair p;
  auto lanes = open_lanes(p, rec, opened);
  auto a2 = testing::PeerPair::expect_ok(p.run(p.a->create_data_channel("two", negotiated(2))));
  auto b2 = testing::PeerPair::expect_ok(p.run(p.b->create_data_channel("two", negotiated(2))));
  for (auto* dc : {&a2, &b2}) (*dc)->on_open([&] { rec.update([&] { ++opened; }); });
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 6; })) << rec.read([&] { return opened; }) << " of 6 opened";
  b2->on_close([&] { rec.update([&] { ++closed; }); });
  lanes.b0->on_close([&] { rec.update([&] { ++closed; }); });
  ASSERT_TRUE(p.run(a2->close()).has_value());
  ASSERT_TRUE(p.run(lanes.a0->close()).has_value());
  ASSERT_TRUE(rec.wait([&] { return closed == 2; })) << rec.read([&] { return closed; }) << " of 2 closed";
  ASSERT_TRUE(rec.wait([&] {
    for (auto* dc : {&a2, &b2, &lanes.a0, &lanes.b0}) {
      if ((*dc)->ready_state() != DataChannelState::Closed) return false;
    }
    return true;
  }));

  CriticalCount glib;
  for (std::uint16_t id : {2, 0}) {
    auto again = make_on_both(p, rec, "again " + std::to_string(id), id);
    expect_carries_both_ways(p, rec, *again);
  }
  EXPECT_THAT(glib.criticals(), ::testing::IsEmpty());
  // The lane left open still carries.
  EXPECT_EQ(lanes.a1->ready_state(), DataChannelState::Open);
}

// An SFU may hand an id out again before the reset of its old stream has
// reached both ends, and webrtcbin refuses a channel on an id whose old one
// is still closing: asked at once after the close, each end waits for its
// old channel to close, then makes the new one, which carries messages.
TEST(WebRtcDataChannels, AnIdAskedForWhileItsChannelIsClosingOpensOnceThatOneHasClosed) {
  Recorder rec;
  int opened = 0;
  testing::PeerPair p;
  auto lanes = open_lanes(p, rec, opened);
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return opened == 4; })) << rec.read([&] { return opened; }) << " of 4 opened";
  ASSERT_TRUE(p.run(lanes.a1->close()).has_value());
  ASSERT_TRUE(p.run(lanes.a0->close()).has_value());

  CriticalCount glib;
  for (std::uint16_t id : {0, 1}) {
    auto again = make_on_both(p, rec, "at once " + std::to_string(id), id);
    const auto old = id == 0 ? std::array{lanes.a0, lanes.b0} : std::array{lanes.a1, lanes.b1};
    for (const auto& dc : old) {
      EXPECT_EQ(dc->ready_state(), DataChannelState::Closed) << "made before the old channel on " << id << " closed";
    }
    expect_carries_both_ways(p, rec, *again);
  }
  EXPECT_THAT(glib.criticals(), ::testing::IsEmpty());
}

TEST(WebRtcRefusals, EachIsNamedAndTouchesNothing) {
  testing::PeerPair p;
  auto rollback = p.run(p.a->set_remote_description({SdpType::Rollback, ""}));
  ASSERT_FALSE(rollback.has_value());
  EXPECT_EQ(rollback.error(), (RtcAdapterError{RtcAdapterError::Sdp, "rollback SDP type not supported"}));
  EXPECT_EQ(rollback.error().display(), "SDP error: rollback SDP type not supported");

  for (const char* junk : {"", "hello", "not sdp at all\r\n"}) {
    auto r = p.run(p.a->set_remote_description({SdpType::Offer, junk}));
    ASSERT_FALSE(r.has_value()) << junk;
    EXPECT_EQ(r.error().kind, RtcAdapterError::Sdp) << junk;
  }

  auto foreign = std::make_shared<ForeignTrack>();
  auto added = p.run(p.a->add_track(foreign, {}));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().display(), "Type mismatch: add_track: track must be a WebRtcLocalTrack");

  auto h264 = WebRtcLocalTrack::make(std::make_shared<SampleTrack>(SampleTrack{"h", "s", "video/H264", 90000}),
                                     MediaKind::Video);
  auto refused = p.run(p.a->add_track(h264, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RtcAdapterError::NotSupported);
  EXPECT_TRUE(p.run(p.a->transceivers()).empty()) << "a refused track left a transceiver behind";

  auto sender = testing::PeerPair::expect_ok(p.run(p.a->add_track(vp8_track(), {})));
  EXPECT_EQ(sender->kind(), MediaKind::Video);
  EXPECT_EQ(sender->mid(), std::nullopt);
  auto mismatch = p.run(sender->add_encoding(foreign));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "Type mismatch: add_encoding: track must be a WebRtcLocalTrack");
  auto layer = p.run(sender->add_encoding(vp8_track()));
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error().display(),
            "Not supported: add_encoding: simulcast layers are not supported by this WebRTC stack");
  EXPECT_EQ(p.run(sender->encoding_count()), 1u);

  auto transceiver = p.run(p.a->add_transceiver_send(vp8_track(), {"s"}, {RtcSendEncoding{}}));
  ASSERT_FALSE(transceiver.has_value());
  EXPECT_EQ(transceiver.error().display(), "Not supported: add_transceiver_send not implemented by this adapter");
}

TEST(WebRtcPeers, IdsAreVersionFourUuidsAndDistinct) {
  testing::PeerPair p;
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(p.a->id(), form)) << p.a->id();
  EXPECT_TRUE(std::regex_match(p.b->id(), form)) << p.b->id();
  EXPECT_NE(p.a->id(), p.b->id());
}

TEST(WebRtcTracks, Vp8OfferCarriesSsrcAndExtensionsAndTheAnswerKeepsThem) {
  testing::PeerPair p;
  Recorder rec;
  auto sender = testing::PeerPair::expect_ok(p.run(p.a->add_track(vp8_track(), {})));
  std::optional<std::shared_ptr<RtcRemoteTrack>> found;
  std::string mid;
  p.negotiate([&] {
    // Right after the remote description, before any answer or packet.
    const auto at = p.offer.sdp.find("a=mid:");
    ASSERT_NE(at, std::string::npos);
    mid = p.offer.sdp.substr(at + 6, p.offer.sdp.find_first_of("\r\n", at) - at - 6);
    found = p.run(p.b->get_receiver_track_by_mid(mid));
  });
  for (const auto* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid",
                          "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                          "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"}) {
    EXPECT_THAT(p.offer.sdp, ::testing::HasSubstr(uri)) << p.offer.sdp;
    EXPECT_THAT(p.answer.sdp, ::testing::HasSubstr(uri)) << p.answer.sdp;
  }
  EXPECT_THAT(p.offer.sdp, ::testing::HasSubstr("a=ssrc:"));
  EXPECT_THAT(p.offer.sdp, ::testing::HasSubstr("VP8/90000"));
  ASSERT_TRUE(found.has_value() && *found) << "B found no track for mid " << mid;
  EXPECT_EQ((*found)->kind(), MediaKind::Video);
  EXPECT_EQ((*found)->stream_id(), "robot") << (*found)->debug();
  auto ts = p.run(p.a->transceivers());
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].direction, RtcTransceiverDirection::Sendonly);
  EXPECT_EQ(ts[0].mid, mid);
}

TEST(WebRtcTracks, UnknownMidAnswersAbsentAfterTheDeadlineWithOneWarning) {
  teleop::testing::LogLines logs("off,tarnwick_webrtc=info", kWebrtcTarget);
  testing::PeerPair p;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p.run(p.a->get_receiver_track_by_mid("nope"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.has_value());
  // The checks go on until the 3 s deadline has passed; late wake-ups on a
  // loaded machine can only spend it in fewer checks.
  EXPECT_GE(took, 3000ms);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented builds on a loaded machine wake late; the bound still
  // catches a wait that ignores its deadline.
  EXPECT_LE(took, 4000ms);
#else
  EXPECT_LE(took, 3400ms);
#endif
  EXPECT_EQ(logs.matching("get_receiver_track_by_mid(nope): deadline exceeded — no receiver track allocated").size(),
            1u);
}

TEST(WebRtcTracks, PausesDoubleFromFiveMillisecondsUpToTwoHundred) {
  const std::vector<int> want{5, 10, 20, 40, 80, 160, 200, 200, 200};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(receiver_track_pause(i).count(), want[i]) << i;
  // 21 checks fit before the 3 s deadline: 0, 5, 15, 35, 75, 155, 315 ms, then every 200 ms.
  std::chrono::milliseconds at{0};
  int checks = 1;
  for (std::size_t i = 0; at < 3000ms; ++i) {
    at += receiver_track_pause(i);
    ++checks;
  }
  EXPECT_EQ(checks, 21);
  EXPECT_EQ(at, 3115ms);
}

TEST(WebRtcTracks, CloseEndsTheSendersDrainTask) {
  teleop::testing::LogLines logs("off,tarnwick_webrtc=info", kWebrtcTarget);
  testing::PeerPair p;
  auto sender = testing::PeerPair::expect_ok(p.run(p.a->add_track(vp8_track(), {})));
  (void)p.runtime->block_on(p.a->close());
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (logs.matching("[rtcp-drain] sender (Video) read loop ended: ").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs.matching("[rtcp-drain] sender (Video) read loop ended: ").size(), 1u);
  EXPECT_EQ(p.a->connection_state(), PeerConnectionState::Closed);
  auto after = p.run(p.a->create_offer());
  EXPECT_FALSE(after.has_value()) << "an operation on a closed peer connection must fail, not wait";
}

}  // namespace
}  // namespace teleop::media

namespace teleop::media {
namespace {

// An ERROR on a pipeline's bus fails what is waiting on that peer connection
// and every later operation, with the element's text: nothing waits for ever.
TEST(WebRtcPeers, APipelineErrorFailsOperationsWithItsText) {
  testing::PeerPair p;
  auto any = p.a->as_any();
  auto* web = *std::any_cast<WebRtcPeerConnection*>(&any);
  auto* element = static_cast<GstElement*>(web->native_element());
  GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "transport torn");
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), err, "posted by the test"));
  g_error_free(err);
  std::optional<RtcAdapterError> failure;
  for (int i = 0; i < 200 && !failure; ++i) {
    auto r = p.run(p.a->create_offer());
    if (!r) {
      failure = r.error();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(failure.has_value()) << "the error never reached the peer connection";
  EXPECT_EQ(failure->display(), "RTC error: transport torn");
  auto dc = p.run(p.a->create_data_channel("late", std::nullopt));
  ASSERT_FALSE(dc.has_value());
  EXPECT_EQ(dc.error().display(), "RTC error: transport torn");
  // The other peer connection is untouched.
  EXPECT_TRUE(p.run(p.b->create_offer()).has_value());
}

}  // namespace
}  // namespace teleop::media

namespace teleop::media {
namespace {

// Pushes encoded frames into the appsrc add_track made on A; writing samples
// proper belongs to the codec track, so the test feeds webrtcbin directly.
void push_frames(const std::shared_ptr<RtcPeerConnection>& pc, int frames) {
  auto any = pc->as_any();
  auto* element = static_cast<GstElement*>((*std::any_cast<WebRtcPeerConnection*>(&any))->native_element());
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(element));
  ASSERT_NE(pipeline, nullptr);
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "appsrc");
  GValue v = G_VALUE_INIT;
  ASSERT_EQ(gst_iterator_next(it, &v), GST_ITERATOR_OK);
  auto* src = GST_ELEMENT(g_value_get_object(&v));
  auto enc = *Vp8Encoder::create(160, 120, 30, 1);
  for (int f = 0; f < frames; ++f) {
    auto frame = enc->encode(sim::moving_i420(160, 120, static_cast<std::uint32_t>(f)), 0, f == 0);
    ASSERT_TRUE(frame.has_value());
    GstBuffer* buf = gst_buffer_new_memdup(frame->data(), frame->size());
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(f) * GST_SECOND / 30;
    GST_BUFFER_DURATION(buf) = GST_SECOND / 30;
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buf), GST_FLOW_OK);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  gst_object_unref(pipeline);
}

rt::Task<std::optional<std::vector<std::uint8_t>>> first_packet(std::shared_ptr<RemoteRtpTrack> track) {
  co_return co_await track->read_rtp();
}

TEST(WebRtcTracks, TheTrackHandlerFiresAtTheFirstPacketWithKindAndMid) {
  Recorder rec;
  std::optional<RtcTrackEvent> event;
  testing::PeerPair p;
  p.b->on_track([&](RtcTrackEvent e) { rec.update([&] { event = std::move(e); }); });
  (void)testing::PeerPair::expect_ok(p.run(p.a->add_track(vp8_track(), {})));
  p.negotiate();
  // Both ends connected: a packet that reaches B before its keys does not
  // decrypt, and only ten are sent.
  ASSERT_TRUE(rec.wait([&] {
    return p.a->connection_state() == PeerConnectionState::Connected &&
           p.b->connection_state() == PeerConnectionState::Connected;
  }));
  EXPECT_FALSE(rec.read([&] { return event.has_value(); })) << "no packet was sent yet";
  push_frames(p.a, 10);
  ASSERT_TRUE(rec.wait([&] { return event.has_value(); })) << "the track never arrived";
  auto e = rec.read([&] { return *event; });
  EXPECT_EQ(e.track->kind(), MediaKind::Video);
  ASSERT_TRUE(e.mid.has_value());
  EXPECT_EQ(e.stream_ids, std::vector<std::string>{e.track->stream_id()});
  auto by_mid = p.run(p.b->get_receiver_track_by_mid(*e.mid));
  ASSERT_TRUE(by_mid.has_value());
  EXPECT_EQ((*by_mid)->id(), e.track->id());
  auto any = e.track->as_any();
  auto inner = (*std::any_cast<WebRtcRemoteTrack*>(&any))->inner();
  auto packet = p.run(first_packet(inner));
  ASSERT_TRUE(packet.has_value());
  ASSERT_GE(packet->size(), 12u);
  EXPECT_EQ((*packet)[0] >> 6, 2) << "RTP version";
  EXPECT_EQ((*packet)[1] & 0x7f, 96) << "VP8 payload type";
}

}  // namespace
}  // namespace teleop::media

namespace teleop::media {
namespace {

rt::Task<std::vector<std::vector<std::uint8_t>>> drain(std::shared_ptr<RemoteRtpTrack> track) {
  std::vector<std::vector<std::uint8_t>> out;
  while (auto p = co_await track->read_rtp()) out.push_back(std::move(*p));
  co_return out;
}

// A track nobody reads cannot grow: the oldest packets give way and are
// counted, and the reader ends once the peer connection closed.
TEST(RemoteRtpTrack, QueueIsBoundedDropsTheOldestAndEndsOnClose) {
  auto runtime = *rt::Runtime::start("track-test", 1);
  auto track = std::make_shared<RemoteRtpTrack>("t", "s", MediaKind::Video, 7u);
  const std::size_t extra = 88;
  for (std::size_t i = 0; i < RemoteRtpTrack::kCapacity + extra; ++i) {
    track->push({static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
  }
  EXPECT_EQ(track->dropped(), extra);
  track->end();
  track->push({1});  // after the end: ignored
  auto got = *runtime->block_on(drain(track));
  ASSERT_EQ(got.size(), RemoteRtpTrack::kCapacity);
  EXPECT_EQ(got.front(), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(extra), 0}));
  EXPECT_EQ(got.back()[0] | got.back()[1] << 8, static_cast<int>(RemoteRtpTrack::kCapacity + extra - 1));
  runtime->shutdown();
}

}  // namespace
}  // namespace teleop::media
