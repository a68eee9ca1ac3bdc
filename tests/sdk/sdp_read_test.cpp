// Reading the room client's own SDP: the RTP parameters "produce" reports,
// the extmap fallback, the trim to the router's header extensions and the
// DTLS parameters "connectWebRtcTransport" reports. The stack writes no
// simulcast offer, so these are small hand-written texts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdp_support.hpp"

namespace teleop::sdk {
namespace {

using sdp_testing::sdp_of;

using nlohmann::json;

// This is the capture-time URI, which produce_header_extensions warns about when the router does
// not advertise it.
constexpr std::string_view kAbs = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
// This is the transport-wide congestion control URI, offered at id 3 in the trim table.
constexpr std::string_view kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";


// The part of the RTP parameters a row looks at; absent members are not
// compared.
struct OfferRow {
  const char* what;
  std::string sdp;
  const char* kind;
  // This is the mid to read; nullopt reads the first section of the kind.
  std::optional<std::string_view> target;
  const char* mid;        // expected "mid", or nullptr when the read fails
  const char* codecs;     // JSON text, or nullptr
  const char* encodings;  // JSON text, or nullptr
  // nullptr skips the rtcp check; an empty string expects an empty cname.
  const char* cname = nullptr;
};

// There are two video sections: a VP8 one with one ssrc, then an H264 one with two send rids and
// two ssrcs, of which only the first has a cname.
const std::string kTwoVideos = sdp_of({
    "v=0",
    "m=video 9 UDP/TLS/RTP/SAVPF 96",
    "a=mid:1",
    "a=rtpmap:96 VP8/90000",
    "a=ssrc:11 cname:first",
    "m=video 9 UDP/TLS/RTP/SAVPF 100",
    "a=mid:2",
    "a=rtpmap:100 H264/90000",
    "a=rid:h send",
    "a=rid:l send",
    "a=ssrc:21 cname:second",
    "a=ssrc:22",
});

// Encodings: when send rids, or the ids on a simulcast send line, match the count of FID groups,
// each group gives one encoding in rid order. A group of one ssrc has no rtx, a group of three
// ssrcs is not a group, and a non-number is skipped, so "5 x 6" pairs 5 with 6. Bare ssrcs, each
// counted once, pair with rids the same way. Any count mismatch falls back to a single encoding
// without a rid. Audio gets L1T1 only with rids.
TEST(OfferReading, SectionChoiceCodecAndEncodingTable) {
  // Codecs: rtx and red types are skipped in any letter case, a payload type reads with a leading
  // plus, and 256 is rejected. An fmtp before its rtpmap is lost, and a later fmtp replaces an
  // earlier one. Values that parse as integers become numbers (+3 gives 3, -7 stays -7), while
  // 42e01f, the out-of-range big value and empty values stay text. A non-numeric clock rate gives
  // 0, channels appear only when named, and rtcp-fb:* is not attached to any codec.
  const std::vector<OfferRow> rows = {
      {"no target: the first video section, reading stops at the next m-line", kTwoVideos, "video", std::nullopt, "1",
       R"([{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"parameters":{},"rtcpFeedback":[]}])",
       R"([{"ssrc":11,"rtx":{"ssrc":10},"scalabilityMode":"L1T1"}])", "first"},
      {"target 2: the second section's codec, ssrcs and rids (two rids, two bare ssrcs)", kTwoVideos, "video", "2", "2",
       R"([{"mimeType":"video/H264","payloadType":100,"clockRate":90000,"parameters":{},"rtcpFeedback":[]}])",
       R"([{"ssrc":21,"rid":"h","scalabilityMode":"L1T1"},{"ssrc":22,"rid":"l","scalabilityMode":"L1T1"}])", "second"},
      {"a target no section has: the last section of the kind read stays", kTwoVideos, "video", "9", "2", nullptr,
       nullptr, "second"},
      {"no section of the kind", kTwoVideos, "audio", std::nullopt, nullptr, nullptr, nullptr},
      {"kinds compare exactly: m=videox is no video section",
       sdp_of({"m=videox 9 RTP 96", "a=mid:0", "a=rtpmap:96 VP8/90000"}), "video", std::nullopt, nullptr, nullptr,
       nullptr},
      {"a section without a mid line fails", sdp_of({"m=video 9 RTP 96", "a=rtpmap:96 VP8/90000"}), "video",
       std::nullopt, nullptr, nullptr, nullptr},
      {"rtx listed before VP8: VP8 alone", sdp_of({"m=video 9 RTP 97 96", "a=mid:0", "a=rtpmap:97 rtx/90000",
                                                  "a=fmtp:97 apt=96", "a=rtpmap:96 VP8/90000"}),
       "video", std::nullopt, "0",
       R"([{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"parameters":{},"rtcpFeedback":[]}])", "[]"},
      {"only rtx and red: no codec", sdp_of({"m=video 9 RTP 97 98", "a=mid:0", "a=rtpmap:97 RTX/90000",
                                             "a=rtpmap:98 Red/90000"}),
       "video", std::nullopt, "0", "[]", nullptr},
      {"fmtp before its rtpmap has no effect; a second fmtp replaces the first; 42e01f stays text",
       sdp_of({"m=video 9 RTP 102", "a=mid:v", "a=fmtp:102 x=1", "a=rtpmap:102 H264/90000",
               "a=fmtp:102 level-asymmetry-allowed=1", "a=fmtp:102 profile-level-id=42e01f;packetization-mode=1;n=-7;"
               "big=9223372036854775808;e=;f=+3",
               "a=rtcp-fb:* nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 goog-remb"}),
       "video", std::nullopt, "v",
       R"([{"mimeType":"video/H264","payloadType":102,"clockRate":90000,
            "parameters":{"profile-level-id":"42e01f","packetization-mode":1,"n":-7,"big":"9223372036854775808","e":"","f":3},
            "rtcpFeedback":[{"type":"nack","parameter":"pli"},{"type":"goog-remb","parameter":""}]}])",
       nullptr},
      {"channels only when given; a clock rate that is no number is 0; '+' reads, 256 is no payload type",
       sdp_of({"m=audio 9 RTP 256 +111", "a=mid:a", "a=rtpmap:111 opus/48000/2", "a=rtpmap:256 opus/48000/2",
               "a=ssrc:5 cname:x"}),
       "audio", std::nullopt, "a",
       R"([{"mimeType":"audio/opus","payloadType":111,"clockRate":48000,"channels":2,"parameters":{},"rtcpFeedback":[]}])",
       R"([{"ssrc":5}])"},
      {"clock rate not a number", sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=rtpmap:96 VP8/fast"}), "video",
       std::nullopt, "0",
       R"([{"mimeType":"video/VP8","payloadType":96,"clockRate":0,"parameters":{},"rtcpFeedback":[]}])", nullptr},
      {"lone video ssrc 1000: rtx 1001", sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=ssrc:1000 cname:c"}), "video",
       std::nullopt, "0", nullptr, R"([{"ssrc":1000,"rtx":{"ssrc":1001},"scalabilityMode":"L1T1"}])"},
      {"lone video ssrc 1001: rtx 1000", sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=ssrc:1001 cname:c"}), "video",
       std::nullopt, "0", nullptr, R"([{"ssrc":1001,"rtx":{"ssrc":1000},"scalabilityMode":"L1T1"}])"},
      {"a 64-bit ssrc: rtx from its low 32 bits",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=ssrc:4294968296", "a=ssrc:18446744073709551616 cname:too-big"}),
       "video", std::nullopt, "0", nullptr, R"([{"ssrc":4294968296,"rtx":{"ssrc":1001},"scalabilityMode":"L1T1"}])",
       ""},
      {"audio with one ssrc: neither rtx nor scalability mode", sdp_of({"m=audio 9 RTP 111", "a=mid:0", "a=ssrc:1000"}),
       "audio", std::nullopt, "0", nullptr, R"([{"ssrc":1000}])"},
      {"no ssrc at all: no encoding", sdp_of({"m=video 9 RTP 96", "a=mid:0"}), "video", std::nullopt, "0", nullptr,
       "[]"},
      {"three rids, three FID groups",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=rid:h send", "a=rid:m send", "a=rid:l send",
               "a=ssrc-group:FID 1 2", "a=ssrc-group:FID 3 4", "a=ssrc-group:FID 5 6", "a=ssrc:1 cname:c"}),
       "video", std::nullopt, "0", nullptr,
       R"([{"ssrc":1,"rid":"h","rtx":{"ssrc":2},"scalabilityMode":"L1T1"},
           {"ssrc":3,"rid":"m","rtx":{"ssrc":4},"scalabilityMode":"L1T1"},
           {"ssrc":5,"rid":"l","rtx":{"ssrc":6},"scalabilityMode":"L1T1"}])"},
      {"three rids, three groups, one without a retransmission ssrc (any other count makes no group)",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=simulcast:send h;m;l", "a=ssrc-group:FID 1 2",
               "a=ssrc-group:FID 3", "a=ssrc-group:FID 7 8 9", "a=ssrc-group:FID 5 x 6"}),
       "video", std::nullopt, "0", nullptr,
       R"([{"ssrc":1,"rid":"h","rtx":{"ssrc":2},"scalabilityMode":"L1T1"},
           {"ssrc":3,"rid":"m","scalabilityMode":"L1T1"},
           {"ssrc":5,"rid":"l","rtx":{"ssrc":6},"scalabilityMode":"L1T1"}])"},
      {"three rids, three bare ssrcs (audio too gets L1T1 here)",
       sdp_of({"m=audio 9 RTP 111", "a=mid:0", "a=rid:h send", "a=rid:m send", "a=rid:l send", "a=ssrc:1",
               "a=ssrc:3", "a=ssrc:1 cname:c", "a=ssrc:5"}),
       "audio", std::nullopt, "0", nullptr,
       R"([{"ssrc":1,"rid":"h","scalabilityMode":"L1T1"},{"ssrc":3,"rid":"m","scalabilityMode":"L1T1"},
           {"ssrc":5,"rid":"l","scalabilityMode":"L1T1"}])"},
      {"three rids, two bare ssrcs: as one lone ssrc",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=rid:h send", "a=rid:m send", "a=rid:l send", "a=ssrc:10",
               "a=ssrc:12"}),
       "video", std::nullopt, "0", nullptr, R"([{"ssrc":10,"rtx":{"ssrc":11},"scalabilityMode":"L1T1"}])"},
      {"three rids, one group: one encoding without a rid",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=rid:h send", "a=rid:m send", "a=rid:l send",
               "a=ssrc-group:FID 1 2"}),
       "video", std::nullopt, "0", nullptr, R"([{"ssrc":1,"rtx":{"ssrc":2},"scalabilityMode":"L1T1"}])"},
      {"rid lines with more after send, or recv, are not send rids",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=rid:h send pt=96", "a=rid:m recv", "a=rid:l send", "a=ssrc:1",
               "a=ssrc:3"}),
       "video", std::nullopt, "0", nullptr, R"([{"ssrc":1,"rtx":{"ssrc":0},"scalabilityMode":"L1T1"}])"},
      {"the simulcast line wins over the rid lines",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=rid:x send", "a=rid:y send", "a=simulcast:recv a send h;m;;l",
               "a=simulcast:send", "a=ssrc:1", "a=ssrc:2", "a=ssrc:3"}),
       "video", std::nullopt, "0", nullptr,
       R"([{"ssrc":1,"rid":"h","scalabilityMode":"L1T1"},{"ssrc":2,"rid":"m","scalabilityMode":"L1T1"},
           {"ssrc":3,"rid":"l","scalabilityMode":"L1T1"}])"},
      {"repeated ssrc lines count once; the first non-empty cname",
       sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=ssrc:7 msid:s t", "a=ssrc:7 cname:", "a=ssrc:7 cname:  real ",
               "a=ssrc:7 cname:later"}),
       "video", std::nullopt, "0", nullptr, R"([{"ssrc":7,"rtx":{"ssrc":6},"scalabilityMode":"L1T1"}])", "real"},
      {"LF alone, CRs, blanks around lines and a last line without LF",
       "v=0\n  m=video 9 RTP 96 \r\n\ta=mid: m1 \r\na=rtpmap:96 VP8/90000\r\r\na=ssrc:4 cname:z", "video",
       std::nullopt, "m1",
       R"([{"mimeType":"video/VP8","payloadType":96,"clockRate":90000,"parameters":{},"rtcpFeedback":[]}])",
       R"([{"ssrc":4,"rtx":{"ssrc":5},"scalabilityMode":"L1T1"}])", "z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Without an FID group, the lone ssrc's rtx flips the lowest bit: 1000 gives 1001, 1001 gives
    // 1000, and 7 gives 6. For 4294968296 the ssrc stays whole, but its low 32 bits, 1000, give
    // the rtx 1001.
    const auto read = sdp::extract_rtp_params_from_offer(row.sdp, row.kind, row.target);
    // A null mid marks a failed read. No section of the kind, a kind that only starts with video,
    // and a section without a mid line all give the same message.
    if (row.mid == nullptr) {
      ASSERT_FALSE(read.has_value()) << read->dump();
      EXPECT_EQ(read.error(), SdkError::rtc(std::string("No media section found for kind=") + row.kind));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(read->at("mid"), row.mid);
    if (row.codecs != nullptr) {
      EXPECT_EQ(read->at("codecs"), json::parse(row.codecs)) << read->at("codecs").dump();
    }
    if (row.encodings != nullptr) {
      EXPECT_EQ(read->at("encodings"), json::parse(row.encodings)) << read->at("encodings").dump();
    }
    if (row.cname != nullptr) {
      EXPECT_EQ(read->at("rtcp"), (json{{"cname", row.cname}, {"reducedSize", true}}));
    }
    // There are five members in all: mid, codecs, headerExtensions, encodings and rtcp. In every
    // row that checks it, rtcp carries reducedSize true beside the cname.
    EXPECT_EQ(read->size(), 5u) << read->dump();
  }
}

TEST(OfferReading, MidOfTheLastSectionOfTheKind) {
  // With two sections of a kind the later mid wins, whereas extract_rtp_params_from_offer without
  // a target reads the first.
  EXPECT_EQ(sdp::find_mid_for_kind(kTwoVideos, "video"), "2");
  EXPECT_EQ(sdp::find_mid_for_kind(kTwoVideos, "audio"), std::nullopt);
  // A later section of the kind without a mid line leaves the earlier mid.
  EXPECT_EQ(sdp::find_mid_for_kind(sdp_of({"m=audio 9 RTP 0", "a=mid:a", "m=audio 9 RTP 0", "a=ssrc:1"}), "audio"),
            "a");
  // A mid before any m-line and a mid in another kind's section are never taken as the video mid.
  EXPECT_EQ(sdp::find_mid_for_kind(sdp_of({"a=mid:session", "m=application 9 x", "a=mid:d"}), "video"),
            std::nullopt);
  EXPECT_EQ(sdp::find_mid_for_kind("", "video"), std::nullopt);
}

TEST(OfferReading, HeaderExtensionsKeepDuplicatesAndSixteenBitIds) {
  // Within the section, the /sendonly suffix is dropped and the URI is trimmed. A repeated id 3 is
  // kept twice and 65535 is the largest id kept, while 65536, a non-numeric id and a line without
  // a URI are left out.
  const auto read = sdp::extract_rtp_params_from_offer(
      sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=extmap:3/sendonly  urn:a  ", "a=extmap:3 urn:b",
              "a=extmap:65535 urn:c", "a=extmap:65536 urn:d", "a=extmap:x urn:e", "a=extmap:4"}),
      "video", std::nullopt);
  ASSERT_TRUE(read.has_value());
  const auto ext = [](int id, const char* uri) {
    return json{{"uri", uri}, {"id", id}, {"encrypt", false}, {"parameters", json::object()}};
  };
  EXPECT_EQ(read->at("headerExtensions"), json::array({ext(3, "urn:a"), ext(3, "urn:b"), ext(65535, "urn:c")}));
}

TEST(OfferReading, ExtmapFallbackOverEverySectionOfTheKind) {
  // The fallback reads every section of the kind across the offer and keeps the first URI for a
  // repeated id. It accepts ids that fit in 32 bits, so 70000 stays and 4294967296 goes. A line
  // without a URI is kept with an empty one. Only the text up to the next blank is taken, so two
  // blanks after the id give an empty URI.
  const auto offer = sdp_of({"m=video 9 RTP 96", "a=extmap:3/sendonly urn:first", "a=extmap:3 urn:second",
                             "a=extmap:70000 urn:wide", "a=extmap:4294967296 urn:too-wide", "a=extmap:5",
                             "m=audio 9 RTP 111", "a=extmap:6 urn:audio", "m=video 9 RTP 97",
                             "a=extmap:8 urn:later extra", "a=extmap:9  urn:double-space"});
  EXPECT_EQ(sdp::extmaps_for_kind(offer, "video"), json::parse(R"([{"id":3,"uri":"urn:first"},
      {"id":70000,"uri":"urn:wide"},{"id":5,"uri":""},{"id":8,"uri":"urn:later"},{"id":9,"uri":""}])"));
  EXPECT_EQ(sdp::extmaps_for_kind(offer, "audio"), json::parse(R"([{"id":6,"uri":"urn:audio"}])"));
  // A kind with no sections gives an empty array.
  EXPECT_EQ(sdp::extmaps_for_kind(offer, "application"), json::array());
}

TEST(OfferReading, SimulcastWithoutGroupsWarnsAndCountsAreLogged) {
  // The read logs its counts at debug, then warns, because three simulcast rids and three ssrcs
  // arrived without any FID group.
  testing::LogLines logs("off,tarnwick::room_client::sdp=debug", sdp::kLogTarget);
  (void)sdp::extract_rtp_params_from_offer(sdp_of({"m=video 9 RTP 96", "a=mid:0", "a=simulcast:send h;m;l",
                                                   "a=ssrc:1", "a=ssrc:2", "a=ssrc:3"}),
                                           "video", std::nullopt);
  const auto lines = logs.take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, util::log::Level::Debug);
  EXPECT_NE(lines[0].text.find("extract_rtp_params_from_offer kind=video: ssrc_groups.len()=0, "
                               "simulcast_rids.len()=3, ssrcs.len()=3"),
            std::string::npos)
      << lines[0].text;
  EXPECT_EQ(lines[1].level, util::log::Level::Warn);
  EXPECT_NE(lines[1].text.find("[sdp] simulcast detected without FID groups (RTX appears disabled). Building 3 "
                               "encodings from bare a=ssrc lines."),
            std::string::npos)
      << lines[1].text;
}

// The role comes from the last setup line anywhere in the text: none or active gives client,
// actpass gives auto, and passive gives server. Fingerprints are read from the session part and
// every section in order, and the value ends at the first blank. A line with no value is skipped.
TEST(DtlsParameters, RoleAndFingerprintTable) {
  struct Row {
    const char* what;
    std::string sdp;
    const char* role;
    json fingerprints;
  };
  const auto fp = [](const char* a, const char* v) { return json{{"algorithm", a}, {"value", v}}; };
  const std::vector<Row> rows = {
      {"no setup line: client", sdp_of({"a=fingerprint:sha-256 AA"}), "client", json::array({fp("sha-256", "AA")})},
      {"actpass: auto", sdp_of({"m=audio 9 x", "a=setup:actpass", "a=fingerprint:sha-256 AA"}), "auto",
       json::array({fp("sha-256", "AA")})},
      {"active: client", sdp_of({"a=setup: active ", "a=fingerprint:sha-256 AA"}), "client",
       json::array({fp("sha-256", "AA")})},
      {"passive: server, every section and the session part read in order",
       sdp_of({"a=fingerprint:sha-1 S1", "m=video 9 x", "a=setup:holdconn", "a=fingerprint:sha-256 V extra",
               "m=audio 9 x", "a=setup:passive", "a=fingerprint:sha-512"}),
       "server", json::array({fp("sha-1", "S1"), fp("sha-256", "V")})},
      {"a later setup line overrides", sdp_of({"a=setup:passive", "a=setup:active", "a=fingerprint:x y"}), "client",
       json::array({fp("x", "y")})},
      {"no fingerprint: an empty list", sdp_of({"a=setup:passive"}), "server", json::array()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sdp::extract_dtls_parameters(row.sdp), (json{{"role", row.role}, {"fingerprints", row.fingerprints}}));
  }
  // The missing-fingerprint warning appears once for the text without a fingerprint. The second
  // call, whose text has one, adds nothing.
  testing::LogLines logs("off,tarnwick::room_client::sdp=warn", sdp::kLogTarget);
  (void)sdp::extract_dtls_parameters("garbage");
  EXPECT_EQ(logs.count("No fingerprint found in local SDP answer"), 1u);
  (void)sdp::extract_dtls_parameters(rows[0].sdp);
  EXPECT_EQ(logs.count("No fingerprint found"), 1u);
}

TEST(RouterHeaderExtensions, TrimTable) {
  const auto ext = [](std::string_view uri, int id) {
    return json{{"uri", uri}, {"id", id}, {"encrypt", false}, {"parameters", json::object()}};
  };
  // There are four offered entries, and the last has only an id and no URI.
  const json offered = json::array({ext("urn:ietf:params:rtp-hdrext:sdes:mid", 1), ext(kTwcc, 3), ext(kAbs, 7),
                                    json{{"id", 9}}});
  // cap builds one router capability; a discarded json passed as kind leaves the kind member out.
  const auto cap = [](std::string_view uri, json kind) {
    json e = {{"uri", uri}, {"preferredId", 1}};
    if (!kind.is_discarded()) e["kind"] = std::move(kind);
    return e;
  };
  const json none = json::value_t::discarded;
  struct Row {
    const char* what;
    std::optional<json> caps;
    json want;  // the list after, by the offered entries' positions
    bool warned;
  };
  // When the router lists anything for the kind, offered entries it does not list are removed, the
  // URI-less one included, and losing the capture-time URI brings the warning. When it lists
  // nothing for the kind, only the capture-time URI goes. A capability whose uri is not a string
  // matches nothing.
  const std::vector<Row> rows = {
      {"no capabilities: untouched", std::nullopt, offered, false},
      {"capabilities without the capture-time URI for video: it goes, with the warning",
       json{{"headerExtensions", json::array({cap("urn:ietf:params:rtp-hdrext:sdes:mid", "video"), cap(kTwcc, ""),
                                              cap(kAbs, "audio")})}},
       json::array({offered[0], offered[1]}), true},
      {"kind missing, not a string or empty counts for every kind",
       json{{"headerExtensions", json::array({cap("urn:ietf:params:rtp-hdrext:sdes:mid", none), cap(kTwcc, 5),
                                              cap(kAbs, ""), json{{"uri", 3}}})}},
       json::array({offered[0], offered[1], offered[2]}), false},
      {"nothing for the kind: only the capture-time URI goes",
       json{{"headerExtensions", json::array({cap(kTwcc, "audio")})}}, json::array({offered[0], offered[1], offered[3]}),
       true},
      {"no header-extension array at all counts as nothing offered", json{{"codecs", json::array()}},
       json::array({offered[0], offered[1], offered[3]}), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::LogLines logs("off,tarnwick::room_client::sdp=debug", sdp::kLogTarget);
    json params = {{"mid", "0"}, {"headerExtensions", offered}};
    // The call rewrites params in place and changes only headerExtensions.
    sdp::produce_header_extensions(params, "video", row.caps);
    EXPECT_EQ(params, (json{{"mid", "0"}, {"headerExtensions", row.want}}));
    EXPECT_EQ(logs.count(fmt::format("produce(video): router does not advertise {}; publishing without it — receivers "
                                     "get no capture stamp and every frame counts as unsynced",
                                     kAbs)),
              row.warned ? 1u : 0u);
    // The count line, for example 4 → 2, is logged only when the list changed size. With no
    // capabilities the list stays at 4 and nothing is logged.
    const auto counts = fmt::format("produce(video): headerExtensions 4 → {}", row.want.size());
    EXPECT_EQ(logs.count(counts), row.want.size() != 4 ? 1u : 0u);
  }
  // Without an array of extensions nothing changes, whatever the router has.
  json odd = {{"headerExtensions", "x"}};
  // A headerExtensions value that is not an array is left as it is, even against an empty
  // capabilities object.
  sdp::produce_header_extensions(odd, "video", json::object());
  EXPECT_EQ(odd, (json{{"headerExtensions", "x"}}));
}

TEST(SdpLogging, IcePasswordsAreMasked) {
  // Every ice-pwd value becomes *** up to a CR LF, an LF or the end of the text, and an empty
  // password is masked too. Ufrag lines are left alone. In JSON text the value stops before an
  // escape's backslash or the closing quote.
  EXPECT_EQ(sdp::mask_ice_passwords("a=ice-ufrag:u\r\na=ice-pwd:s3cr/t+\r\nm=x\na=ice-pwd:two\na=ice-pwd:"),
            "a=ice-ufrag:u\r\na=ice-pwd:***\r\nm=x\na=ice-pwd:***\na=ice-pwd:***");
  // Inside a JSON text, where the line ends are escapes.
  EXPECT_EQ(sdp::mask_ice_passwords(R"({"sdp":"a=ice-pwd:abc\r\nv=0","x":"a=ice-pwd:q"})"),
            R"({"sdp":"a=ice-pwd:***\r\nv=0","x":"a=ice-pwd:***"})");
}

}  // namespace
}  // namespace teleop::sdk
