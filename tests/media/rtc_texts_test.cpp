// The WebRTC interfaces' vocabulary: enumeration texts, error display, kind
// names and the defaults every implementation shares.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/rtc/rtc.hpp"
#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"

namespace teleop::media {
namespace {

// Each enum's numeric value indexes its text: the peer-connection order puts disconnected before
// failed, the ICE order adds checking and completed and puts failed before disconnected, and both
// end in unspecified.
TEST(RtcTexts, StatesKeepTheirTwoOrders) {
  const std::vector<std::string_view> pc{"new", "connecting", "connected", "disconnected", "failed", "closed",
                                         "unspecified"};
  for (std::size_t i = 0; i < pc.size(); ++i) EXPECT_EQ(to_text(static_cast<PeerConnectionState>(i)), pc[i]);
  const std::vector<std::string_view> ice{"new",    "checking",     "connected", "completed",
                                          "failed", "disconnected", "closed",    "unspecified"};
  for (std::size_t i = 0; i < ice.size(); ++i) EXPECT_EQ(to_text(static_cast<IceConnectionState>(i)), ice[i]);
  // Direction texts are capitalised, unlike the lower-case state texts.
  const std::vector<std::string_view> dir{"Sendrecv", "Sendonly", "Recvonly", "Inactive", "Unspecified"};
  for (std::size_t i = 0; i < dir.size(); ++i) EXPECT_EQ(to_text(static_cast<RtcTransceiverDirection>(i)), dir[i]);
}

TEST(RtcTexts, ErrorsShowTheirPrefixAndOtherShowsTheTextAlone) {
  const struct {
    RtcAdapterError::Kind kind;
    std::string_view shown;
  } cases[] = {
      {RtcAdapterError::Rtc, "RTC error: x"},          {RtcAdapterError::Sdp, "SDP error: x"},
      {RtcAdapterError::Ice, "ICE error: x"},          {RtcAdapterError::DataChannel, "Data channel error: x"},
      {RtcAdapterError::TypeMismatch, "Type mismatch: x"}, {RtcAdapterError::NotSupported, "Not supported: x"},
      {RtcAdapterError::Other, "x"},
  };
  // Every kind but Other prefixes its label to the message; Other shows "x" alone.
  for (const auto& c : cases) EXPECT_EQ((RtcAdapterError{c.kind, "x"}.display()), c.shown);
}

TEST(RtcTexts, KindFromNameIsAudioOnlyForAudioInAnyCase) {
  const struct {
    std::string_view name;
    MediaKind want;
  } cases[] = {{"audio", MediaKind::Audio}, {"AUDIO", MediaKind::Audio}, {"Audio", MediaKind::Audio},
               {"video", MediaKind::Video}, {"screen", MediaKind::Video}, {"", MediaKind::Video},
               {"audio ", MediaKind::Video}, {"audi", MediaKind::Video}};
  // The match ignores case but is exact otherwise, so a trailing space, a prefix such as "audi",
  // an empty name or any other word all fall back to Video.
  for (const auto& c : cases) EXPECT_EQ(MediaKind::from_name(c.name), c.want) << c.name;
  // text() is lower case while debug_name() is capitalised.
  EXPECT_EQ(MediaKind(MediaKind::Audio).text(), "audio");
  EXPECT_EQ(MediaKind(MediaKind::Video).debug_name(), "Video");
}

TEST(RtcDefaults, MediaConfigAndTheTwoInterfaceDefaults) {
  WebRtcApi api;
  const auto cfg = api.media_config();
  // VP8 must come before H264, and audio offers opus alone.
  EXPECT_EQ(cfg.video_codecs, (std::vector<std::string>{"VP8", "H264"}));
  EXPECT_EQ(cfg.audio_codecs, (std::vector<std::string>{"opus"}));
  // Eight switches, all on except the sixth.
  EXPECT_EQ(cfg.switches, (std::vector<bool>{true, true, true, true, true, false, true, true}));
}

TEST(RtcDefaults, LocalCapabilitiesAreTheFixedTable) {
  // The capabilities come as JSON in a fixed order: opus, then VP8, then H264.
  const auto caps = *WebRtcApi().rtp_capabilities();
  ASSERT_EQ(caps["codecs"].size(), 3u);
  EXPECT_EQ(caps["codecs"][0]["mimeType"], "audio/opus");
  EXPECT_EQ(caps["codecs"][0]["preferredPayloadType"], 111);
  EXPECT_EQ(caps["codecs"][1]["mimeType"], "video/VP8");
  // The video codecs carry no channels key.
  EXPECT_FALSE(caps["codecs"][1].contains("channels"));
  EXPECT_EQ(caps["codecs"][2]["parameters"]["profile-level-id"], "42e01f");
  EXPECT_EQ(caps["codecs"][2]["parameters"]["packetization-mode"], 1);
  // Both video codecs list four feedback entries, exactly one of which has a parameter, and that
  // parameter is "fir".
  for (int c : {1, 2}) {
    const auto& fb = caps["codecs"][c]["rtcpFeedback"];
    ASSERT_EQ(fb.size(), 4u);
    int with_parameter = 0;
    for (const auto& f : fb) {
      if (f.contains("parameter")) {
        ++with_parameter;
        EXPECT_EQ(f["parameter"], "fir");
      }
    }
    EXPECT_EQ(with_parameter, 1);
  }
  const auto& exts = caps["headerExtensions"];
  // Three header extensions; the first is for audio and the third uses id 7.
  ASSERT_EQ(exts.size(), 3u);
  EXPECT_EQ(exts[0]["kind"], "audio");
  EXPECT_EQ(exts[2]["preferredId"], 7);
  EXPECT_EQ(exts[2]["uri"], "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time");
}

}  // namespace
}  // namespace teleop::media
