/*
 * Checks codec matching, H264 profile-level-id parsing, retransmission-codec lookup and the
 * negotiation that pairs a local with a remote capability table. The helpers parse JSON text into
 * capability values and fail the current test, with the parser's message, when a text does not
 * parse. Most tests run get_extended_rtp_capabilities on a local and a remote table, then
 * get_recv_rtp_capabilities on its result. They check payload types, feedback, rtx numbers and
 * header extensions. The router table comes from a JSON file under the tools directory, so the
 * device's local tables are checked against that same data.
 */
#include "sdk/signalling/ortc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk::ortc {
namespace {

// Header extension URIs, compared by exact text; the router tests use them to find or rule out
// entries in the negotiated lists.
constexpr std::string_view kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr std::string_view kTransportCc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kAbsCaptureTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";

using test_json::j;

// On a parse error this records a failure naming the text and the error, then returns a default
// codec so the test keeps running and reports later mismatches too; the error message is read only
// when parsing failed.
RtpCodecCapability codec(std::string_view text) {
  auto c = RtpCodecCapability::from_value(j(text));
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().message);
  return c ? *c : RtpCodecCapability{};
}

// Same as codec, for a whole capability table with codecs and header extensions.
RtpCapabilities caps(std::string_view text) {
  auto c = RtpCapabilities::from_value(j(text));
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().message);
  return c ? *c : RtpCapabilities{};
}

// A missing parameter stays nullopt, which compares unequal to any text, so fb("nack") and
// fb("nack", "pli") are distinct entries.
RtcpFeedback fb(std::string type, std::optional<std::string> parameter = std::nullopt) {
  return RtcpFeedback{std::move(type), std::move(parameter)};
}

// The WebRTC adapter's local capabilities, as its media-engine table lists
// them: three codecs without retransmission codecs, three header extensions.
RtpCapabilities adapter_capabilities() {
  // Starts from default_rtp_capabilities and adds abs-capture-time for video at id 7; the
  // RouterTable tests expect exactly this entry as the third negotiated extension.
  RtpCapabilities c = default_rtp_capabilities();
  c.headerExtensions.push_back(
      RtpHeaderExtension{"video", std::string(kAbsCaptureTime), std::uint16_t{7}, false, "sendrecv"});
  return c;
}

RtpCapabilities router_capabilities() {
  // The JSON file sits two levels above the test data directory; lexically_normal folds the ".."
  // parts in the text alone, without touching the file system.
  const auto path = (std::filesystem::path(TELEOP_TEST_DATA) / ".." / ".." / "tools" / "standin" /
                     "router-capabilities.json")
                        .lexically_normal();
  std::ifstream in(path);
  // A missing file fails the test here but still falls through, so the later expectations run
  // against whatever caps returns for the text read.
  EXPECT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  return caps(text.str());
}

// Strict matching adds the H264 profile and packetization-mode checks, while the loose form still
// compares mime type (case-insensitively), clock rate and opus channels.
TEST(CodecMatching, Table) {
  // Left open after "parameters":, so each case appends its own parameter object plus one more
  // brace that closes the codec object.
  const std::string h264 = R"({"mimeType":"video/H264","clockRate":90000,"parameters":)";
  const struct {
    std::string a, b;
    bool strict, want;
  } cases[] = {
      {R"({"mimeType":"Video/VP8","clockRate":90000})", R"({"mimeType":"video/vp8","clockRate":90000})", true, true},
      {R"({"mimeType":"video/VP8","clockRate":90000})", R"({"mimeType":"video/VP9","clockRate":90000})", false, false},
      {R"({"mimeType":"video/VP8","clockRate":90000})", R"({"mimeType":"video/VP8","clockRate":48000})", false, false},
      // Opus channels: absent counts as 2, and even the loose form compares them.
      {R"({"mimeType":"audio/opus","clockRate":48000})", R"({"mimeType":"audio/opus","clockRate":48000,"channels":2})",
       true, true},
      {R"({"mimeType":"audio/opus","clockRate":48000})", R"({"mimeType":"audio/opus","clockRate":48000,"channels":1})",
       false, false},
      {R"({"mimeType":"audio/PCMU","clockRate":8000})", R"({"mimeType":"audio/pcmu","clockRate":8000,"channels":1})",
       true, true},
      // H264 profile: only the first byte counts; unreadable texts skip it.
      {h264 + R"({"profile-level-id":"42e01f"}})", h264 + R"({"profile-level-id":"42001f"}})", true, true},
      {h264 + R"({"profile-level-id":"42e01f"}})", h264 + R"({"profile-level-id":"640032"}})", true, false},
      {h264 + R"({"profile-level-id":"42e01f"}})", h264 + R"({"profile-level-id":"640032"}})", false, true},
      {h264 + R"({"profile-level-id":"zz"}})", h264 + R"({"profile-level-id":"640032"}})", true, true},
      {h264 + R"({"profile-level-id":640032}})", h264 + R"({"profile-level-id":"42e01f"}})", true, true},
      {h264 + R"({"profile-level-id":640032}})", h264 + R"({"profile-level-id":"640032"}})", true, false},
      {R"({"mimeType":"video/H264","clockRate":90000})", h264 + R"({"profile-level-id":"640032"}})", true, false},
      {R"({"mimeType":"video/AVC","clockRate":90000,"parameters":{"profile-level-id":"4d001f"}})",
       R"({"mimeType":"video/avc","clockRate":90000})", true, false},
      // Packetization mode: a non-negative integer, anything else counts as 0.
      {h264 + R"({"packetization-mode":1}})", R"({"mimeType":"video/H264","clockRate":90000})", true, false},
      {h264 + R"({"packetization-mode":1}})", R"({"mimeType":"video/H264","clockRate":90000})", false, true},
      {h264 + R"({"packetization-mode":"1"}})", R"({"mimeType":"video/H264","clockRate":90000})", true, true},
      {h264 + R"({"packetization-mode":-1}})", h264 + R"({"packetization-mode":0}})", true, true},
      {h264 + R"({"packetization-mode":1.0}})", h264 + R"({"packetization-mode":0}})", true, true},
      {h264 + R"({"packetization-mode":1}})", h264 + R"({"packetization-mode":1,"profile-level-id":"42001f"}})",
       true, true},
      // Other codecs never look at their parameters.
      {R"({"mimeType":"video/VP8","clockRate":90000,"parameters":{"packetization-mode":1}})",
       R"({"mimeType":"video/VP8","clockRate":90000})", true, true},
  };
  // Worked cases: "42e01f" and "42001f" share first byte 0x42 and match; 0x42 against 0x64 fails
  // only when strict; a numeric 640032 matches "42e01f" but not "640032", as the case with no
  // parameters does, and "1", -1 and 1.0 all count as packetization mode 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b + (c.strict ? " strict" : " loose"));
    // Each case runs in both argument orders, which catches any check made only on the first
    // codec's parameters.
    EXPECT_EQ(match_codecs(codec(c.a), codec(c.b), c.strict), c.want);
    EXPECT_EQ(match_codecs(codec(c.b), codec(c.a), c.strict), c.want);
  }
}

// Whitespace around the digits, including non-breaking and ideographic spaces, is skipped, hex is
// read in either case and text after six digits is ignored; fewer digits, an inner space or a sign
// give nullopt. Each result holds the three bytes in order, so "640032" becomes 0x64, 0x00, 0x32.
TEST(CodecMatching, ProfileLevelId) {
  using P = H264ProfileLevelId;
  const struct {
    std::string text;
    std::optional<P> want;
  } cases[] = {
      {"42e01f", P{0x42, 0xe0, 0x1f}},
      {" 42E01F\t", P{0x42, 0xe0, 0x1f}},
      {"42e01fXYZ", P{0x42, 0xe0, 0x1f}},
      {"\u00a0\u300042e01f", P{0x42, 0xe0, 0x1f}},
      {"640032", P{0x64, 0x00, 0x32}},
      {"42e01", std::nullopt},
      {"", std::nullopt},
      {"zz0000", std::nullopt},
      {"4 2e01f", std::nullopt},
      {"+2e01f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_h264_profile_level_id(c.text), c.want) << c.text;
}

// Only rtx entries (mime compared case-insensitively) with an integer apt count, and apt is cut to
// its low eight bits: 352 is 0x160, whose low byte 0x60 is 96. The text "96", the float 96.0 and
// the negative -160 are rejected, though -160 also ends in 0x60. The VP8 entry has apt 96 but is
// not rtx.
TEST(CodecMatching, FindRtxCodec) {
  const std::vector<RtpCodecCapability> codecs = {
      codec(R"({"mimeType":"video/VP8","clockRate":90000,"preferredPayloadType":96,"parameters":{"apt":96}})"),
      codec(R"({"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":90,"parameters":{"apt":"96"}})"),
      codec(R"({"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":91,"parameters":{"apt":-160}})"),
      codec(R"({"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":92,"parameters":{"apt":96.0}})"),
      codec(R"({"mimeType":"VIDEO/RTX","clockRate":90000,"preferredPayloadType":97,"parameters":{"apt":352}})"),
      codec(R"({"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":98,"parameters":{"apt":96}})"),
      codec(R"({"mimeType":"video/rtx","clockRate":90000,"parameters":{"apt":125}})"),
  };
  const auto* found = find_rtx_codec(codecs, 96);
  ASSERT_NE(found, nullptr);
  // The entry at 97 comes before the exact apt 96 at 98, so the first hit in list order wins.
  EXPECT_EQ(found->preferredPayloadType, std::uint8_t{97});  // 352 has 96 as its low eight bits
  ASSERT_NE(find_rtx_codec(codecs, 125), nullptr);
  // A matching rtx codec without a preferred payload type is still returned; the caller sees
  // nullopt in that field.
  EXPECT_EQ(find_rtx_codec(codecs, 125)->preferredPayloadType, std::nullopt);
  EXPECT_EQ(find_rtx_codec(codecs, 100), nullptr);
  EXPECT_EQ(find_rtx_codec({}, 96), nullptr);
}

// Local VP8 and remote H264 give no payload type, so each takes the default 96 on its own side;
// local rtx apt 96 thus names the local VP8. Feedback survives only where the remote has an entry
// equal in type and parameter, so local transport-cc is dropped.
TEST(NegotiatedCapabilities, PayloadTypesAndFeedback) {
  const auto local = caps(R"({"codecs":[
      {"mimeType":"Audio/OPUS","clockRate":48000,"preferredPayloadType":111},
      {"mimeType":"video/VP8","clockRate":90000,"rtcpFeedback":[{"type":"nack"},{"type":"nack","parameter":"pli"},{"type":"transport-cc"},{"type":"nack"}]},
      {"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":97,"parameters":{"apt":96}},
      {"mimeType":"video/H264","clockRate":90000,"preferredPayloadType":125,"rtcpFeedback":[{"type":"NACK"},{"type":"ccm","parameter":"fir"}]},
      {"mimeType":"video/VP9","clockRate":90000}],
    "headerExtensions":[]})");
  const auto remote = caps(R"({"codecs":[
      {"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":99,"parameters":{"apt":100}},
      {"mimeType":"audio/opus","clockRate":48000,"channels":2,"preferredPayloadType":100,"parameters":{"useinbandfec":1}},
      {"mimeType":"video/vp8","clockRate":90000,"preferredPayloadType":101,"rtcpFeedback":[{"type":"nack","parameter":"pli"},{"type":"nack"},{"type":"ccm","parameter":"fir"}]},
      {"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":102,"parameters":{"apt":101}},
      {"mimeType":"video/H264","clockRate":90000,"rtcpFeedback":[{"type":"nack"},{"type":"ccm","parameter":"fir"}]}],
    "headerExtensions":[]})");
  // Copies taken to show that negotiation leaves both inputs unchanged.
  const RtpCapabilities local_before = local, remote_before = remote;
  const auto ext = get_extended_rtp_capabilities(local, remote);
  EXPECT_EQ(local, local_before);
  EXPECT_EQ(remote, remote_before);

  ASSERT_EQ(ext.codecs.size(), 3u);  // VP9 has no partner; the local rtx is skipped
  const auto& opus = ext.codecs[0];
  EXPECT_EQ(opus.kind, "audio");
  EXPECT_EQ(opus.mimeType, "Audio/OPUS");
  // Channels come from the local entry, which has none, although the remote lists 2.
  EXPECT_EQ(opus.channels, std::nullopt);
  EXPECT_EQ(opus.localPayloadType, 111);
  EXPECT_EQ(opus.remotePayloadType, 100);
  EXPECT_EQ(opus.localParameters, std::nullopt);
  // Parameters stay apart per side: the local opus has none, the remote one keeps useinbandfec.
  EXPECT_EQ(opus.remoteParameters, (RtpCodecParameters{{"useinbandfec", 1}}));
  EXPECT_EQ(opus.rtcpFeedback, std::vector<RtcpFeedback>{});
  // The remote rtx's apt names the remote opus (100), but the local side has none.
  EXPECT_EQ(opus.localRtxPayloadType, std::nullopt);
  EXPECT_EQ(opus.remoteRtxPayloadType, std::optional<std::uint8_t>(99));

  const auto& vp8 = ext.codecs[1];
  EXPECT_EQ(vp8.kind, "video");
  EXPECT_EQ(vp8.localPayloadType, 96);  // the local default, whatever the remote says
  EXPECT_EQ(vp8.remotePayloadType, 101);
  // Local order, repeats kept, exact comparison of type and parameter.
  EXPECT_EQ(vp8.rtcpFeedback, (std::vector<RtcpFeedback>{fb("nack"), fb("nack", "pli"), fb("nack")}));
  EXPECT_EQ(vp8.localRtxPayloadType, std::optional<std::uint8_t>(97));
  EXPECT_EQ(vp8.remoteRtxPayloadType, std::optional<std::uint8_t>(102));

  const auto& h264 = ext.codecs[2];
  EXPECT_EQ(h264.localPayloadType, 125);
  EXPECT_EQ(h264.remotePayloadType, 96);  // the remote default
  EXPECT_EQ(h264.rtcpFeedback, std::vector<RtcpFeedback>{fb("ccm", "fir")});  // "NACK" is not "nack"

  // The receive table uses remote payload types and parameters with the local mime spelling, and
  // puts an rtx entry right after each codec that has rtx on both sides. Opus has only a remote
  // rtx, so nothing follows it. Empty fields are written as null, and the rtx entry's feedback is
  // null rather than an empty list.
  const auto recv = get_recv_rtp_capabilities(ext);
  EXPECT_EQ(util::json::dump(recv.to_value()),
            R"({"codecs":[)"
            R"({"channels":null,"clockRate":48000,"mimeType":"Audio/OPUS","parameters":{"useinbandfec":1},"preferredPayloadType":100,"rtcpFeedback":[]},)"
            R"({"channels":null,"clockRate":90000,"mimeType":"video/VP8","parameters":null,"preferredPayloadType":101,"rtcpFeedback":[{"parameter":null,"type":"nack"},{"parameter":"pli","type":"nack"},{"parameter":null,"type":"nack"}]},)"
            R"({"channels":null,"clockRate":90000,"mimeType":"video/rtx","parameters":{"apt":101},"preferredPayloadType":102,"rtcpFeedback":null},)"
            R"({"channels":null,"clockRate":90000,"mimeType":"video/H264","parameters":null,"preferredPayloadType":96,"rtcpFeedback":[{"parameter":"fir","type":"ccm"}]}],)"
            R"("headerExtensions":[]})");
}

// append_recv_codecs adds the codec itself and, only when both rtx types are set, an rtx entry at
// the remote rtx type (102) whose apt is the codec's remote payload type (101).
TEST(NegotiatedCapabilities, RtxOnlyWhenBothSidesHaveOne) {
  ExtendedCodec c;
  c.mimeType = "video/VP8";
  c.clockRate = 90000;
  c.remotePayloadType = 101;
  const struct {
    std::optional<std::uint8_t> local, remote;
    std::size_t codecs;
  } cases[] = {{std::nullopt, std::nullopt, 1}, {97, std::nullopt, 1}, {std::nullopt, 102, 1}, {97, 102, 2}};
  for (const auto& k : cases) {
    c.localRtxPayloadType = k.local;
    c.remoteRtxPayloadType = k.remote;
    std::vector<RtpCodecCapability> out;
    append_recv_codecs(c, out);
    ASSERT_EQ(out.size(), k.codecs);
    if (k.codecs == 2) {
      EXPECT_EQ(out[1], (RtpCodecCapability{"video/rtx", 90000, std::nullopt, std::uint8_t{102},
                                            RtpCodecParameters{{"apt", 101}}, std::nullopt}));
    }
  }
  // The retransmission type takes the text before the first "/".
  c.mimeType = "weird";
  // With no slash at all, the whole mime type is kept as the prefix.
  c.localRtxPayloadType = 1;
  c.remoteRtxPayloadType = 2;
  std::vector<RtpCodecCapability> out;
  append_recv_codecs(c, out);
  EXPECT_EQ(out.back().mimeType, "weird/rtx");
  c.mimeType = "a/b/c";
  append_recv_codecs(c, out);
  EXPECT_EQ(out.back().mimeType, "a/rtx");
}

// Uris pair by exact, case-sensitive text, so local "b" and "C" find no partner, and the first
// remote "A" (id 3) wins over the later one (id 11). The result follows local order and takes
// kind, direction and encrypt from the local entry, with one id from each side; the local A, which
// has no preferredId, shows 1 in its local slot.
TEST(NegotiatedCapabilities, HeaderExtensionsPairByExactUri) {
  const auto local = caps(R"({"codecs":[],"headerExtensions":[
      {"uri":"A","kind":"audio","direction":"recvonly","preferredEncrypt":true},
      {"uri":"B","kind":"video","preferredId":4},
      {"uri":"C","preferredId":9},
      {"uri":"b","preferredId":9}]})");
  const auto remote = caps(R"({"codecs":[],"headerExtensions":[
      {"uri":"B","kind":"audio","preferredId":5,"preferredEncrypt":true},
      {"uri":"A","kind":"video","direction":"sendrecv","preferredId":3},
      {"uri":"A","preferredId":11}]})");
  const auto ext = get_extended_rtp_capabilities(local, remote);
  ASSERT_EQ(ext.headerExtensions.size(), 2u);
  EXPECT_EQ(ext.headerExtensions[0],
            (ExtendedHeaderExtension{"A", "audio", "recvonly", 1, 3, std::optional<bool>(true)}));
  EXPECT_EQ(ext.headerExtensions[1], (ExtendedHeaderExtension{"B", "video", std::nullopt, 4, 5, std::nullopt}));
  // Each receive entry carries the remote id with the local kind, encrypt and direction, so B gets
  // 5 and keeps the local kind video.
  const auto recv = get_recv_rtp_capabilities(ext);
  EXPECT_EQ(recv.headerExtensions,
            (std::vector<RtpHeaderExtension>{{"audio", "A", std::uint16_t{3}, true, "recvonly"},
                                             {"video", "B", std::uint16_t{5}, std::nullopt, std::nullopt}}));
}

// Nothing pairs without entries on both sides: an empty remote and, further down, an empty local
// against the full router table both give an empty receive table, serialized as two empty arrays.
TEST(NegotiatedCapabilities, EmptyRemote) {
  const auto ext = get_extended_rtp_capabilities(default_rtp_capabilities(), RtpCapabilities{});
  EXPECT_TRUE(ext.codecs.empty());
  EXPECT_TRUE(ext.headerExtensions.empty());
  EXPECT_EQ(util::json::dump(get_recv_rtp_capabilities(ext).to_value()), R"({"codecs":[],"headerExtensions":[]})");
  EXPECT_EQ(get_recv_rtp_capabilities(get_extended_rtp_capabilities(RtpCapabilities{}, router_capabilities())),
            RtpCapabilities{});
}

// The stand-in room's router table against the local tables the device uses.
TEST(RouterTable, MatchesTheLocalTables) {
  // Of the router's five codecs only the three the local tables list can pair.
  const auto router = router_capabilities();
  ASSERT_EQ(router.codecs.size(), 5u);

  // The local VP8 feedback entries that the router lists too, in the order the test expects them.
  const std::vector<RtcpFeedback> vp8_kept = {fb("goog-remb"), fb("transport-cc"), fb("ccm", "fir"), fb("nack")};
  for (const auto& local : {default_rtp_capabilities(), adapter_capabilities()}) {
    const auto ext = get_extended_rtp_capabilities(local, router);
    const auto recv = get_recv_rtp_capabilities(ext);
    // Neither local table has a retransmission codec, so no rtx is announced.
    ASSERT_EQ(recv.codecs.size(), 3u);
    EXPECT_EQ(recv.codecs[0].mimeType, "audio/opus");
    EXPECT_EQ(recv.codecs[0].preferredPayloadType, std::uint8_t{100});
    EXPECT_EQ(recv.codecs[0].rtcpFeedback, std::vector<RtcpFeedback>{fb("transport-cc")});
    EXPECT_EQ(recv.codecs[1].mimeType, "video/VP8");
    EXPECT_EQ(recv.codecs[1].preferredPayloadType, std::uint8_t{101});
    EXPECT_EQ(recv.codecs[1].rtcpFeedback, vp8_kept);
    EXPECT_EQ(recv.codecs[2].mimeType, "video/H264");
    EXPECT_EQ(recv.codecs[2].preferredPayloadType, std::uint8_t{107});
    // H264 parameters come from the router entry at index 3, not from the local table.
    EXPECT_EQ(recv.codecs[2].parameters, router.codecs[3].parameters);
    // The router's rtx numbers are recorded on the extended codecs even though the local side has
    // none; they reach the receive table only when both sides have one.
    EXPECT_EQ(ext.codecs[1].remoteRtxPayloadType, std::optional<std::uint8_t>(102));
    EXPECT_EQ(ext.codecs[2].remoteRtxPayloadType, std::optional<std::uint8_t>(108));
    EXPECT_EQ(ext.codecs[1].localRtxPayloadType, std::nullopt);

    // Serializing and reparsing must give back an equal table, so to_value and from_value agree on
    // every field, nulls included.
    const auto back = RtpCapabilities::from_value(j(util::json::dump(recv.to_value())));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, recv);
  }

  // The default table pairs only the mid extension, once for audio and once for video, each at id
  // 1.
  const auto by_default = get_recv_rtp_capabilities(get_extended_rtp_capabilities(default_rtp_capabilities(), router));
  EXPECT_EQ(by_default.headerExtensions,
            (std::vector<RtpHeaderExtension>{{"audio", std::string(kMid), std::uint16_t{1}, false, "sendrecv"},
                                             {"video", std::string(kMid), std::uint16_t{1}, false, "sendrecv"}}));
  const auto by_adapter = get_recv_rtp_capabilities(get_extended_rtp_capabilities(adapter_capabilities(), router));
  ASSERT_EQ(by_adapter.headerExtensions.size(), 3u);
  EXPECT_EQ(by_adapter.headerExtensions[2],
            (RtpHeaderExtension{"video", std::string(kAbsCaptureTime), std::uint16_t{7}, false, "sendrecv"}));
  // Nothing local asks for transport-cc as an extension, so none is announced.
  for (const auto& x : by_adapter.headerExtensions) EXPECT_NE(x.uri, kTransportCc);
}

// A local table that does list retransmission and "nack pli" (as the
// media engine registers them) gets the router's rtx numbers and all five
// feedback entries.
TEST(RouterTable, RetransmissionWhenTheLocalSideHasIt) {
  // Index 1 is VP8 in the adapter table; the added rtx has apt 96, VP8's local payload type, so
  // VP8 pairs with the router's rtx 102.
  auto local = adapter_capabilities();
  // The dereference expects VP8 to already carry a feedback list; the added entry appears last,
  // after the four that were kept.
  local.codecs[1].rtcpFeedback->push_back(fb("nack", "pli"));
  local.codecs.push_back(codec(R"({"mimeType":"video/rtx","clockRate":90000,"preferredPayloadType":97,"parameters":{"apt":96}})"));
  const auto recv = get_recv_rtp_capabilities(get_extended_rtp_capabilities(local, router_capabilities()));
  ASSERT_EQ(recv.codecs.size(), 4u);
  EXPECT_EQ(recv.codecs[1].preferredPayloadType, std::uint8_t{101});
  EXPECT_EQ(recv.codecs[1].rtcpFeedback,
            (std::vector<RtcpFeedback>{fb("goog-remb"), fb("transport-cc"), fb("ccm", "fir"), fb("nack"),
                                       fb("nack", "pli")}));
  // The rtx entry sits right after VP8, with the remote rtx number and an apt naming VP8's remote
  // payload type 101.
  EXPECT_EQ(recv.codecs[2], (RtpCodecCapability{"video/rtx", 90000, std::nullopt, std::uint8_t{102},
                                                RtpCodecParameters{{"apt", 101}}, std::nullopt}));
  EXPECT_EQ(recv.codecs[3].mimeType, "video/H264");  // H264's local side has no rtx
}

}  // namespace
}  // namespace teleop::sdk::ortc
