// The offer written on the SFU's behalf, with the data-channel section and a
// VP8 receive section, must be accepted by the WebRTC adapter's own peer
// connection, whose answer takes the DTLS role the SFU expects of a receive
// transport: the client ("a=setup:active"), as an SFU reporting "auto" is
// answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/signalling/remote_sdp.hpp"
#include "sdp_support.hpp"

namespace teleop::sdk {
namespace {

using sdp_testing::first_match;

#ifdef TELEOP_GST_REGISTRY
const bool kRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

using nlohmann::json;


TEST(RemoteSdpAcceptance, AdapterAcceptsTheOfferAndAnswersAsDtlsClient) {
  auto runtime = *rt::Runtime::start("remote-sdp-accept", 1);
  media::WebRtcApi api;
  // A second adapter peer stands in for the SFU's side: real ICE credentials
  // and a real certificate fingerprint, written as the SFU hands them out.
  auto sfu = **runtime->block_on(api.create_peer_connection({}));
  auto client = **runtime->block_on(api.create_peer_connection({}));
  media::RtcDataChannelInit init;
  init.negotiated = 0;
  ASSERT_TRUE(*runtime->block_on(sfu->create_data_channel("probe", init)));
  auto sfu_offer = **runtime->block_on(sfu->create_offer());
  const auto ufrag = first_match(sfu_offer.sdp, "a=ice-ufrag:([^\r\n]+)");
  const auto pwd = first_match(sfu_offer.sdp, "a=ice-pwd:([^\r\n]+)");
  const auto fingerprint = first_match(sfu_offer.sdp, "a=fingerprint:sha-256 ([^\r\n]+)");
  ASSERT_FALSE(ufrag.empty() || pwd.empty() || fingerprint.empty()) << sfu_offer.sdp;

  auto sdp = RemoteSdp::from_transport(json{
      {"id", "recv-1"},
      {"iceParameters", {{"usernameFragment", ufrag}, {"password", pwd}, {"iceLite", true}}},
      {"iceCandidates", json::array({{{"foundation", "udpcandidate"}, {"priority", 1076302079}, {"ip", "127.0.0.1"},
                                      {"port", 9}, {"protocol", "udp"}, {"type", "host"}}})},
      {"dtlsParameters", {{"role", "auto"}, {"fingerprints", json::array({{{"algorithm", "sha-256"}, {"value", fingerprint}}})}}},
      {"sctpParameters", {{"port", 5000}, {"OS", 1024}, {"MIS", 1024}, {"maxMessageSize", 262144}}}});
  sdp.add_datachannel_section(5000, 262144);
  ASSERT_TRUE(sdp.add_receive_section("video", json::parse(R"({
      "mid": "1",
      "codecs": [{"mimeType": "video/VP8", "payloadType": 96, "clockRate": 90000, "parameters": {},
                  "rtcpFeedback": [{"type": "nack"}, {"type": "nack", "parameter": "pli"}, {"type": "ccm", "parameter": "fir"}]}],
      "headerExtensions": [{"uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "id": 1}],
      "encodings": [{"ssrc": 424242}],
      "rtcp": {"cname": "sfu-cname"}})"),
                                      "consumer-1"));
  const auto offer = sdp.build_offer();
  auto applied = runtime->block_on(client->set_remote_description({media::SdpType::Offer, offer}));
  ASSERT_TRUE(applied && *applied) << (applied && !*applied ? applied->error().display() : "") << "\n" << offer;
  auto answer = runtime->block_on(client->create_answer());
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().display() : "");
  const auto& text = (*answer)->sdp;
  EXPECT_NE(text.find("a=setup:active"), std::string::npos) << text;
  EXPECT_EQ(text.find("a=setup:passive"), std::string::npos) << text;
  EXPECT_NE(text.find("a=mid:datachannel"), std::string::npos) << text;
  EXPECT_NE(text.find("a=mid:1"), std::string::npos) << text;
  EXPECT_NE(text.find("a=recvonly"), std::string::npos) << text;
  (void)runtime->block_on(client->close());
  (void)runtime->block_on(sfu->close());
}

}  // namespace
}  // namespace teleop::sdk
