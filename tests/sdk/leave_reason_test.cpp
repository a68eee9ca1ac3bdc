// Leave reasons read from a peer-closed notification, and the texts logs
// show for the room side's enumerations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/signalling/sdk_error.hpp"
#include "sdk/vocabulary/vocabulary.hpp"

namespace teleop::sdk {
namespace {

// Only the listed codes map to a reason, and each neighbour of a listed code reads as Unknown;
// 66537 shows the value is not cut to 16 bits, and a negative, fractional, quoted, null or
// uint64-maximum value is refused rather than converted.
TEST(LeaveReason, ReadsOnlyListedNonNegativeIntegers) {
  const struct {
    const char* json;  // null: the key is missing
    LeaveReason want;
  } cases[] = {
      {"1001", LeaveReason::WebsocketDisconnected}, {"1011", LeaveReason::DuplicateParticipant},
      {"1101", LeaveReason::ManualLeaveCalled},     {"1104", LeaveReason::SwitchRoomFailed},
      {"1103", LeaveReason::JoinRoomFailed},        {"1000", LeaveReason::Unknown},
      {"1012", LeaveReason::Unknown},               {"1102", LeaveReason::Unknown},
      {"1105", LeaveReason::Unknown},               {"66537", LeaveReason::Unknown},  // low 16 bits 1001
      {"-1", LeaveReason::Unknown},                 {"1003.0", LeaveReason::Unknown},
      {"\"1003\"", LeaveReason::Unknown},           {"null", LeaveReason::Unknown},
      {"18446744073709551615", LeaveReason::Unknown}, {nullptr, LeaveReason::Unknown},
  };
  for (const auto& c : cases) {
    // A null entry stands for the missing key, so the reader gets a null pointer instead of a
    // parsed value.
    if (c.json == nullptr) {
      EXPECT_EQ(leave_reason_from(nullptr), c.want);
      continue;
    }
    const auto v = nlohmann::json::parse(c.json);
    EXPECT_EQ(leave_reason_from(&v), c.want) << c.json;
  }
}

// Each reason's code, read back through leave_reason_from, gives the same reason; Unknown has its
// own code, 1007, which reads back as Unknown.
TEST(LeaveReason, CodesAndTexts) {
  const struct {
    LeaveReason r;
    std::uint16_t code;
    std::string_view text;
  } cases[] = {
      {LeaveReason::WebsocketDisconnected, 1001, "WebsocketDisconnected"},
      {LeaveReason::RemovePeerMediaRelayStop, 1004, "RemovePeerMediaRelayStop"},
      {LeaveReason::Unknown, 1007, "Unknown"},
      {LeaveReason::DuplicateParticipant, 1011, "DuplicateParticipant"},
      {LeaveReason::SwitchRoomFailed, 1104, "SwitchRoomFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(c.r), c.code);
    EXPECT_EQ(name(c.r), c.text);
    // The code is built as an unsigned JSON number, so the reader must accept that form as well as
    // the parsed one above.
    const nlohmann::json v = c.code;
    EXPECT_EQ(leave_reason_from(&v), c.r) << c.code;
  }
}

// Kinds 0, 33, 42 and 58 are spot-checked by text; the loop then checks every kind below kCount.
TEST(RemoteEventTexts, AreTheWireNamesWithAnUpperCaseInitial) {
  EXPECT_EQ(RemoteEvent(static_cast<RemoteEvent::Kind>(0)).display_name(), "NewPeer");
  EXPECT_EQ(RemoteEvent(static_cast<RemoteEvent::Kind>(33)).display_name(), "PubsubMessage");
  EXPECT_EQ(RemoteEvent(static_cast<RemoteEvent::Kind>(42)).display_name(), "Close");
  EXPECT_EQ(RemoteEvent(static_cast<RemoteEvent::Kind>(58)).display_name(), "MediaRelayRequestReceived");
  for (std::size_t k = 0; k < RemoteEvent::kCount; ++k) {
    const RemoteEvent e(static_cast<RemoteEvent::Kind>(k));
    const auto wire = e.method();
    const auto shown = e.display_name();
    // Equal lengths are checked first, so the comparison from the second character covers the
    // whole text.
    ASSERT_EQ(wire.size(), shown.size()) << k;
    EXPECT_EQ(shown.substr(1), wire.substr(1)) << k;
    EXPECT_TRUE(shown[0] >= 'A' && shown[0] <= 'Z') << shown;
  }
}

}  // namespace
}  // namespace teleop::sdk
