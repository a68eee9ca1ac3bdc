// The signalling vocabulary, the participant modes and the track settings
// registry.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/vocabulary/track_settings.hpp"
#include "sdk/vocabulary/vocabulary.hpp"

namespace teleop::sdk {
namespace {

// For every RemoteEvent kind: its wire name parses back to that kind, no two kinds share a wire
// name, and the display name is the wire name with its first letter raised. The display name
// itself is rejected by from_method.
TEST(Vocabulary, EveryKindRoundTripsThroughItsWireName) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < RemoteEvent::kCount; ++i) {
    const RemoteEvent e(static_cast<RemoteEvent::Kind>(i));
    const auto back = RemoteEvent::from_method(e.method());
    ASSERT_TRUE(back.has_value()) << e.method();
    EXPECT_EQ(back->kind(), i) << e.method();
    EXPECT_TRUE(seen.insert(e.method()).second) << "repeated " << e.method();
    // The display name is the wire name with its first letter raised.
    const std::string_view d = e.display_name();
    ASSERT_EQ(d.size(), e.method().size());
    // toupper takes an unsigned char value, hence the cast; it returns an int, compared here with
    // the char.
    EXPECT_EQ(d[0], std::toupper(static_cast<unsigned char>(e.method()[0])));
    EXPECT_EQ(d.substr(1), e.method().substr(1));
    // The display name itself is no wire name.
    EXPECT_FALSE(RemoteEvent::from_method(d).has_value()) << d;
  }
  std::set<std::string_view> methods;
  // Request wire names are non-empty and distinct among themselves. The next test shows they can
  // still match event names.
  for (std::size_t i = 0; i < RequestMethod::kCount; ++i) {
    const auto w = RequestMethod(static_cast<RequestMethod::Value>(i)).as_str();
    EXPECT_FALSE(w.empty());
    EXPECT_TRUE(methods.insert(w).second) << "repeated " << w;
  }
}

// from_method accepts only an exact, case-sensitive, full-length match: case changes, padding, an
// empty string and non-event words all fail.
TEST(Vocabulary, FromMethodIsAWholeByteExactMatch) {
  const struct {
    std::string_view text;
    std::optional<int> kind;
  } cases[] = {
      {"newPeer", 0},
      {"NewPeer", std::nullopt},
      {"newpeer", std::nullopt},
      {" newPeer", std::nullopt},
      {"newPeer ", std::nullopt},
      {"", std::nullopt},
      {"enableMic", 37},
      {"enabledMic", 38},
      {"close", 42},
      {"restartIce", 43},
      {"iceRestarted", 44},
      {"mediaRelayRequestResponse", 57},
      {"mediaRelayRequestReceived", 58},
      {"consumerPaused", 5},
      {"consumerPausedSubManager", 7},
      {"join", std::nullopt},
      {"produce", std::nullopt},
      {std::string_view("close\0", 6), std::nullopt},
      {"participantMediaStateChangedX", std::nullopt},  // longer than any name
  };
  for (const auto& c : cases) {
    const auto got = RemoteEvent::from_method(c.text);
    if (c.kind) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(static_cast<int>(got->kind()), *c.kind) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  // enableMic and enabledMic differ by one letter and must map to distinct kinds, 37 and 38.
  EXPECT_NE(RemoteEvent::from_method("enableMic"), RemoteEvent::from_method("enabledMic"));
  EXPECT_EQ(RemoteEvent(RemoteEvent::ConsumerPausedSubManager).display_name(), "ConsumerPausedSubManager");
  EXPECT_EQ(RemoteEvent(RemoteEvent::Error).display_name(), "Error");
}

// Seven words are both request methods and event names, with different numbers in each. For
// example "close" is request 55 but event 42, so a number means nothing without its vocabulary.
TEST(Vocabulary, SharedWordsCarryDifferentNumbers) {
  const struct {
    std::string_view word;
    int request;
    int kind;
  } shared[] = {{"pinStateChanged", 28, 29}, {"iceRestarted", 29, 44},      {"restartIce", 54, 43},
                {"close", 55, 42},           {"agentStateChanged", 56, 47}, {"agentTranscript", 57, 48},
                {"agentMetrics", 58, 49}};
  for (const auto& s : shared) {
    EXPECT_EQ(RequestMethod(static_cast<RequestMethod::Value>(s.request)).as_str(), s.word);
    const auto k = RemoteEvent::from_method(s.word);
    ASSERT_TRUE(k.has_value()) << s.word;
    EXPECT_EQ(static_cast<int>(k->kind()), s.kind) << s.word;
  }
  // The one request name checked here with hyphens, while the others are camelCase.
  EXPECT_EQ(RequestMethod(RequestMethod::ParticipantModeChanged).as_str(), "participant-mode-changed");
  EXPECT_EQ(RequestMethod::ParticipantModeChanged, 27);
  EXPECT_EQ(RequestMethod(static_cast<RequestMethod::Value>(55)).as_str(), "close");
  EXPECT_EQ(RequestMethod(RequestMethod::GetRouterRtpCapabilities).as_str(), "getRouterRtpCapabilities");
  EXPECT_EQ(RequestMethod(RequestMethod::AgentMetrics).as_str(), "agentMetrics");
}

// parse maps the five upper-case names exactly; any other text, including "SIGNALING_ONLY" with
// one L, lower case or a trailing space, gives Unknown rather than failing.
TEST(Vocabulary, ParticipantModeParsesExactNamesOnly) {
  const struct {
    std::string_view text;
    ParticipantMode::Value want;
  } cases[] = {
      {"CONFERENCE", ParticipantMode::Conference},  {"VIEWER", ParticipantMode::Viewer},
      {"SEND_AND_RECV", ParticipantMode::SendAndRecv}, {"RECV_ONLY", ParticipantMode::RecvOnly},
      {"SIGNALLING_ONLY", ParticipantMode::SignallingOnly}, {"SIGNALING_ONLY", ParticipantMode::Unknown},
      {"viewer", ParticipantMode::Unknown},         {"Viewer", ParticipantMode::Unknown},
      {"VIEWER ", ParticipantMode::Unknown},        {"", ParticipantMode::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ParticipantMode::parse(c.text).value(), c.want) << c.text;
  // Values 0 through 4 are the five named modes, and each survives name() then parse().
  for (int v = 0; v < 5; ++v) {
    const ParticipantMode m(static_cast<ParticipantMode::Value>(v));
    EXPECT_EQ(ParticipantMode::parse(m.name()), m);
  }
  // Unknown's name is empty, consistent with parse("") giving Unknown.
  EXPECT_EQ(ParticipantMode(ParticipantMode::Unknown).name(), "");
}

// Encodings with rids r0, r1 and so on, a zero middle field and the given kbit/s.
std::vector<EncodingSetting> layers(std::initializer_list<std::uint32_t> kbps) {
  std::vector<EncodingSetting> out;
  int i = 0;
  for (auto k : kbps) out.push_back({"r" + std::to_string(i++), 0, k});
  return out;
}

TEST(TrackSettings, KeysAndFirstWrites) {
  // An empty rid gives the bare track name, and any other rid is joined with a colon.
  EXPECT_EQ(track_settings::key("cam", ""), "cam");
  EXPECT_EQ(track_settings::key("cam", "h"), "cam:h");

  EXPECT_FALSE(track_settings::get("never-written").has_value());
  // A first write creates the entry even when it stores only false, and the stored snapshot equals
  // a default one.
  track_settings::set_share("share-false", false);
  const auto s = track_settings::get("share-false");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, TrackSettingsSnapshot{});

  // Writes under an empty key are ignored, so no entry ever appears for it.
  track_settings::set_share("", true);
  track_settings::set_encodings("", "h", layers({1}));
  EXPECT_FALSE(track_settings::get("").has_value());
}

// An encodings list replaces the stored one only when its length differs. The rid is always
// updated, and an empty list keeps the old encodings.
TEST(TrackSettings, EncodingsReplacedOnlyWhenTheirNumberChanges) {
  const std::string k = "enc-track";
  track_settings::set_encodings(k, "h", layers({100, 200, 300}));
  track_settings::set_encodings(k, "h", layers({111, 222, 333}));
  EXPECT_EQ(track_settings::get(k)->encodings, layers({100, 200, 300}));

  track_settings::set_encodings(k, "q", {});
  EXPECT_EQ(track_settings::get(k)->rid, "q");
  EXPECT_EQ(track_settings::get(k)->encodings, layers({100, 200, 300}));

  track_settings::set_encodings(k, "q", layers({5, 6}));
  EXPECT_EQ(track_settings::get(k)->encodings, layers({5, 6}));

  // set_share leaves the layer table untouched, so it stays empty.
  track_settings::set_share(k, true);
  EXPECT_TRUE(track_settings::get(k)->share);
  EXPECT_TRUE(track_settings::get(k)->layers.empty());
}

// Eight threads spin until all have started, then create the same key at once. All must receive
// one shared object, and every write of two encodings leaves the size at 2.
TEST(TrackSettings, ConcurrentFirstEntriesShareOneObject) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<TrackSettings>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[i] = track_settings::entry("raced-key");
      track_settings::set_encodings("raced-key", "r" + std::to_string(i), layers({1, 2}));
      (void)track_settings::get("raced-key");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : got) EXPECT_EQ(e.get(), got[0].get());
  EXPECT_EQ(track_settings::get("raced-key")->encodings->size(), 2u);
}

}  // namespace
}  // namespace teleop::sdk
