// The media path's figures, each beside an anchor measured in the same run:
// - reassembly of VP8 frames from RTP packets per frame, and its heap
//   allocations per packet after warm-up, beside the frame's decode;
// - the remote video receiver's decode beside raw libvpx on the same frames;
// - CodecTrack::encode beside Vp8Encoder::encode ("ratio" ours over anchor);
// - write_sample on a track whose sender does not send yet, beside a copy of
//   the frame;
// - glass to glass between two adapter peers directly (capture instant to
//   the frame's exit from pop_frames), with its split, beside encode plus
//   decode without a network. TELEOP_GLASS_S sets its length (default 10 s).
#include <benchmark/benchmark.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "media/rtp/rtp_header.hpp"
#include "media/video/vp8_sample_builder.hpp"
#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sim/moving_i420.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::uint32_t kW = 640, kH = 480, kFps = 30, kFrames = 300;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

std::vector<std::vector<std::uint8_t>> encoded(std::uint32_t count) {
  auto enc = *media::Vp8Encoder::create(kW, kH, kFps, 1);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t f = 0; f < count; ++f) out.push_back(*enc->encode(sim::moving_i420(kW, kH, f), f, f == 0));
  return out;
}

// RTP packets of 1200 payload bytes with a VP8 descriptor, as a sender cuts them.
std::vector<std::vector<std::uint8_t>> packetize(const std::vector<std::uint8_t>& frame, std::uint16_t& seq,
                                                 std::uint32_t ts) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t off = 0;
  do {
    const std::size_t n = std::min<std::size_t>(1200, frame.size() - off);
    const bool last = off + n >= frame.size();
    std::vector<std::uint8_t> p{0x80, static_cast<std::uint8_t>((last ? 0x80 : 0) | 96),
                                static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    ++seq;
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
    p.insert(p.end(), {1, 2, 3, 4, static_cast<std::uint8_t>(off == 0 ? 0x90 : 0x80), 0x80, 0x81, 0x23});
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(off), frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(std::move(p));
    off += n;
  } while (off < frame.size());
  return out;
}

void BM_ReassemblyBesideDecode(benchmark::State& st) {
  const auto frames = encoded(kFrames);
  std::vector<std::vector<std::vector<std::uint8_t>>> warm, measured;
  std::uint16_t seq = 1;
  for (std::uint32_t f = 0; f < kFrames; ++f) warm.push_back(packetize(frames[f], seq, f * 3000));
  for (std::uint32_t f = 0; f < kFrames; ++f) measured.push_back(packetize(frames[f], seq, (kFrames + f) * 3000));
  std::vector<double> reassembly, decode;
  reassembly.reserve(kFrames);  // the figures' own growth is not the builder's
  decode.reserve(kFrames);
  double allocs_per_packet = 0;
  for (auto _ : st) {
    media::Vp8SampleBuilder builder;
    auto decoder = *media::Vp8Decoder::create();
    for (const auto& f : warm) {
      for (const auto& p : f) builder.push(p);
      while (builder.pop()) {
      }
    }
    std::size_t packets = 0;
    std::uint64_t allocs = 0;
    for (const auto& f : measured) {
      const auto before = g_allocs.load();
      const auto t0 = Clock::now();
      std::optional<media::Vp8Sample> sample;
      for (const auto& p : f) {
        builder.push(p);
        if (auto s = builder.pop()) sample = s;
      }
      reassembly.push_back(ms_since(t0));
      allocs += g_allocs.load() - before;
      packets += f.size();
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(decoder->decode(sample->payload));
      decode.push_back(ms_since(t1));
    }
    allocs_per_packet = static_cast<double>(allocs) / static_cast<double>(packets);
  }
  st.counters["reassembly_us_per_frame"] = mean(reassembly) * 1000;
  st.counters["decode_ms_per_frame"] = mean(decode);
  st.counters["ratio"] = mean(reassembly) / mean(decode);
  st.counters["allocs_per_packet"] = allocs_per_packet;
}
BENCHMARK(BM_ReassemblyBesideDecode)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RemoteVideoDecodeVsRaw(benchmark::State& st) {
  const auto frames = encoded(kFrames);
  // The frames twice over: the first pass is the warm-up of the receiver's
  // buffers, the second is measured. Each pass starts with a keyframe.
  std::vector<std::vector<std::vector<std::uint8_t>>> packets;
  std::uint16_t seq = 1;
  for (std::uint32_t f = 0; f < 2 * kFrames; ++f) packets.push_back(packetize(frames[f % kFrames], seq, f * 3000));
  std::vector<double> ours, raw;
  ours.reserve(kFrames);
  raw.reserve(kFrames);
  std::uint64_t allocs = 0, counted_packets = 0;
  for (auto _ : st) {
    auto rv = *media::RemoteVideo::create(nullptr, true, 7);
    vpx_codec_ctx_t ctx{};
    vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0);
    for (std::uint32_t f = 0; f < 2 * kFrames; ++f) {
      const bool measured = f >= kFrames;
      const auto before = g_allocs.load();
      for (const auto& p : packets[f]) rv->push_rtp(p);
      if (measured) {
        allocs += g_allocs.load() - before;
        counted_packets += packets[f].size();
      }
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(rv->pop_frames());
      const double t_ours = ms_since(t0);
      const auto& bytes = frames[f % kFrames];
      t0 = Clock::now();
      vpx_codec_decode(&ctx, bytes.data(), static_cast<unsigned>(bytes.size()), nullptr, 0);
      vpx_codec_iter_t it = nullptr;
      benchmark::DoNotOptimize(vpx_codec_get_frame(&ctx, &it));
      const double t_raw = ms_since(t0);
      if (measured) {
        ours.push_back(t_ours);
        raw.push_back(t_raw);
      }
    }
    vpx_codec_destroy(&ctx);
  }
  st.counters["ms_p50"] = percentile(ours, 0.5);
  st.counters["raw_ms_p50"] = percentile(raw, 0.5);
  st.counters["ratio"] = mean(ours) / mean(raw);
  // push_rtp only: a decoded picture is the caller's own buffer.
  st.counters["push_allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(counted_packets);
}
BENCHMARK(BM_RemoteVideoDecodeVsRaw)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CodecTrackEncodeVsVp8Encoder(benchmark::State& st) {
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t f = 0; f < kFrames; ++f) pictures.push_back(sim::moving_i420(kW, kH, f));
  std::vector<double> ours, anchor;
  for (auto _ : st) {
    auto track = *media::CodecTrack::create(kW, kH, kFps);
    auto enc = *media::Vp8Encoder::create(kW, kH, kFps, 1);
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      for (int side = 0; side < 2; ++side) {  // alternate who meets the warm cache
        const bool mine = (side == 0) == (f % 2 == 0);
        const auto t0 = Clock::now();
        if (mine) {
          benchmark::DoNotOptimize(track->encode(pictures[f], f, f == 0));
          ours.push_back(ms_since(t0));
        } else {
          benchmark::DoNotOptimize(enc->encode(pictures[f], f, f == 0));
          anchor.push_back(ms_since(t0));
        }
      }
    }
  }
  st.counters["ms_mean"] = mean(ours);
  st.counters["anchor_ms_mean"] = mean(anchor);
  st.counters["ratio"] = mean(ours) / mean(anchor);
}
BENCHMARK(BM_CodecTrackEncodeVsVp8Encoder)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteSampleNotSendingBesideACopy(benchmark::State& st) {
  auto track = *media::CodecTrack::create(kW, kH, kFps);
  const auto frame = encoded(2)[1];
  std::vector<std::uint8_t> copy(frame.size());
  double ours = 0, anchor = 0;
  constexpr int kRounds = 10000;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(track->write_sample(frame, 1));
    ours = ms_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      std::memcpy(copy.data(), frame.data(), frame.size());
      benchmark::ClobberMemory();
    }
    anchor = ms_since(t0);
  }
  st.counters["ns_per_call"] = ours * 1e6 / kRounds;
  st.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_WriteSampleNotSendingBesideACopy)->Iterations(1);

// ---- glass to glass between two adapter peers ----

template <class T, class E>
T must(std::expected<T, E> r) requires(!std::is_same_v<E, media::RtcAdapterError>) {
  if (!r) throw std::runtime_error(r.error().text);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T must(media::RtcResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

rt::Task<void> add_candidate(std::shared_ptr<media::RtcPeerConnection> to, media::RtcIceCandidate c) {
  (void)co_await to->add_ice_candidate(std::move(c));
}

void trickle(const std::shared_ptr<rt::Runtime>& runtime, const std::shared_ptr<media::RtcPeerConnection>& from,
             const std::shared_ptr<media::RtcPeerConnection>& to) {
  std::weak_ptr<media::RtcPeerConnection> weak = to;
  std::weak_ptr<rt::Runtime> weak_rt = runtime;
  from->on_ice_candidate([weak, weak_rt](std::optional<media::RtcIceCandidate> c) {
    if (!c || c->candidate.find(" 127.0.0.1 ") == std::string::npos) return;
    auto t = weak.lock();
    auto r = weak_rt.lock();
    if (t && r) r->spawn(add_candidate(t, *c));
  });
}

struct Arrival {
  double marker_ms = 0;  // the frame's last packet read, since the start
  double exit_ms = 0;    // out of pop_frames
};

rt::Task<void> receive(std::shared_ptr<media::RemoteRtpTrack> track, Clock::time_point start,
                       std::vector<Arrival>* arrivals, std::uint32_t frames) {
  auto rv = *media::RemoteVideo::create(track, true, 7);
  std::map<std::uint32_t, double> marker_at;  // by RTP timestamp
  std::uint32_t done = 0;
  while (done < frames) {
    if (auto f = rv->pop_frames()) {
      const double now = ms_since(start);
      if (f->capture_ntp && *f->capture_ntp < arrivals->size()) {
        (*arrivals)[*f->capture_ntp] = Arrival{marker_at[f->rtp_timestamp], now};
      }
      marker_at.erase(f->rtp_timestamp);
      ++done;
      continue;
    }
    auto p = co_await rt::timeout(track->read_rtp(), std::chrono::seconds(3));
    if (!p || !*p) co_return;
    if (auto h = media::rtp::read_header(**p); h && h->marker) marker_at[h->timestamp] = ms_since(start);
    rv->push_rtp(**p);
  }
}

void BM_GlassToGlassTwoPeersBesideCodecOnly(benchmark::State& st) {
  const char* env = std::getenv("TELEOP_GLASS_S");
  const std::uint32_t frames = static_cast<std::uint32_t>((env != nullptr ? std::atof(env) : 10.0) * kFps);
  std::vector<double> glass, encode, transit, rebuild, anchor;
  for (auto _ : st) {
    auto runtime = must(rt::Runtime::start("glass-bench", 2));
    media::WebRtcApi api;
    auto a = must(must(runtime->block_on(api.create_peer_connection({}))));
    auto b = must(must(runtime->block_on(api.create_peer_connection({}))));
    trickle(runtime, a, b);
    trickle(runtime, b, a);
    std::mutex m;
    std::shared_ptr<media::RemoteRtpTrack> remote;
    b->on_track([&](media::RtcTrackEvent e) {
      auto any = e.track->as_any();
      std::lock_guard<std::mutex> lock(m);
      remote = (*std::any_cast<media::WebRtcRemoteTrack*>(&any))->inner();
    });
    auto track = *media::CodecTrack::create(kW, kH, kFps);
    (void)must(must(runtime->block_on(a->add_track(track->local_track(), {}))));
    auto offer = must(must(runtime->block_on(a->create_offer())));
    must(must(runtime->block_on(a->set_local_description(offer))));
    must(must(runtime->block_on(b->set_remote_description(offer))));
    auto answer = must(must(runtime->block_on(b->create_answer())));
    must(must(runtime->block_on(b->set_local_description(answer))));
    must(must(runtime->block_on(a->set_remote_description(answer))));
    while (a->connection_state() != media::PeerConnectionState::Connected) std::this_thread::sleep_for(5ms);
    const auto start = Clock::now();
    std::vector<double> captured(frames), encoded_at(frames), written_at(frames);
    std::vector<Arrival> arrivals(frames);
    std::thread sender([&] {
      auto next = Clock::now();
      for (std::uint32_t f = 0; f < frames; ++f) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(1000000 / kFps);
        const auto picture = sim::moving_i420(kW, kH, f);
        captured[f] = ms_since(start);
        auto bytes = track->encode(picture, f, false);
        encoded_at[f] = ms_since(start);
        if (bytes && !bytes->empty()) (void)track->write_sample(*bytes, f);
        written_at[f] = ms_since(start);
      }
    });
    while (true) {
      std::lock_guard<std::mutex> lock(m);
      if (remote) break;
      std::this_thread::sleep_for(1ms);
    }
    (void)runtime->block_on(receive(remote, start, &arrivals, frames));
    sender.join();
    for (std::uint32_t f = 0; f < frames; ++f) {
      if (arrivals[f].exit_ms == 0) continue;
      glass.push_back(arrivals[f].exit_ms - captured[f]);
      encode.push_back(encoded_at[f] - captured[f]);
      transit.push_back(arrivals[f].marker_ms - written_at[f]);
      rebuild.push_back(arrivals[f].exit_ms - arrivals[f].marker_ms);
    }
    (void)runtime->block_on(a->close());
    (void)runtime->block_on(b->close());
    a.reset();
    b.reset();
    runtime->shutdown();
    // The anchor: encode and decode of the same pictures, no network.
    auto enc = *media::Vp8Encoder::create(kW, kH, kFps, 1);
    auto dec = *media::Vp8Decoder::create();
    for (std::uint32_t f = 0; f < frames; ++f) {
      const auto picture = sim::moving_i420(kW, kH, f);
      const auto t0 = Clock::now();
      auto bytes = *enc->encode(picture, f, f == 0);
      if (!bytes.empty()) benchmark::DoNotOptimize(dec->decode(bytes));
      anchor.push_back(ms_since(t0));
    }
  }
  st.counters["frames_out"] = static_cast<double>(glass.size());
  st.counters["glass_ms_p50"] = percentile(glass, 0.5);
  st.counters["glass_ms_p95"] = percentile(glass, 0.95);
  st.counters["encode_ms_p50"] = percentile(encode, 0.5);
  st.counters["send_to_receive_ms_p50"] = percentile(transit, 0.5);
  st.counters["reassembly_decode_ms_p50"] = percentile(rebuild, 0.5);
  st.counters["codec_only_ms_p50"] = percentile(anchor, 0.5);
  st.counters["ratio_p50"] = percentile(glass, 0.5) / percentile(anchor, 0.5);
}
BENCHMARK(BM_GlassToGlassTwoPeersBesideCodecOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
