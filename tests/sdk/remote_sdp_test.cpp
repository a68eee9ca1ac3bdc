// The SFU-side offer of the receive transport: every line the SFU would have
// written, byte for byte, since one wrong role, mid or fingerprint and no
// media or data reaches us.
#include "sdk/signalling/remote_sdp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/log.hpp"

namespace teleop::sdk {
namespace {

using nlohmann::json;

// Extension URIs the builder adds to video sections by itself; the exact offer below shows them at
// ids 5 and 7.
constexpr std::string_view kTcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kAbs = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";

// Splits on CR LF; every line, the last too, must end with it.
std::vector<std::string> lines_of(const std::string& sdp) {
  // Each line runs from the current offset to the next CR LF. A missing terminator records a
  // failure and stops, since npos cannot be used in the substring arithmetic.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    const auto end = sdp.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "unterminated line at " << at;
    if (end == std::string::npos) break;
    const auto l = sdp.substr(at, end - at);
    // The set is built with an explicit length so the NUL belongs to it. Any CR, LF or NUL left
    // inside a line fails here, which is how the injection test checks every line of an offer.
    EXPECT_EQ(l.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << l;
    out.push_back(l);
    at = end + 2;
  }
  return out;
}

// The lines of the section with this mid, from its m= line to the next one.
std::vector<std::string> section(const std::string& sdp, const std::string& mid) {
  // current collects the lines since the latest m= line. When the wanted a=mid line appears, that
  // partial section, m= and c= included, is copied into found, and later lines are appended until
  // the next m= line ends the search. An unknown mid gives an empty vector.
  const auto all = lines_of(sdp);
  std::vector<std::string> current, found;
  for (const auto& l : all) {
    if (l.starts_with("m=")) {
      if (!found.empty()) break;
      current.clear();
    }
    current.push_back(l);
    if (l == "a=mid:" + mid) found = current;
    else if (!found.empty()) found.push_back(l);
  }
  return found;
}

// has needs a whole-line match; with_prefix keeps the matches in offer order.
bool has(const std::vector<std::string>& ls, std::string_view l) { return std::ranges::find(ls, l) != ls.end(); }
std::vector<std::string> with_prefix(const std::vector<std::string>& ls, std::string_view p) {
  std::vector<std::string> out;
  for (const auto& l : ls) {
    if (l.starts_with(p)) out.push_back(l);
  }
  return out;
}

// A receive transport as the server describes it: ICE-lite, one UDP host candidate, DTLS role
// "auto" and a single sha-256 fingerprint.
RemoteSdp transport() {
  return RemoteSdp::from_transport(json::parse(R"({
    "id": "t1",
    "iceParameters": {"usernameFragment": "uf", "password": "pw", "iceLite": true},
    "iceCandidates": [{"foundation": "f1", "priority": 1076302079, "ip": "127.0.0.1", "port": 40000,
                       "protocol": "udp", "type": "host"}],
    "dtlsParameters": {"role": "auto", "fingerprints": [{"algorithm": "sha-256", "value": "AA:BB"}]},
    "sctpParameters": {"port": 5000}
  })"));
}

// One VP8 encoding with an RTX SSRC, so the offer carries ssrc lines for both SSRCs and an FID
// group joining them.
json vp8_consumer() {
  return json::parse(R"({
    "mid": "0",
    "codecs": [{"mimeType": "video/VP8", "payloadType": 101, "clockRate": 90000, "parameters": {},
                "rtcpFeedback": [{"type": "nack", "parameter": ""}, {"type": "nack", "parameter": "pli"}]}],
    "headerExtensions": [{"uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "id": 1}],
    "encodings": [{"ssrc": 1111, "rtx": {"ssrc": 2222}}],
    "rtcp": {"cname": "cn"}
  })");
}

// In the exact text, role "auto" gives actpass, the section is sendonly because it is written from
// the sender's side, the m= port is 7, and video gains transport-cc at 5 and capture time at 7
// beside the consumer's own id 1.
TEST(RemoteSdp, FirstConsumerOfferIsExact) {
  auto sdp = transport();
  ASSERT_EQ(sdp.add_receive_section("video", vp8_consumer(), "consumer-1"), "0");
  const std::string expected = std::string(
      "v=0\r\n"
      "o=mediasoup-client 10000 1 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS *\r\n"
      "a=ice-lite\r\n"
      "a=fingerprint:sha-256 AA:BB\r\n"
      "m=video 7 UDP/TLS/RTP/SAVPF 101\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "a=mid:0\r\n"
      "a=ice-ufrag:uf\r\n"
      "a=ice-pwd:pw\r\n"
      "a=candidate:f1 1 udp 1076302079 127.0.0.1 40000 typ host\r\n"
      "a=end-of-candidates\r\n"
      "a=setup:actpass\r\n"
      "a=sendonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n"
      "a=rtpmap:101 VP8/90000\r\n"
      "a=rtcp-fb:101 nack\r\n"
      "a=rtcp-fb:101 nack pli\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n") +
      "a=extmap:5 " + std::string(kTcc) + "\r\n" +
      "a=extmap:7 " + std::string(kAbs) + "\r\n" +
      "a=msid:cn consumer-1\r\n"
      "a=ssrc:1111 cname:cn\r\n"
      "a=ssrc:1111 msid:cn consumer-1\r\n"
      "a=ssrc:2222 cname:cn\r\n"
      "a=ssrc:2222 msid:cn consumer-1\r\n"
      "a=ssrc-group:FID 1111 2222\r\n";
  EXPECT_EQ(sdp.build_offer(), expected);
  // Every rendering is a new version, changed or not.
  EXPECT_TRUE(sdp.build_offer().starts_with("v=0\r\no=mediasoup-client 10000 2 IN IP4 0.0.0.0\r\n"));
  EXPECT_EQ(sdp.version(), 2u);
}

// With all three inputs null, the offer stops after the session lines. The BUNDLE line keeps its
// trailing space with no mids, and no ice-lite or fingerprint line appears.
TEST(RemoteSdp, EmptyOfferEndsAfterTheSessionLines) {
  RemoteSdp sdp{json(), json(), json()};
  EXPECT_EQ(sdp.build_offer(),
            "v=0\r\no=mediasoup-client 10000 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE \r\n"
            "a=msid-semantic: WMS *\r\n");
  // Missing members are null, not an error.
  auto made = RemoteSdp::from_transport(json::object());
  // Both objects are fresh, so both render version 1 and the texts must match byte for byte.
  EXPECT_EQ(made.build_offer(), RemoteSdp(json(), json(), json()).build_offer());
}

// A mid comes from the section's own "mid" when that is a string or a non-negative number, and
// otherwise from its index. Here audio is 0 and the data section takes index 1 as "datachannel".
// The ignored second data call adds nothing, so the next index is 2, then 9 as given, then 4 for
// -1.
TEST(RemoteSdp, MidsDataSectionAndBundle) {
  auto sdp = transport();
  EXPECT_EQ(sdp.add_receive_section("audio", json::object(), "a"), "0");  // index when no mid
  sdp.add_datachannel_section(5001, 1000);
  sdp.add_datachannel_section(6000, 2000);  // ignored: one data section only
  EXPECT_EQ(sdp.add_receive_section("video", json::object(), "c"), "2");
  EXPECT_EQ(sdp.add_receive_section("video", json{{"mid", 9}}, "d"), "9");
  EXPECT_EQ(sdp.add_receive_section("video", json{{"mid", -1}}, "e"), "4");  // negative: not a mid
  ASSERT_EQ(sdp.sections().size(), 5u);
  const auto offer = sdp.build_offer();
  const auto ls = lines_of(offer);
  EXPECT_TRUE(has(ls, "a=group:BUNDLE 0 datachannel 2 9 4"));
  // The data section keeps the first call's port 5001 and size 1000 and repeats the ICE, candidate
  // and setup lines of the media sections.
  EXPECT_EQ(section(offer, "datachannel"),
            (std::vector<std::string>{"m=application 7 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 127.0.0.1",
                                      "a=mid:datachannel", "a=ice-ufrag:uf", "a=ice-pwd:pw",
                                      "a=candidate:f1 1 udp 1076302079 127.0.0.1 40000 typ host",
                                      "a=end-of-candidates", "a=setup:actpass", "a=sctp-port:5001",
                                      "a=max-message-size:1000"}));

  // Zero for port and size falls back to 5000 and 262144.
  RemoteSdp defaults{json(), json(), json()};
  defaults.add_datachannel_section(0, 0);
  const auto d = section(defaults.build_offer(), "datachannel");
  EXPECT_TRUE(has(d, "a=sctp-port:5000"));
  EXPECT_TRUE(has(d, "a=max-message-size:262144"));
}

// A mid named twice makes the stack refuse the offer, and since sections stay
// for good every later offer would be refused too.
TEST(RemoteSdp, DuplicateMidIsRefusedAndChangesNothing) {
  // Two sections exist before the attempts: mid "0" and "datachannel".
  auto sdp = transport();
  ASSERT_EQ(sdp.add_receive_section("video", vp8_consumer(), "one"), "0");
  sdp.add_datachannel_section(5000, 262144);
  const auto before = sdp.sections().size();
  // An integer 0 collides with the string "0", and "datachannel" collides with the data section's
  // mid. Each refusal is an RtcError whose text starts "duplicate mid ".
  for (const json& rtp : {json{{"mid", "0"}}, json{{"mid", 0}}, json{{"mid", "datachannel"}}}) {
    auto added = sdp.add_receive_section("video", rtp, "two");
    ASSERT_FALSE(added.has_value()) << rtp.dump();
    EXPECT_EQ(added.error().kind(), SdkError::Kind::RtcError);
    EXPECT_TRUE(added.error().text().starts_with("duplicate mid ")) << added.error().text();
  }
  EXPECT_EQ(sdp.sections().size(), before);
  // The index rule can collide with an earlier explicit mid too.
  ASSERT_EQ(sdp.add_receive_section("video", json{{"mid", "3"}}, "three"), "3");
  // This section's index is 3, which collides with the mid just given, so it is refused with the
  // exact text "duplicate mid 3".
  const auto by_index = sdp.add_receive_section("video", json::object(), "four");
  ASSERT_FALSE(by_index.has_value());
  EXPECT_EQ(by_index.error().text(), "duplicate mid 3");
  EXPECT_EQ(sdp.sections().size(), before + 1);
  // Element 4 is the group line after v=, o=, s= and t=; only the accepted mids appear in it.
  EXPECT_TRUE(lines_of(sdp.build_offer())[4] == "a=group:BUNDLE 0 datachannel 3");
}

// sha-256 wins over sha-512 whatever the order, and sha-512 wins over sha-1. An empty list or null
// parameters give no line, and a non-string algorithm gives the sha-256 label with an empty value.
// Role client maps to active, server to passive, and auto, a missing role or null to actpass.
TEST(RemoteSdp, FingerprintAndSetupChoices) {
  struct Case {
    const char* dtls;
    const char* fingerprint;  // nullptr: no line
    const char* setup;
  };
  const Case cases[] = {
      {R"({"role":"client","fingerprints":[{"algorithm":"sha-1","value":"1"},{"algorithm":"sha-512","value":"5"}]})",
       "a=fingerprint:sha-512 5", "a=setup:active"},
      {R"({"role":"server","fingerprints":[{"algorithm":"sha-1","value":"1"},{"algorithm":"sha-256","value":"2"},
           {"algorithm":"sha-512","value":"5"}]})",
       "a=fingerprint:sha-256 2", "a=setup:passive"},
      {R"({"role":"auto","fingerprints":[]})", nullptr, "a=setup:actpass"},
      {R"({"fingerprints":[{"algorithm":7}]})", "a=fingerprint:sha-256 ", "a=setup:actpass"},
      {"null", nullptr, "a=setup:actpass"},
  };
  for (const auto& c : cases) {
    // Only the DTLS parameters vary; the data section gives the setup line a section to live in.
    RemoteSdp sdp(json(), json(), json::parse(c.dtls));
    sdp.add_datachannel_section(0, 0);
    const auto ls = lines_of(sdp.build_offer());
    const auto fps = with_prefix(ls, "a=fingerprint:");
    if (c.fingerprint == nullptr) {
      EXPECT_TRUE(fps.empty()) << c.dtls;
    } else {
      EXPECT_EQ(fps, std::vector<std::string>{c.fingerprint}) << c.dtls;
    }
    EXPECT_EQ(with_prefix(ls, "a=setup:"), std::vector<std::string>{c.setup}) << c.dtls;
  }
}

// iceLite counts only when it is JSON true. An empty candidate array gives no candidate lines but
// still an end-of-candidates line, and a missing ufrag and password give no a=ice- lines at all.
TEST(RemoteSdp, CandidatesAndIceDefaults) {
  RemoteSdp empty(json{{"iceLite", "yes"}}, json::array(), json());
  empty.add_datachannel_section(0, 0);
  auto ls = lines_of(empty.build_offer());
  EXPECT_FALSE(has(ls, "a=ice-lite"));  // only JSON true counts
  EXPECT_TRUE(with_prefix(ls, "a=candidate").empty());
  EXPECT_TRUE(has(ls, "a=end-of-candidates"));
  EXPECT_TRUE(with_prefix(ls, "a=ice-").empty());

  // Null candidates, unlike an empty array, give no end-of-candidates line.
  RemoteSdp none{json(), json(), json()};
  none.add_datachannel_section(0, 0);
  EXPECT_FALSE(has(lines_of(none.build_offer()), "a=end-of-candidates"));

  RemoteSdp defaults(json(), json::parse(R"([{"priority":-3,"port":1.5}])"), json());
  defaults.add_datachannel_section(0, 0);
  EXPECT_EQ(with_prefix(lines_of(defaults.build_offer()), "a=candidate"),
            std::vector<std::string>{"a=candidate:0 1 udp 0 127.0.0.1 9 typ host"});
}

// The second codec has no payloadType and the third has a string one, so both are written as 0.
// The subtype is taken after the first slash up to any next one, so "audio/opus/extra" gives opus,
// and a mimeType without a slash is kept whole. A missing clock rate gives 48000 here, and one
// channel is not written.
TEST(RemoteSdp, CodecLines) {
  auto sdp = transport();
  ASSERT_TRUE(sdp.add_receive_section("audio", json::parse(R"({"codecs":[
      {"payloadType":111,"mimeType":"audio/opus","clockRate":48000,"channels":2,
       "parameters":{"useinbandfec":1,"minptime":10,"sprop":"x y","b":true,"Z":1.5}},
      {"mimeType":"audio/opus/extra","channels":1},
      {"payloadType":"7","mimeType":"nos lash","clockRate":8000,"rtcpFeedback":[{"type":5},{"type":"nack","parameter":3}]}
    ]})"), "a").has_value());
  const auto s = section(sdp.build_offer(), "0");
  EXPECT_EQ(s.front(), "m=audio 7 UDP/TLS/RTP/SAVPF 111");
  EXPECT_EQ(with_prefix(s, "a=rtpmap:"),
            (std::vector<std::string>{"a=rtpmap:111 opus/48000/2", "a=rtpmap:0 opus/48000", "a=rtpmap:0 nos lash/8000"}));
  // Only the codec with parameters gets an fmtp line. Parameters are joined by ";" in byte order
  // of their names, so "Z" precedes "b", and numbers, booleans and spaced strings are written as
  // plain text.
  EXPECT_EQ(with_prefix(s, "a=fmtp:"),
            std::vector<std::string>{"a=fmtp:111 Z=1.5;b=true;minptime=10;sprop=x y;useinbandfec=1"});
  // A non-string feedback type leaves an empty type after the space, and a non-string parameter is
  // left out.
  EXPECT_EQ(with_prefix(s, "a=rtcp-fb:"), (std::vector<std::string>{"a=rtcp-fb:0 ", "a=rtcp-fb:0 nack"}));
  // Audio gets no congestion-control or capture-time extension, and no
  // encodings means no msid or ssrc lines.
  EXPECT_TRUE(with_prefix(s, "a=extmap:").empty());
  // Feedback being the last line shows that without encodings no msid or ssrc lines follow.
  EXPECT_EQ(s.back(), "a=rtcp-fb:0 nack");

  RemoteSdp bare{json(), json(), json()};
  // A codecs value that is not an array gives a payload list of just 0, and an empty encodings
  // array gives no msid lines.
  ASSERT_TRUE(bare.add_receive_section("video", json{{"codecs", "none"}, {"encodings", json::array()}}, "t"));
  const auto b = section(bare.build_offer(), "0");
  EXPECT_EQ(b.front(), "m=video 7 UDP/TLS/RTP/SAVPF 0");
  EXPECT_TRUE(with_prefix(b, "a=msid").empty());
}

TEST(RemoteSdp, ExtensionIdsForCongestionControlAndCaptureTime) {
  std::vector<std::string> warnings;
  // The sink lambda captures nothing, so it reaches the collected lines through this static
  // pointer.
  static std::vector<std::string>* sink_lines = nullptr;
  sink_lines = &warnings;
  util::log::set_sink([](std::string_view target, util::log::Level, std::string_view line) {
    if (target == kRemoteSdpTarget) sink_lines->emplace_back(line);
  });
  // Lowering the filter to warn lets the transport-cc warning reach the sink.
  ASSERT_TRUE(util::log::set_filter("warn"));

  // Each made-up extension has uri prefix, colon, id, so none can match the builder's own URIs.
  auto exts = [](std::initializer_list<int> ids, const char* uri = "urn:x") {
    json a = json::array();
    for (int id : ids) a.push_back({{"id", id}, {"uri", fmt::format("{}:{}", uri, id)}});
    return a;
  };
  RemoteSdp sdp{json(), json(), json()};
  // 5 taken: the lowest free one.
  ASSERT_TRUE(sdp.add_receive_section("video", json{{"headerExtensions", exts({1, 5, 7})}}, "a"));
  // All of 1..14 taken: no transport-cc line, and a warning naming the mid.
  ASSERT_TRUE(sdp.add_receive_section(
      "video", json{{"mid", "full"}, {"headerExtensions", exts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})}}, "b"));
  // A capture-time id given by an earlier section is reused by later ones.
  json own = exts({});
  own.push_back({{"id", 12}, {"uri", kAbs}});
  ASSERT_TRUE(sdp.add_receive_section("video", json{{"headerExtensions", own}}, "c"));
  ASSERT_TRUE(sdp.add_receive_section("video", json::object(), "d"));
  ASSERT_TRUE(sdp.add_receive_section("video", json{{"headerExtensions", exts({1, 2, 3, 4, 5, 6, 12})}}, "e"));
  const auto offer = sdp.build_offer();
  // Sink and filter are reset once the offer is built, so no later logging reaches the local
  // vector through the static pointer.
  util::log::clear_filter();
  util::log::set_sink(nullptr);

  // Lookups are by mid: "0", "full", then the index mids 2, 3 and 4 for the last three sections.
  auto extmaps = [&](const std::string& mid) { return with_prefix(section(offer, mid), "a=extmap:"); };
  const std::string tcc(kTcc), abs(kAbs);
  // The capture-time id of a later section applies to earlier ones as well.
  EXPECT_EQ(extmaps("0"), (std::vector<std::string>{"a=extmap:1 urn:x:1", "a=extmap:5 urn:x:5", "a=extmap:7 urn:x:7",
                                                    "a=extmap:2 " + tcc, "a=extmap:12 " + abs}));
  // Ids 1 to 14 are all taken in "full", so no transport-cc line is written, not even at 15, and
  // its 14 extmap lines are all its own.
  EXPECT_FALSE(has(extmaps("full"), "a=extmap:15 " + tcc));
  EXPECT_EQ(extmaps("full").size(), 14u);
  // Section "2" named the capture-time URI itself at 12; that line stays first and transport-cc at
  // 5 is appended after it.
  EXPECT_EQ(extmaps("2"), (std::vector<std::string>{"a=extmap:12 " + abs, "a=extmap:5 " + tcc}));
  // The section without extensions gets transport-cc at 5 and the capture-time id 12 found in
  // section "2".
  EXPECT_EQ(extmaps("3"), (std::vector<std::string>{"a=extmap:5 " + tcc, "a=extmap:12 " + abs}));
  // With 1 to 6 and 12 taken, transport-cc takes the lowest free id, 7. Since 12 already holds
  // another URI, no capture-time line is written.
  EXPECT_EQ(with_prefix(extmaps("4"), "a=extmap:7 "), std::vector<std::string>{"a=extmap:7 " + tcc});
  EXPECT_FALSE(has(extmaps("4"), "a=extmap:12 " + abs));
  // Alone, capture time has no id from another section to reuse, and its default 7 is taken.
  RemoteSdp alone{json(), json(), json()};
  ASSERT_TRUE(alone.add_receive_section("video", json{{"headerExtensions", exts({1, 5, 7})}}, "a"));
  EXPECT_EQ(with_prefix(section(alone.build_offer(), "0"), "a=extmap:"),
            (std::vector<std::string>{"a=extmap:1 urn:x:1", "a=extmap:5 urn:x:5", "a=extmap:7 urn:x:7",
                                      "a=extmap:2 " + tcc}))
      << "7 is the capture-time default and is taken, so no line";
  // Only the "full" section produced a warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no free one-byte extmap id left on mid=full for transport-cc; congestion control will be "
                             "blind on this section"),
            std::string::npos)
      << warnings[0];
}

// No value from the server may add a line to our own peer connection's
// description: strings holding CR, LF or NUL count as not strings.
TEST(RemoteSdp, ServerStringsCannotAddLines) {
  // evil tries to end the line and start a fingerprint line of its own. nul gets an explicit
  // length of 17 so the NUL and the text after it stay in the string.
  const std::string evil = "x\r\na=fingerprint:sha-256 EVIL";
  const std::string nul("y\0a=setup:passive", 17);
  RemoteSdp sdp(json{{"usernameFragment", evil}, {"password", nul}},
                json::array({{{"foundation", evil}, {"ip", evil}, {"protocol", "udp\n"}, {"type", evil}}}),
                json{{"role", "client"}, {"fingerprints", json::array({{{"algorithm", "sha-256"}, {"value", evil}}})}});
  ASSERT_TRUE(sdp.add_receive_section(
      "video",
      json{{"mid", evil},
           {"codecs", json::array({{{"payloadType", 96},
                                    {"mimeType", evil},
                                    {"parameters", {{"a", "p\r\nq"}, {evil, 1}}},
                                    {"rtcpFeedback", json::array({{{"type", evil}, {"parameter", evil}}})}}})},
           {"headerExtensions", json::array({{{"id", 3}, {"uri", evil}}})},
           {"encodings", json::array({{{"ssrc", 1}}})},
           {"rtcp", {{"cname", evil}}}},
      evil));
  // A kind that is not a usable string still makes a section, written as video with payload 0.
  ASSERT_TRUE(sdp.add_receive_section(evil, json::object(), "t"));
  const auto offer = sdp.build_offer();
  const auto ls = lines_of(offer);  // checks every line for stray CR, LF, NUL
  EXPECT_EQ(offer.find("EVIL"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("passive"), std::string::npos);
  // The fingerprint value fell back to empty, keeping the sha-256 label.
  EXPECT_EQ(with_prefix(ls, "a=fingerprint:"), std::vector<std::string>{"a=fingerprint:sha-256 "});
  // Every candidate field holding CR or LF fell back to its default, as did the protocol "udp\n".
  EXPECT_TRUE(has(ls, "a=candidate:0 1 udp 0 127.0.0.1 9 typ host"));
  // The injected mid fell back to index mid 0, so the two sections bundle as 0 and 1.
  EXPECT_TRUE(has(ls, "a=group:BUNDLE 0 1"));
  // The unusable mimeType fell back to opus at 48000.
  EXPECT_TRUE(has(ls, "a=rtpmap:96 opus/48000"));
  // Not a bare string any more, so written as its JSON text, escapes and all;
  // a member name that could break the line is left out.
  EXPECT_TRUE(has(ls, R"(a=fmtp:96 a="p\r\nq")"));
  // The cname fell back to "mediasoup", and the track id written after it fell back to empty.
  EXPECT_TRUE(has(ls, "a=msid:mediasoup "));
  EXPECT_TRUE(has(ls, "m=video 7 UDP/TLS/RTP/SAVPF 0"));
}

}  // namespace
}  // namespace teleop::sdk
