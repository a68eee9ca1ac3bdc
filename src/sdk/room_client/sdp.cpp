/*
 * Turns SDP text into the JSON parameters a server takes and back: it reads the local offer's RTP
 * parameters, header extensions, mids and DTLS parameters, filters header extensions by the
 * router's capabilities, and writes a remote answer from the offer plus the server's transport
 * parameters. Every public function walks the text once with Lines and keeps no state between
 * calls. Collected gathers one section of a kind for extract_rtp_params_from_offer, while
 * OfferSection gathers every section for build_remote_answer. Both hold values parsed from the
 * offer, and OfferSection holds views into it, so the offer text must outlive the sections.
 * mask_ice_passwords hides ICE passwords in any text that embeds SDP.
 */
#include "sdk/room_client/sdp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "media/abs_capture_time.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::sdk::sdp {
namespace {

using nlohmann::json;

// Walks the lines of an SDP text: split at LF, a CR before the LF dropped,
// trimmed; a last line without a line end counts.
class Lines {
 public:
  // An empty text starts out done, so it yields no lines rather than one empty line.
  explicit Lines(std::string_view text) : rest_(text), done_(text.empty()) {}
  // Each line is a view into the original text, so that text must outlive it. For example,
  // "a\r\nb" yields "a" then "b", "a\n" yields only "a", and "a\n\nb" yields "a", "", "b".
  bool next(std::string_view& line) {
    if (done_) return false;
    const auto nl = rest_.find('\n');
    std::string_view raw = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(nl + 1);
      // A text that ends with its line end has no further line.
      done_ = rest_.empty();
    }
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    line = util::trim(raw);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_;
};

// Decimal digits with one optional "+", no larger than `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view s, std::uint64_t max) {
  // An empty string, or a "+" with nothing after it, is rejected. Leading zeros are accepted, so
  // "007" reads as 7.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Overflow is checked before multiplying. With max 255, v=25 and d=6 give (255-6)/10=24 < 25,
    // so 256 is rejected; v=25 and d=5 give 250/10=25, not greater, so 255 is accepted.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
std::optional<std::uint8_t> read_u8(std::string_view s) {
  // The cast is exact because read_unsigned already bounds the value by this type's maximum; the
  // same holds for read_u16 and read_u32.
  const auto v = read_unsigned(s, std::numeric_limits<std::uint8_t>::max());
  return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
}
std::optional<std::uint16_t> read_u16(std::string_view s) {
  const auto v = read_unsigned(s, std::numeric_limits<std::uint16_t>::max());
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}
std::optional<std::uint32_t> read_u32(std::string_view s) {
  const auto v = read_unsigned(s, std::numeric_limits<std::uint32_t>::max());
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
std::optional<std::uint64_t> read_u64(std::string_view s) {
  return read_unsigned(s, std::numeric_limits<std::uint64_t>::max());
}

// Decimal digits with one optional sign, within a signed 64-bit integer.
std::optional<std::int64_t> read_i64(std::string_view s) {
  bool negative = false;
  // Only one sign is taken. "+-5" fails, because the "-" left after the "+" is not a digit.
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A negative number may reach 2^63, one more than the largest positive value, because the int64
  // minimum has that magnitude.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const auto v = read_unsigned(s, limit);
  if (!v) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*v);
  // 2^63 cannot be negated as an int64, so it maps straight to the minimum. "-9223372036854775808"
  // is accepted; "9223372036854775808" is rejected by the limit.
  return *v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
}

// An object from its members, given as name, value, name, value...; cheaper
// than nlohmann's initializer lists, which build every member as a
// two-element array first.
inline void put_members(json::object_t&) {}
// Members come as name, value pairs, so an odd count does not compile. With nlohmann's default
// std::map object, emplace keeps the first of two equal names.
template <class V, class... Rest>
void put_members(json::object_t& o, const char* name, V&& value, Rest&&... rest) {
  o.emplace(name, json(std::forward<V>(value)));
  put_members(o, std::forward<Rest>(rest)...);
}
template <class... A>
json object_of(A&&... members) {
  // Built as an object type, so an empty member list still gives {} rather than null.
  json o(json::value_t::object);
  put_members(o.get_ref<json::object_t&>(), std::forward<A>(members)...);
  return o;
}

std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  // The match is case-sensitive and exact, so leading spaces are not skipped.
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

// The text before the first space, and everything after it when there is one.
struct Halves {
  std::string_view first;
  std::optional<std::string_view> second;
};
Halves split_at_space(std::string_view s) {
  // Only the first space splits. "96 " gives an empty second part, which differs from a missing
  // one.
  const auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// Pieces between every `sep`, empty ones included.
template <class F>
void for_each_piece(std::string_view s, char sep, F&& f) {
  // An empty input still calls f once with an empty piece, and "a;;b" gives "a", "", "b".
  for (;;) {
    const auto at = s.find(sep);
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// The words between runs of white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // A positive length from util::space_length_at is taken as a run of white space to skip.
    if (const auto n = util::space_length_at(s, i); n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The pieces of the word after the first "send" that has one, split at ";",
// trimmed, empty ones dropped; nothing when no "send" has a following word.
std::optional<std::vector<std::string>> simulcast_send(std::string_view rest) {
  const auto words = words_of(rest);
  // The bound i+1 makes a trailing "send" with no word after it ignored. "send h;m;l recv x" gives
  // h, m, l, while "send ;;" gives an empty list, not nothing.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "send") continue;
    std::vector<std::string> rids;
    for_each_piece(words[i + 1], ';', [&](std::string_view p) {
      p = util::trim(p);
      if (!p.empty()) rids.emplace_back(p);
    });
    return rids;
  }
  return std::nullopt;
}

bool section_of_kind(std::string_view line, std::string_view kind) {
  // The first size check makes the character after the kind exist. Requiring a space there keeps
  // "m=videox" from matching the kind "video".
  return line.size() > 2 + kind.size() && line.starts_with("m=") && line.substr(2, kind.size()) == kind &&
         line[2 + kind.size()] == ' ';
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters are lowered, whatever the locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

struct FidGroup {
  // The first and second ssrc of one "a=ssrc-group:FID" line; rtx is absent when the line had only
  // one.
  std::uint64_t primary = 0;
  std::optional<std::uint64_t> rtx;
};

// What the offer reader collects of one section of the kind.
struct Collected {
  // The payload types in m-line order; extract_rtp_params_from_offer uses it to pick the codec. A
  // later rtpmap for the same type replaces the earlier codec, including its parameters and
  // feedback.
  std::vector<std::uint8_t> pt_order;
  std::map<std::uint8_t, json> codecs;
  json header_extensions = json::array();
  std::vector<std::uint64_t> ssrcs;
  std::unordered_set<std::uint64_t> seen_ssrcs;  // an offer of many ssrc lines stays linear
  std::string cname;
  std::vector<FidGroup> groups;
  std::vector<std::string> rid_lines;
  std::vector<std::string> simulcast;
  std::string mid;
};

void read_offer_attribute(Collected& c, std::string_view line, std::string_view kind) {
  // Unknown prefixes and malformed lines are dropped silently. fmtp and rtcp-fb lines attach only
  // to a codec whose rtpmap came earlier in the section.
  if (auto rest = after(line, "a=rtpmap:")) {
    const auto [head, tail] = split_at_space(*rest);
    if (!tail) return;
    const auto pt = read_u8(head);
    if (!pt) return;
    std::string_view name;
    std::uint32_t clock = 0;
    std::optional<std::uint32_t> channels;
    int index = 0;
    // "96 VP8/90000" gives the name VP8 and clock 90000, so mimeType becomes "video/VP8". "111
    // opus/48000/2" also sets channels to 2. An unreadable clock becomes 0, and unreadable
    // channels stay absent.
    for_each_piece(*tail, '/', [&](std::string_view p) {
      if (index == 0) name = p;
      else if (index == 1) clock = read_u32(p).value_or(0);
      else if (index == 2) channels = read_u32(p);
      ++index;
    });
    json codec = object_of("mimeType", fmt::format("{}/{}", kind, name), "payloadType", *pt, "clockRate", clock,
                           "parameters", json::object(), "rtcpFeedback", json::array());
    if (channels) codec["channels"] = *channels;
    c.codecs[*pt] = std::move(codec);
  } else if (auto fmtp = after(line, "a=fmtp:")) {
    const auto [head, tail] = split_at_space(*fmtp);
    if (!tail) return;
    const auto pt = read_u8(head);
    if (!pt) return;
    auto stored = c.codecs.find(*pt);
    if (stored == c.codecs.end()) return;
    json parameters = json::object();
    // A value that reads as a signed integer is stored as a number, so "apt=96" gives 96, while
    // "42e01f" stays text. Pieces without "=" are skipped, and a repeated key keeps its last
    // value.
    for_each_piece(*tail, ';', [&](std::string_view p) {
      const auto eq = p.find('=');
      if (eq == std::string_view::npos) return;
      const auto value = p.substr(eq + 1);
      auto& member = parameters[std::string(p.substr(0, eq))];
      if (const auto n = read_i64(value)) member = *n;
      else member = std::string(value);
    });
    // A second fmtp line for the same type replaces the whole parameter object.
    stored->second["parameters"] = std::move(parameters);
  } else if (auto fb = after(line, "a=rtcp-fb:")) {
    const auto [head, tail] = split_at_space(*fb);
    if (!tail) return;
    const auto pt = read_u8(head);
    if (!pt) return;
    auto stored = c.codecs.find(*pt);
    if (stored == c.codecs.end()) return;
    // "96 nack pli" gives type "nack" and parameter "pli"; "96 nack" gives an empty parameter.
    const auto [type, parameter] = split_at_space(*tail);
    stored->second["rtcpFeedback"].push_back(
        object_of("type", std::string(type), "parameter", std::string(parameter.value_or(std::string_view()))));
  } else if (auto ext = after(line, "a=extmap:")) {
    const auto [head, tail] = split_at_space(*ext);
    if (!tail) return;
    // An id such as "3/sendrecv" reads as 3. Ids are bounded to 16 bits here, and duplicates are
    // kept.
    const auto id = read_u16(head.substr(0, head.find('/')));
    if (!id) return;
    c.header_extensions.push_back(object_of("uri", std::string(util::trim(*tail)), "id", *id, "encrypt", false,
                                            "parameters", json::object()));
  } else if (auto ssrc_line = after(line, "a=ssrc:")) {
    const auto [head, tail] = split_at_space(*ssrc_line);
    const auto ssrc = read_u64(head);
    if (!ssrc) return;
    // Each ssrc is listed once, in first-seen order. The cname comes from the first "cname:" line
    // only.
    if (c.seen_ssrcs.insert(*ssrc).second) c.ssrcs.push_back(*ssrc);
    if (c.cname.empty() && tail) {
      if (auto cname = after(*tail, "cname:")) c.cname = std::string(util::trim(*cname));
    }
  } else if (auto group = after(line, "a=ssrc-group:FID ")) {
    std::vector<std::uint64_t> ssrcs;
    for (auto w : words_of(*group))
      if (const auto n = read_u64(w)) ssrcs.push_back(*n);
    // Unreadable words are dropped before counting. A group of one has no rtx, and groups of any
    // other size than one or two are ignored.
    if (ssrcs.size() == 1) c.groups.push_back({ssrcs[0], std::nullopt});
    else if (ssrcs.size() == 2) c.groups.push_back({ssrcs[0], ssrcs[1]});
  } else if (auto rid = after(line, "a=rid:")) {
    const auto [head, tail] = split_at_space(*rid);
    // Only rids whose direction text is exactly "send" are kept, for example "a=rid:h send" gives
    // "h".
    if (tail && util::trim(*tail) == "send") c.rid_lines.emplace_back(util::trim(head));
  } else if (auto sim = after(line, "a=simulcast:")) {
    // A later simulcast line with a send part replaces the earlier one, even with an empty list.
    if (auto rids = simulcast_send(*sim)) c.simulcast = std::move(*rids);
  }
}

json encodings_of(const Collected& c, const std::vector<std::string>& rids, std::string_view kind) {
  // Rids pair with FID groups or ssrcs by position. For example, three rids and three groups give
  // three encodings, each with ssrc, rtx, rid and L1T1. Three rids, no groups and three ssrcs give
  // bare encodings. Any other mismatch falls back to a single encoding.
  const bool video = kind == "video";
  const auto n = rids.size();
  const auto& g = c.groups;
  const auto& s = c.ssrcs;
  json out = json::array();
  auto from_group = [](const FidGroup& group) {
    json e = object_of("ssrc", group.primary);
    if (group.rtx) e["rtx"] = object_of("ssrc", *group.rtx);
    return e;
  };
  // The first FID group is preferred over the first bare ssrc. With neither, encodings stays
  // empty. Audio never gets scalabilityMode or a derived rtx.
  auto single = [&] {
    if (!g.empty()) {
      json e = from_group(g.front());
      if (video) e["scalabilityMode"] = "L1T1";
      out.push_back(std::move(e));
    } else if (!s.empty()) {
      // For video, a bare ssrc 1000 gets rtx 1001 and 1001 gets 1000, since the low 32 bits have
      // their last bit flipped.
      json e = object_of("ssrc", s.front());
      if (video) {
        e["scalabilityMode"] = "L1T1";
        // The retransmission ssrc webrtc pairs with a lone primary.
        e["rtx"] = object_of("ssrc", (s.front() & 0xFFFFFFFFu) ^ 1u);
      }
      out.push_back(std::move(e));
    }
  };
  if (n < 2) {
    single();
  } else if (g.empty()) {
    if (s.size() != n) {
      single();
    } else {
      util::log::warn(kLogTarget,
                      "[sdp] simulcast detected without FID groups (RTX appears disabled). Building {} encodings "
                      "from bare a=ssrc lines.",
                      n);
      for (std::size_t i = 0; i < n; ++i)
        out.push_back(object_of("ssrc", s[i], "rid", rids[i], "scalabilityMode", "L1T1"));
    }
  } else if (g.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      json e = from_group(g[i]);
      e["rid"] = rids[i];
      e["scalabilityMode"] = "L1T1";
      out.push_back(std::move(e));
    }
  } else {
    single();
  }
  return out;
}

const json* member(const json& v, std::string_view key) {
  // The pointer refers into v, so it is valid only while v stays unchanged; any non-object gives
  // null.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A server text that cannot break the answer's lines; anything else counts as
// mistyped.
std::optional<std::string_view> line_text(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // The three-character view makes the NUL count as a character rather than end the literal.
  // Rejecting CR, LF and NUL keeps a server value from adding SDP lines.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  return std::string_view(s);
}

std::optional<std::uint64_t> unsigned_of(const json* v) {
  if (v == nullptr) return std::nullopt;
  // Non-negative integers of either JSON type are accepted, and so are whole floats below 2^64.
  // For example, 3.0 gives 3, while 3.5 and -1 give nothing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// One m-section of the offer as the answer needs it.
struct OfferSection {
  std::string_view m_line;
  bool application = false;
  bool bundle_only = false;
  std::string_view mid;
  // These defaults hold for a section with no a=setup or direction line.
  std::string_view setup = "actpass";
  std::string_view direction = "sendrecv";
  std::vector<std::string_view> codec_lines;
  std::vector<std::string_view> extmap_lines;
  std::vector<std::string_view> data_lines;
  std::vector<std::string_view> send_rid_lines;
  std::optional<std::vector<std::string>> simulcast;
};

std::vector<OfferSection> offer_sections(std::string_view offer) {
  std::vector<OfferSection> out;
  Lines lines(offer);
  std::string_view line;
  // Session-level lines before the first m= line are skipped. A second a=mid in a section
  // overwrites the first.
  while (lines.next(line)) {
    if (line.starts_with("m=")) {
      auto& s = out.emplace_back();
      s.m_line = line;
      s.application = line.starts_with("m=application");
      continue;
    }
    if (out.empty()) continue;
    auto& s = out.back();
    if (auto mid = after(line, "a=mid:")) {
      s.mid = util::trim(*mid);
    } else if (auto setup = after(line, "a=setup:")) {
      s.setup = util::trim(*setup);
    } else if (line == "a=sendonly" || line == "a=recvonly" || line == "a=sendrecv" || line == "a=inactive") {
      s.direction = line.substr(2);
    } else if (line == "a=bundle-only") {
      s.bundle_only = true;
    } else if (line.starts_with("a=rtpmap:") || line.starts_with("a=fmtp:") || line.starts_with("a=rtcp-fb:")) {
      s.codec_lines.push_back(line);
    } else if (line.starts_with("a=extmap:")) {
      s.extmap_lines.push_back(line);
    } else if (line.starts_with("a=sctp-port:") || line.starts_with("a=max-message-size:") ||
               line.starts_with("a=sctpmap:")) {
      s.data_lines.push_back(line);
    } else if (auto rid = after(line, "a=rid:")) {
      if (const auto tail = split_at_space(*rid).second; tail && util::trim(*tail) == "send")
        s.send_rid_lines.push_back(line);
    } else if (auto sim = after(line, "a=simulcast:")) {
      // Unlike Collected, a send part that yields no rids leaves the section without simulcast.
      if (auto rids = simulcast_send(*sim); rids && !rids->empty()) s.simulcast = std::move(*rids);
    }
  }
  return out;
}

// The payload type of a codec line: after its prefix, up to the first "/" or
// space.
std::optional<std::uint8_t> codec_line_pt(std::string_view line) {
  // "a=rtpmap:96 VP8/90000" gives 96, "a=fmtp:97 apt=96" gives 97, and "a=rtcp-fb:96 nack" gives
  // 96.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto rest = line.substr(colon + 1);
  return read_u8(rest.substr(0, rest.find_first_of("/ ")));
}

// RED and FEC payload types, and the retransmission types that repair them.
std::vector<std::uint8_t> stripped_types(const OfferSection& s) {
  std::vector<std::uint8_t> set;
  auto has = [&](std::uint8_t pt) { return std::find(set.begin(), set.end(), pt) != set.end(); };
  // Every rtpmap is read before any fmtp, so an apt may point at a RED or FEC type declared later
  // in the section.
  for (auto line : s.codec_lines) {
    auto rest = after(line, "a=rtpmap:");
    if (!rest) continue;
    const auto sep = rest->find_first_of("/ ");
    const auto pt = read_u8(rest->substr(0, sep));
    if (!pt) continue;
    std::string_view name;
    if (sep != std::string_view::npos) {
      name = rest->substr(sep + 1);
      name = name.substr(0, name.find_first_of("/ "));
    }
    const auto n = lower(name);
    if ((n == "red" || n == "ulpfec" || n == "flexfec-03") && !has(*pt)) set.push_back(*pt);
  }
  for (auto line : s.codec_lines) {
    auto rest = after(line, "a=fmtp:");
    if (!rest) continue;
    const auto [head, tail] = split_at_space(*rest);
    const auto pt = read_u8(head);
    if (!pt || !tail) continue;
    bool repairs = false;
    for_each_piece(*tail, ';', [&](std::string_view p) {
      if (auto apt = after(util::trim(p), "apt=")) {
        // For example, with 63 red and "a=fmtp:127 apt=63", both 63 and 127 are stripped.
        if (const auto target = read_u8(*apt); target && has(*target)) repairs = true;
      }
    });
    if (repairs && !has(*pt)) set.push_back(*pt);
  }
  // The list is sorted because build_remote_answer looks types up with binary_search.
  std::sort(set.begin(), set.end());
  return set;
}

void line(std::string& out, std::string_view text) {
  // Every SDP line ends in CRLF; the format overload below does the same.
  out.append(text);
  out.append("\r\n");
}
template <class... A>
void line(std::string& out, fmt::format_string<A...> f, A&&... a) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
  out.append("\r\n");
}

}  // namespace

std::optional<std::string> find_mid_for_kind(std::string_view sdp, std::string_view kind) {
  std::optional<std::string> mid;
  bool inside = false;
  Lines lines(sdp);
  std::string_view line;
  // The mid keeps being overwritten across sections, so the last mid of the kind wins: video mids
  // "1" and "3" give "3". The result is nothing when no section of the kind has a mid.
  while (lines.next(line)) {
    if (line.starts_with("m=")) {
      inside = section_of_kind(line, kind);
    } else if (inside) {
      if (auto rest = after(line, "a=mid:")) mid = std::string(util::trim(*rest));
    }
  }
  return mid;
}

std::expected<nlohmann::json, SdkError> extract_rtp_params_from_offer(std::string_view sdp, std::string_view kind,
                                                                      std::optional<std::string_view> target_mid) {
  Collected c;
  bool inside = false;
  bool accepted = false;
  Lines lines(sdp);
  std::string_view line;
  while (lines.next(line)) {
    if (line.starts_with("m=")) {
      // The loop stops at the first m= line after an accepted section, before any reset, so c
      // still holds that section.
      if (inside && accepted) break;
      if (section_of_kind(line, kind)) {
        // Each new section of the kind starts from an empty Collected. Without target_mid, the
        // section is accepted at once.
        c = Collected{};
        inside = true;
        accepted = !target_mid.has_value();
        const auto words = words_of(line);
        // Words from the fourth on are payload types: "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives 96
        // and 97.
        for (std::size_t i = 3; i < words.size(); ++i)
          if (const auto pt = read_u8(words[i])) c.pt_order.push_back(*pt);
      } else {
        inside = false;
      }
      continue;
    }
    if (!inside) continue;
    if (auto mid = after(line, "a=mid:")) {
      c.mid = std::string(util::trim(*mid));
      if (target_mid) accepted = c.mid == *target_mid;
    } else {
      read_offer_attribute(c, line, kind);
    }
  }
  // Rids from the simulcast line take precedence over a=rid lines, and they keep that line's
  // order.
  const auto& rids = c.simulcast.empty() ? c.rid_lines : c.simulcast;
  // A section without a=mid counts as no section found.
  if (c.mid.empty()) return std::unexpected(SdkError::rtc(fmt::format("No media section found for kind={}", kind)));

  json codecs = json::array();
  // Only one codec is kept: the first in m-line order that has an rtpmap and is neither rtx nor
  // red. With m-line types "97 96", where 97 is rtx, VP8 on 96 is chosen; when none qualifies,
  // codecs is empty.
  for (auto pt : c.pt_order) {
    auto it = c.codecs.find(pt);
    if (it == c.codecs.end()) continue;
    const auto mime = lower(it->second["mimeType"].get_ref<const std::string&>());
    if (mime.ends_with("/rtx") || mime.ends_with("/red")) continue;
    codecs.push_back(it->second);
    break;
  }
  util::log::debug(kLogTarget,
                   "extract_rtp_params_from_offer kind={}: ssrc_groups.len()={}, simulcast_rids.len()={}, "
                   "ssrcs.len()={}",
                   kind, c.groups.size(), rids.size(), c.ssrcs.size());
  json encodings = encodings_of(c, rids, kind);
  // reducedSize is always true, which matches the a=rtcp-rsize line that the answer writes.
  return object_of("mid", std::move(c.mid), "codecs", std::move(codecs), "headerExtensions",
                   std::move(c.header_extensions), "encodings", std::move(encodings), "rtcp",
                   object_of("cname", std::move(c.cname), "reducedSize", true));
}

nlohmann::json extmaps_for_kind(std::string_view sdp, std::string_view kind) {
  json out = json::array();
  std::unordered_set<std::uint32_t> taken;
  bool inside = false;
  Lines lines(sdp);
  std::string_view line;
  // Entries are collected across every section of the kind, and the first entry for an id wins.
  while (lines.next(line)) {
    if (line.starts_with("m=")) {
      inside = section_of_kind(line, kind);
      continue;
    }
    if (!inside) continue;
    auto rest = after(line, "a=extmap:");
    if (!rest) continue;
    std::string_view words[2];
    int index = 0;
    for_each_piece(*rest, ' ', [&](std::string_view w) {
      if (index < 2) words[index] = w;
      ++index;
    });
    // "2/recvonly" reads as id 2. The uri is the second space-separated word and is empty when it
    // is missing.
    const auto id = read_u32(words[0].substr(0, words[0].find('/')));
    if (!id || !taken.insert(*id).second) continue;
    out.push_back(object_of("id", *id, "uri", std::string(words[1])));
  }
  return out;
}

std::set<std::string> router_header_extension_uris(const nlohmann::json& router_capabilities, std::string_view kind) {
  std::set<std::string> out;
  const json* list = member(router_capabilities, "headerExtensions");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) {
    const json* uri = member(entry, "uri");
    if (uri == nullptr || !uri->is_string()) continue;
    const json* k = member(entry, "kind");
    // An entry with no kind, a non-string kind or an empty kind applies to every kind.
    if (k == nullptr || !k->is_string() || k->get_ref<const std::string&>().empty() ||
        k->get_ref<const std::string&>() == kind)
      out.insert(uri->get<std::string>());
  }
  return out;
}

void produce_header_extensions(nlohmann::json& rtp_parameters, std::string_view kind,
                               const std::optional<nlohmann::json>& router_capabilities) {
  // Without router capabilities or a headerExtensions array, the parameters stay unchanged.
  if (!router_capabilities || !rtp_parameters.is_object()) return;
  auto it = rtp_parameters.find("headerExtensions");
  if (it == rtp_parameters.end() || !it->is_array()) return;
  auto& list = *it;
  const auto uri_of = [](const json& e) -> const std::string* {
    const json* uri = member(e, "uri");
    return uri != nullptr && uri->is_string() ? &uri->get_ref<const std::string&>() : nullptr;
  };
  const auto is_capture_time = [&](const json& e) {
    const auto* uri = uri_of(e);
    return uri != nullptr && *uri == media::kAbsCaptureTimeUri;
  };
  const auto allowed = router_header_extension_uris(*router_capabilities, kind);
  const bool had_capture_time = std::any_of(list.begin(), list.end(), is_capture_time);
  const auto before = list.size();
  json kept = json::array();
  for (auto& e : list) {
    // When the router lists no extensions for the kind, everything except abs-capture-time is
    // kept. Otherwise only entries whose uri the router lists survive, and entries without a
    // string uri are dropped.
    const bool keep = allowed.empty() ? !is_capture_time(e) : (uri_of(e) != nullptr && allowed.contains(*uri_of(e)));
    if (keep) kept.push_back(std::move(e));
  }
  // Elements were moved out of list in the loop, so the list is replaced by the kept ones.
  list = std::move(kept);
  if (had_capture_time && std::none_of(list.begin(), list.end(), is_capture_time)) {
    util::log::warn(kLogTarget,
                    "produce({}): router does not advertise {}; publishing without it — receivers get no capture "
                    "stamp and every frame counts as unsynced",
                    kind, media::kAbsCaptureTimeUri);
  }
  if (list.size() != before)
    util::log::debug(kLogTarget, "produce({}): headerExtensions {} → {}", kind, before, list.size());
}

nlohmann::json extract_dtls_parameters(std::string_view sdp) {
  std::string_view role = "client";
  json fingerprints = json::array();
  Lines lines(sdp);
  std::string_view line;
  while (lines.next(line)) {
    // Fingerprint lines from all sections are collected, duplicates included, and lines with fewer
    // than two words are skipped.
    if (auto fp = after(line, "a=fingerprint:")) {
      std::string_view words[2];
      int index = 0;
      for_each_piece(*fp, ' ', [&](std::string_view w) {
        if (index < 2) words[index] = w;
        ++index;
      });
      if (index >= 2)
        fingerprints.push_back(object_of("algorithm", std::string(words[0]), "value", std::string(words[1])));
    } else if (auto setup = after(line, "a=setup:")) {
      const auto value = util::trim(*setup);
      // The last a=setup line decides: active gives client, passive gives server, and anything
      // else, such as actpass, gives auto. With no setup line, the role stays client.
      role = value == "active" ? "client" : value == "passive" ? "server" : "auto";
    }
  }
  if (fingerprints.empty()) util::log::warn(kLogTarget, "No fingerprint found in local SDP answer");
  return object_of("role", role, "fingerprints", std::move(fingerprints));
}

std::string build_remote_answer(std::string_view offer, const nlohmann::json& transport_parameters) {
  const auto sections = offer_sections(offer);
  // The static null json makes member() return null, so missing ICE fields fall back to their
  // defaults.
  static const json kNull;
  const json* ice_member = member(transport_parameters, "iceParameters");
  const json& ice = ice_member != nullptr ? *ice_member : kNull;
  const json* candidates = member(transport_parameters, "iceCandidates");
  const json* dtls = member(transport_parameters, "dtlsParameters");

  std::string out;
  out.reserve(offer.size() + 512);
  line(out, "v=0");
  line(out, "o=sfu-server 10000 1 IN IP4 0.0.0.0");
  line(out, "s=-");
  line(out, "t=0 0");
  out.append("a=group:BUNDLE ");
  // The BUNDLE group lists every section's mid in offer order.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(sections[i].mid);
  }
  out.append("\r\n");
  line(out, "a=msid-semantic: WMS *");
  if (const json* lite = member(ice, "iceLite"); lite != nullptr && lite->is_boolean() && lite->get<bool>())
    line(out, "a=ice-lite");
  if (const json* fps = dtls != nullptr ? member(*dtls, "fingerprints") : nullptr;
      fps != nullptr && fps->is_array() && !fps->empty()) {
    // A sha-256 fingerprint is preferred; otherwise the last one is used. It is written once, at
    // session level.
    const json* chosen = &fps->back();
    for (const auto& f : *fps) {
      if (const json* a = member(f, "algorithm"); a != nullptr && a->is_string() && *a == "sha-256") {
        chosen = &f;
        break;
      }
    }
    line(out, "a=fingerprint:{} {}", line_text(member(*chosen, "algorithm")).value_or("sha-256"),
         line_text(member(*chosen, "value")).value_or(""));
  }
  // A missing or line-breaking ufrag or password drops its line from every section.
  const auto ufrag = line_text(member(ice, "usernameFragment"));
  const auto pwd = line_text(member(ice, "password"));

  for (const auto& s : sections) {
    // Data sections are never stripped.
    const auto stripped = s.application ? std::vector<std::uint8_t>{} : stripped_types(s);
    const auto is_stripped = [&](std::uint8_t pt) { return std::binary_search(stripped.begin(), stripped.end(), pt); };
    if (!stripped.empty()) {
      util::log::info(kLogTarget, "answer SDP (mid={}): stripping RED/FEC payload types {}", s.mid,
                      fmt::join(stripped.begin(), stripped.end(), ", "));
    }
    // A section the offerer adds to an existing bundle carries port 0 and
    // "a=bundle-only"; the stack reads port 0 in an answer as the section
    // refused, so such a track or data channel would never flow. The SFU
    // takes every section into the bundle: it answers with the discard port.
    // A port 0 without bundle-only is a section the offerer stopped, and stays
    // refused.
    std::string m_line(s.m_line);
    if (s.bundle_only) {
      // "m=video 0 UDP..." becomes "m=video 9 UDP..." only under bundle-only. Checking "0 " keeps
      // a port such as 0123 from matching.
      if (const auto sp = m_line.find(' '); sp != std::string::npos && m_line.compare(sp + 1, 2, "0 ") == 0)
        m_line[sp + 1] = '9';
    }
    const auto words = words_of(m_line);
    // The m-line is rebuilt only when types are stripped, which also collapses its spacing. "...
    // 96 97 63 127" with 63 and 127 stripped gives "... 96 97".
    if (stripped.empty() || words.size() < 4) {
      line(out, m_line);
    } else {
      out.append(fmt::format("{} {} {}", words[0], words[1], words[2]));
      for (std::size_t i = 3; i < words.size(); ++i) {
        if (const auto pt = read_u8(words[i]); pt && is_stripped(*pt)) continue;
        out.push_back(' ');
        out.append(words[i]);
      }
      out.append("\r\n");
    }
    // The connection address is a placeholder; the real addresses travel in the candidate lines.
    line(out, "c=IN IP4 127.0.0.1");
    line(out, "a=mid:{}", s.mid);
    if (ufrag) line(out, "a=ice-ufrag:{}", *ufrag);
    if (pwd) line(out, "a=ice-pwd:{}", *pwd);
    if (candidates != nullptr && candidates->is_array()) {
      for (const auto& c : *candidates) {
        // Each candidate is written as component 1, and missing or unusable fields take defaults.
        // a=end-of-candidates follows only when an array was given.
        line(out, "a=candidate:{} 1 {} {} {} {} typ {}", line_text(member(c, "foundation")).value_or("0"),
             line_text(member(c, "protocol")).value_or("udp"), unsigned_of(member(c, "priority")).value_or(0),
             line_text(member(c, "ip")).value_or("127.0.0.1"), unsigned_of(member(c, "port")).value_or(9),
             line_text(member(c, "type")).value_or("host"));
      }
      line(out, "a=end-of-candidates");
    }
    // The answer takes the role opposite the offer's: an active offer gets passive, and actpass or
    // passive gets active.
    line(out, "a=setup:{}", s.setup == "active" ? "passive" : "active");
    if (s.application) {
      // Data sections echo the offer's SCTP lines and get no media attributes.
      for (auto l : s.data_lines) line(out, l);
      continue;
    }
    // The answer only receives: sendonly or sendrecv becomes recvonly, and recvonly or inactive
    // becomes inactive.
    const std::string_view direction = s.direction == "sendonly" || s.direction == "sendrecv" ? "recvonly" : "inactive";
    line(out, "a={}", direction);
    line(out, "a=rtcp-mux");
    line(out, "a=rtcp-rsize");
    for (auto l : s.codec_lines) {
      // Every codec line of a stripped type is dropped, its fmtp and rtcp-fb lines included.
      if (const auto pt = codec_line_pt(l); pt && is_stripped(*pt)) continue;
      line(out, l);
    }
    for (auto l : s.extmap_lines) line(out, l);
    // The 6 skips "a=rid:", so "a=rid:h send" becomes "a=rid:h recv".
    for (auto l : s.send_rid_lines) line(out, "a=rid:{} recv", split_at_space(l.substr(6)).first);
    // The receive list mirrors the send list, for example "a=simulcast:recv h;m;l".
    if (s.simulcast) line(out, "a=simulcast:recv {}", fmt::join(*s.simulcast, ";"));
  }
  return out;
}

std::string mask_ice_passwords(std::string_view sdp) {
  static constexpr std::string_view kPrefix = "a=ice-pwd:";
  std::string out;
  out.reserve(sdp.size());
  for (;;) {
    const auto at = sdp.find(kPrefix);
    if (at == std::string_view::npos) break;
    out.append(sdp.substr(0, at + kPrefix.size()));
    sdp.remove_prefix(at + kPrefix.size());
    // Up to the line's end, raw or escaped inside a JSON text.
    const auto end = sdp.find_first_of("\r\n\\\"");
    out.append("***");
    // A password that runs to the end of the text is replaced whole.
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end);
  }
  out.append(sdp);
  return out;
}

}  // namespace teleop::sdk::sdp
