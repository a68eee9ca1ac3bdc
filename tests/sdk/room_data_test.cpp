// The room client's data services against the scripted WebRTC double and a
// scripted protoo server: the two senders (limit, bounded queue, close and
// restart, counters, concurrent senders), the "produceData" request, and the
// data consumers (stream ids, the one SCTP negotiation with its reserved
// channels, reliability by label, messages as room events).
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/data_services.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/protoo.hpp"
#include "fake_signalling.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"
#include "ws_test_server.hpp"

namespace teleop::sdk::room_data_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using media::RtcAdapterError;
using support::RtcDoubleChannel;
using support::RtcDoublePeerConnection;

// Each wait below polls until its condition holds or ten seconds pass, so a lost wake-up fails the
// test instead of hanging it.
constexpr auto kDeadline = 10s;

// Returns whether done became true before kDeadline; callers wrap it in ASSERT_TRUE.
bool wait_until(const std::function<bool()>& done) { return testsupport::wait_until(done, kDeadline); }

using scripted::FakeSignalling;

// The SFU's description of a transport. Its SCTP port 5001 and 65536-byte message limit are what
// the negotiated offer must carry, checked as a=sctp-port:5001 and a=max-message-size:65536.
json transport_params(const std::string& id) {
  return scripted::sfu_transport(id, "sfu-password", false, json{{"port", 5001}, {"maxMessageSize", 65536}});
}

// One room client with a send and a receive transport over scripted peer
// connections, and, when asked, a signalling client on the scripted server.
struct Room {
  // Answers every text frame the test server receives, and records the requests for the count and
  // content checks.
  std::shared_ptr<FakeSignalling> fake = std::make_shared<FakeSignalling>();
  // Left null unless the room is built with signalling.
  std::unique_ptr<testsupport::WsTestServer> server;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<RtcDoublePeerConnection> send_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RtcDoublePeerConnection> recv_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<SignalingClient> signalling;
  std::shared_ptr<RoomClient> client;
  std::optional<RoomClient::EventReceiver> events;

  // The client runs in SendAndRecv mode with both transports put straight into its slots, skipping
  // a join. The slots are fresh, so each try_lock succeeds. The event receiver is kept so that
  // emitted events can be drained.
  explicit Room(bool with_signalling = false) {
    auto started = rt::Runtime::start("data-test", 4);
    EXPECT_TRUE(started);
    runtime = *started;
    ClientConfig config;
    config.meetingId = "room-1";
    config.participantId = "me";
    config.mode = ParticipantMode::SendAndRecv;
    auto [c, rx] = RoomClient::create(std::move(config), nullptr);
    client = c;
    events.emplace(std::move(rx));
    // The answer that the receive double returns when the SCTP negotiation calls create_answer.
    recv_pc->script().answer_sdp =
        "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=setup:active\r\na=fingerprint:sha-256 11:22\r\n";
    *client->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
    *client->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
    *client->recv_transport_params.try_lock().value() = transport_params("recv-1");
    if (with_signalling) {
      testsupport::WsTestServerOptions options;
      // One Respond step, with each request handed to the fake. The lambda holds its own reference
      // to the fake, so the server never calls into a destroyed one.
      options.script = {testsupport::WsStep{testsupport::WsStep::Kind::Respond}};
      options.respond = [f = fake](const std::string& text) { return f->respond(text); };
      server = testsupport::WsTestServer::start(std::move(options));
      auto connected = runtime->block_on(SignalingClient::connect(server->url("/")));
      EXPECT_TRUE(connected && connected->has_value());
      signalling = connected->value();
      *client->signaling.try_lock().value() = signalling;
    }
  }
  // The signalling client is closed while the runtime still runs, and only then is the runtime
  // stopped.
  ~Room() {
    if (signalling) signalling->close();
    runtime->shutdown();
  }

  // Blocks until the task ends and checks only that the runtime ran it. The task's own result,
  // which may itself be an error such as a refused produceData, goes back to the caller.
  template <class T>
  T run(rt::Task<T> task) {
    auto r = runtime->block_on(std::move(task));
    EXPECT_TRUE(r) << r.error().text;
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // An open channel of the send transport in the producer slot of its lane.
  std::shared_ptr<RtcDoubleChannel> install_producer(bool unreliable) {
    // Picks the lane's label; the data consumer tests decide reliability by these same names.
    const std::string label(unreliable ? kUnreliableLabel : kReliableLabel);
    // A plain channel on the send double, not a pre-negotiated one, since no init is given.
    auto made = run(send_pc->create_data_channel(label, std::nullopt));
    EXPECT_TRUE(made);
    // Downcast so the test can open the channel, hold or fail its sends, and read what it sent.
    auto channel = std::dynamic_pointer_cast<RtcDoubleChannel>(*made);
    channel->open();
    auto& slot = unreliable ? client->unreliable_producer : client->reliable_producer;
    *slot.try_lock().value() = DataProducer::create("dp-" + label, label, *made);
    return channel;
  }
  // Spawns the lane's sender task on the runtime's executor. If a task is already running, it only
  // reopens the lane.
  void start(bool unreliable) { services::start_data_sender(client, unreliable, runtime->executor()); }
  std::vector<RoomEvent> drain_events() {
    std::vector<RoomEvent> out;
    // A receive that lagged has no value and is skipped; only delivered events are returned, in
    // order.
    while (auto e = events->try_recv()) {
      if (e->has_value()) out.push_back(*e->value());
    }
    return out;
  }
};

// Binary by default; pass false for a text payload, which the sender checks as UTF-8.
DataPayload payload(const std::string& text, bool binary = true) {
  return DataPayload{std::vector<std::uint8_t>(text.begin(), text.end()), binary};
}

// Each sent message's bytes turned back into a string, in the order the double recorded them.
std::vector<std::string> sent_texts(const RtcDoubleChannel& channel) {
  std::vector<std::string> out;
  for (const auto& m : channel.sent()) out.emplace_back(m.data.begin(), m.data.end());
  return out;
}

// Counts lines that contain the text anywhere, since captured lines carry a prefix before the
// message.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// ---- senders

TEST(RoomDataSend, PayloadLimitIsCheckedFirstAndCountsNothing) {
  Room room;
  // Exactly 15360 bytes is accepted. It sits queued on the reliable lane, with no task to send it.
  const auto at_limit = room.client->send_data(DataPayload{std::vector<std::uint8_t>(15360, 1), true}, false);
  EXPECT_TRUE(at_limit);
  // One byte over is refused before anything is queued or counted.
  const auto over = room.client->send_data(DataPayload{std::vector<std::uint8_t>(15361, 1), true}, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SdkError::rtc("data payload 15361 bytes exceeds 15360 byte limit"));
  // Even on a closed sender the size is what is refused.
  room.client->close_data_producers();
  // The unreliable lane is now closed too, yet the refusal is the size one (RtcError), not
  // channel_closed, because the size is checked first.
  const auto closed_over = room.client->send_data(DataPayload{std::vector<std::uint8_t>(15361, 1), true}, true);
  EXPECT_EQ(closed_over.error().kind(), SdkError::Kind::RtcError);
  // The fields are messages_sent, dropped_oldest, send_errors, the byte total and
  // discarded_on_close. The single 1 is the accepted 15360-byte payload, still queued when the
  // close discarded it. Refused payloads count nothing, so the unreliable lane stays at zero.
  EXPECT_EQ(room.client->data_producer_stats(false), (DataSendCounters{0, 0, 0, 0, 1}));
  EXPECT_EQ(room.client->data_producer_stats(true), DataSendCounters{});
}

TEST(RoomDataSend, HeldChannelKeepsTheNewestThreeAndCloseCountsWhatWasQueued) {
  Room room;
  auto channel = room.install_producer(false);
  // Held sends stay in flight on the channel, so the queue behind them fills up.
  channel->hold_sends(true);
  room.start(false);
  ASSERT_TRUE(room.client->send_data(payload("p0"), false));
  // p0 has left the queue. Waiting here makes sure the next five go into the queue and not
  // straight to the channel.
  ASSERT_TRUE(wait_until([&] { return channel->held_sends() == 1; }));  // p0 is with the channel
  // The queue keeps three: p1 and p2 are dropped as p4 and p5 arrive, leaving p3, p4 and p5. The
  // drops are counted before any of them is sent.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(room.client->send_data(payload("p" + std::to_string(i)), false));
  EXPECT_EQ(room.client->data_producer_stats(false).dropped_oldest, 2u);

  channel->hold_sends(false);
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).messages_sent == 4; }));
  EXPECT_EQ(sent_texts(*channel), (std::vector<std::string>{"p0", "p3", "p4", "p5"}));
  // Four sent, two dropped, no errors, 8 bytes for four two-byte payloads, and nothing discarded.
  EXPECT_EQ(room.client->data_producer_stats(false), (DataSendCounters{4, 2, 0, 8, 0}));
  // The other lane never saw any of it.
  EXPECT_EQ(room.client->data_producer_stats(true), DataSendCounters{});

  // Closed with one payload in flight and two queued: the two are discarded
  // and counted, the one in flight still completes and is counted as sent.
  channel->hold_sends(true);
  // The task takes q0 and the channel holds it; q1 and q2 queue up behind it.
  ASSERT_TRUE(room.client->send_data(payload("q0"), false));
  ASSERT_TRUE(wait_until([&] { return channel->held_sends() == 1; }));
  ASSERT_TRUE(room.client->send_data(payload("q1"), false));
  ASSERT_TRUE(room.client->send_data(payload("q2"), false));
  // The close stops the task, refuses later sends with channel_closed, and discards q1 and q2.
  room.client->close_data_producers();
  EXPECT_FALSE(room.client->reliable_sender->spawned.load());
  const auto refused = room.client->send_data(payload("late"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkError::channel_closed());
  EXPECT_EQ(room.client->data_producer_stats(false).discarded_on_close, 2u);
  channel->hold_sends(false);
  // q0 was already with the channel, so releasing it completes the send and counts it, making five
  // sent.
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).messages_sent == 5; }));

  // Started again: sends go out once more, on a fresh task, counters kept.
  room.start(false);
  // The close cleared spawned, so this start spawns a new task.
  EXPECT_TRUE(room.client->reliable_sender->spawned.load());
  ASSERT_TRUE(room.client->send_data(payload("r0"), false));
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).messages_sent == 6; }));
  EXPECT_EQ(sent_texts(*channel).back(), "r0");
  // Counters survive the restart. Six are sent (p0, p3, p4, p5, q0, r0) for 12 bytes, with two
  // dropped and two discarded.
  EXPECT_EQ(room.client->data_producer_stats(false), (DataSendCounters{6, 2, 0, 12, 2}));
  // A second start while a task runs spawns nothing but reopens the sender.
  room.client->reliable_sender->closed.store(true);
  // closed was forced on while the task still runs, so this start only clears closed and spawns
  // nothing.
  room.start(false);
  EXPECT_FALSE(room.client->reliable_sender->closed.load());
  ASSERT_TRUE(room.client->send_data(payload("r1"), false));
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).messages_sent == 7; }));
  const auto texts = sent_texts(*channel);
  // r1 went out exactly once, so no second task ran beside the first.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "r1"), 1);
}

TEST(RoomDataSend, PayloadsBeforeTheStartOrBeforeTheProducerWaitAndGoOutAfter) {
  Room room;
  // The unreliable lane has no task yet. u0 to u3 queue up, and the three-slot bound drops u0 when
  // u3 arrives.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(room.client->send_data(payload("u" + std::to_string(i)), true));
  // Started before any producer is in the slot: the payloads wait.
  room.start(true);
  ASSERT_TRUE(room.client->send_data(payload("u4"), true));
  // Two drops: u0, then u1 when u4 came, leaving u2, u3 and u4 waiting for a producer.
  EXPECT_EQ(room.client->data_producer_stats(true).dropped_oldest, 2u);
  auto channel = room.install_producer(true);
  // u5 wakes the task; whether it finds u2..u4 still queued (u2 dropped for
  // u5) or already drained depends on when the task runs after the
  // install. Either way every payload was sent or counted, in order.
  ASSERT_TRUE(room.client->send_data(payload("u5"), true));
  ASSERT_TRUE(wait_until([&] {
    const auto stats = room.client->data_producer_stats(true);
    // Each of u0 to u5 is either sent or dropped, so the sum reaches six whichever way the task
    // was scheduled.
    return stats.messages_sent + stats.dropped_oldest == 6;
  }));
  const auto dropped = room.client->data_producer_stats(true).dropped_oldest;
  ASSERT_TRUE(dropped == 2u || dropped == 3u) << dropped;
  std::vector<std::string> expected;
  // The channel must hold exactly the payloads after the dropped ones; for example, u3, u4 and u5
  // when three were dropped.
  for (std::uint64_t i = dropped; i < 6; ++i) expected.push_back("u" + std::to_string(i));
  EXPECT_EQ(sent_texts(*channel), expected);
}

TEST(RoomDataSend, ChannelErrorsAreOnlyCountedAndTextGoesOutAsText) {
  Room room;
  auto channel = room.install_producer(false);
  // The first two sends fail with the scripted error. Each failure is counted, not retried, and
  // the payload is gone.
  channel->fail_sends({RtcAdapterError{RtcAdapterError::DataChannel, "full"},
                       RtcAdapterError{RtcAdapterError::DataChannel, "full"}});
  room.start(false);
  ASSERT_TRUE(room.client->send_data(payload("e0"), false));
  // Waiting after each send makes each failing payload meet its own scripted error.
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).send_errors == 1; }));
  ASSERT_TRUE(room.client->send_data(payload("e1"), false));
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).send_errors == 2; }));
  ASSERT_TRUE(room.client->send_data(payload("fine"), false));
  // A text payload with a broken sequence: the bad byte becomes U+FFFD.
  DataPayload text{{'o', 'k', 0xFF, '!'}, false};
  ASSERT_TRUE(room.client->send_data(std::move(text), false));
  ASSERT_TRUE(wait_until([&] { return room.client->data_producer_stats(false).messages_sent == 2; }));
  // Two sent and two errors. The 8 bytes are "fine" plus the four bytes of the text payload as
  // given, so bytes are counted before the replacement and failed sends add none.
  EXPECT_EQ(room.client->data_producer_stats(false), (DataSendCounters{2, 0, 2, 8, 0}));
  const auto sent = channel->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The binary flag carries through: a binary payload goes out as binary, and a text one as a
  // string.
  EXPECT_FALSE(sent[0].is_string);
  EXPECT_TRUE(sent[1].is_string);
  // The 0xFF byte became EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(std::string(sent[1].data.begin(), sent[1].data.end()), "ok\xEF\xBF\xBD!");
}

TEST(RoomDataSend, TextPayloadsReplaceEachBadSequenceOnce) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A well-begun sequence that is cut short is replaced once as a whole (E2 82 gives one). A byte
  // that cannot stand at its place is replaced on its own, so the overlong, surrogate and
  // out-of-range rows give one replacement per byte.
  const std::vector<Row> rows = {
      {"plain and valid multibyte", {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a lone continuation byte", {'a', 0x80, 'b'}, "a" + r + "b"},
      {"a sequence cut short", {0xE2, 0x82, 'A'}, r + "A"},
      {"cut short at the end", {'x', 0xF0, 0x9F, 0x98}, "x" + r},
      {"overlong", {0xC0, 0xAF}, r + r},
      {"overlong three bytes", {0xE0, 0x80, 0x80}, r + r + r},
      {"a surrogate", {0xED, 0xA0, 0x80}, r + r + r},
      {"past U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, r + r + r + r},
      {"never a lead byte", {0xFF, 'z'}, r + "z"},
  };
  Room room;
  auto channel = room.install_producer(false);
  room.start(false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(room.client->send_data(DataPayload{rows[i].bytes, false}, false));
    // One payload at a time, so the i-th sent message belongs to the i-th row.
    ASSERT_TRUE(wait_until([&] { return channel->sent().size() == i + 1; })) << rows[i].name;
  }
  const auto sent = channel->sent();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(sent[i].is_string) << rows[i].name;
    EXPECT_EQ(std::string(sent[i].data.begin(), sent[i].data.end()), rows[i].text) << rows[i].name;
  }
}

// Three plain threads send while a fourth closes and starts the sender again
// and again: every accepted payload ends up counted exactly once.
TEST(RoomDataSend, ConcurrentSendersWithCloseAndStartAccountForEveryPayload) {
  Room room;
  auto channel = room.install_producer(false);
  room.start(false);
  // Each of three threads sends 2000 uniquely numbered payloads on the reliable lane, so a
  // duplicate would be visible.
  constexpr int kPerThread = 2000;
  std::atomic<std::uint64_t> accepted{0}, refused{0};
  std::atomic<bool> sending{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each send is either accepted or refused because the lane is closed, and either way it is
        // counted.
        auto r = room.client->send_data(payload(std::to_string(t) + ":" + std::to_string(i)), false);
        (r ? accepted : refused).fetch_add(1);
      }
    });
  }
  // Closes and restarts the lane in a tight loop for as long as the senders run.
  std::thread toggler([&] {
    while (sending.load()) {
      room.client->close_data_producers();
      room.start(false);
      std::this_thread::yield();
    }
  });
  for (auto& s : senders) s.join();
  sending.store(false);
  toggler.join();
  // A final start, so that a task is running for whatever is still queued.
  room.start(false);
  // Every send was either accepted or refused; none went missing between the two.
  EXPECT_EQ(accepted.load() + refused.load(), 3u * kPerThread);
  // Whatever is still queued when the last task drains is sent by it.
  ASSERT_TRUE(room.client->send_data(payload("last"), false));
  accepted.fetch_add(1);
  ASSERT_TRUE(wait_until([&] {
    const auto s = room.client->data_producer_stats(false);
    // Every accepted payload ends up in exactly one counter: sent, dropped from a full queue,
    // discarded on a close, or failed.
    return s.messages_sent + s.dropped_oldest + s.discarded_on_close + s.send_errors == accepted.load();
  })) << "accepted " << accepted.load();
  const auto s = room.client->data_producer_stats(false);
  EXPECT_EQ(s.send_errors, 0u);
  // The count of sent messages agrees with what the channel received.
  EXPECT_EQ(s.messages_sent, channel->sent().size());
  EXPECT_EQ(sent_texts(*channel).back(), "last");
  // None went out twice.
  const auto texts = sent_texts(*channel);
  // All texts are distinct by construction, so a smaller set would mean that a payload went out
  // twice.
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
}

// A start between a close's two halves once left the sender open with no
// task: sends were accepted and never sent nor counted.
TEST(RoomDataSend, CloseRacingStartNeverLeavesAnOpenSenderWithoutTask) {
  Room room;
  auto channel = room.install_producer(false);
  room.start(false);
  int bad = 0;
  for (int i = 0; i < 3000 && bad == 0; ++i) {
    std::atomic<int> go{0};
    // Each thread bumps go and spins until both have done so, so the close and the start begin as
    // close together as plain threads allow.
    std::thread closer([&] { ++go; while (go.load() < 2) {} room.client->close_data_producers(); });
    std::thread starter([&] { ++go; while (go.load() < 2) {} room.start(false); });
    closer.join();
    starter.join();
    const bool closed = room.client->reliable_sender->closed.load();
    const bool spawned = room.client->reliable_sender->spawned.load();
    // The state that must not occur: the lane open with no task, where sends would be accepted and
    // never sent or counted.
    if (!closed && !spawned) ++bad;
    room.start(false);  // back to a running sender for the next round
  }
  EXPECT_EQ(bad, 0) << "open sender without a task: sends accepted and never sent";
}

// A parked sender task would otherwise hold its sender until the runtime
// stops: dropping the client ends both tasks.
TEST(RoomDataSend, DroppingTheClientEndsItsSenderTasks) {
  Room room;
  std::vector<std::shared_ptr<RtcDoubleChannel>> channels;
  for (const bool unreliable : {false, true}) {
    channels.push_back(room.install_producer(unreliable));
    room.start(unreliable);
    // One payload on each lane, so that both tasks have run at least once.
    ASSERT_TRUE(room.client->send_data(payload("x"), unreliable));
  }
  // Both tasks have sent, so both are parked on their next wake-up.
  ASSERT_TRUE(wait_until([&] { return channels[0]->sent().size() == 1 && channels[1]->sent().size() == 1; }));
  // Weak references only, so the test's own handles keep neither sender alive.
  const std::weak_ptr<DataSender> reliable = room.client->reliable_sender;
  const std::weak_ptr<DataSender> unreliable = room.client->unreliable_sender;
  room.client.reset();
  // Both senders are freed once the client goes, so neither parked task still holds its sender.
  EXPECT_TRUE(wait_until([&] { return reliable.expired() && unreliable.expired(); }));
}

TEST(RoomDataSend, ProduceDataRequestAndItsAnswer) {
  Room room(true);
  // Answers for produceData are used in order: the reliable request gets a text id, and the
  // unreliable one a number.
  room.fake->answer_next("produceData", json{{"id", "dp-1"}});
  room.fake->answer_next("produceData", json{{"id", 7}});
  // Captures debug lines of the services target for the log checks below.
  testing::LogLines log("tarnwick::room_client::services=debug", "tarnwick::room_client::services");
  // After the transport id come the label, the SCTP stream id, whether the stream is ordered, and
  // an optional retransmit limit. The request bodies below mirror these.
  auto reliable = room.run(room.client->produce_data(room.signalling, "send-1", "reliable_data_producer", 0, true,
                                                     std::nullopt));
  auto unreliable = room.run(room.client->produce_data(room.signalling, "send-1", "unreliable_data_producer", 1,
                                                       false, std::uint16_t{0}));
  // The third request is refused, and its server message becomes the RtcError text.
  room.fake->fail_next("produceData", "no room");
  auto refused = room.run(room.client->produce_data(room.signalling, "send-1", "x", 2, true, std::nullopt));
  ASSERT_TRUE(reliable);
  EXPECT_EQ(*reliable, "dp-1");
  ASSERT_TRUE(unreliable);
  // A numeric id is not read as an id, so the result is an empty string.
  EXPECT_EQ(*unreliable, "");  // not a text id
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkError::rtc("no room"));
  const auto requests = room.fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  // appData and protocol are sent even when they are empty. The keys come out sorted because
  // nlohmann::json orders object keys.
  EXPECT_EQ(requests[0].data.dump(),
            R"({"appData":{},"label":"reliable_data_producer","protocol":"","sctpStreamParameters":)"
            R"({"ordered":true,"streamId":0},"transportId":"send-1"})");
  // The unordered request carries maxRetransmits 0, while the ordered one had no such key.
  EXPECT_EQ(requests[1].data["sctpStreamParameters"].dump(), R"({"maxRetransmits":0,"ordered":false,"streamId":1})");
  const auto lines = log.take();
  EXPECT_EQ(count_of(lines, "[datachannel] produceData OK: label=reliable_data_producer streamId=0 -> id=dp-1"), 1u);
  // The line for the numeric answer ends right after id=.
  EXPECT_EQ(count_of(lines, "[datachannel] produceData OK: label=unreliable_data_producer streamId=1 -> id="), 1u);
}

TEST(RoomDataSend, ProducerStateIsWatchedAndOnlyLogged) {
  Room room;
  auto made = room.run(room.send_pc->create_data_channel("reliable_data_producer", std::nullopt));
  ASSERT_TRUE(made);
  auto channel = std::dynamic_pointer_cast<RtcDoubleChannel>(*made);
  testing::LogLines log("tarnwick::room_client::services=debug", "tarnwick::room_client::services");
  // The handlers are registered at once, as the double's call list shows. Opening and the remote
  // close then give exactly two debug lines and nothing else.
  services::watch_data_producer_state(*made, "reliable_data_producer");
  EXPECT_EQ(channel->calls().lines(), (std::vector<std::string>{"on_open", "on_close"}));
  channel->open();
  channel->close_remote();
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[datachannel] PRODUCER STATE=OPEN label=reliable_data_producer"), std::string::npos);
  EXPECT_NE(lines[1].find("[datachannel] PRODUCER STATE=CLOSED label=reliable_data_producer"), std::string::npos);
}

// ---- data consumers

DataConsumerData announced(const std::string& id, json sctp, std::optional<std::string> label = std::nullopt) {
  // Producer and peer ids are derived from the consumer id; for example, "dc" gives peer
  // "peer-dc", which message events later report as the sender.
  DataConsumerData d;
  d.id = id;
  d.dataProducerId = "producer-" + id;
  d.peerId = "peer-" + id;
  d.label = std::move(label);
  d.sctpStreamParameters = std::move(sctp);
  return d;
}

std::shared_ptr<RtcDoubleChannel> double_of(const std::shared_ptr<DataConsumer>& c) {
  // Null when the consumer's channel is not one of the double's.
  return std::dynamic_pointer_cast<RtcDoubleChannel>(c->channel);
}

TEST(RoomDataConsume, StreamIdsAreCheckedBeforeAnythingIsNegotiated) {
  struct Row {
    const char* name;
    json sctp;
    std::optional<std::string> error;  // none: accepted
  };
  const std::string missing = "newDataConsumer missing sctpStreamParameters.streamId";
  // Valid ids run from 0 to 65535. Above that, the error names the value; negative, fractional,
  // text, absent or non-object forms all give the missing-field error.
  const std::vector<Row> rows = {
      {"65535", json{{"streamId", 65535}}, std::nullopt},
      // Parsed text stores a non-negative integer unsigned; one built in the
      // process may hold it signed.
      {"parsed 65535", json::parse(R"({"streamId":65535})"), std::nullopt},
      {"parsed 65536", json::parse(R"({"streamId":65536})"), "sctpStreamParameters.streamId 65536 exceeds u16"},
      {"parsed -1", json::parse(R"({"streamId":-1})"), missing},
      {"65536", json{{"streamId", 65536}}, "sctpStreamParameters.streamId 65536 exceeds u16"},
      {"-1", json{{"streamId", -1}}, missing},
      {"3.5", json{{"streamId", 3.5}}, missing},
      {"text", json{{"streamId", "3"}}, missing},
      {"absent", json{{"ordered", true}}, missing},
      {"not an object", json::array({3}), missing},
      {"null", json(nullptr), missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new room for each row, so no negotiation from an earlier row changes what this one sees.
    Room room;
    testing::LogLines log("tarnwick::room_client::services=error", "tarnwick::room_client::services");
    const auto got = room.run(room.client->consume_data(announced("dc", row.sctp)));
    if (!row.error) {
      ASSERT_TRUE(got) << got.error().debug();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SdkError::rtc(*row.error));
    // The stream id is checked before any channel is reserved or any negotiation starts on the
    // receive double.
    EXPECT_TRUE(room.recv_pc->calls().lines().empty());
    // Nothing is recorded for the rejected announcement.
    EXPECT_TRUE(room.client->data_consumers.try_read().value()->empty());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one error line, naming the consumer id.
    EXPECT_NE(lines[0].find("[datachannel] ERROR id=dc: "), std::string::npos) << lines[0];
  }
}

TEST(RoomDataConsume, FirstAnnouncementNegotiatesOnceReservesSixteenAndAdoptsItsStream) {
  Room room(true);
  testing::LogLines log("tarnwick::room_client=debug,tarnwick::room_client::services=debug");
  // Stream 3, unordered, is the first announcement on a client with signalling.
  const auto first = room.run(room.client->consume_data(announced("dc-3", json{{"streamId", 3}, {"ordered", false}})));
  ASSERT_TRUE(first) << first.error().debug();
  const auto lines = room.recv_pc->calls().lines();
  // 19 calls: sixteen reserved channels with ids 0 to 15 and no label, then
  // set_remote_description, create_answer and set_local_description.
  ASSERT_EQ(lines.size(), 16u + 3u);  // sixteen channels, then the negotiation
  for (int id = 0; id < 16; ++id) EXPECT_EQ(lines[id], "create_data_channel(, id " + std::to_string(id) + ")");
  EXPECT_EQ(lines[16], "set_remote_description(Offer)");
  EXPECT_EQ(lines[17], "create_answer");
  EXPECT_EQ(lines[18], "set_local_description(Answer)");
  // The offer is built from transport_params, so its application section carries the port and the
  // message size given there.
  const auto offer = room.recv_pc->remote_description();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->sdp.find("m=application"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=sctp-port:5001\r\n"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=max-message-size:65536\r\n"), std::string::npos);
  // The reserved channel is adopted as it was reserved: ordered, whatever
  // the announcement says.
  auto adopted = double_of(*first);
  ASSERT_TRUE(adopted);
  // Stream 3 falls inside the reserved range, so its reserved channel is adopted. It stays
  // ordered, though the announcement asked for unordered.
  EXPECT_EQ(adopted->init()->negotiated, std::uint16_t{3});
  EXPECT_EQ(adopted->init()->ordered, true);
  // One of the sixteen has been taken, so fifteen remain.
  EXPECT_EQ(room.client->reserved_recv_channels.try_lock().value()->size(), 15u);
  EXPECT_TRUE(room.client->recv_sctp_negotiated.load());
  // The receive transport is connected once, under its own id.
  ASSERT_EQ(room.fake->count("connectWebRtcTransport"), 1u);
  EXPECT_EQ(room.fake->requests()[0].data["transportId"], "recv-1");

  // Stream 20 was not reserved: a channel of its own, no second negotiation.
  const auto second = room.run(room.client->consume_data(
      announced("dc-20", json{{"streamId", 20}, {"ordered", false}, {"maxRetransmits", 65537}}, "unreliable_data_producer")));
  ASSERT_TRUE(second) << second.error().debug();
  auto created = double_of(*second);
  EXPECT_EQ(created->label(), "unreliable_data_producer");
  EXPECT_EQ(created->init()->negotiated, std::uint16_t{20});
  EXPECT_EQ(created->init()->ordered, false);
  // 65537 does not fit in 16 bits; its low 16 bits give 65537 - 65536 = 1.
  EXPECT_EQ(created->init()->max_retransmits, std::uint16_t{1});  // the low 16 bits
  // One create_data_channel more, and no second offer.
  EXPECT_EQ(room.recv_pc->calls().lines().size(), 16u + 3u + 1u);
  EXPECT_EQ(room.fake->count("connectWebRtcTransport"), 1u);
  EXPECT_EQ(room.client->data_consumers.try_read().value()->size(), 2u);

  const auto logged = log.take();
  EXPECT_EQ(count_of(logged, "[datachannel] reserved 16 recv SCTP stream id(s) ahead of newDataConsumer"), 1u);
  EXPECT_EQ(count_of(logged, "[datachannel] adopting reserved stream id=3"), 1u);
  EXPECT_EQ(count_of(logged, "[datachannel] recv SCTP negotiation complete"), 1u);
  // The parsed-params line shows the truncated retransmit limit as Some(1).
  EXPECT_EQ(count_of(logged, "[datachannel] parsed params id=dc-20: streamId=20 ordered=false maxRetransmits=Some(1)"),
            1u);
  EXPECT_EQ(count_of(logged, "[datachannel] consume_data DONE: id=dc-20 peer=peer-dc-20 streamId=20 ordered=false "
                             "reliability=UNRELIABLE totalConsumers=2"),
            1u);
}

// Creates the consume task and then awaits it. ok counts successes and done counts every
// completion, so the test can wait for all of them.
rt::Task<void> consume_into(std::shared_ptr<RoomClient> client, DataConsumerData data, std::atomic<int>* ok,
                            std::atomic<int>* done) {
  auto consuming = client->consume_data(std::move(data));
  auto got = co_await std::move(consuming);
  if (got) ok->fetch_add(1);
  done->fetch_add(1);
}

TEST(RoomDataConsume, AnnouncementsAtOnceNegotiateOnlyOnce) {
  Room room(true);
  std::atomic<int> ok{0}, done{0};
  constexpr int kAnnouncements = 6;
  for (int i = 0; i < kAnnouncements; ++i) {
    // Six at once, on streams 0, 5, 10, 15, 20 and 25, all racing for the first negotiation.
    room.runtime->spawn(consume_into(room.client, announced("dc-" + std::to_string(i), json{{"streamId", i * 5}}),
                                     &ok, &done));
  }
  ASSERT_TRUE(wait_until([&] { return done.load() == kAnnouncements; }));
  EXPECT_EQ(ok.load(), kAnnouncements);
  const auto lines = room.recv_pc->calls().lines();
  // One offer for all six. The call total checked next is 16 reservations + 3 negotiation steps +
  // one channel each for streams 20 and 25 = 21.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "set_remote_description(Offer)"), 1);
  // Sixteen reserved once; streams 20 and 25 were not among them.
  EXPECT_EQ(lines.size(), 16u + 3u + 2u);
  EXPECT_EQ(room.fake->count("connectWebRtcTransport"), 1u);
  EXPECT_EQ(room.client->data_consumers.try_read().value()->size(), std::size_t{kAnnouncements});
  // Streams 0, 5, 10 and 15 took reserved channels, leaving 12.
  EXPECT_EQ(room.client->reserved_recv_channels.try_lock().value()->size(), 16u - 4u);
}

TEST(RoomDataConsume, AFailedNegotiationLeavesFlagsClearAndTheNextAnnouncementTriesAgain) {
  Room room(true);
  // A reserved id that cannot be made is skipped with a warning.
  room.recv_pc->script().failures["create_data_channel"] = RtcAdapterError{RtcAdapterError::DataChannel, "busy"};
  // The scripted channel failure stays in place until it is cleared below. The first connect is
  // refused as well.
  room.fake->fail_next("connectWebRtcTransport", "transport gone");
  testing::LogLines log("tarnwick::room_client=warn", "tarnwick::room_client");
  const auto refused = room.run(room.client->consume_data(announced("dc-1", json{{"streamId", 1}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SdkError::rtc("transport gone"));
  EXPECT_EQ(count_of(log.take(), "[datachannel] stream id 0 not reserved: "), 1u);
  // The connect was refused: its flag is handed back, nothing is recorded.
  EXPECT_FALSE(room.client->recv_connected.load());
  EXPECT_FALSE(room.client->recv_sctp_negotiated.load());
  EXPECT_TRUE(room.client->data_consumers.try_read().value()->empty());

  room.recv_pc->script().failures.clear();
  const auto retried = room.run(room.client->consume_data(announced("dc-1", json{{"streamId", 1}})));
  ASSERT_TRUE(retried) << retried.error().debug();
  // A second connect was sent, so the refused one was not taken as done.
  EXPECT_EQ(room.fake->count("connectWebRtcTransport"), 2u);
  EXPECT_TRUE(room.client->recv_connected.load());
  // The data section is in the offer once, though two offers were built.
  const auto offer = room.recv_pc->remote_description();
  ASSERT_TRUE(offer);
  // find and rfind meet only when the section occurs exactly once.
  EXPECT_EQ(offer->sdp.find("m=application"), offer->sdp.rfind("m=application"));

  // A description step that fails is named, and the same id twice keeps the later.
  room.client->recv_sctp_negotiated.store(false);
  // The flag was cleared by hand just above, forcing a new negotiation that fails at
  // create_answer.
  room.recv_pc->script().failures["create_answer"] = RtcAdapterError{RtcAdapterError::Sdp, "no"};
  const auto broken = room.run(room.client->consume_data(announced("dc-2", json{{"streamId", 2}})));
  ASSERT_FALSE(broken);
  // The error names the failing step, followed by the adapter's SDP error text.
  EXPECT_EQ(broken.error(), SdkError::rtc("SCTP createAnswer failed: SDP error: no"));
  room.recv_pc->script().failures.clear();
  // Set by hand, so the next consume skips negotiation.
  room.client->recv_sctp_negotiated.store(true);
  // dc-1 again, now on stream 4. The table keeps one entry under dc-1, and it is the later
  // consumer.
  const auto again = room.run(room.client->consume_data(announced("dc-1", json{{"streamId", 4}})));
  ASSERT_TRUE(again);
  auto table = room.client->data_consumers.try_read().value();
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at("dc-1"), *again);
}

// The negotiation lock is held across the connect: a server that never
// answers it must not hold every later consume past the leave.
// A data consumer's set-up, left once `waiting` holds: it ends with the leave
// as a lost link, its claim on the connect handed back.
void leave_during_set_up(Room& room, const std::function<bool()>& waiting) {
  // Spawned with a future, so the test thread can see the consume end and read its result.
  auto consuming = rt::asio::co_spawn(room.runtime->executor(),
                                      room.client->consume_data(announced("dc-3", json{{"streamId", 3}})),
                                      rt::asio::use_future);
  ASSERT_TRUE(wait_until(waiting));
  // Still waiting at the point that waiting names.
  EXPECT_NE(consuming.wait_for(0s), std::future_status::ready);
  // Cancelling shutdown is the leave.
  room.client->shutdown.cancel();
  ASSERT_EQ(consuming.wait_for(kDeadline), std::future_status::ready);
  const auto got = consuming.get();
  ASSERT_FALSE(got);
  // The leave ends the consume as a closed channel.
  EXPECT_EQ(got.error().kind(), SdkError::Kind::ChannelClosed);
  EXPECT_FALSE(room.client->recv_connected.load());  // the next consume connects
}

TEST(RoomDataConsume, AnUnansweredConnectEndsWithTheLeaveAndHandsItsClaimBack) {
  Room room(true);
  // The fake records the connect but never answers it, so the count reaching 1 means the consume
  // is waiting for the reply.
  room.fake->silence("connectWebRtcTransport");
  leave_during_set_up(room, [&] { return room.fake->count("connectWebRtcTransport") == 1; });
  EXPECT_FALSE(room.client->recv_sctp_negotiated.load());
  EXPECT_TRUE(room.client->data_consumers.try_read().value()->empty());
}

// After a connect of unknown fate the SFU's refusal leaves the transport to
// be asked, under the same lock: that wait too ends at the leave, the claim
// handed back with the earlier connect's fate still unknown.
TEST(RoomDataConsume, AWaitOnTheTransportAfterARefusalEndsWithTheLeave) {
  testing::LogLines log("tarnwick::room_client=info", room_client::kLogTarget);
  Room room(true);
  // Marks an earlier connect whose outcome is unknown.
  room.client->recv_connect_unsettled.store(true);
  // Six deadlines, so that within the test only the leave can end the consume, never the wait's
  // own expiry.
  room.client->connect_confirm_wait.store(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline * 6));
  // The receive double reports Connecting, so the transport's own state stays undecided.
  room.recv_pc->emit_state(media::PeerConnectionState::Connecting);
  room.fake->fail_next("connectWebRtcTransport", "DTLS parameters were given before");
  // Leaves once the client logs that it is waiting on the transport after the refusal.
  leave_during_set_up(room, [&] { return !log.matching("so the transport decides").empty(); });
  // The earlier connect's fate stays unknown after the leave.
  EXPECT_TRUE(room.client->recv_connect_unsettled.load());
  EXPECT_FALSE(room.client->recv_sctp_negotiated.load());
}

TEST(RoomDataConsume, ReliabilityByLabelAndMessagesBecomeRoomEvents) {
  struct Row {
    std::optional<std::string> label;
    std::string reliability;
  };
  // Only an exact match of the unreliable label, case included, is unreliable; any other label, or
  // none, is reliable.
  const std::vector<Row> rows = {
      {"unreliable_data_producer", "UNRELIABLE"},
      {"Unreliable_data_producer", "RELIABLE"},
      {"reliable_data_producer", "RELIABLE"},
      {std::nullopt, "RELIABLE"},
  };
  Room room;
  // A new stream id for each row, so no row rebinds the stream of the row before it.
  std::uint16_t stream = 30;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label.value_or("(none)"));
    const auto got = room.run(room.client->consume_data(announced("dc", json{{"streamId", stream++}}, row.label)));
    ASSERT_TRUE(got) << got.error().debug();
    auto channel = double_of(*got);
    // The second field marks a text frame, so the first message arrives as binary and the second
    // as text.
    channel->deliver(media::RtcDataChannelMessage{{1, 2, 3}, false});
    channel->deliver(media::RtcDataChannelMessage{{'h', 'i'}, true});
    const auto events = room.drain_events();
    ASSERT_EQ(events.size(), 2u);
    const auto& binary = std::get<room_event::DataChannelMessage>(events[0]);
    EXPECT_EQ(binary.reliability, row.reliability);
    // The sender is the announced peer, which announced derives from the consumer id.
    EXPECT_EQ(binary.sender_id(), "peer-dc");
    EXPECT_EQ(binary.payload, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(binary.is_binary);
    EXPECT_GT(binary.arrival_ms, 0u);
    const auto& text = std::get<room_event::DataChannelMessage>(events[1]);
    EXPECT_FALSE(text.is_binary);
    EXPECT_EQ(text.payload, (std::vector<std::uint8_t>{'h', 'i'}));
    // Its handlers were registered open, close, message.
    const auto calls = channel->calls().lines();
    // The last three registrations on the channel.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"on_open", "on_close", "on_message"}));
  }
}

// The SFU may forward on a reserved stream before its announcement is
// answered: those frames become room events, first and in order.
TEST(RoomDataConsume, FramesOnAReservedStreamBeforeItsAnnouncementAreKept) {
  Room room(true);
  ASSERT_TRUE(room.run(room.client->consume_data(announced("dc-3", json{{"streamId", 3}}))));
  // Reserved channels are looked up by stream id; 7 was reserved by the first negotiation and is
  // still free.
  auto reserved = std::dynamic_pointer_cast<RtcDoubleChannel>(
      room.client->reserved_recv_channels.try_lock().value()->at(7));
  ASSERT_TRUE(reserved);
  // Two frames arrive on stream 7 before anyone has announced it.
  reserved->deliver(media::RtcDataChannelMessage{{'a'}, false});
  reserved->deliver(media::RtcDataChannelMessage{{'b'}, false});
  const auto got = room.run(room.client->consume_data(announced("dc-7", json{{"streamId", 7}})));
  ASSERT_TRUE(got);
  // On adoption, the same channel object carries on.
  EXPECT_EQ(double_of(*got), reserved);
  reserved->deliver(media::RtcDataChannelMessage{{'c'}, false});
  std::vector<std::uint8_t> order;
  for (const auto& e : room.drain_events()) {
    const auto& m = std::get<room_event::DataChannelMessage>(e);
    order.insert(order.end(), m.payload.begin(), m.payload.end());
  }
  // The buffered a and b come first, followed by c, which was delivered after the adoption.
  EXPECT_EQ(order, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(RoomDataConsume, AMessageAfterTheMeetingLoopEndedIsDroppedWithItsLine) {
  Room room;
  const auto got = room.run(room.client->consume_data(announced("dc-9", json{{"streamId", 9}})));
  ASSERT_TRUE(got);
  // Dropping the only receiver stands for the ended meeting loop, so the consumer's message has no
  // one to reach.
  room.events.reset();  // the meeting's event loop is gone
  testing::LogLines log("tarnwick::room_client::services=debug", "tarnwick::room_client::services");
  double_of(*got)->deliver(media::RtcDataChannelMessage{{1}, false});
  // The message is dropped with one debug line naming the consumer.
  EXPECT_EQ(count_of(log.take(), "[datachannel] id=dc-9: dropping a message that arrived after the meeting was left"),
            1u);
  // A channel that closes stays recorded.
  double_of(*got)->close_remote();
  // Still one entry after the remote close.
  EXPECT_EQ(room.client->data_consumers.try_read().value()->size(), 1u);
}

TEST(RoomDataConsume, TheTaskLogsAFailureAndRecordsNothing) {
  Room room;
  *room.client->recv_transport.try_lock().value() = nullptr;
  // The receive transport slot was just emptied, so the consume must fail. Errors of the message
  // loop's target are captured.
  testing::LogLines log("tarnwick::room_client::message_loop=error", "tarnwick::room_client::message_loop");
  // consume_data_task itself completes; its failure appears only as the logged error.
  ASSERT_TRUE(room.runtime->block_on(message_loop::consume_data_task(room.client, announced("dc-5", json{{"streamId", 5}}))));
  EXPECT_EQ(count_of(log.take(),
                     "[datachannel] consume_data failed for id=dc-5: RTC error: No recv transport for SCTP"),
            1u);
  // Nothing is recorded for the failed consume.
  EXPECT_TRUE(room.client->data_consumers.try_read().value()->empty());
}

// The SFU gives a freed stream id to the next announcement: the consumer
// bound to it goes, its channel closed, before the new one is made, so no
// message on the id is reported under the departed peer.
TEST(RoomDataConsume, AStreamIdAnnouncedAgainDropsTheOldConsumerAndClosesItsChannelFirst) {
  Room room;
  testing::LogLines log("tarnwick::room_client::services=debug", "tarnwick::room_client::services");
  // dc-b binds stream 2 for peer-b.
  auto of_b = announced("dc-b", json{{"streamId", 2}});
  of_b.peerId = "peer-b";
  const auto first = room.run(room.client->consume_data(of_b));
  ASSERT_TRUE(first) << first.error().debug();
  const auto old = double_of(*first);
  // Opened, so its later close produces a STATE=CLOSED line.
  old->open();

  auto of_c = announced("dc-c", json{{"streamId", 2}});
  of_c.peerId = "peer-c";
  // dc-c is announced on the same stream 2.
  const auto second = room.run(room.client->consume_data(of_c));
  ASSERT_TRUE(second) << second.error().debug();
  const auto fresh = double_of(*second);
  ASSERT_NE(fresh, old);
  // The old channel received a close call.
  EXPECT_TRUE(old->calls().contains("close"));
  EXPECT_EQ(fresh->init()->negotiated, std::uint16_t{2});
  {
    const auto table = room.client->data_consumers.try_read().value();
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ(table->begin()->first, "dc-c");
  }
  (void)room.drain_events();
  fresh->deliver(media::RtcDataChannelMessage{{7}, true});
  auto events = room.drain_events();
  ASSERT_EQ(events.size(), 1u);
  // A message on stream 2 is now reported as peer-c's.
  EXPECT_EQ(std::get<room_event::DataChannelMessage>(events[0]).sender_id(), "peer-c");

  // The old channel closed before the new one was made.
  std::vector<std::string> order;
  // Keeps only the three lines whose order matters, each cut to start at its [datachannel] tag.
  for (const auto& l : log.take()) {
    if (l.find("rebound") != std::string::npos || l.find("STATE=CLOSED id=dc-b") != std::string::npos ||
        l.find("channel created id=dc-c") != std::string::npos) {
      order.push_back(l.substr(l.find("[datachannel]")));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "[datachannel] stream id 2 rebound: dropping data consumer id=dc-b of peer peer-b",
                       "[datachannel] STATE=CLOSED id=dc-b peer=peer-b",
                       "[datachannel] channel created id=dc-c streamId=2 initialState=Connecting reliability=RELIABLE"}));

  // A binding whose consumer already went (the peer's own close removed it)
  // drops nothing more, and the returning peer is heard under its id.
  (*room.client->data_consumers.try_write().value()).clear();
  // The table was emptied by hand, as a peer's own close would leave it, while stream 2 is still
  // bound to dc-c's channel. That channel's call count is noted to show that no close follows.
  const std::size_t closes = fresh->calls().lines().size();
  const auto third = room.run(room.client->consume_data(of_b));
  ASSERT_TRUE(third) << third.error().debug();
  // No close reached the channel bound to stream 2 this time.
  EXPECT_EQ(fresh->calls().lines().size(), closes);
  double_of(*third)->deliver(media::RtcDataChannelMessage{{8}, true});
  events = room.drain_events();
  ASSERT_EQ(events.size(), 1u);
  // The returning peer-b is heard under its own id.
  EXPECT_EQ(std::get<room_event::DataChannelMessage>(events[0]).sender_id(), "peer-b");
}

}  // namespace
}  // namespace teleop::sdk::room_data_test
