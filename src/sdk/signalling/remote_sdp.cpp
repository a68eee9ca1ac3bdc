/*
 * Builds the SDP offer text for a receive transport from the ICE and DTLS parameters of the
 * transport answer and from sections added one by one. add_receive_section and
 * add_datachannel_section append to sections_, whose order fixes both the BUNDLE list and the
 * order of m= sections, and drop_last_section removes the latest one. build_offer increments
 * version_, writes the session lines, renders the ICE and DTLS attributes once and pastes them
 * into every section. Media sections are written as sendonly with codec, header extension and SSRC
 * lines taken from each section's RTP parameters, filling in defaults where a field is missing.
 */
#include "sdk/signalling/remote_sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "sdk/signalling/json_helpers.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop::sdk {
namespace {

using nlohmann::json;

constexpr std::string_view kTransportCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kAbsCaptureTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";

// The view is built with an explicit length of 3 so the NUL byte is part of the set; a plain
// literal would stop at it, leaving only CR and LF rejected.
bool line_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::optional<std::string_view> text_at(const json& v, std::string_view key) { return sdp_line_text(json_member(v, key)); }

std::optional<std::uint64_t> uint_at(const json& v, std::string_view key) { return json_unsigned(json_member(v, key)); }

// Every SDP line must end in CR LF, and both overloads append it.
void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}
template <class... A>
void line(std::string& out, fmt::format_string<A...> f, A&&... a) {
  // Through a stack buffer: formatting straight into the string grows it a
  // character at a time.
  fmt::memory_buffer buf;
  fmt::format_to(fmt::appender(buf), f, std::forward<A>(a)...);
  buf.append(std::string_view("\r\n"));
  out.append(buf.data(), buf.size());
}

// "video/VP8" gives "VP8", "audio/x/y" gives "x", a name without "/" is whole.
std::string_view codec_name(std::string_view mime) {
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return mime;
  const auto rest = mime.substr(slash + 1);
  return rest.substr(0, rest.find('/'));
}

void codec_lines(std::string& out, const json& codec) {
  // Missing fields fall back to payload type 0, mime "audio/opus" and clock 48000. A channel count
  // is written only from 2 up: payloadType 111, opus, 48000 and channels 2 give "a=rtpmap:111
  // opus/48000/2", while channels 1 gives "a=rtpmap:111 opus/48000".
  const std::uint64_t pt = uint_at(codec, "payloadType").value_or(0);
  const auto name = codec_name(text_at(codec, "mimeType").value_or("audio/opus"));
  const std::uint64_t clock = uint_at(codec, "clockRate").value_or(48000);
  if (const auto ch = uint_at(codec, "channels"); ch && *ch >= 2) {
    line(out, "a=rtpmap:{} {}/{}/{}", pt, name, clock, *ch);
  } else {
    line(out, "a=rtpmap:{} {}/{}", pt, name, clock);
  }
  // Parameters join as key=value with ';' in key byte order; text values go in raw and others as
  // compact JSON, so {"useinbandfec":1,"minptime":10} gives "a=fmtp:111
  // minptime=10;useinbandfec=1". Keys that would break a line are skipped, and no fmtp line is
  // written when no pair remains.
  if (const json* params = json_member(codec, "parameters"); params != nullptr && params->is_object()) {
    // nlohmann keeps object members in std::string order, which is byte order.
    std::string pairs;
    for (const auto& [key, value] : params->items()) {
      if (!line_safe(key)) continue;
      if (!pairs.empty()) pairs.push_back(';');
      pairs.append(key);
      pairs.push_back('=');
      if (const auto s = sdp_line_text(&value)) {
        pairs.append(*s);
      } else {
        ::teleop::util::json::append(pairs, value);
      }
    }
    if (!pairs.empty()) line(out, "a=fmtp:{} {}", pt, pairs);
  }
  if (const json* fb = json_member(codec, "rtcpFeedback"); fb != nullptr && fb->is_array()) {
    // A missing type is written as empty text; the parameter is appended only when non-empty, so
    // {"type":"nack","parameter":"pli"} gives "a=rtcp-fb:96 nack pli".
    for (const auto& entry : *fb) {
      const auto type = text_at(entry, "type").value_or("");
      if (const auto param = text_at(entry, "parameter"); param && !param->empty()) {
        line(out, "a=rtcp-fb:{} {} {}", pt, type, *param);
      } else {
        line(out, "a=rtcp-fb:{} {}", pt, type);
      }
    }
  }
}

}  // namespace

RemoteSdp::RemoteSdp(json ice_parameters, json ice_candidates, json dtls_parameters)
    : ice_parameters_(std::move(ice_parameters)),
      ice_candidates_(std::move(ice_candidates)),
      dtls_parameters_(std::move(dtls_parameters)) {}

// An absent key becomes JSON null; present members are copied out of answer.
RemoteSdp RemoteSdp::from_transport(const json& answer) {
  auto take = [&](std::string_view key) {
    const json* m = json_member(answer, key);
    return m == nullptr ? json() : *m;
  };
  return RemoteSdp(take("iceParameters"), take("iceCandidates"), take("dtlsParameters"));
}

std::expected<std::string, SdkError> RemoteSdp::add_receive_section(std::string_view kind, const json& rtp_parameters,
                                                                    std::string_view track_id) {
  // The mid comes from a text "mid", else an unsigned number in decimal, else the current section
  // count: with two sections and no mid it is "2". A mid already in use returns an error and adds
  // nothing, whether it was given or counted.
  std::string mid;
  const json* m = json_member(rtp_parameters, "mid");
  if (const auto s = sdp_line_text(m)) {
    mid = *s;
  } else if (const auto n = json_unsigned(m)) {
    mid = std::to_string(*n);
  } else {
    mid = std::to_string(sections_.size());
  }
  if (std::ranges::any_of(sections_, [&](const RemoteSdpSection& s) { return s.mid == mid; })) {
    return std::unexpected(SdkError::rtc(fmt::format("duplicate mid {}", mid)));
  }
  RemoteSdpSection section;
  section.mid = mid;
  // A kind or track id that could break a line takes the defaults a missing
  // one would: video (as MediaKind reads any name but audio) and no track id.
  section.kind = line_safe(kind) ? std::string(kind) : std::string("video");
  section.track_id = line_safe(track_id) ? std::string(track_id) : std::string();
  // rtp_parameters is copied, so the section keeps its own parameters for every later offer.
  section.rtp_parameters = rtp_parameters;
  sections_.push_back(std::move(section));
  return mid;
}

// Does nothing when there are no sections.
void RemoteSdp::drop_last_section() {
  if (!sections_.empty()) sections_.pop_back();
}

void RemoteSdp::add_datachannel_section(std::uint64_t sctp_port, std::uint64_t max_message_size) {
  // At most one data channel section exists: a later call returns without changing anything, even
  // with other port or size values.
  if (std::ranges::any_of(sections_, &RemoteSdpSection::is_data_channel)) return;
  RemoteSdpSection section;
  section.mid = "datachannel";
  section.kind = "application";
  section.sctp_port = sctp_port;
  section.max_message_size = max_message_size;
  section.is_data_channel = true;
  sections_.push_back(std::move(section));
}

void RemoteSdp::ice_dtls_attributes(std::string& out) const {
  // The ufrag and pwd lines appear only when those members are texts.
  if (const auto ufrag = text_at(ice_parameters_, "usernameFragment")) line(out, "a=ice-ufrag:{}", *ufrag);
  if (const auto pwd = text_at(ice_parameters_, "password")) line(out, "a=ice-pwd:{}", *pwd);
  // Each candidate becomes one line with defaults for missing members; end-of-candidates follows
  // whenever candidates is an array, even an empty one.
  if (ice_candidates_.is_array()) {
    for (const auto& c : ice_candidates_) {
      line(out, "a=candidate:{} 1 {} {} {} {} typ {}", text_at(c, "foundation").value_or("0"),
           text_at(c, "protocol").value_or("udp"), uint_at(c, "priority").value_or(0),
           text_at(c, "ip").value_or("127.0.0.1"), uint_at(c, "port").value_or(9), text_at(c, "type").value_or("host"));
    }
    line(out, "a=end-of-candidates");
  }
  const auto role = text_at(dtls_parameters_, "role");
  // A DTLS role of "client" writes active, "server" writes passive, and any other or absent role
  // writes actpass; an empty optional compares unequal to both texts.
  line(out, "a=setup:{}", role == "client" ? "active" : role == "server" ? "passive" : "actpass");
}

// Every section is searched, so a video section without this extension reuses the id another
// section declared. A match with no id, or no match at all, gives 7.
std::uint64_t RemoteSdp::abs_capture_time_id() const {
  for (const auto& s : sections_) {
    const json* exts = json_member(s.rtp_parameters, "headerExtensions");
    if (exts == nullptr || !exts->is_array()) continue;
    for (const auto& e : *exts) {
      if (text_at(e, "uri") == kAbsCaptureTimeUri) return uint_at(e, "id").value_or(7);
    }
  }
  return 7;
}

void RemoteSdp::media_section(std::string& out, const RemoteSdpSection& s, std::string_view ice_dtls) const {
  const json& rtp = s.rtp_parameters;
  const json* codecs = json_member(rtp, "codecs");
  std::string pts;
  // The m= line lists only codecs that carry a payloadType, in codec order, and falls back to "0"
  // when none do: payload types 96 and 97 give "m=video 7 UDP/TLS/RTP/SAVPF 96 97".
  if (codecs != nullptr && codecs->is_array()) {
    for (const auto& c : *codecs) {
      if (const auto pt = uint_at(c, "payloadType")) {
        if (!pts.empty()) pts.push_back(' ');
        pts.append(fmt::format_int(*pt).str());
      }
    }
  }
  if (pts.empty()) pts = "0";
  line(out, "m={} 7 UDP/TLS/RTP/SAVPF {}", s.kind, pts);
  line(out, "c=IN IP4 127.0.0.1");
  line(out, "a=mid:{}", s.mid);
  // The shared ICE and DTLS lines go right after the mid, before the direction and codec lines.
  out.append(ice_dtls);
  line(out, "a=sendonly");
  line(out, "a=rtcp-mux");
  line(out, "a=rtcp-rsize");
  if (codecs != nullptr && codecs->is_array()) {
    for (const auto& c : *codecs) codec_lines(out, c);
  }

  // Few ids, so a flat list beats a set here.
  std::vector<std::uint64_t> used;
  bool has_tcc = false;
  bool has_abs = false;
  // Entries without a non-empty uri are skipped, and a missing id is written as 0. Each written id
  // is recorded so the extensions added below avoid it.
  if (const json* exts = json_member(rtp, "headerExtensions"); exts != nullptr && exts->is_array()) {
    for (const auto& e : *exts) {
      const auto uri = text_at(e, "uri");
      if (!uri || uri->empty()) continue;
      const std::uint64_t id = uint_at(e, "id").value_or(0);
      line(out, "a=extmap:{} {}", id, *uri);
      used.push_back(id);
      has_tcc = has_tcc || *uri == kTransportCcUri;
      has_abs = has_abs || *uri == kAbsCaptureTimeUri;
    }
  }
  const auto is_used = [&](std::uint64_t id) { return std::ranges::find(used, id) != used.end(); };
  // For video without transport-cc, id 5 is taken if free, else the lowest free id from 1 to 14:
  // with 5, 1 and 2 in use the line gets 3. When all fourteen are taken, only the warning is
  // logged and the section goes without it.
  if (s.kind == "video" && !has_tcc) {
    std::optional<std::uint64_t> id;
    if (!is_used(5)) {
      id = 5;
    } else {
      for (std::uint64_t i = 1; i <= 14 && !id; ++i) {
        if (!is_used(i)) id = i;
      }
    }
    if (id) {
      line(out, "a=extmap:{} {}", *id, kTransportCcUri);
      used.push_back(*id);
    } else {
      util::log::warn(kRemoteSdpTarget,
                "no free one-byte extmap id left on mid={} for transport-cc; congestion control will be blind on this "
                "section",
                s.mid);
    }
  }
  // The id comes from abs_capture_time_id; if that id is already used in this section the line is
  // left out rather than moved to another id.
  if (s.kind == "video" && !has_abs) {
    const std::uint64_t id = abs_capture_time_id();
    if (!is_used(id)) line(out, "a=extmap:{} {}", id, kAbsCaptureTimeUri);
  }

  const json* encodings = json_member(rtp, "encodings");
  // SSRC lines need encodings; without a non-empty array the section ends after the extmap lines.
  if (encodings == nullptr || !encodings->is_array() || encodings->empty()) return;
  // Only the first encoding is read. The msid line is written whenever encodings exist, even
  // without an ssrc, and the FID group pairs the ssrc with its rtx ssrc only when both are
  // present.
  const json& first = encodings->front();
  const auto ssrc = uint_at(first, "ssrc");
  const json* rtx = json_member(first, "rtx");
  const auto rtx_ssrc = rtx == nullptr ? std::nullopt : uint_at(*rtx, "ssrc");
  const json* rtcp = json_member(rtp, "rtcp");
  // Without rtcp.cname, the default cname text is used in the msid and ssrc lines.
  const auto cname = (rtcp == nullptr ? std::nullopt : text_at(*rtcp, "cname")).value_or("mediasoup");
  line(out, "a=msid:{} {}", cname, s.track_id);
  if (ssrc) {
    line(out, "a=ssrc:{} cname:{}", *ssrc, cname);
    line(out, "a=ssrc:{} msid:{} {}", *ssrc, cname, s.track_id);
  }
  if (rtx_ssrc) {
    line(out, "a=ssrc:{} cname:{}", *rtx_ssrc, cname);
    line(out, "a=ssrc:{} msid:{} {}", *rtx_ssrc, cname, s.track_id);
    if (ssrc) line(out, "a=ssrc-group:FID {} {}", *ssrc, *rtx_ssrc);
  }
}

// version_ goes up on every call, so each offer's o= line carries a session version one higher
// than the previous offer's.
std::string RemoteSdp::build_offer() {
  ++version_;
  std::string out;
  out.reserve(512 + sections_.size() * 1024);
  line(out, "v=0");
  line(out, "o=mediasoup-client 10000 {} IN IP4 0.0.0.0", version_);
  line(out, "s=-");
  line(out, "t=0 0");
  // The BUNDLE group lists mids in section order; with no sections the line holds only the prefix.
  out.append("a=group:BUNDLE ");
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(sections_[i].mid);
  }
  out.append("\r\n");
  line(out, "a=msid-semantic: WMS *");
  if (const json* lite = json_member(ice_parameters_, "iceLite"); lite != nullptr && lite->is_boolean() && lite->get<bool>()) {
    line(out, "a=ice-lite");
  }
  // The first sha-256 fingerprint is used, else the last entry, with its algorithm defaulting to
  // sha-256 and its value to empty text.
  if (const json* fps = json_member(dtls_parameters_, "fingerprints"); fps != nullptr && fps->is_array() && !fps->empty()) {
    const json* chosen = &fps->back();
    for (const auto& f : *fps) {
      if (text_at(f, "algorithm") == "sha-256") {
        chosen = &f;
        break;
      }
    }
    line(out, "a=fingerprint:{} {}", text_at(*chosen, "algorithm").value_or("sha-256"),
         text_at(*chosen, "value").value_or(""));
  }
  // The same in every section, so written once.
  std::string ice_dtls;
  // Rendered once into ice_dtls and appended to each section; skipped when there are no sections,
  // since nothing would use it.
  if (!sections_.empty()) ice_dtls_attributes(ice_dtls);
  for (const auto& s : sections_) {
    if (s.is_data_channel) {
      line(out, "m=application 7 UDP/DTLS/SCTP webrtc-datachannel");
      line(out, "c=IN IP4 127.0.0.1");
      line(out, "a=mid:{}", s.mid);
      out.append(ice_dtls);
      // A port or size of 0 counts as unset and is written as 5000 or 262144.
      line(out, "a=sctp-port:{}", s.sctp_port == 0 ? 5000 : s.sctp_port);
      line(out, "a=max-message-size:{}", s.max_message_size == 0 ? 262144 : s.max_message_size);
    } else {
      media_section(out, s, ice_dtls);
    }
  }
  return out;
}

}  // namespace teleop::sdk
