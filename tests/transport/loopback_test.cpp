#include "transport/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/gate.hpp"
#include "protocol/wire.hpp"
#include "support/builders.hpp"
#include "support/transport_contract.hpp"
#include "util/json_write.hpp"

namespace teleop {

using protocol::CoreOutput;
using protocol::Lane;
using protocol::ReceiveGate;
using protocol::TransportCounters;
using protocol::WireSchema;
using transport::LinkStats;
using transport::LoopbackCameraSink;
using transport::LoopbackMember;
using transport::LoopbackNet;
using transport::PublishFrame;
using transport::RemoteFrame;
using transport::RemoteTrack;
using transport::TransportError;
using transport::TransportSink;
namespace {

// Keeps everything it is handed, plus one line per call in call order.
class RecordingSink : public TransportSink {
 public:
  struct Frame {
    std::string from;
    std::string bytes;
    Lane lane;
  };
  mutable std::mutex mu;
  std::vector<Frame> frames;
  std::vector<std::pair<std::string, nlohmann::json>> controls, records, stats;
  std::vector<RemoteFrame> videos;
  std::vector<std::string> calls;
  std::atomic<bool> wants{true};
  std::function<void(std::string_view, std::string_view)> frame_hook;

  void on_frame(std::string_view from, std::string_view bytes, Lane lane) override {
    {
      std::lock_guard g(mu);
      frames.push_back({std::string(from), std::string(bytes), lane});
    }
    if (frame_hook) frame_hook(from, bytes);
  }
  void on_control(std::string_view from, const nlohmann::json& m) override {
    std::lock_guard g(mu);
    controls.emplace_back(std::string(from), m);
    calls.push_back("control:" + util::json::dump(m));
  }
  void on_record(std::string_view from, const nlohmann::json& m) override {
    std::lock_guard g(mu);
    records.emplace_back(std::string(from), m);
  }
  void on_stats(std::string_view from, const nlohmann::json& m) override {
    std::lock_guard g(mu);
    stats.emplace_back(std::string(from), m);
  }
  void on_link(std::uint32_t code, std::string_view text) override {
    std::lock_guard g(mu);
    calls.push_back("link:" + std::to_string(code) + ":" + std::string(text));
  }
  bool wants_track(const RemoteTrack& t) override {
    std::lock_guard g(mu);
    calls.push_back("wants:" + t.track_id);
    return wants.load();
  }
  void on_track(RemoteTrack t) override {
    std::lock_guard g(mu);
    calls.push_back("track:" + t.track_id);
  }
  void on_video(RemoteFrame f) override {
    std::lock_guard g(mu);
    videos.push_back(std::move(f));
  }
  void on_track_removed(std::string_view id) override {
    std::lock_guard g(mu);
    calls.push_back("removed:" + std::string(id));
  }

  // The second byte of every frame, where the tests put the payload's number.
  std::vector<int> tags() const {
    std::lock_guard g(mu);
    std::vector<int> out;
    for (const auto& f : frames) out.push_back(f.bytes.size() > 1 ? static_cast<unsigned char>(f.bytes[1]) : -1);
    return out;
  }
};

struct Peer {
  std::shared_ptr<LoopbackMember> member;
  std::shared_ptr<RecordingSink> sink;
};

Peer join(const std::shared_ptr<LoopbackNet>& net, const std::string& name, bool attach = true) {
  auto m = net->join(name);
  EXPECT_TRUE(m.has_value());
  Peer p{*m, std::make_shared<RecordingSink>()};
  if (attach) p.member->attach(p.sink);
  return p;
}

std::string payload(std::uint8_t kind, std::uint8_t tag) { return std::string{char(kind), char(tag)}; }

const WireSchema kSchema{2, 0xA1B2C3D4u};

std::string command(std::uint32_t seq) { return support::command(kSchema, {0.25f, -0.5f}, seq, 1000u * seq); }

// ---------------------------------------------------------------- damage

// Sends commands 1..n from A to B through the damage and feeds what B receives
// to a receive gate, so the gate's view of the link can be compared with the
// damage that was injected.
struct GateRun {
  std::vector<std::uint32_t> seqs;
  TransportCounters counters;
};
GateRun run_commands(std::uint32_t drop, std::uint32_t dup, std::uint32_t reorder, std::uint32_t n) {
  auto net = LoopbackNet::create();
  EXPECT_TRUE(net->set_damage(drop, dup, reorder).has_value());
  auto a = join(net, "a");
  auto b = join(net, "b");
  ReceiveGate gate;
  GateRun run;
  b.sink->frame_hook = [&](std::string_view, std::string_view bytes) {
    auto v = gate.accept(kSchema, bytes, 0);
    auto decoded = protocol::wire::decode(kSchema, bytes);
    run.seqs.push_back(std::get<protocol::wire::Command>(*decoded).seq);
    (void)v;
  };
  for (std::uint32_t s = 1; s <= n; ++s) EXPECT_TRUE(a.member->send(Lane::Unreliable, command(s)).has_value());
  run.counters = gate.counters;
  return run;
}

TEST(LoopbackDamage, SequencesAndGateCountersMatchWhatWasInjected) {
  struct Case {
    const char* name;
    std::uint32_t drop, dup, reorder, n;
    std::vector<std::uint32_t> seen;
    std::uint64_t lost, duplicate, reordered;
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, 0, 4, {1, 2, 3, 4}, 0, 0, 0},
      {"drop 3", 3, 0, 0, 10, {1, 2, 4, 5, 7, 8, 10}, 3, 0, 0},
      {"dup 2", 0, 2, 0, 5, {1, 2, 2, 3, 4, 4, 5}, 0, 2, 0},
      {"reorder 2", 0, 0, 2, 7, {1, 3, 2, 5, 4, 7, 6}, 0, 0, 3},
      {"reorder 2 drop 4", 4, 0, 2, 9, {1, 3, 2, 5, 7, 6, 9}, 2, 0, 2},
      {"drop beats hold", 2, 0, 2, 5, {1, 3, 5}, 2, 0, 0},
      {"held, so not duplicated", 0, 3, 3, 7, {1, 2, 4, 3, 5, 7, 6}, 0, 0, 2},
      {"hold everything", 0, 0, 1, 5, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto run = run_commands(c.drop, c.dup, c.reorder, c.n);
    EXPECT_EQ(run.seqs, c.seen) << c.name;
    EXPECT_EQ(run.counters.frames_lost_in, c.lost) << c.name;
    EXPECT_EQ(run.counters.frames_rejected_duplicate, c.duplicate) << c.name;
    EXPECT_EQ(run.counters.frames_rejected_reorder, c.reordered) << c.name;
  }
}

TEST(LoopbackDamage, DropReleasesHeldKindsInAscendingOrderFifoWithinKind) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(7, 0, 2).has_value());
  // n: 1 kind 5 delivered; 2 kind 3 held; 3 kind 5 delivered; 4 kind 1 held;
  // 5 kind 5 delivered; 6 kind 3 held; 7 kind 9 dropped, releasing 4, 2, 6.
  const std::uint8_t kinds[] = {5, 3, 5, 1, 5, 3, 9};
  for (std::uint8_t i = 0; i < 7; ++i) ASSERT_TRUE(a.member->send(Lane::Reliable, payload(kinds[i], i + 1)));
  EXPECT_EQ(b.sink->tags(), (std::vector<int>{1, 3, 5, 4, 2, 6}));
  EXPECT_EQ(net->dropped("a", "b"), (std::map<std::uint8_t, std::uint64_t>{{9, 1}}));
  EXPECT_EQ(net->held_count("a", "b"), 0u);
}

TEST(LoopbackDamage, DeliveryReleasesOnlyItsOwnKindAfterItselfAndCopyComesFirst) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(0, 5, 2).has_value());
  // 1 k1; 2 k1 held; 3 k2; 4 k1 held; 5 k1 duplicated then 2 and 4; 6 k2 held;
  // 7 k1 (nothing of kind 1 held); 8 k2 held; 9 k2 releases 6 and 8.
  const std::uint8_t kinds[] = {1, 1, 2, 1, 1, 2, 1, 2, 2};
  for (std::uint8_t i = 0; i < 9; ++i) ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(kinds[i], i + 1)));
  EXPECT_EQ(b.sink->tags(), (std::vector<int>{1, 3, 5, 5, 2, 4, 7, 9, 6, 8}));
}

TEST(LoopbackDamage, HeldPayloadKeepsItsLane) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(0, 0, 2).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, 1)));
  ASSERT_TRUE(a.member->send(Lane::Reliable, payload(1, 2)));  // held
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, 3)));
  ASSERT_EQ(b.sink->frames.size(), 3u);
  EXPECT_EQ(b.sink->frames[2].lane, Lane::Reliable);
  EXPECT_EQ(b.sink->frames[1].lane, Lane::Unreliable);
}

TEST(LoopbackDamage, CountsPerLinkFromAttachAndAcrossDamageChanges) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b", /*attach=*/false);
  auto c = join(net, "c");
  // Sent before b attaches: never reaches b and does not count on a->b.
  for (std::uint8_t i = 1; i <= 2; ++i) ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, i)));
  b.member->attach(b.sink);
  for (std::uint8_t i = 3; i <= 7; ++i) ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, i)));
  // a->c stands at 7, a->b at 5; drop_every 3 now drops c's 9th and b's 6th payload.
  ASSERT_TRUE(net->set_damage(3, 0, 0).has_value());
  for (std::uint8_t i = 8; i <= 10; ++i) ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, i)));
  EXPECT_EQ(b.sink->tags(), (std::vector<int>{3, 4, 5, 6, 7, 9, 10}));
  EXPECT_EQ(c.sink->tags(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
  // The sender's own link figures count every accepted payload once.
  EXPECT_EQ(a.member->stats().sent_unreliable, 10u);
  EXPECT_EQ(a.member->stats().bytes_sent, 20u);
}

TEST(LoopbackDamage, EmptyPayloadIsKindZero) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(0, 0, 1).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, ""));
  EXPECT_EQ(net->held_count("a", "b"), 1u);
  ASSERT_TRUE(net->set_damage(0, 2, 0).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, ""));  // n = 2: duplicated, then the held one
  ASSERT_EQ(b.sink->frames.size(), 3u);
  for (const auto& f : b.sink->frames) EXPECT_EQ(f.bytes, "");
  ASSERT_TRUE(net->set_damage(3, 0, 0).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, ""));
  EXPECT_EQ(net->dropped("a", "b"), (std::map<std::uint8_t, std::uint64_t>{{0, 1}}));
}

TEST(LoopbackDamage, HeldPayloadWaitsForADropWhenItsKindNeverReturns) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(0, 0, 2).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, 1)));
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(3, 2)));  // held, kind 3
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, 3)));
  ASSERT_TRUE(net->set_damage(5, 0, 0).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, 4)));
  EXPECT_EQ(b.sink->tags(), (std::vector<int>{1, 3, 4}));
  ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, 5)));  // dropped: releases 2
  EXPECT_EQ(b.sink->tags(), (std::vector<int>{1, 3, 4, 2}));
}

// A link that never releases what it holds (every payload held) keeps at
// most its bound; each payload pushed out is counted as dropped under its
// kind, and a later drop releases the newest ones, oldest first per kind.
TEST(LoopbackDamage, HeldPayloadsAreBoundedPerLinkOldestDroppedAndCounted) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(0, 0, 1).has_value());
  constexpr std::uint32_t kSends = 10000;
  constexpr std::size_t kBound = LoopbackNet::kHeldPerLink;
  // The payload's number in 4 bytes after the kind; kinds 2 and 7 alternate
  // in runs of three, so the oldest is not always of the same kind.
  auto numbered = [](std::uint32_t n) {
    std::string p(5, '\0');
    p[0] = char((n / 3) % 2 == 0 ? 2 : 7);
    for (int i = 0; i < 4; ++i) p[1 + i] = char((n >> (8 * i)) & 0xFF);
    return p;
  };
  auto number_of = [](const std::string& p) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t(static_cast<unsigned char>(p[1 + i])) << (8 * i);
    return n;
  };
  for (std::uint32_t n = 1; n <= kSends; ++n) {
    ASSERT_TRUE(a.member->send(Lane::Unreliable, numbered(n)));
    ASSERT_LE(net->held_count("a", "b"), kBound);
  }
  EXPECT_EQ(net->held_count("a", "b"), kBound);
  EXPECT_TRUE(b.sink->frames.empty());
  std::uint64_t dropped = 0;
  std::map<std::uint8_t, std::uint64_t> expected_dropped;
  for (std::uint32_t n = 1; n <= kSends - kBound; ++n) ++expected_dropped[std::uint8_t(numbered(n)[0])];
  for (const auto& [kind, count] : net->dropped("a", "b")) dropped += count;
  EXPECT_EQ(dropped, kSends - kBound);
  EXPECT_EQ(net->dropped("a", "b"), expected_dropped);

  // Dropping the next payload releases everything still held: exactly the
  // newest payloads, kind 2 first, each kind in the order it was held.
  ASSERT_TRUE(net->set_damage(1, 0, 0).has_value());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, numbered(kSends + 1)));
  std::vector<std::uint32_t> released;
  for (const auto& f : b.sink->frames) released.push_back(number_of(f.bytes));
  std::vector<std::uint32_t> expected;
  for (char kind : {char(2), char(7)}) {
    for (std::uint32_t n = kSends - kBound + 1; n <= kSends; ++n) {
      if (numbered(n)[0] == kind) expected.push_back(n);
    }
  }
  EXPECT_EQ(released, expected);
  EXPECT_EQ(net->held_count("a", "b"), 0u);
}

TEST(LoopbackDamage, TopicsAreNeverDamaged) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(net->set_damage(1, 1, 1).has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.member->publish_control({{"op", "claim"}}, std::nullopt));
    ASSERT_TRUE(a.member->publish_record({{"op", "ev"}}));
    ASSERT_TRUE(a.member->publish_stats({{"op", "stats"}}));
  }
  EXPECT_EQ(b.sink->controls.size(), 3u);
  EXPECT_EQ(b.sink->records.size(), 3u);
  EXPECT_EQ(b.sink->stats.size(), 3u);
}

// ---------------------------------------------------------------- send and topics

// The refusals themselves are the contract's; here, what the loopback net
// reports around them: no link figure ever, and no per-stream statistics.
TEST(LoopbackSend, CountsOnlyAcceptedPayloadsAndReportsNoLinkFigures) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  for (Lane lane : {Lane::Control, Lane::Rec}) ASSERT_FALSE(a.member->send(lane, "{}"));
  EXPECT_EQ(a.member->stats(), LinkStats{});  // refused sends count nothing
  ASSERT_TRUE(a.member->send(Lane::Reliable, "abc"));
  a.member->leave();
  ASSERT_FALSE(a.member->send(Lane::Unreliable, "x"));
  const LinkStats s = a.member->stats();
  EXPECT_EQ(s.sent_reliable, 1u);
  EXPECT_EQ(s.bytes_sent, 3u);
  EXPECT_FALSE(s.rtt_ms || s.bytes_sent_wire || s.bytes_received_wire || s.loss_out);
  EXPECT_FALSE(a.member->rtt_ms());
  EXPECT_TRUE(a.member->track_stats().empty());
}

TEST(LoopbackTopics, NameOrder) {
  auto net = LoopbackNet::create();
  auto c = join(net, "c");
  auto a = join(net, "a");
  auto b = join(net, "b");
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    return [&order, who](std::string_view, std::string_view) { order.push_back(who); };
  };
  b.sink->frame_hook = note("b");
  c.sink->frame_hook = note("c");
  ASSERT_TRUE(a.member->send(Lane::Unreliable, "\x01"));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));

  // Routed core output reaches the one peer its "participant" names.
  transport::route_output(*a.member, CoreOutput{R"({"op":"deny","participant":"b"})", Lane::Control});
  ASSERT_EQ(b.sink->controls.size(), 1u);
  EXPECT_EQ(b.sink->controls[0].second["participant"], "b");
  EXPECT_TRUE(c.sink->controls.empty());
}

TEST(LoopbackTopics, StatsAreLoggedPerRecipientBeforeDelivery) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  auto c = join(net, "c");
  ASSERT_TRUE(a.member->publish_stats({{"op", "stats"}, {"v", 1}}));
  auto log = net->stats_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].from, "a");
  EXPECT_EQ(log[0].to, "b");
  EXPECT_EQ(log[1].to, "c");
  EXPECT_EQ(log[1].message["v"], 1);
  ASSERT_EQ(b.sink->stats.size(), 1u);
  EXPECT_EQ(b.sink->stats[0].first, "a");
}

TEST(LoopbackTopics, InspectionListsKeepOnlyTheNewestEntries) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  const int n = static_cast<int>(LoopbackNet::kLogCapacity) + 904;
  for (int i = 0; i < n; ++i) {
    a.member->request_keyframe("t" + std::to_string(i));
    ASSERT_TRUE(a.member->publish_stats({{"i", i}}));
  }
  auto requests = net->keyframe_requests();
  ASSERT_EQ(requests.size(), LoopbackNet::kLogCapacity);
  EXPECT_EQ(requests.front(), "t904");
  EXPECT_EQ(requests.back(), "t" + std::to_string(n - 1));
  auto log = net->stats_log();
  ASSERT_EQ(log.size(), LoopbackNet::kLogCapacity);
  EXPECT_EQ(log.front().message["i"], 904);
  EXPECT_EQ(log.back().message["i"], n - 1);
  EXPECT_EQ(b.sink->stats.size(), static_cast<std::size_t>(n));  // delivery itself is not capped
}

TEST(LoopbackTopics, BitratesAndProducerIds) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  EXPECT_EQ(a.member->producer_id("never"), "pid-a-never");
  EXPECT_FALSE(a.member->bitrate("wrist"));
  ASSERT_TRUE(a.member->set_bitrate("wrist", 800));
  ASSERT_TRUE(a.member->set_bitrate("wrist", 400));
  EXPECT_EQ(a.member->bitrate("wrist"), 400u);
  EXPECT_EQ(a.member->bitrate_changes(), 2u);
}

// ---------------------------------------------------------------- attach, leave, lifetimes

// The replay itself is the contract's; here, the loopback net's own track
// ids and producer ids, and frames reaching only the members that want them.
TEST(LoopbackMembers, CameraTracksAndWhoseFramesTheyReach) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto cam = a.member->publish_camera("wrist", 640, 480, 30);
  ASSERT_TRUE(cam);
  auto cam2 = a.member->publish_camera("wrist", 640, 480, 30);
  ASSERT_TRUE(cam2);
  auto* sink = static_cast<LoopbackCameraSink*>(cam->get());
  EXPECT_EQ(sink->track(), (RemoteTrack{"a/wrist#0", "a", "wrist", "pid-a-wrist", true}));
  EXPECT_EQ(static_cast<LoopbackCameraSink*>(cam2->get())->track().track_id, "a/wrist#1");
  EXPECT_EQ(static_cast<LoopbackCameraSink*>(cam2->get())->track().producer_id, "pid-a-wrist");
  EXPECT_EQ((*cam)->label(), "wrist");
  EXPECT_EQ((*cam)->encode_ms(), 0.0);

  auto b = join(net, "b");
  EXPECT_EQ(b.sink->calls, (std::vector<std::string>{"wants:a/wrist#0", "track:a/wrist#0", "wants:a/wrist#1",
                                                     "track:a/wrist#1", "link:1:joined"}));
  auto c = join(net, "c", false);
  c.sink->wants = false;
  c.member->attach(c.sink);
  ASSERT_TRUE((*cam)->push(PublishFrame{image::FramePixels::jpeg(std::make_shared<std::vector<std::uint8_t>>(3, 0xFF)), 1, 2,
                                        3, 4, false}));
  EXPECT_TRUE(c.sink->videos.empty());
  EXPECT_EQ(b.sink->videos.size(), 1u);
  EXPECT_TRUE(a.sink->videos.empty());  // never its own video
}

TEST(LoopbackMembers, PublishingOffersTheTrackToAttachedMembers) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  b.sink->calls.clear();
  ASSERT_TRUE(a.member->publish_camera("top", 320, 240, 15));
  EXPECT_EQ(b.sink->calls, (std::vector<std::string>{"wants:a/top#0", "track:a/top#0"}));
}

TEST(LoopbackMembers, CameraPushSharesTheBytes) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  auto d = join(net, "d");
  auto cam = a.member->publish_camera("wrist", 2, 2, 30);
  ASSERT_TRUE(cam);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(6, 7));
  const std::uint64_t capture_us = 5'000'000'123ull;
  ASSERT_TRUE((*cam)->push(PublishFrame{image::FramePixels::i420(bytes, 2, 2), capture_us, 0xABCDEF0012345678ull, 10, 1, true}));
  for (auto* s : {b.sink.get(), d.sink.get()}) {
    ASSERT_EQ(s->videos.size(), 1u);
    const RemoteFrame& f = s->videos[0];
    EXPECT_EQ(f.pixels.bytes.get(), bytes.get());  // the same buffer, not a copy
    EXPECT_EQ(f.pixels.kind, image::PixelKind::I420);
    EXPECT_EQ(f.pixels.width, 2u);
    EXPECT_EQ(f.track_id, "a/wrist#0");
    EXPECT_EQ(f.capture_ntp, 0xABCDEF0012345678ull);
    EXPECT_EQ(f.rtp_timestamp, static_cast<std::uint32_t>(capture_us * 9 / 100));
    EXPECT_EQ(f.packets_lost, 0u);
    EXPECT_TRUE(f.keyframe);
  }
  EXPECT_EQ(bytes.use_count(), 3);
  // Frames are offered per frame: a sink that stops wanting the track stops receiving.
  b.sink->wants = false;
  ASSERT_TRUE((*cam)->push(PublishFrame{image::FramePixels::jpeg(bytes), 1, 0, 11, 2, false}));
  EXPECT_EQ(b.sink->videos.size(), 1u);
  EXPECT_EQ(d.sink->videos.size(), 2u);
  EXPECT_EQ(static_cast<LoopbackCameraSink*>(cam->get())->pushed(), 2u);
  // The 90 kHz stamp keeps its low 32 bits even where capture_us * 9 overflows.
  const std::uint64_t huge = 0xFFFF'FFFF'FFFF'FF00ull;
  ASSERT_TRUE((*cam)->push(PublishFrame{image::FramePixels::jpeg(bytes), huge, 0, 12, 3, false}));
  const unsigned __int128 exact = static_cast<unsigned __int128>(huge) * 9 / 100;
  EXPECT_EQ(d.sink->videos.back().rtp_timestamp, static_cast<std::uint32_t>(exact));
}

// The "_left" a leave announces is the contract's; here, the net letting go
// of the sink and of the member's tracks.
TEST(LoopbackMembers, LeaveReleasesTheSink) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(a.member->publish_camera("wrist", 1, 1, 1));
  auto a_keep = a.sink;  // the test still reads it
  a.sink.reset();

  a.member->leave();
  EXPECT_EQ(a_keep.use_count(), 1);  // the net let go of it
  EXPECT_TRUE(net->tracks().empty());

  // a receives nothing any more; its topics still reach the others.
  ASSERT_TRUE(b.member->send(Lane::Unreliable, "\x01"));
  ASSERT_TRUE(b.member->publish_control({{"op", "claim"}}, std::nullopt));
  EXPECT_TRUE(a_keep->frames.empty());
  EXPECT_EQ(a_keep->controls.size(), 0u);
  ASSERT_TRUE(a.member->publish_record({{"op", "status"}}));
  EXPECT_EQ(b.sink->records.size(), 1u);

  // A later member is not offered the departed member's track; nobody is told it ended.
  auto c = join(net, "c");
  EXPECT_EQ(c.sink->calls, (std::vector<std::string>{"link:1:joined"}));
  for (const auto& call : b.sink->calls) EXPECT_EQ(call.rfind("removed:", 0), std::string::npos);
}

TEST(LoopbackMembers, DestroyedMemberTakesItsSinkOutOfTheNet) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto b = join(net, "b");
  ASSERT_TRUE(b.member->publish_camera("wrist", 1, 1, 1));
  std::weak_ptr<RecordingSink> watch = b.sink;
  b.sink.reset();
  b.member.reset();  // never left
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(net->tracks().empty());
  ASSERT_TRUE(a.member->send(Lane::Unreliable, "\x01"));
  ASSERT_TRUE(a.member->publish_control({{"op", "x"}}, std::nullopt));
  EXPECT_TRUE(net->snapshot("a")->empty());
}

TEST(LoopbackMembers, RejoinedNameIsNotDisturbedByTheEarlierMember) {
  auto net = LoopbackNet::create();
  auto a = join(net, "a");
  auto old_b = join(net, "b");
  auto new_b = join(net, "b");
  old_b.member.reset();
  ASSERT_TRUE(a.member->send(Lane::Unreliable, "\x01"));
  EXPECT_EQ(new_b.sink->frames.size(), 1u);
  EXPECT_TRUE(old_b.sink->frames.empty());
}

TEST(LoopbackMembers, MembersKeepTheNetAlive) {
  std::weak_ptr<LoopbackNet> watch;
  Peer a;
  {
    auto net = LoopbackNet::create();
    watch = net;
    a = join(net, "a");
  }
  EXPECT_FALSE(watch.expired());
  a.member.reset();
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- re-entrancy and threads

TEST(LoopbackThreads, SinkThatSendsFromItsCallbackDoesNotDeadlock) {
  auto net = LoopbackNet::create();
  ASSERT_TRUE(net->set_damage(0, 0, 2).has_value());
  auto a = join(net, "a");
  auto b = join(net, "b");
  std::weak_ptr<LoopbackMember> b_member = b.member;  // a sink must not own its transport
  b.sink->frame_hook = [b_member](std::string_view, std::string_view bytes) {
    if (bytes.size() == 2 && bytes[0] == 1) {
      if (auto m = b_member.lock()) {
        (void)m->send(Lane::Unreliable, std::string{char(8), bytes[1]});
        (void)m->publish_control({{"op", "grant"}}, std::nullopt);
        m->request_keyframe("a/x#0");
      }
    }
  };
  for (std::uint8_t i = 1; i <= 6; ++i) ASSERT_TRUE(a.member->send(Lane::Unreliable, payload(1, i)));
  EXPECT_EQ(b.sink->tags(), (std::vector<int>{1, 3, 2, 5, 4}));
  // b replies in the order 1, 3, 2, 5, 4; b->a counts on its own and holds
  // its 2nd and 4th reply (3 and 5) until the next one.
  EXPECT_EQ(a.sink->tags(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(a.sink->controls.size(), 5u);
}

TEST(LoopbackThreads, ThreeSendersAtOnce) {
  auto net = LoopbackNet::create();
  std::vector<Peer> peers = {join(net, "a"), join(net, "b"), join(net, "c")};
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (auto& p : peers) {
    threads.emplace_back([&p] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)p.member->send(i % 2 ? Lane::Reliable : Lane::Unreliable, command(static_cast<std::uint32_t>(i + 1)));
        if (i % 100 == 0) {
          (void)p.member->publish_control({{"op", "claim"}}, std::nullopt);
          (void)p.member->publish_stats({{"i", i}});
          (void)p.member->set_bitrate("wrist", static_cast<std::uint32_t>(i));
        }
      }
    });
  }
  // Meanwhile a fourth member comes and goes.
  threads.emplace_back([&net] {
    for (int i = 0; i < 50; ++i) {
      auto d = join(net, "d");
      (void)d.member->publish_camera("cam", 1, 1, 1);
      d.member->leave();
    }
  });
  for (auto& t : threads) t.join();
  for (auto& p : peers) {
    EXPECT_EQ(p.sink->frames.size(), 2u * kPerThread) << p.member->peer_id();
    EXPECT_EQ(p.sink->controls.size(), 2u * kPerThread / 100 + 50u) << p.member->peer_id();  // + d's "_left"
    const LinkStats s = p.member->stats();
    EXPECT_EQ(s.sent_unreliable + s.sent_reliable, static_cast<std::uint64_t>(kPerThread));
  }
  // Each sender's payloads reach each recipient in send order.
  std::vector<std::uint32_t> last(3, 0);
  for (const auto& f : peers[0].sink->frames) {
    auto seq = std::get<protocol::wire::Command>(*protocol::wire::decode(kSchema, f.bytes)).seq;
    auto& l = last[f.from == "b" ? 1 : 2];
    EXPECT_EQ(seq, l + 1);
    l = seq;
  }
}


// ---------------------------------------------------------------- the transport contract

// The loopback net as the contract's room: delivery is synchronous, so
// nothing is ever on its way.
struct LoopbackRoom {
  static constexpr bool kCameras = true;
  static constexpr std::chrono::milliseconds kDeliveryLimit{1000};
  static void start_suite() {}
  static void stop_suite() {}
  void set_up() { net = LoopbackNet::create(); }
  void tear_down() { net.reset(); }
  std::shared_ptr<transport::Transport> join(const std::string& name) {
    auto m = net->join(name);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      return nullptr;
    }
    return *m;
  }
  void reached_room(transport::Transport&, std::size_t) {}
  bool linked(transport::Transport&, transport::Transport&) { return true; }
  bool tracks_waiting(transport::Transport&, std::size_t) { return true; }
  std::shared_ptr<LoopbackNet> net;
};

using LoopbackRooms = ::testing::Types<LoopbackRoom>;

}  // namespace

namespace testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(Loopback, TransportContract, LoopbackRooms);
}  // namespace testsupport

}  // namespace teleop
