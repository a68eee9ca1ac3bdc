// The media path's figures, each beside an anchor measured in the same run:
// - reassembly of VP8 frames from RTP packets per frame, and its heap
//   allocations per packet after warm-up, beside the frame's decode;
// - the remote video receiver's decode beside raw libvpx on the same frames,
//   and push_rtp's allocations per packet after warm-up;
// - CodecTrack::encode beside Vp8Encoder::encode ("ratio" ours over anchor);
// - write_sample of a 2 KB frame on a track bound to no sender and on one
//   sending to a directly joined peer, beside a copy of the frame;
// - glass to glass (capture instant to the frame's exit from pop_frames) at
//   640x480 and 30 fps through the stand-in's SFU between two mini clients,
//   with its split, beside two adapter peers joined directly and encode plus
//   decode without a network, on an idle machine and with every core busy.
//   TELEOP_G2G_S sets each path's length (default 60 s); it needs node and
//   tools/standin's packages (npm ci).
#include <benchmark/benchmark.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "media/rtp/rtp_header.hpp"
#include "media/video/vp8_sample_builder.hpp"
#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "rt/runtime.hpp"
#include "sim/moving_i420.hpp"
#include "standin.hpp"
#include "support/alloc_count.hpp"
#include "support/core_load.hpp"
#include "support/direct_pair.hpp"
#include "util/deployment.hpp"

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

// Calls `frame(f)` for f = 0 .. count-1 at the frame rate.
template <class F>
void at_frame_rate(std::uint32_t count, F frame) {
  auto next = Clock::now();
  for (std::uint32_t f = 0; f < count; ++f) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(1000000 / kFps);
    frame(f);
  }
}

// ---- two adapter peers, A sending a codec track to B ----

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

// A's codec track negotiated to B and connected. B's track comes with its
// first packet: remote() waits for it.
class DirectVideoPair {
 public:
  explicit DirectVideoPair(std::shared_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {
    media::WebRtcApi api;
    a_ = must(must(runtime_->block_on(api.create_peer_connection({}))));
    b_ = must(must(runtime_->block_on(api.create_peer_connection({}))));
    b_->on_track([this](media::RtcTrackEvent e) {
      auto any = e.track->as_any();
      std::lock_guard<std::mutex> lock(m_);
      remote_ = (*std::any_cast<media::WebRtcRemoteTrack*>(&any))->inner();
    });
    track_ = *media::CodecTrack::create(kW, kH, kFps);
    (void)must(must(runtime_->block_on(a_->add_track(track_->local_track(), {}))));
    teleop_bench::negotiate(runtime_, a_, b_);
    while (a_->connection_state() != media::PeerConnectionState::Connected) std::this_thread::sleep_for(5ms);
  }
  ~DirectVideoPair() {
    (void)runtime_->block_on(a_->close());
    (void)runtime_->block_on(b_->close());
  }
  const std::shared_ptr<media::CodecTrack>& track() const { return track_; }
  std::shared_ptr<media::RemoteRtpTrack> remote(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (remote_ || Clock::now() > until) return remote_;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<media::RtcPeerConnection> a_, b_;
  std::shared_ptr<media::CodecTrack> track_;
  std::mutex m_;
  std::shared_ptr<media::RemoteRtpTrack> remote_;
};

double percentile_us(std::vector<double> v, double p) { return percentile(std::move(v), p) * 1000; }

void BM_WriteSampleBesideACopy(benchmark::State& st) {
  // A 2 KB frame: write_sample does not look inside it.
  const auto source = encoded(2)[0];
  std::vector<std::uint8_t> frame(2048);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = source[i % source.size()];
  std::vector<std::uint8_t> copy(frame.size());
  constexpr int kRounds = 10000;
  // While sending, at the frame rate: the pipeline plays buffers out at
  // their timestamps, so faster calls would only queue up.
  constexpr std::uint32_t kSent = 300, kSentWarmup = 10;
  double not_sending_ns = 0, copy_ns = 0;
  std::vector<double> sending;  // ms per call
  for (auto _ : st) {
    {
      // Bound to no sender: nothing is written.
      auto track = *media::CodecTrack::create(kW, kH, kFps);
      const auto t0 = Clock::now();
      for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(track->write_sample(frame, 1));
      not_sending_ns = ms_since(t0) * 1e6 / kRounds;
    }
    {
      const auto t0 = Clock::now();
      for (int i = 0; i < kRounds; ++i) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
      }
      copy_ns = ms_since(t0) * 1e6 / kRounds;
    }
    auto runtime = must(rt::Runtime::start("write-bench", 2));
    {
      DirectVideoPair pair(runtime);
      std::thread sender([&] {
        at_frame_rate(kSent, [&](std::uint32_t f) {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(pair.track()->write_sample(frame, f));
          if (f >= kSentWarmup) sending.push_back(ms_since(t0));
        });
      });
      // B reads every packet, so that nothing queues up behind the sender.
      if (auto remote = pair.remote(5s)) {
        (void)runtime->block_on([](std::shared_ptr<media::RemoteRtpTrack> t) -> rt::Task<void> {
          while (true) {
            auto p = co_await rt::timeout(t->read_rtp(), 500ms);
            if (!p || !*p) co_return;
          }
        }(remote));
      }
      sender.join();
    }
    runtime->shutdown();
  }
  const double sending_ns = mean(sending) * 1e6;
  st.counters["not_sending_ns"] = not_sending_ns;
  st.counters["sending_ns_mean"] = sending_ns;
  st.counters["sending_us_p50"] = percentile_us(sending, 0.5);
  st.counters["sending_us_p95"] = percentile_us(sending, 0.95);
  st.counters["copy_2k_ns"] = copy_ns;
  st.counters["not_sending_ratio_to_copy"] = not_sending_ns / copy_ns;
  st.counters["sending_ratio_to_copy"] = sending_ns / copy_ns;
}
BENCHMARK(BM_WriteSampleBesideACopy)->Iterations(1)->UseRealTime();

// ---- glass to glass: two adapter peers directly, and through the stand-in ----

std::uint32_t glass_frames() {
  const char* env = std::getenv("TELEOP_G2G_S");
  const double seconds = env != nullptr ? std::atof(env) : 60.0;
  return static_cast<std::uint32_t>(std::max(1.0, seconds * kFps));
}

// Instants of one frame, in ms since the run's start.
struct FrameTimes {
  double captured = 0;  // just before encode
  double encoded = 0;   // encode done, write_sample called
  double written = 0;   // write_sample returned
  double marker = 0;    // B read the frame's last packet
  double exit = 0;      // out of pop_frames on B; 0 when it never came
};

struct GlassRun {
  Clock::time_point start = Clock::now();
  std::vector<FrameTimes> frames;
  explicit GlassRun(std::uint32_t n) : frames(n) {}
};

// Encodes and writes the moving pattern at the frame rate, each frame
// stamped with its number; the picture is made before its capture instant.
std::thread pace_frames(std::shared_ptr<media::CodecTrack> track, GlassRun& run) {
  return std::thread([track = std::move(track), &run] {
    at_frame_rate(static_cast<std::uint32_t>(run.frames.size()), [&](std::uint32_t f) {
      const auto picture = sim::moving_i420(kW, kH, f);
      auto& t = run.frames[f];
      t.captured = ms_since(run.start);
      auto bytes = track->encode(picture, f, false);
      t.encoded = ms_since(run.start);
      if (bytes && !bytes->empty()) (void)track->write_sample(*bytes, f);
      t.written = ms_since(run.start);
    });
  });
}

// B's reader: until the last frame came out or nothing came for a while.
rt::Task<void> receive(std::shared_ptr<media::RemoteRtpTrack> track, std::shared_ptr<media::RemoteVideo> rv,
                       GlassRun* run) {
  std::map<std::uint32_t, double> marker_at;  // by RTP timestamp
  const auto last = run->frames.size() - 1;
  for (;;) {
    if (auto f = rv->pop_frames()) {
      const double now = ms_since(run->start);
      if (f->capture_ntp && *f->capture_ntp < run->frames.size()) {
        auto& t = run->frames[*f->capture_ntp];
        t.marker = marker_at[f->rtp_timestamp];
        t.exit = now;
      }
      marker_at.erase(f->rtp_timestamp);
      if (f->capture_ntp == last) co_return;
      continue;
    }
    auto p = co_await rt::timeout(track->read_rtp(), std::chrono::seconds(3));
    if (!p || !*p) co_return;
    if (auto h = media::rtp::read_header(**p); h && h->marker) marker_at[h->timestamp] = ms_since(run->start);
    rv->push_rtp(**p);
  }
}

// The run's figures, from the first decoded frame on: frames captured
// before it left B's pop_frames are the warm-up (the receiver's track event,
// the consumer's resume, the first keyframe) and are not counted.
struct Split {
  std::vector<double> glass, encode, send_to_receive, rebuild, write;
  std::size_t warmup = 0, lost = 0;
};

Split split(const GlassRun& run) {
  Split s;
  double first_exit = 0;
  for (const auto& t : run.frames) {
    if (t.exit > 0 && (first_exit == 0 || t.exit < first_exit)) first_exit = t.exit;
  }
  for (const auto& t : run.frames) {
    if (first_exit == 0 || t.captured < first_exit) {
      ++s.warmup;
    } else if (t.exit == 0) {
      ++s.lost;
    } else {
      s.glass.push_back(t.exit - t.captured);
      s.encode.push_back(t.encoded - t.captured);
      s.send_to_receive.push_back(t.marker - t.encoded);
      s.rebuild.push_back(t.exit - t.marker);
      s.write.push_back(t.written - t.encoded);
    }
  }
  return s;
}

void report(benchmark::State& st, const std::string& prefix, const Split& s) {
  st.counters[prefix + "frames"] = static_cast<double>(s.glass.size());
  st.counters[prefix + "warmup_frames"] = static_cast<double>(s.warmup);
  st.counters[prefix + "lost_frames"] = static_cast<double>(s.lost);
  st.counters[prefix + "ms_p50"] = percentile(s.glass, 0.5);
  st.counters[prefix + "ms_p95"] = percentile(s.glass, 0.95);
  st.counters[prefix + "encode_ms_p50"] = percentile(s.encode, 0.5);
  st.counters[prefix + "encode_ms_p95"] = percentile(s.encode, 0.95);
  st.counters[prefix + "send_to_receive_ms_p50"] = percentile(s.send_to_receive, 0.5);
  st.counters[prefix + "send_to_receive_ms_p95"] = percentile(s.send_to_receive, 0.95);
  st.counters[prefix + "reassembly_decode_ms_p50"] = percentile(s.rebuild, 0.5);
  st.counters[prefix + "reassembly_decode_ms_p95"] = percentile(s.rebuild, 0.95);
  st.counters[prefix + "write_sample_us_p50"] = percentile_us(s.write, 0.5);
}

Split direct_glass(std::uint32_t frames) {
  auto runtime = must(rt::Runtime::start("glass-direct", 2));
  GlassRun run(frames);
  {
    DirectVideoPair pair(runtime);
    run.start = Clock::now();
    auto sender = pace_frames(pair.track(), run);
    if (auto remote = pair.remote(10s)) {
      std::shared_ptr<media::RemoteVideo> rv = *media::RemoteVideo::create(remote, true, 7);
      (void)runtime->block_on(receive(remote, rv, &run));
    }
    sender.join();
  }
  runtime->shutdown();
  return split(run);
}

struct StandinGlass {
  Split split;
  double forward_us_per_packet = 0;
  double packets_per_frame = 0;
};

// A publishes through the stand-in's SFU, B consumes; the SFU's own share
// comes from its "stats": forwarding time over packets forwarded to B's
// consumer across the run.
std::expected<StandinGlass, std::string> standin_glass(std::uint32_t frames) {
  testsupport::StandinServer server;
  if (auto r = server.start({.ice_key = std::string(util::kIceKey),
                             .ice_iv = std::string(util::kIceIv),
                             .extra_args = {"--media"}});
      !r)
    return std::unexpected(r.error());
  auto runtime = must(rt::Runtime::start("glass-standin", 3));
  auto api = std::make_shared<media::WebRtcApi>();
  const auto room = testsupport::fresh_room_id();
  StandinGlass out;
  GlassRun run(frames);
  {
    auto a = testsupport::MiniClient::join(runtime, api, server.http_base(), room, "a");
    if (!a) return std::unexpected("a: " + a.error());
    auto b = testsupport::MiniClient::join(runtime, api, server.http_base(), room, "b");
    if (!b) return std::unexpected("b: " + b.error());
    auto track = *media::CodecTrack::create(kW, kH, kFps);
    if (auto p = (*a)->publish(track); !p) return std::unexpected("publish: " + p.error());
    if (!(*b)->wait_video_consumers(1, 20s)) return std::unexpected("no video consumer");
    const auto consumer = (*b)->video_consumers().front();
    const auto forwarding = [&]() -> std::pair<double, double> {  // {packets, us}
      auto stats = server.command({{"cmd", "stats"}});
      if (!stats) return {0, 0};
      for (const auto& c : (*stats).value("consumers", nlohmann::json::array())) {
        if (c.value("id", "") == consumer.id) return {c.value("packets_forwarded", 0.0), c.value("forward_us", 0.0)};
      }
      return {0, 0};
    };
    const auto before = forwarding();
    run.start = Clock::now();
    auto sender = pace_frames(track, run);
    (void)runtime->block_on(receive(consumer.track, consumer.video, &run));
    sender.join();
    const auto after = forwarding();
    const double packets = after.first - before.first;
    out.forward_us_per_packet = packets > 0 ? (after.second - before.second) / packets : 0;
    out.packets_per_frame = packets / frames;
    (*b)->leave();
    (*a)->leave();
  }
  runtime->shutdown();
  out.split = split(run);
  return out;
}

// The anchor: encode and decode of the same pictures at the same pace, no
// network; the encoder's threads wake for each frame as they do when sending.
std::vector<double> codec_only(std::uint32_t frames) {
  auto enc = *media::Vp8Encoder::create(kW, kH, kFps, 1);
  auto dec = *media::Vp8Decoder::create();
  std::vector<double> out;
  at_frame_rate(frames, [&](std::uint32_t f) {
    const auto picture = sim::moving_i420(kW, kH, f);
    const auto t0 = Clock::now();
    auto bytes = *enc->encode(picture, f, f == 0);
    if (!bytes.empty()) benchmark::DoNotOptimize(dec->decode(bytes));
    out.push_back(ms_since(t0));
  });
  return out;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Capture instant to the frame's exit from pop_frames on B, at 640x480 and
// 30 fps for TELEOP_G2G_S seconds (default 60) on each path, counted from
// the first decoded frame on. With the argument 1 every path runs under
// CoreLoad, a busy machine. "encoder_threads" is the thread count the
// encoder picked, which tells runs of different builds apart.
void BM_GlassToGlassThroughStandin(benchmark::State& st) {
  const auto frames = glass_frames();
  const bool loaded = st.range(0) != 0;
  for (auto _ : st) {
    const double load_before = load_average();
    std::optional<teleop_bench::CoreLoad> busy;
    if (loaded) busy.emplace();
    auto through = standin_glass(frames);
    if (!through) return st.SkipWithError(through.error().c_str());
    const auto direct = direct_glass(frames);
    const auto anchor = codec_only(frames);
    const auto& sfu = through->split;
    report(st, "sfu_", sfu);
    report(st, "direct_", direct);
    st.counters["sfu_forward_us_per_packet"] = through->forward_us_per_packet;
    st.counters["sfu_packets_per_frame"] = through->packets_per_frame;
    st.counters["codec_only_ms_p50"] = percentile(anchor, 0.5);
    st.counters["codec_only_ms_p95"] = percentile(anchor, 0.95);
    st.counters["sfu_p50_ratio_to_direct"] = percentile(sfu.glass, 0.5) / percentile(direct.glass, 0.5);
    st.counters["sfu_p95_ratio_to_direct"] = percentile(sfu.glass, 0.95) / percentile(direct.glass, 0.95);
    st.counters["sfu_p50_ratio_to_codec_only"] = percentile(sfu.glass, 0.5) / percentile(anchor, 0.5);
    st.counters["sfu_p95_ratio_to_codec_only"] = percentile(sfu.glass, 0.95) / percentile(anchor, 0.95);
    st.counters["direct_p50_ratio_to_codec_only"] = percentile(direct.glass, 0.5) / percentile(anchor, 0.5);
    st.counters["loadavg_1m_before"] = load_before;
    st.counters["loadavg_1m_after"] = load_average();
    st.counters["load_threads"] = busy ? static_cast<double>(busy->threads()) : 0.0;
  }
  st.counters["encoder_threads"] = media::vp8::settings_for(kW, kH, kFps, 1).threads;
  st.SetLabel(std::string(loaded ? "every core busy; " : "") +
              "from the first decoded frame on (warm-up frames left out)");
}
BENCHMARK(BM_GlassToGlassThroughStandin)
    ->ArgName("load")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
