// The offer readers over offers the WebRTC adapter wrote itself, committed
// with what each read must give. The writer below made them; run it again
// (--gtest_also_run_disabled_tests --gtest_filter='*WriteOffers*') when the
// adapter's offers change, and check the new texts by eye against the reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdp_support.hpp"

namespace teleop::sdk::sdp_fixture_test {
namespace {

using sdp_testing::sample_track;

#ifdef TELEOP_GST_REGISTRY
const bool kRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

using nlohmann::json;

const std::filesystem::path kDir = std::filesystem::path(TELEOP_TEST_DATA) / "sdp";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


TEST(SdpFixtures, DISABLED_WriteOffers) {
  auto runtime = *rt::Runtime::start("sdp-fixtures", 1);
  media::WebRtcApi api;
  auto write = [&](const char* name, auto&& add) {
    auto pc = **runtime->block_on(api.create_peer_connection({}));
    add(*pc);
    auto offer = **runtime->block_on(pc->create_offer());
    std::ofstream(kDir / name, std::ios::binary) << offer.sdp;
    (void)runtime->block_on(pc->close());
  };
  write("vp8.sdp", [&](media::RtcPeerConnection& pc) {
    ASSERT_TRUE(*runtime->block_on(pc.add_track(sample_track("cam-0", "video/VP8", 90000, media::MediaKind::Video), {})));
  });
  write("audio_video.sdp", [&](media::RtcPeerConnection& pc) {
    ASSERT_TRUE(*runtime->block_on(pc.add_track(sample_track("mic-0", "audio/opus", 48000, media::MediaKind::Audio), {})));
    ASSERT_TRUE(*runtime->block_on(pc.add_track(sample_track("cam-0", "video/VP8", 90000, media::MediaKind::Video), {})));
  });
  write("data.sdp", [&](media::RtcPeerConnection& pc) {
    media::RtcDataChannelInit init;
    init.negotiated = 0;
    ASSERT_TRUE(*runtime->block_on(pc.create_data_channel("reliable", init)));
  });
}

// Each fixture's expected reads: per kind the mid and RTP parameters (or the
// error), the extmap fallback, and the DTLS parameters.
TEST(SdpFixtures, ReadsMatchWhatTheAdapterOffered) {
  for (const char* name : {"vp8", "audio_video", "data"}) {
    SCOPED_TRACE(name);
    const auto offer = read_file(kDir / (std::string(name) + ".sdp"));
    ASSERT_FALSE(offer.empty());
    const auto expected = json::parse(read_file(kDir / (std::string(name) + ".expected.json")));
    for (const char* kind : {"audio", "video"}) {
      SCOPED_TRACE(kind);
      const auto& want = expected.at(kind);
      const auto mid = sdp::find_mid_for_kind(offer, kind);
      EXPECT_EQ(mid ? json(*mid) : json(), want.at("mid"));
      const auto params = sdp::extract_rtp_params_from_offer(offer, kind, mid);
      if (want.contains("error")) {
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(params.error(), SdkError::rtc(want.at("error").get<std::string>()));
      } else {
        ASSERT_TRUE(params.has_value()) << params.error().debug();
        EXPECT_EQ(*params, want.at("rtpParameters")) << params->dump(2);
      }
      EXPECT_EQ(sdp::extmaps_for_kind(offer, kind), want.at("extmaps"));
    }
    EXPECT_EQ(sdp::extract_dtls_parameters(offer), expected.at("dtls"));
  }
}

}  // namespace
}  // namespace teleop::sdk::sdp_fixture_test
