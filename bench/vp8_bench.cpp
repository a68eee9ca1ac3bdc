// The VP8 encoder and decoder next to raw libvpx with the same configuration,
// controls and frames, run interleaved frame by frame so that both see the
// same machine load. Per-frame times of both sides become counters (mean,
// p50, p99 in ms) with their ratio; "ratio" is ours over raw. The encoder's
// thread count is chosen from BM_Vp8EncodeByThreads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/video/vp8_codec.hpp"
#include "sim/moving_i420.hpp"
#include "support/core_load.hpp"

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kFrames = 300;
constexpr std::uint32_t kFps = 30;

std::vector<std::vector<std::uint8_t>> pattern_frames(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t f = 0; f < kFrames; ++f) frames.push_back(sim::moving_i420(w, h, f));
  return frames;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

void report(benchmark::State& st, const std::vector<double>& ours, const std::vector<double>& raw) {
  st.counters["ms_mean"] = mean(ours);
  st.counters["ms_p50"] = percentile(ours, 0.5);
  st.counters["ms_p99"] = percentile(ours, 0.99);
  st.counters["raw_ms_mean"] = mean(raw);
  st.counters["raw_ms_p50"] = percentile(raw, 0.5);
  st.counters["raw_ms_p99"] = percentile(raw, 0.99);
  st.counters["ratio"] = mean(ours) / mean(raw);
}

// libvpx driven directly, configured as the encoder configures itself.
struct RawEncoder {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t image{};
  std::int64_t pts = 0;
  std::uint64_t step;
  std::uint32_t w, h;

  // `threads` 0 takes the encoder's own choice for the size.
  RawEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t threads = 0) : w(width), h(height) {
    const auto s = media::vp8::settings_for(width, height, kFps, 1);
    step = s.timestamp_step;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_w = w;
    cfg.g_h = h;
    cfg.g_threads = threads != 0 ? threads : s.threads;
    cfg.g_timebase = {1, 90000};
    cfg.g_error_resilient = 1;
    cfg.g_lag_in_frames = 0;
    cfg.rc_dropframe_thresh = 30;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = s.target_bitrate;
    cfg.rc_undershoot_pct = 100;
    cfg.rc_overshoot_pct = 15;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = s.kf_max_dist;
    cfg.ts_number_layers = 1;
    cfg.ts_periodicity = 1;
    cfg.ts_layer_id[0] = 0;
    cfg.ts_rate_decimator[0] = 1;
    cfg.ts_target_bitrate[0] = s.target_bitrate;
    vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0);
    vpx_codec_control(&codec, VP8E_SET_CPUUSED, s.cpu_used);
    vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD, 1u);
    vpx_codec_control(&codec, VP8E_SET_NOISE_SENSITIVITY, 1u);
    vpx_codec_control(&codec, VP8E_SET_TOKEN_PARTITIONS, 0);
    vpx_codec_control(&codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900u);
  }
  ~RawEncoder() { vpx_codec_destroy(&codec); }

  std::size_t encode(const std::vector<std::uint8_t>& i420, bool key) {
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, w, h, 1, const_cast<unsigned char*>(i420.data()));
    vpx_codec_encode(&codec, &image, pts, 1, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    pts += static_cast<std::int64_t>(step);
    int q = 0;
    vpx_codec_control(&codec, VP8E_GET_LAST_QUANTIZER, &q);
    benchmark::DoNotOptimize(q);
    std::size_t bytes = 0;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &iter)) {
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && bytes == 0) bytes = pkt->data.frame.sz;
    }
    return bytes;
  }
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_Vp8EncodeVsRaw(benchmark::State& st) {
  const auto w = static_cast<std::uint32_t>(st.range(0));
  const auto h = static_cast<std::uint32_t>(st.range(1));
  const auto frames = pattern_frames(w, h);
  std::vector<double> ours, raw;
  std::size_t largest_key = 0, total_bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto enc = std::move(*media::Vp8Encoder::create(w, h, kFps, 1));
    RawEncoder ref(w, h);
    st.ResumeTiming();
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      const bool key = f % 60 == 0;
      // Alternate which side goes first, so neither always meets a warm cache.
      for (int side = 0; side < 2; ++side) {
        const bool mine = (side == 0) == (f % 2 == 0);
        const auto t0 = Clock::now();
        if (mine) {
          auto out = enc->encode(frames[f], f, key);
          const double ms = ms_since(t0);
          ours.push_back(ms);
          total_bytes += out->size();
          if (!out->empty() && ((*out)[0] & 1) == 0) largest_key = std::max(largest_key, out->size());
        } else {
          benchmark::DoNotOptimize(ref.encode(frames[f], key));
          raw.push_back(ms_since(t0));
        }
      }
    }
  }
  report(st, ours, raw);
  st.counters["largest_keyframe_bytes"] = static_cast<double>(largest_key);
  st.counters["mean_frame_bytes"] = static_cast<double>(total_bytes) / static_cast<double>(ours.size());
}
BENCHMARK(BM_Vp8EncodeVsRaw)->Args({640, 480})->Args({1280, 720})->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// Encode time at 1, 2 and 3 libvpx threads side by side, on an idle machine
// and under CoreLoad (third argument 1). Three encoders configured as the
// encoder configures itself for the size, differing only in their thread
// count, are given the same picture in turn (the order rotating) once per
// frame period at 30 fps, so that their helper threads sleep between frames
// as they do behind a camera, and all three meet the same load. The first
// frame (the forced keyframe and libvpx's first allocations) is left out;
// the encoder's own keyframes are counted.
// Counters per thread count N: tN_ms_p50/p95/p99; tN_p99_of_period, the
// p99 over the frame period; tN_p99_ratio_to_t1, the anchor being one thread
// in the same run. "chosen_threads" is what the encoder picks for the size;
// "rounds_over_period", rounds whose three encodes together overran the
// period (the next round then starts at once); "rounds", the frames given to
// each encoder, fewer than 300 when the run reached its 30 s bound.
constexpr auto kByThreadsLongest = std::chrono::seconds(30);

void BM_Vp8EncodeByThreads(benchmark::State& st) {
  const auto w = static_cast<std::uint32_t>(st.range(0));
  const auto h = static_cast<std::uint32_t>(st.range(1));
  const bool loaded = st.range(2) != 0;
  constexpr std::array<std::uint32_t, 3> kThreads = {1, 2, 3};
  const auto period = std::chrono::microseconds(1000000 / kFps);
  std::array<std::vector<double>, kThreads.size()> ms;
  for (auto& v : ms) v.reserve(kFrames);
  std::vector<std::uint8_t> picture(sim::i420_bytes(w, h));
  std::size_t load_threads = 0, over_period = 0;
  for (auto _ : st) {
    std::optional<teleop_bench::CoreLoad> load;
    if (loaded) load.emplace();
    load_threads = load ? load->threads() : 0;
    std::array<std::unique_ptr<RawEncoder>, kThreads.size()> encoders;
    for (std::size_t i = 0; i < kThreads.size(); ++i) encoders[i] = std::make_unique<RawEncoder>(w, h, kThreads[i]);
    auto next = Clock::now();
    // Bounded in time too: threads that wait for each other on a busy machine
    // can take many periods a frame.
    const auto until = next + kByThreadsLongest;
    for (std::uint32_t f = 0; f < kFrames && Clock::now() < until; ++f) {
      sim::fill_moving_i420(picture, w, h, f);
      std::this_thread::sleep_until(next);
      next += period;
      for (std::size_t k = 0; k < kThreads.size(); ++k) {
        const std::size_t i = (f + k) % kThreads.size();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(encoders[i]->encode(picture, f == 0));
        if (f > 0) ms[i].push_back(ms_since(t0));
      }
      if (Clock::now() > next) ++over_period;
    }
  }
  const double period_ms = 1000.0 / kFps;
  const double t1_p99 = percentile(ms[0], 0.99);
  for (std::size_t i = 0; i < kThreads.size(); ++i) {
    const std::string n = fmt::format("t{}_", kThreads[i]);
    const double p99 = percentile(ms[i], 0.99);
    st.counters[n + "ms_p50"] = percentile(ms[i], 0.5);
    st.counters[n + "ms_p95"] = percentile(ms[i], 0.95);
    st.counters[n + "ms_p99"] = p99;
    st.counters[n + "p99_of_period"] = p99 / period_ms;
    if (i > 0) st.counters[n + "p99_ratio_to_t1"] = p99 / t1_p99;
  }
  st.counters["chosen_threads"] = media::vp8::settings_for(w, h, kFps, 1).threads;
  st.counters["load_threads"] = static_cast<double>(load_threads);
  st.counters["rounds"] = static_cast<double>(ms[0].size() + 1);
  st.counters["rounds_over_period"] = static_cast<double>(over_period);
  st.SetLabel(loaded ? "every core busy" : "idle machine");
}
BENCHMARK(BM_Vp8EncodeByThreads)
    ->ArgNames({"w", "h", "load"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::vector<std::vector<std::uint8_t>> encoded_stream(std::uint32_t w, std::uint32_t h) {
  auto enc = std::move(*media::Vp8Encoder::create(w, h, kFps, 1));
  std::vector<std::vector<std::uint8_t>> out;
  const auto frames = pattern_frames(w, h);
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    auto bytes = *enc->encode(frames[f], f, f % 60 == 0);
    if (!bytes.empty()) out.push_back(std::move(bytes));
  }
  return out;
}

// libvpx's decode plus one copy of the three planes into a packed buffer.
void raw_decode(vpx_codec_ctx_t& codec, const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& out) {
  vpx_codec_decode(&codec, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0);
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(&codec, &iter);
  if (img == nullptr) return;
  const std::uint32_t w = img->d_w, h = img->d_h, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::uint8_t* dst = out.data();
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t rw = p == 0 ? w : cw, rows = p == 0 ? h : ch;
    for (std::uint32_t r = 0; r < rows; ++r, dst += rw) std::memcpy(dst, img->planes[p] + r * img->stride[p], rw);
  }
}

void BM_Vp8DecodeVsRaw(benchmark::State& st) {
  const auto w = static_cast<std::uint32_t>(st.range(0));
  const auto h = static_cast<std::uint32_t>(st.range(1));
  const auto stream = encoded_stream(w, h);
  std::vector<double> ours, raw;
  std::vector<std::uint8_t> raw_out(sim::i420_bytes(w, h));
  for (auto _ : st) {
    st.PauseTiming();
    auto dec = std::move(*media::Vp8Decoder::create());
    vpx_codec_ctx_t ref{};
    vpx_codec_dec_init(&ref, vpx_codec_vp8_dx(), nullptr, 0);
    st.ResumeTiming();
    for (std::size_t f = 0; f < stream.size(); ++f) {
      for (int side = 0; side < 2; ++side) {
        const bool mine = (side == 0) == (f % 2 == 0);
        const auto t0 = Clock::now();
        if (mine) {
          auto pic = dec->decode(stream[f]);
          benchmark::DoNotOptimize(pic);
          ours.push_back(ms_since(t0));
        } else {
          raw_decode(ref, stream[f], raw_out);
          benchmark::DoNotOptimize(raw_out.data());
          raw.push_back(ms_since(t0));
        }
      }
    }
    vpx_codec_destroy(&ref);
  }
  report(st, ours, raw);
}
BENCHMARK(BM_Vp8DecodeVsRaw)->Args({640, 480})->Args({1280, 720})->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// A keyframe declaring 16383 x 16383 (what a hostile peer sends) against the
// anchor of decoding an ordinary 640 x 480 keyframe, interleaved on one
// decoder each; "ratio" is the refusal over the anchor.
void BM_Vp8OversizeKeyframeVsKeyframe(benchmark::State& st) {
  auto enc = std::move(*media::Vp8Encoder::create(640, 480, kFps, 1));
  const auto key = *enc->encode(sim::moving_i420(640, 480, 0), 0, true);
  std::vector<std::uint8_t> hostile = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f};
  hostile.resize(64, 0x00);
  auto refusing = std::move(*media::Vp8Decoder::create());
  auto anchor = std::move(*media::Vp8Decoder::create());
  std::vector<double> ours, keyframe;
  for (auto _ : st) {
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto t0 = Clock::now();
      auto refused = refusing->decode(hostile);
      benchmark::DoNotOptimize(refused);
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      auto pic = anchor->decode(key);
      benchmark::DoNotOptimize(pic);
      keyframe.push_back(ms_since(t0));
    }
  }
  report(st, ours, keyframe);
  st.counters["refused"] = static_cast<double>(refusing->oversize_frames());
}
BENCHMARK(BM_Vp8OversizeKeyframeVsKeyframe)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// A bitrate change on an encoder that is running, next to encoding one frame.
void BM_Vp8SetBitrate(benchmark::State& st) {
  auto enc = std::move(*media::Vp8Encoder::create(640, 480, kFps, 1));
  const auto frames = pattern_frames(640, 480);
  for (std::uint32_t f = 0; f < 10; ++f) (void)enc->encode(frames[f], f, f == 0);
  std::uint32_t kbps = 400;
  for (auto _ : st) {
    kbps = kbps == 400 ? 600 : 400;
    auto r = enc->set_bitrate(kbps);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Vp8SetBitrate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
