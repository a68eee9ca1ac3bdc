// The SFU device's loading, and the transport's negotiated data channels.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rt/runtime.hpp"
#include "sdk/signalling/device.hpp"
#include "sdk/signalling/transport.hpp"
#include "support/rtc_double.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

using nlohmann::json;

// Router capabilities with one audio codec (payload type 100) and one video codec of the given
// MIME type (101); the doubled braces are fmt escapes for literal JSON braces.
json router(const char* video_mime = "video/VP8") {
  return json::parse(fmt::format(R"({{
    "codecs": [
      {{"kind": "audio", "mimeType": "audio/opus", "clockRate": 48000, "channels": 2, "preferredPayloadType": 100,
        "parameters": {{"minptime": 10, "useinbandfec": 1}}, "rtcpFeedback": [{{"type": "transport-cc"}}]}},
      {{"kind": "video", "mimeType": "{}", "clockRate": 90000, "preferredPayloadType": 101,
        "parameters": {{}}, "rtcpFeedback": [{{"type": "nack"}}]}}
    ],
    "headerExtensions": [
      {{"kind": "video", "uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "preferredId": 1, "direction": "sendrecv"}}
    ]}})",
                                 video_mime));
}

// Only the MIME types in order, so a check can show which codecs survived pairing.
std::vector<std::string> mimes(const RtpCapabilities& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps.codecs) out.push_back(c.mimeType);
  return out;
}

TEST(Device, StartsEmptyWithTheSctpCapabilities) {
  Device d(std::make_shared<support::RtcDoubleApi>());
  EXPECT_FALSE(d.loaded());
  EXPECT_FALSE(d.recv_rtp_capabilities() || d.extended_rtp_capabilities() || d.router_rtp_capabilities());
  EXPECT_TRUE(d.ice_servers().empty());
  // Before any load the SCTP capabilities are already fixed at 1024 outgoing and 1024 incoming
  // streams.
  EXPECT_EQ(teleop::util::json::dump(d.sctp_capabilities()), R"({"numStreams":{"MIS":1024,"OS":1024}})");
}

TEST(Device, FailedLoadLeavesTheDeviceAsItWas) {
  auto api = std::make_shared<support::RtcDoubleApi>();
  Device d(api);
  json bad = router();
  // Missing headerExtensions makes the load fail, with that key named in the error text.
  bad.erase("headerExtensions");
  auto failed = d.load(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::RtcError);
  EXPECT_TRUE(failed.error().text().starts_with("Invalid router capabilities: "));
  EXPECT_NE(failed.error().text().find("headerExtensions"), std::string::npos) << failed.error().text();
  EXPECT_FALSE(d.loaded());
  EXPECT_FALSE(d.recv_rtp_capabilities() || d.extended_rtp_capabilities() || d.router_rtp_capabilities());

  ASSERT_TRUE(d.load(router()).has_value());
  const auto recv = *d.recv_rtp_capabilities();
  const auto extended = *d.extended_rtp_capabilities();
  // A later failed load, here a JSON array, keeps the earlier loaded state rather than clearing
  // it.
  ASSERT_FALSE(d.load(json::array({1})).has_value());
  EXPECT_TRUE(d.loaded());
  EXPECT_EQ(*d.recv_rtp_capabilities(), recv);
  EXPECT_EQ(*d.extended_rtp_capabilities(), extended);
  // The router capabilities are kept exactly as passed to load.
  EXPECT_EQ(*d.router_rtp_capabilities(), router());
}

TEST(Device, LoadsPairAgainstTheLatestRouterAndKeepTheJsonAsGiven) {
  // The double reports no local capabilities, so the default table pairs.
  Device d(std::make_shared<support::RtcDoubleApi>());
  d.set_ice_servers({{{"stun:127.0.0.1:3478"}, "", ""}});
  json first = router();
  // An unknown key survives: router_rtp_capabilities returns the JSON as given, not a
  // re-serialized form.
  first["extra"] = "kept";
  ASSERT_TRUE(d.load(first).has_value());
  EXPECT_EQ(mimes(*d.recv_rtp_capabilities()), (std::vector<std::string>{"audio/opus", "video/VP8"}));
  EXPECT_EQ(*d.router_rtp_capabilities(), first);
  // The receive capabilities keep the router's preferred payload type, 101 for VP8.
  EXPECT_EQ(d.recv_rtp_capabilities()->codecs[1].preferredPayloadType, 101);

  // Each load pairs from scratch against the newest router, so VP8 from the first load does not
  // carry over and video drops out.
  ASSERT_TRUE(d.load(router("video/AV1")).has_value());  // nothing in common for video
  EXPECT_EQ(mimes(*d.recv_rtp_capabilities()), std::vector<std::string>{"audio/opus"});
  EXPECT_EQ(d.extended_rtp_capabilities()->codecs.size(), 1u);
  EXPECT_EQ(*d.router_rtp_capabilities(), router("video/AV1"));

  const auto before = *d.recv_rtp_capabilities();
  // ICE servers are separate from the capabilities: clearing them leaves the paired result
  // unchanged.
  d.set_ice_servers({});
  EXPECT_TRUE(d.ice_servers().empty());
  EXPECT_EQ(*d.recv_rtp_capabilities(), before);
}

TEST(Device, AdapterCapabilitiesReplaceTheDefaultTable) {
  auto api = std::make_shared<support::RtcDoubleApi>();
  // Adapter capabilities with opus alone replace the default table, so VP8 cannot pair.
  api->set_capabilities(json::parse(R"({"codecs":[{"kind":"audio","mimeType":"audio/opus","clockRate":48000,
      "channels":2,"preferredPayloadType":111,"parameters":{},"rtcpFeedback":[]}],"headerExtensions":[]})"));
  Device d(api);
  ASSERT_TRUE(d.load(router()).has_value());
  EXPECT_EQ(mimes(*d.recv_rtp_capabilities()), std::vector<std::string>{"audio/opus"});
  // The local payload type comes from the adapter (111), not from the router's 100.
  EXPECT_EQ(d.extended_rtp_capabilities()->codecs[0].localPayloadType, 111);
}

TEST(WebRtcTransport, OpensNegotiatedChannelsWithTheGivenSettings) {
  auto runtime = *rt::Runtime::start("transport-test", 1);
  auto pc = std::make_shared<support::RtcDoublePeerConnection>();
  auto t = WebRtcTransport::create("send-1", TransportDirection::Send, pc);
  // Creating a transport with an existing id makes a new object; nothing is looked up by id.
  auto copy = WebRtcTransport::create(t->id(), TransportDirection::Recv, pc);
  EXPECT_NE(t.get(), copy.get());
  EXPECT_EQ(log_text(t->direction()), "Send");
  EXPECT_EQ(log_text(copy->direction()), "Recieve");
  ASSERT_TRUE(t->lock().try_lock().has_value());
  EXPECT_FALSE(**t->lock().try_lock());

  // The second argument becomes the last init field (the channel id), and the fourth argument, 0
  // retransmits for the unreliable channel, becomes the third field.
  auto reliable = runtime->block_on(t->create_data_channel(std::string(kReliableLabel), 0, true, std::nullopt));
  auto unreliable = runtime->block_on(t->create_data_channel(std::string(kUnreliableLabel), 1, false, 0));
  ASSERT_TRUE(reliable && *reliable && unreliable && *unreliable);
  const auto channels = pc->channels();
  ASSERT_EQ(channels.size(), 2u);
  media::RtcDataChannelInit want{true, std::nullopt, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(channels[0]->label(), kReliableLabel);
  EXPECT_EQ(channels[0]->init(), want);
  want = {false, std::nullopt, 0, std::nullopt, 1};
  EXPECT_EQ(channels[1]->init(), want);

  auto producer = DataProducer::create("dp-1", kReliableLabel, **reliable);
  EXPECT_EQ(producer->id(), "dp-1");
  EXPECT_EQ(producer->label(), kReliableLabel);
  EXPECT_EQ(producer->channel(), **reliable);
}

TEST(WebRtcTransport, AdapterErrorsMapByKind) {
  using K = media::RtcAdapterError;
  // Every adapter error kind except Other maps to RtcError; Other stays Other, and the inner text
  // is kept in each case.
  const std::pair<K::Kind, SdkError::Kind> cases[] = {
      {K::Rtc, SdkError::Kind::RtcError},         {K::Sdp, SdkError::Kind::RtcError},
      {K::Ice, SdkError::Kind::RtcError},         {K::DataChannel, SdkError::Kind::RtcError},
      {K::TypeMismatch, SdkError::Kind::RtcError}, {K::NotSupported, SdkError::Kind::RtcError},
      {K::Other, SdkError::Kind::Other},
  };
  auto runtime = *rt::Runtime::start("transport-test", 1);
  for (const auto& [adapter, sdk] : cases) {
    support::RtcScript script;
    script.failures["create_data_channel"] = K{adapter, "inner text"};
    auto pc = std::make_shared<support::RtcDoublePeerConnection>(script);
    auto t = WebRtcTransport::create("t", TransportDirection::Send, pc);
    auto made = runtime->block_on(t->create_data_channel("x", 3, true, std::nullopt));
    // The outer result is the runtime's and must succeed; the inner one carries the mapped SDK
    // error.
    ASSERT_TRUE(made.has_value());
    ASSERT_FALSE(made->has_value());
    EXPECT_EQ(made->error(), SdkError(sdk, "inner text")) << static_cast<int>(adapter);
    // A failed creation leaves no channel recorded on the peer connection.
    EXPECT_TRUE(pc->channels().empty());
  }
}

}  // namespace
}  // namespace teleop::sdk
