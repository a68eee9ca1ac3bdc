#pragma once
// Synthetic VP8 RTP: packets with a chosen header, descriptor and capture
// stamp, and real encoded frames cut into packets.
#include <cstdint>
#include <optional>
#include <vector>

#include "media/video/vp8_codec.hpp"
#include "sim/moving_i420.hpp"

namespace teleop::media::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kStampId = 7;

struct RtpSpec {
  RtpSpec(std::uint16_t s, std::uint32_t t, bool m, std::optional<std::uint64_t> st = std::nullopt,
          std::uint8_t len = 8)
      : seq(s), ts(t), marker(m), stamp(st), stamp_len(len) {}
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  bool marker = false;
  std::optional<std::uint64_t> stamp;  // the capture-time element, one-byte form
  std::uint8_t stamp_len = 8;
  std::uint32_t ssrc = 0x11223344;
};

inline Bytes rtp_packet(const RtpSpec& s, const Bytes& payload) {
  Bytes p{static_cast<std::uint8_t>(0x80 | (s.stamp ? 0x10 : 0)), static_cast<std::uint8_t>((s.marker ? 0x80 : 0) | 96),
          static_cast<std::uint8_t>(s.seq >> 8), static_cast<std::uint8_t>(s.seq)};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(s.ts >> (8 * i)));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(s.ssrc >> (8 * i)));
  if (s.stamp) {
    Bytes el{static_cast<std::uint8_t>(kStampId << 4 | (s.stamp_len - 1))};
    for (int i = 7; i >= 0 && el.size() <= s.stamp_len; --i) el.push_back(static_cast<std::uint8_t>(*s.stamp >> (8 * i)));
    while (el.size() < 1u + s.stamp_len) el.push_back(0);
    while (el.size() % 4) el.push_back(0);
    const auto words = static_cast<std::uint16_t>(el.size() / 4);
    p.insert(p.end(), {0xBE, 0xDE, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)});
    p.insert(p.end(), el.begin(), el.end());
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A VP8 payload: the descriptor (with a 15-bit picture id) and the bytes.
inline Bytes vp8_payload(bool start, const Bytes& data, std::uint16_t picture_id = 0x1234) {
  Bytes p{static_cast<std::uint8_t>(0x80 | (start ? 0x10 : 0)), 0x80,
          static_cast<std::uint8_t>(0x80 | (picture_id >> 8)), static_cast<std::uint8_t>(picture_id)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// One frame cut into packets of at most `chunk` payload bytes.
inline std::vector<Bytes> packetize(const Bytes& frame, std::uint16_t first_seq, std::uint32_t ts,
                                    std::optional<std::uint64_t> stamp = std::nullopt, std::size_t chunk = 60) {
  std::vector<Bytes> out;
  std::size_t off = 0;
  std::uint16_t seq = first_seq;
  do {
    const std::size_t n = std::min(chunk, frame.size() - off);
    const bool last = off + n >= frame.size();
    RtpSpec s{seq++, ts, last, stamp};
    out.push_back(rtp_packet(s, vp8_payload(off == 0, Bytes(frame.begin() + off, frame.begin() + off + n))));
    off += n;
  } while (off < frame.size());
  return out;
}

// Encoded frames of a moving picture; the first, and every one in
// `keyframes`, a keyframe.
inline std::vector<Bytes> encoded_frames(std::size_t count, std::vector<std::size_t> keyframes = {},
                                         std::uint32_t w = 160, std::uint32_t h = 120) {
  auto enc = *Vp8Encoder::create(w, h, 30, 1);
  std::vector<Bytes> out;
  for (std::size_t f = 0; f < count; ++f) {
    const bool key = f == 0 || std::find(keyframes.begin(), keyframes.end(), f) != keyframes.end();
    auto frame = enc->encode(sim::moving_i420(w, h, static_cast<std::uint32_t>(f)), 0, key);
    out.push_back(frame.value());
  }
  return out;
}

}  // namespace teleop::media::testing
