#pragma once
// Helpers the SDP and media tests share: writing SDP text, reading one value
// out of it, and a sample track the adapter can offer.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "media/webrtc/webrtc.hpp"

namespace teleop::sdk::sdp_testing {

// The lines joined, each ended with CR LF as the stack writes them.
inline std::string sdp_of(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

// The first capture group of `pattern`'s first match in `text`, else "".
inline std::string first_match(const std::string& text, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return {};
  return m[1].str();
}

inline std::shared_ptr<media::RtcLocalTrack> sample_track(const char* id, const char* mime, std::uint32_t clock,
                                                          media::MediaKind kind) {
  return media::WebRtcLocalTrack::make(std::make_shared<media::SampleTrack>(media::SampleTrack{id, "robot", mime, clock}),
                                       kind);
}

}  // namespace teleop::sdk::sdp_testing
