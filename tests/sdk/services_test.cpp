// The data channels' callbacks: their log lines, and received messages
// handed on as room events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "rt/broadcast.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/services.hpp"

namespace teleop::sdk {
namespace {

// Everything is off except the room client's target at debug, so the capture sees only the
// callbacks' lines and take_debug can insist on DEBUG.
constexpr std::string_view kFilter = "off,tarnwick::room_client=debug";

// The lines since the last take, each without its "[tarnwick] note: " and
// at DEBUG.
std::vector<std::string> take_debug(testing::LogLines& logs) {
  std::vector<std::string> out;
  for (auto& line : logs.take_lines()) {
    // Every line must be at DEBUG; a failure prints its text to show which line it was.
    EXPECT_EQ(line.level, util::log::Level::Debug) << line.text;
    const auto prefix = util::log::prefix(line.level);
    EXPECT_EQ(line.text.substr(0, prefix.size()), prefix);
    // std::min keeps substr in range: a line shorter than its prefix, already reported above,
    // gives an empty string instead of throwing std::out_of_range.
    out.push_back(line.text.substr(std::min(prefix.size(), line.text.size())));
  }
  return out;
}

// Milliseconds since the epoch on the system clock; the message test brackets each arrival_ms
// between two of these readings.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Making a callback logs nothing; each call logs one line with the values captured at creation, as
// the exact two-line results show.
TEST(DataChannelCallbacks, StateLinesWithTheirCapturedValues) {
  testing::LogLines logs(kFilter, services::kLogTarget);
  const auto producer_open = services::on_data_producer_open("reliable_data_producer");
  const auto producer_close = services::on_data_producer_close("unreliable_data_producer");
  producer_open();
  producer_close();
  EXPECT_EQ(take_debug(logs), (std::vector<std::string>{"[datachannel] PRODUCER STATE=OPEN label=reliable_data_producer",
                                                    "[datachannel] PRODUCER STATE=CLOSED label=unreliable_data_producer"}));

  // A consumer's channel opens and closes: one line each, nothing else.
  const auto consumer_open = services::on_data_consumer_open("dc-1", "peer-9", "reliable_data_producer");
  const auto consumer_close = services::on_data_consumer_close("dc-1", "peer-9");
  consumer_open();
  consumer_close();
  EXPECT_EQ(take_debug(logs), (std::vector<std::string>{
                             "[datachannel] STATE=OPEN id=dc-1 peer=peer-9 label=reliable_data_producer",
                             "[datachannel] STATE=CLOSED id=dc-1 peer=peer-9"}));

  // Called again and again, each call logs the same captured values; the
  // callback outlives the texts it was made from.
  std::function<void()> held;
  {
    std::string label = "unreliable_data_producer";
    // label is changed and then destroyed before held runs, so the three lines can only read
    // unreliable_data_producer if the callback kept its own copy of the text.
    held = services::on_data_producer_open(label);
    label.assign("changed");
  }
  for (int i = 0; i < 3; ++i) held();
  EXPECT_EQ(take_debug(logs), std::vector<std::string>(3, "[datachannel] PRODUCER STATE=OPEN label=unreliable_data_producer"));
}

TEST(DataChannelCallbacks, RoomClientLinesAreOffUnderTheDefaultFilter) {
  // This filter names three other targets at warn and nothing for the room client, so the room
  // client's lines fall under "off".
  testing::LogLines logs("off,tarnwick_teleop=warn,tarnwick_teleop_core=warn,tarnwick_teleop_ffi=warn");
  services::on_data_producer_open("reliable_data_producer")();
  auto [tx, rx] = rt::broadcast<RoomEvent>(kRoomEventSlots);
  // rx is still alive here, so it is the ordinary path, not the drop path, that must stay silent.
  services::on_data_consumer_message("dc", "p", std::string(services::kReliable), tx)({{1, 2}, false});
  // The room client's own target stays off too, warnings included.
  EXPECT_TRUE(room_client::read_join_peers(nlohmann::json()).empty());
  // take() rather than take_debug: a line at any level, not just DEBUG, fails the test.
  EXPECT_TRUE(logs.take().empty());
}

TEST(DataChannelCallbacks, AMessageBecomesOneEventWithItsBytes) {
  testing::LogLines logs(kFilter, services::kLogTarget);
  auto [tx, rx] = rt::broadcast<RoomEvent>(kRoomEventSlots);
  // rx must stay alive until the drain below; once every receiver is gone the callback drops
  // messages, as the next test shows.
  const auto on_message =
      services::on_data_consumer_message("dc-7", "peer-with-a-long-uuid-like-identifier", std::string(services::kUnreliable), tx);

  const std::uint64_t before = now_ms();
  // The flag marks text: true here comes out as is_binary false, and false on the next message
  // comes out as is_binary true.
  on_message(media::RtcDataChannelMessage{{'h', 'i', '!'}, true});
  on_message(media::RtcDataChannelMessage{{0x00, 0xff}, false});
  const std::uint64_t after = now_ms();

  std::vector<room_event::DataChannelMessage> got;
  // try_recv does not block, so the loop ends once the queued events are read; each value holds a
  // pointer to the RoomEvent variant, which get_if inspects.
  while (auto item = rx.try_recv()) {
    ASSERT_TRUE(item->has_value());
    const auto* m = std::get_if<room_event::DataChannelMessage>(item->value().get());
    ASSERT_NE(m, nullptr);
    got.push_back(*m);
  }
  // Exactly one event per message, and none for the log lines.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, (std::vector<std::uint8_t>{'h', 'i', '!'}));
  EXPECT_FALSE(got[0].is_binary);  // it arrived as text
  EXPECT_EQ(got[1].payload, (std::vector<std::uint8_t>{0x00, 0xff}));
  EXPECT_TRUE(got[1].is_binary);
  for (const auto& m : got) {
    EXPECT_EQ(m.sender_id(), "peer-with-a-long-uuid-like-identifier");
    EXPECT_EQ(m.reliability, "UNRELIABLE");
    // The callback stamps arrival_ms itself when it runs, since the message it is given carries no
    // time.
    EXPECT_GE(m.arrival_ms, before);
    EXPECT_LE(m.arrival_ms, after);
  }
  EXPECT_EQ(take_debug(logs), (std::vector<std::string>{
                             "[datachannel] MESSAGE id=dc-7 from=peer-with-a-long-uuid-like-identifier "
                             "reliability=UNRELIABLE bytes=3 is_binary=false",
                             "[datachannel] MESSAGE id=dc-7 from=peer-with-a-long-uuid-like-identifier "
                             "reliability=UNRELIABLE bytes=2 is_binary=true"}));
}

TEST(DataChannelCallbacks, AMessageAfterTheMeetingLeftIsDroppedAndSaysSo) {
  testing::LogLines logs(kFilter, services::kLogTarget);
  auto [tx, rx] = rt::broadcast<RoomEvent>(kRoomEventSlots);
  const auto on_message = services::on_data_consumer_message("dc-3", "p", std::string(services::kReliable), tx);
  { auto gone = std::move(rx); }
  on_message(media::RtcDataChannelMessage{{1, 2, 3}, false});
  // The MESSAGE line is still written first; the drop line follows it.
  EXPECT_EQ(take_debug(logs), (std::vector<std::string>{
                             "[datachannel] MESSAGE id=dc-3 from=p reliability=RELIABLE bytes=3 is_binary=true",
                             "[datachannel] id=dc-3: dropping a message that arrived after the meeting was left"}));
}

// The message callback keeps the sender from event_sender(), not the client: the client's last
// owner lets go and the weak pointer expires, yet the receiver still gets the event.
TEST(DataChannelCallbacks, AHeldCallbackDoesNotKeepTheClientAlive) {
  testing::LogLines logs(kFilter, services::kLogTarget);
  auto [client, rx] = RoomClient::create(ClientConfig{}, nullptr);
  std::function<void(media::RtcDataChannelMessage)> on_message =
      services::on_data_consumer_message("dc-9", "p", std::string(services::kReliable), client->event_sender());
  std::function<void()> on_open = services::on_data_consumer_open("dc-9", "p", "reliable_data_producer");
  std::weak_ptr<RoomClient> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired());

  // The meeting's receiver still gets what arrives; once it is gone too, the
  // message is dropped and said to be.
  on_message(media::RtcDataChannelMessage{{7}, false});
  auto got = rx.try_recv();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_NE(std::get_if<room_event::DataChannelMessage>(got->value().get()), nullptr);
  { auto gone = std::move(rx); }
  on_message(media::RtcDataChannelMessage{{8}, false});
  on_open();
  // One drop line only: the first message found rx alive, the second did not; the open callback
  // still logs after the client is gone.
  EXPECT_EQ(logs.count("dropping a message that arrived after the meeting was left"), 1u);
  EXPECT_EQ(logs.count("STATE=OPEN id=dc-9"), 1u);
}

}  // namespace
}  // namespace teleop::sdk
