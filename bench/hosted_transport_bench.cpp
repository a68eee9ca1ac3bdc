// The hosted transport's calls from the host's tick, against the stand-in
// room in its media mode, each beside its anchor in the same run:
// - send of a 64-byte frame beside a loopback member's send of the same
//   frame ("ratio_to_loopback");
// - publish_control, stats and track_stats per call, and the four tick calls
//   again while the stand-in is wedged and every forwarded message dropped,
//   as p99 and maximum (a call that waited on the room would show there);
// - a camera push of a 640x480 I420 frame (p50, p99) beside the encoder alone
//   on the same frames ("ratio_to_encode"), and the JPEG decode of the same
//   frame apart;
// - connect and leave against the stand-in.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hop_anchor.hpp"
#include "hosted/tarnwick_transport_internal.hpp"
#include "image/image.hpp"
#include "media/codec_track.hpp"
#include "sim/moving_i420.hpp"
#include "standin.hpp"
#include "transport/loopback.hpp"
#include "util/deployment.hpp"

namespace {

using namespace teleop;
using bench_anchor::Clock;
using json = nlohmann::json;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// Queues nothing and counts: the cheapest sink a runtime could have.
class NullSink final : public transport::TransportSink {
 public:
  void on_frame(std::string_view, std::string_view, protocol::Lane) override {}
  void on_control(std::string_view, const json&) override {}
  void on_record(std::string_view, const json&) override {}
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const transport::RemoteTrack&) override { return false; }
  void on_track(transport::RemoteTrack) override {}
  void on_video(transport::RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
};

struct Room {
  testsupport::StandinServer server;
  std::string error;
  std::shared_ptr<hosted::TarnwickTransport> robot;
  std::shared_ptr<hosted::TarnwickTransport> op;

  Room() {
    auto started = server.start(testsupport::StandinOptions{
        .ice_key = std::string(util::kIceKey), .ice_iv = std::string(util::kIceIv), .extra_args = {"--media"}});
    if (!started) {
      error = started.error();
      return;
    }
    const std::string room = testsupport::fresh_room_id();
    robot = join(room, "follower", "robot");
    op = join(room, "leader", "operator");
  }
  ~Room() {
    (void)server.command({{"cmd", "unwedge"}});
    if (robot) robot->leave();
    if (op) op->leave();
  }

  hosted::JoinParams params(const std::string& room, const std::string& role, const std::string& name) const {
    hosted::JoinParams p;
    p.token = "bench";
    p.meeting_id = room;
    p.name = name;
    p.signaling_base_url = server.http_base();
    p.role = role;
    p.robot_id = role == "follower" ? "r1" : "";
    return p;
  }
  std::shared_ptr<hosted::TarnwickTransport> join(const std::string& room, const std::string& role,
                                                 const std::string& name) {
    auto t = hosted::TarnwickTransport::connect(params(room, role, name));
    if (!t) {
      error = t.error().message();
      return nullptr;
    }
    (*t)->attach(std::make_shared<NullSink>());
    return *t;
  }
  bool ok(benchmark::State& state) const {
    if (error.empty()) return true;
    state.SkipWithError(error.c_str());
    return false;
  }
  // Wedged and lossy between the two peers, or back to normal.
  void wedge(bool on) {
    (void)server.command({{"cmd", on ? "wedge" : "unwedge"}});
    const int every = on ? 1 : 0;
    (void)server.command({{"cmd", "damage"}, {"from", robot->local_id}, {"to", op->local_id}, {"drop_every", every}});
    (void)server.command({{"cmd", "damage"}, {"from", op->local_id}, {"to", robot->local_id}, {"drop_every", every}});
  }
};

Room& room() {
  static Room r;
  return r;
}

const std::string& frame64() {
  static const std::string f(64, 'x');
  return f;
}

void BM_LoopbackSend(benchmark::State& state) {
  auto net = transport::LoopbackNet::create();
  auto a = *net->join("a");
  auto b = *net->join("b");
  a->attach(std::make_shared<NullSink>());
  b->attach(std::make_shared<NullSink>());
  for (auto _ : state) benchmark::DoNotOptimize(a->send(protocol::Lane::Unreliable, frame64()));
  a->leave();
  b->leave();
}
BENCHMARK(BM_LoopbackSend);

void BM_HostedSend(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(r.robot->send(protocol::Lane::Unreliable, frame64()));
}
BENCHMARK(BM_HostedSend);

// The hosted send over the loopback send, both timed here, one after the
// other on the same frame.
void BM_HostedSendRatio(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  auto net = transport::LoopbackNet::create();
  auto a = *net->join("a");
  auto b = *net->join("b");
  a->attach(std::make_shared<NullSink>());
  b->attach(std::make_shared<NullSink>());
  constexpr int kBatch = 1000;
  double hosted_ns = 0, loopback_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(a->send(protocol::Lane::Unreliable, frame64()));
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(r.robot->send(protocol::Lane::Unreliable, frame64()));
    auto t2 = Clock::now();
    loopback_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    hosted_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["hosted_us"] = hosted_ns / calls / 1000.0;
  state.counters["loopback_us"] = loopback_ns / calls / 1000.0;
  state.counters["ratio_to_loopback"] = loopback_ns > 0 ? hosted_ns / loopback_ns : 0.0;
  a->leave();
  b->leave();
}
BENCHMARK(BM_HostedSendRatio)->Iterations(200);

void BM_HostedPublishControl(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  const json control = {{"op", "ping"}};
  for (auto _ : state) benchmark::DoNotOptimize(r.robot->publish_control(control, std::nullopt));
  state.counters["dropped_publishes"] = static_cast<double>(r.robot->dropped_publishes());
}
// Bounded: each publish is a request to the room, which must keep up.
BENCHMARK(BM_HostedPublishControl)->Iterations(2000);

void BM_HostedStats(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(r.robot->stats());
}
BENCHMARK(BM_HostedStats);

void BM_HostedTrackStats(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(r.robot->track_stats());
}
BENCHMARK(BM_HostedTrackStats);

// One call of each of the tick's four per iteration, timed apart, with the
// room wedged and lossy: p99 and maximum per call.
void BM_HostedTickWedged(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  r.wedge(true);
  const json control = {{"op", "ping"}};
  std::vector<double> send_us, publish_us, stats_us, track_us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(r.robot->send(protocol::Lane::Unreliable, frame64()));
    send_us.push_back(bench_anchor::micros_since(t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(r.robot->publish_control(control, std::nullopt));
    publish_us.push_back(bench_anchor::micros_since(t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(r.robot->stats());
    stats_us.push_back(bench_anchor::micros_since(t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(r.robot->track_stats());
    track_us.push_back(bench_anchor::micros_since(t0));
  }
  r.wedge(false);
  auto tail = [&](const char* name, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters[std::string(name) + "_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters[std::string(name) + "_max_us"] = us.back();
  };
  tail("send", send_us);
  tail("publish", publish_us);
  tail("stats", stats_us);
  tail("track_stats", track_us);
}
BENCHMARK(BM_HostedTickWedged)->Iterations(10000);

std::vector<image::SharedBytes> frames() {
  std::vector<image::SharedBytes> out;
  for (std::uint32_t i = 0; i < 30; ++i) {
    out.push_back(std::make_shared<const std::vector<std::uint8_t>>(sim::moving_i420(kWidth, kHeight, i)));
  }
  return out;
}

// A camera push (conversion, encode, queue) beside the encoder alone on the
// same frames; the writer runs on "teleop-rt" meanwhile.
void BM_HostedPush(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  auto sink = r.robot->publish_camera("bench", kWidth, kHeight, 30);
  if (!sink) {
    state.SkipWithError(sink.error().message().c_str());
    return;
  }
  auto encoder = media::CodecTrack::create(kWidth, kHeight, 30);
  if (!encoder) {
    state.SkipWithError(encoder.error().message().c_str());
    return;
  }
  const auto pictures = frames();
  std::vector<double> push_us, encode_us;
  std::uint64_t refused = 0;
  std::uint64_t pts = 0;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const auto& bytes = pictures[n % pictures.size()];
    transport::PublishFrame f;
    f.pixels = image::FramePixels::i420(bytes, kWidth, kHeight);
    f.pts_us = pts += 33'333;
    f.frame_id = n;
    f.keyframe = n == 0;
    auto t0 = Clock::now();
    const auto pushed = (*sink)->push(f);
    const double took_us = bench_anchor::micros_since(t0);
    // A refused push (a full queue) costs no encode and would pull the
    // figures down: it is counted and its time left out.
    if (pushed) {
      push_us.push_back(took_us);
    } else {
      ++refused;
    }
    t0 = Clock::now();
    benchmark::DoNotOptimize((*encoder)->encode(*bytes, pts, n == 0));
    encode_us.push_back(bench_anchor::micros_since(t0));
    ++n;
    // Paced as a camera would be, so the writer's queue keeps room.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  state.counters["refused"] = static_cast<double>(refused);
  if (push_us.empty()) {
    state.SkipWithError("every push was refused");
    return;
  }
  std::vector<double> push_sorted = push_us;
  bench_anchor::report_percentiles(state, push_us);
  std::sort(encode_us.begin(), encode_us.end());
  std::sort(push_sorted.begin(), push_sorted.end());
  if (!encode_us.empty()) {
    state.counters["encode_p50_us"] = encode_us[encode_us.size() / 2];
    state.counters["ratio_to_encode"] = push_sorted[push_sorted.size() / 2] / encode_us[encode_us.size() / 2];
  }
}
BENCHMARK(BM_HostedPush)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The JPEG decode a JPEG camera adds to every push, apart.
void BM_JpegDecode640x480(benchmark::State& state) {
  const auto picture = sim::moving_i420(kWidth, kHeight, 7);
  auto jpeg = image::i420_to_jpeg(picture, kWidth, kHeight, 80);
  if (!jpeg) {
    state.SkipWithError("no JPEG to decode");
    return;
  }
  const auto pixels =
      image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg)));
  for (auto _ : state) benchmark::DoNotOptimize(image::jpeg_to_i420(pixels));
}
BENCHMARK(BM_JpegDecode640x480)->Unit(benchmark::kMicrosecond);

// A whole connect, then a whole leave, of a fresh peer in a fresh room.
void BM_ConnectAndLeave(benchmark::State& state) {
  auto& r = room();
  if (!r.ok(state)) return;
  std::vector<double> connect_ms, leave_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto t = hosted::TarnwickTransport::connect(r.params(testsupport::fresh_room_id(), "leader", "bench"));
    const auto t1 = Clock::now();
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    (*t)->leave();
    const auto t2 = Clock::now();
    connect_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    leave_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.PauseTiming();
    t->reset();
    state.ResumeTiming();
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  };
  state.counters["connect_ms"] = mean(connect_ms);
  state.counters["leave_ms"] = mean(leave_ms);
}
BENCHMARK(BM_ConnectAndLeave)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
