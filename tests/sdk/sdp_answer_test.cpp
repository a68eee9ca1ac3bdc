// The answer the room client writes on the SFU's behalf for its send
// transport: exact text for a RED and FEC offer, the per-section rules as a
// table, lenient reading of the server's transport parameters, and the
// adapter's own peer connection accepting the answer to each kind of offer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/sdp.hpp"
#include "sdp_support.hpp"

namespace teleop::sdk::sdp_answer_test {
namespace {

using sdp_testing::sdp_of;
using sdp_testing::first_match;
using sdp_testing::sample_track;

#ifdef TELEOP_GST_REGISTRY
// Because setenv is called with its overwrite flag at 0, a GST_REGISTRY already set in the
// environment is kept. The value is set during static initialization, before any test builds a
// peer connection.
const bool kRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

using nlohmann::json;


// The lines of an answer, which must end every line with CR LF.
std::vector<std::string> lines_of(const std::string& answer) {
  // Lines are split on CR LF only, so a bare LF or CR stays inside a line. The text a CR LF CR LF
  // b CR LF gives "a", an empty line, and "b".
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < answer.size()) {
    const auto end = answer.find("\r\n", at);
    // A tail without CR LF records a failure and is dropped, so a caller never sees half a line.
    EXPECT_NE(end, std::string::npos) << "unterminated last line in\n" << answer;
    if (end == std::string::npos) break;
    out.push_back(answer.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// This is the server transport for the table tests. The answer writes the first sha-256
// fingerprint, AB:CD, and passes over both the sha-512 entry listed before it and the second
// sha-256 entry. iceLite true becomes a=ice-lite, and the single candidate becomes a candidate
// line with component 1.
const json kTransport = json::parse(R"({
  "id": "send-1",
  "iceParameters": {"usernameFragment": "sfuufrag", "password": "sfupwd", "iceLite": true},
  "iceCandidates": [{"foundation": "udpcandidate", "priority": 1076302079, "ip": "10.0.0.5", "port": 40000,
                     "protocol": "udp", "type": "host"}],
  "dtlsParameters": {"role": "auto", "fingerprints": [{"algorithm": "sha-512", "value": "FF"},
                                                      {"algorithm": "sha-256", "value": "AB:CD"},
                                                      {"algorithm": "sha-256", "value": "later"}]}
})");

// The VP8 section offers RED 98, its retransmission type 99 (apt=98) and ulpfec 100. The answer
// keeps only 96 and 97 on the m-line and drops the rtpmap, fmtp and rtcp-fb lines of the stripped
// types. The wildcard rtcp-fb line and both extmaps pass through unchanged.
TEST(RemoteAnswer, RedAndFecLeaveTheAnswerExactly) {
  // The filter turns every target off except the SDP target at info, so the one expected line can
  // only come from this build.
  testing::LogLines logs("off,tarnwick::room_client::sdp=info", sdp::kLogTarget);
  const auto offer = sdp_of({
      "v=0",
      "o=- 1 0 IN IP4 0.0.0.0",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE video0",
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100",
      "c=IN IP4 0.0.0.0",
      "a=setup:actpass",
      "a=ice-ufrag:local",
      "a=ice-pwd:localpwd",
      "a=mid:video0",
      "a=sendonly",
      "a=rtcp-mux",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 nack pli",
      "a=rtpmap:97 rtx/90000",
      "a=fmtp:97 apt=96",
      "a=rtpmap:98 red/90000",
      "a=rtpmap:99 rtx/90000",
      "a=fmtp:99 apt=98",
      "a=rtpmap:100 ulpfec/90000",
      "a=rtcp-fb:100 nack",
      "a=rtcp-fb:* transport-cc",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
      "a=ssrc:1 cname:c",
      "a=fingerprint:sha-256 LOCAL",
  });
  // Beyond the stripping, the origin line is the server's own and the c-line address becomes
  // 127.0.0.1. actpass becomes setup:active, sendonly becomes recvonly, and rtcp-rsize is added
  // although it was not offered. The offer's ssrc and local fingerprint lines are not carried
  // over. The session-level ice-lite and fingerprint lines follow msid-semantic.
  EXPECT_EQ(sdp::build_remote_answer(offer, kTransport),
            "v=0\r\n"
            "o=sfu-server 10000 1 IN IP4 0.0.0.0\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE video0\r\n"
            "a=msid-semantic: WMS *\r\n"
            "a=ice-lite\r\n"
            "a=fingerprint:sha-256 AB:CD\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "a=mid:video0\r\n"
            "a=ice-ufrag:sfuufrag\r\n"
            "a=ice-pwd:sfupwd\r\n"
            "a=candidate:udpcandidate 1 udp 1076302079 10.0.0.5 40000 typ host\r\n"
            "a=end-of-candidates\r\n"
            "a=setup:active\r\n"
            "a=recvonly\r\n"
            "a=rtcp-mux\r\n"
            "a=rtcp-rsize\r\n"
            "a=rtpmap:96 VP8/90000\r\n"
            "a=rtcp-fb:96 nack pli\r\n"
            "a=rtpmap:97 rtx/90000\r\n"
            "a=fmtp:97 apt=96\r\n"
            "a=rtcp-fb:* transport-cc\r\n"
            "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
            "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n");
  const auto lines = logs.take_lines();
  // There is exactly one log line, naming the stripped payload types once, in m-line order, under
  // the section's mid.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, util::log::Level::Info);
  EXPECT_NE(lines[0].text.find("answer SDP (mid=video0): stripping RED/FEC payload types 98, 99, 100"),
            std::string::npos)
      << lines[0].text;
}

// One section answered: the lines after the section's m-line, up to the
// next m-line, without the ICE lines every section shares.
std::vector<std::string> section_lines(const std::string& answer, std::size_t index) {
  std::vector<std::string> out;
  std::size_t seen = 0;
  bool inside = false;
  for (auto& l : lines_of(answer)) {
    // Each m-line bumps the count, and inside is true only from the index-th m-line up to the next
    // one. Lines before the first m-line never count, so with index 0 the session lines are
    // skipped and the section's m-line comes first.
    if (l.starts_with("m=")) inside = seen++ == index;
    // ICE credentials, candidates, the end line and the c-line are written the same way in every
    // section. Leaving them out lets the rows compare only what the section's own rules produce.
    if (inside && !l.starts_with("a=ice-") && !l.starts_with("a=candidate:") && l != "a=end-of-candidates" &&
        l != "c=IN IP4 127.0.0.1")
      out.push_back(l);
  }
  return out;
}

TEST(RemoteAnswer, SectionRuleTable) {
  struct Row {
    const char* what;
    std::vector<std::string_view> section;  // after its m-line
    std::vector<std::string> want;          // the answered section, ICE lines left out
  };
  // Setup answers: none, actpass or holdconn give active; active gives passive; passive gives
  // active. Direction answers: none, sendonly or sendrecv give recvonly; recvonly gives inactive;
  // inactive stays inactive. For both attributes the last line in the section decides. A send rid
  // is answered only when its line is just the id and send after trimming, so l with extra blanks
  // is kept and m with pt=96 is not. The simulcast line still turns all three ids to recv, and the
  // recv rid and simulcast:recv get no answer.
  const std::vector<Row> rows = {
      {"no setup and no direction: active, recvonly", {"a=mid:0"},
       {"m=video 9 RTP 96", "a=mid:0", "a=setup:active", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize"}},
      {"active gives passive; recvonly gives inactive", {"a=mid:0", "a=setup:active", "a=recvonly"},
       {"m=video 9 RTP 96", "a=mid:0", "a=setup:passive", "a=inactive", "a=rtcp-mux", "a=rtcp-rsize"}},
      {"passive gives active; sendrecv gives recvonly; the later line wins",
       {"a=mid:0", "a=setup:active", "a=setup:passive", "a=inactive", "a=sendrecv"},
       {"m=video 9 RTP 96", "a=mid:0", "a=setup:active", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize"}},
      {"inactive stays inactive; a direction word must be the whole line",
       {"a=mid:0", "a=inactive", "a=sendonly extra", "a=setup:holdconn"},
       {"m=video 9 RTP 96", "a=mid:0", "a=setup:active", "a=inactive", "a=rtcp-mux", "a=rtcp-rsize"}},
      {"no mid line: a bare mid line", {"a=sendonly"},
       {"m=video 9 RTP 96", "a=mid:", "a=setup:active", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize"}},
      {"send rids and the simulcast line turned to receive; a recv rid is not answered",
       {"a=mid:0", "a=sendonly", "a=rid:h send", "a=rid:m send pt=96", "a=rid:l  send ", "a=rid:x recv",
        "a=simulcast:send h;m;l", "a=simulcast:recv x"},
       {"m=video 9 RTP 96", "a=mid:0", "a=setup:active", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize", "a=rid:h recv",
        "a=rid:l recv", "a=simulcast:recv h;m;l"}},
      {"lines no rule knows are not carried over",
       {"a=mid:0", "a=ssrc:1 cname:c", "a=msid:s t", "a=rtcp-mux", "a=extmap-allow-mixed", "a=sctp-port:5000"},
       {"m=video 9 RTP 96", "a=mid:0", "a=setup:active", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The offer is bare, with no session attributes, ICE lines or fingerprint, so each row
    // exercises only the section rules. The answer still writes the server's ICE lines, and
    // section_lines filters them out.
    std::string offer = "v=0\r\nm=video 9 RTP 96\r\n";
    for (auto l : row.section) offer.append(l).append("\r\n");
    const auto answer = sdp::build_remote_answer(offer, kTransport);
    // Section 0 is the only section, so the whole answered section is compared.
    EXPECT_EQ(section_lines(answer, 0), row.want) << answer;
  }
}

// The stack offers a section added to a running bundle with port 0 and
// "a=bundle-only", and reads port 0 in the answer as the section refused:
// every camera published after the first, or data channels opened after a
// track, would never flow. A section the offerer stopped (port 0 alone)
// stays refused.
TEST(RemoteAnswer, BundleOnlySectionsAreAcceptedIntoTheBundle) {
  // In the answer, v1 (port 0 with bundle-only) gets port 9 and loses its RED type 98 from the
  // m-line, and the data section likewise gets 9. The audio section with port 0 and no bundle-only
  // stays at 0. The audio section on port 10 keeps 10, so bundle-only changes only a zero port.
  const auto offer = sdp_of({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:v0", "a=rtpmap:96 VP8/90000",
                             "m=video 0 UDP/TLS/RTP/SAVPF 96 98", "a=mid:v1", "a=bundle-only",
                             "a=rtpmap:96 VP8/90000", "a=rtpmap:98 red/90000", "m=application 0 UDP/DTLS/SCTP x",
                             "a=bundle-only", "a=mid:d", "m=audio 0 RTP 111", "a=mid:stopped",
                             "m=audio 10 RTP 111", "a=mid:a", "a=bundle-only"});
  std::vector<std::string> m_lines;
  for (auto& l : lines_of(sdp::build_remote_answer(offer, kTransport)))
    if (l.starts_with("m=")) m_lines.push_back(l);
  EXPECT_EQ(m_lines, (std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 96",
                                               "m=application 9 UDP/DTLS/SCTP x", "m=audio 0 RTP 111",
                                               "m=audio 10 RTP 111"}));
}

TEST(RemoteAnswer, DataSectionAndBundleOfEveryMid) {
  // The a=mid line before the first m-line belongs to no section and is not bundled. The port-0
  // video section has no mid line, so it contributes an empty mid between a and d, which leaves
  // two blanks in the group line.
  const auto offer = sdp_of({"v=0", "a=mid:session-level", "m=audio 9 RTP 111", "a=mid:a", "a=sendonly",
                             "a=rtpmap:111 opus/48000/2", "m=video 0 RTP 96", "m=application 9 UDP/DTLS/SCTP x",
                             "a=mid:d", "a=setup:actpass", "a=sctp-port:5000", "a=max-message-size:262144",
                             "a=sctpmap:5000 webrtc-datachannel 1024", "a=rtpmap:96 VP8/90000", "a=extmap:1 urn:x",
                             "a=sendonly"});
  const auto answer = sdp::build_remote_answer(offer, kTransport);
  const auto lines = lines_of(answer);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "a=group:BUNDLE a  d");
  // The data section keeps sctp-port, max-message-size and sctpmap. It drops the rtpmap, extmap
  // and sendonly lines it carried, and gets neither a direction nor the rtcp-mux and rtcp-rsize
  // lines that RTP sections get.
  EXPECT_EQ(section_lines(answer, 2),
            (std::vector<std::string>{"m=application 9 UDP/DTLS/SCTP x", "a=mid:d", "a=setup:active",
                                      "a=sctp-port:5000", "a=max-message-size:262144",
                                      "a=sctpmap:5000 webrtc-datachannel 1024"}));
  // Every section carries the transport's ICE lines.
  std::size_t ufrags = 0;
  for (auto& l : lines) ufrags += l == "a=ice-ufrag:sfuufrag" ? 1 : 0;
  // Three sections give three ufrag lines, so the refused video section on port 0 carries the ICE
  // lines too.
  EXPECT_EQ(ufrags, 3u);
}

TEST(RemoteAnswer, TransportParametersReadLeniently) {
  // The offer is one data section with a mid and nothing else, so every line that differs between
  // rows comes from the transport parameters.
  const auto offer = sdp_of({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:0"});
  struct Row {
    const char* what;
    json transport;
    std::vector<std::string> session;  // lines after "a=msid-semantic: WMS *"
    std::vector<std::string> ice;      // the section's lines between its mid and its setup
  };
  const std::vector<Row> rows = {
      {"nothing at all", json(), {}, {}},
      {"not an object", json::array({1, 2}), {}, {}},
      {"no candidates member: no candidate lines, no end line", json{{"iceParameters", {{"password", "p"}}}}, {},
       {"a=ice-pwd:p"}},
      {"an empty candidate array: the end line alone", json{{"iceCandidates", json::array()}}, {},
       {"a=end-of-candidates"}},
      {"candidates not an array: nothing", json{{"iceCandidates", {{"ip", "1.2.3.4"}}}}, {}, {}},
      {"every candidate member missing or mistyped takes its default",
       json{{"iceCandidates", json::array({json::object(), 7,
                                           {{"foundation", 1}, {"priority", -5}, {"ip", nullptr}, {"port", 1.5},
                                            {"protocol", "tcp"}, {"type", "srflx"}},
                                           {{"priority", 7.0}, {"port", 65535}}})}},
       {},
       {"a=candidate:0 1 udp 0 127.0.0.1 9 typ host", "a=candidate:0 1 udp 0 127.0.0.1 9 typ host",
        "a=candidate:0 1 tcp 0 127.0.0.1 9 typ srflx", "a=candidate:0 1 udp 7 127.0.0.1 65535 typ host",
        "a=end-of-candidates"}},
      {"ice-lite only for JSON true; mistyped credentials are left out",
       json{{"iceParameters", {{"iceLite", "true"}, {"usernameFragment", 5}, {"password", json::array()}}}}, {}, {}},
      {"fingerprints: without sha-256 the last; mistyped members take their defaults",
       json{{"dtlsParameters", {{"fingerprints", json::array({{{"algorithm", "sha-1"}, {"value", "A"}},
                                                              {{"algorithm", 256}, {"value", 3}}})}}}},
       {"a=fingerprint:sha-256 "}, {}},
      {"an empty fingerprint list, or none, writes no fingerprint",
       json{{"dtlsParameters", {{"fingerprints", json::array()}}}}, {}, {}},
      // A server text with a line break would write lines of the server's
      // own into the answer the peer connection applies: it counts as
      // mistyped.
      {"texts that would break a line take their defaults",
       json{{"iceParameters", {{"usernameFragment", "u\r\na=setup:passive"}, {"password", "p\nx"}}},
            {"iceCandidates", json::array({{{"foundation", "f\r"}, {"ip", "1.2.3.4\na=x"}, {"type", "relay"}}})},
            {"dtlsParameters", {{"fingerprints", json::array({{{"algorithm", "sha-256"}, {"value", "AB\r\nCD"}}})}}}},
       {"a=fingerprint:sha-256 "},
       {"a=candidate:0 1 udp 0 127.0.0.1 9 typ relay", "a=end-of-candidates"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto answer = sdp::build_remote_answer(offer, row.transport);
    const auto lines = lines_of(answer);
    // The lines v, o, s, t, the group line and msid-semantic come before any session line the
    // transport adds. That is why the session part is read from index 6 up to the m-line.
    ASSERT_GE(lines.size(), 6u) << answer;
    const auto m = std::find(lines.begin(), lines.end(), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    ASSERT_NE(m, lines.end()) << answer;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, m), row.session) << answer;
    const auto mid = std::find(m, lines.end(), "a=mid:0");
    const auto setup = std::find(m, lines.end(), "a=setup:active");
    // In the data section the transport's ICE lines sit between a=mid and a=setup, so that range
    // holds exactly what the row's ice list names.
    ASSERT_TRUE(mid != lines.end() && setup != lines.end() && mid < setup) << answer;
    EXPECT_EQ(std::vector<std::string>(mid + 1, setup), row.ice) << answer;
  }
}

// The offering peer accepts, as its remote description, the answer written
// to its own offer, for every kind of offer the room client makes.


TEST(RemoteAnswerAcceptance, TheOfferingPeerAcceptsTheAnswer) {
  auto runtime = *rt::Runtime::start("sdp-answer-accept", 1);
  media::WebRtcApi api;
  // A peer of the adapter stands in for the SFU: real ICE credentials and a
  // real certificate fingerprint, handed out as the SFU would.
  auto sfu = **runtime->block_on(api.create_peer_connection({}));
  media::RtcDataChannelInit init;
  init.negotiated = 0;
  ASSERT_TRUE(*runtime->block_on(sfu->create_data_channel("probe", init)));
  const auto sfu_offer = (**runtime->block_on(sfu->create_offer())).sdp;
  const json transport = {
      {"iceParameters",
       {{"usernameFragment", first_match(sfu_offer, "a=ice-ufrag:([^\r\n]+)")},
        {"password", first_match(sfu_offer, "a=ice-pwd:([^\r\n]+)")},
        {"iceLite", true}}},
      {"iceCandidates", json::array({{{"foundation", "udpcandidate"}, {"priority", 1076302079}, {"ip", "127.0.0.1"},
                                      {"port", 9}, {"protocol", "udp"}, {"type", "host"}}})},
      {"dtlsParameters",
       {{"role", "auto"},
        {"fingerprints", json::array({{{"algorithm", "sha-256"},
                                       {"value", first_match(sfu_offer, "a=fingerprint:sha-256 ([^\r\n]+)")}}})}}}};

  struct Case {
    const char* what;
    std::function<void(media::RtcPeerConnection&)> add;
  };
  const std::vector<Case> cases = {
      {"one VP8 track",
       [&](media::RtcPeerConnection& pc) {
         ASSERT_TRUE(*runtime->block_on(pc.add_track(sample_track("cam", "video/VP8", 90000, media::MediaKind::Video), {})));
       }},
      {"audio and video",
       [&](media::RtcPeerConnection& pc) {
         ASSERT_TRUE(*runtime->block_on(pc.add_track(sample_track("mic", "audio/opus", 48000, media::MediaKind::Audio), {})));
         ASSERT_TRUE(*runtime->block_on(pc.add_track(sample_track("cam", "video/VP8", 90000, media::MediaKind::Video), {})));
       }},
      {"the data-channel section alone",
       [&](media::RtcPeerConnection& pc) { ASSERT_TRUE(*runtime->block_on(pc.create_data_channel("reliable", init))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh peer is used for each case, so sections from one case never reach the next case's
    // offer.
    auto pc = **runtime->block_on(api.create_peer_connection({}));
    c.add(*pc);
    auto offer = **runtime->block_on(pc->create_offer());
    const auto offer_sdp = offer.sdp;
    // The local offer must be set before the answer can be applied as the remote description. The
    // SDP text is copied first because the offer object is moved into this call.
    ASSERT_TRUE(*runtime->block_on(pc->set_local_description(std::move(offer))));
    const auto answer = sdp::build_remote_answer(offer_sdp, transport);
    // The outer result comes from block_on and the inner one from setting the description. On
    // rejection, the inner error and the whole answer are printed.
    auto applied = runtime->block_on(pc->set_remote_description({media::SdpType::Answer, answer}));
    ASSERT_TRUE(applied.has_value());
    EXPECT_TRUE(applied->has_value()) << applied->error().display() << "\n" << answer;
    // What the client would report for the transport is the offer's role.
    EXPECT_EQ(sdp::extract_dtls_parameters(offer_sdp).at("role"), "auto");
    (void)runtime->block_on(pc->close());
  }
  (void)runtime->block_on(sfu->close());
}

}  // namespace
}  // namespace teleop::sdk::sdp_answer_test
