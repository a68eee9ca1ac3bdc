// Session directory writer: rows per second through the writer thread beside
// a plain buffered write of the same bytes, the owner's cost per queued row,
// and 50 KB images per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_dir/files.hpp"
#include "session_dir/session_recorder.hpp"

using teleop::protocol::Group;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafeState;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::RecorderSnapshot;
using teleop::session_dir::SessionRecorder;

namespace fs = std::filesystem;
using namespace teleop;
using namespace teleop::session_dir;
using Clock = std::chrono::steady_clock;

namespace {

fs::path bench_root(const char* name) {
  fs::path p = fs::temp_directory_path() / ("h6-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  return p;
}

RobotDescriptor descriptor() {
  RobotDescriptor d;
  d.robot_id = "bench";
  d.groups = {Group{"arm", {"shoulder_pan", "shoulder_lift", "elbow", "wrist_flex", "wrist_roll", "gripper"},
                    Space::Position, Units::Deg}};
  return d;
}

CommandRow command_row(std::uint32_t seq) {
  CommandRow c;
  c.command_id = 1000 + seq;
  c.seq = seq;
  c.observation_id = 500 + seq;
  c.sent_ts = 1735732800123.4;
  c.recv_mono = 12.345678;
  c.staleness_ms = 3.25;
  c.one_way_ms = 1.125;
  c.lease = "0000002a";
  return c;
}

ObservationRow observation_row(std::uint64_t oid) {
  ObservationRow r;
  r.oid = oid;
  r.capture_mono = 12.345678;
  r.capture_ts = 1735732800123.4;
  r.state_seq = static_cast<std::uint32_t>(oid);
  r.joint_s = 12.345;
  r.skew_ms = 1.5;
  r.frames = {{"front", {7, 12.3456, 1735732800123.4}}, {"wrist", {9, 12.3471, 1735732800124.9}}};
  return r;
}

StateRow state_row(std::uint32_t seq) {
  StateRow s;
  s.state_seq = seq;
  s.ts = 1735732800123.4;
  s.mono = 12.345678;
  s.safe_state = SafeState::Active;
  s.lease_holder = "operator-1";
  s.applied_seq = seq;
  s.command_id = seq;
  const auto d = descriptor();
  for (const auto& n : d.joint_names()) {
    s.joints[std::string(n)] = 12.3456;
    s.load[std::string(n)] = 0.123;
    s.temp_c[std::string(n)] = 36.5;
  }
  return s;
}

void wait_until(const SessionRecorder& rec, const std::function<bool(const RecorderSnapshot&)>& done) {
  for (;;) {
    auto s = rec.snapshot();
    if (!s || done(*s)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Writer throughput: the queue is filled while the writer is held, then the
// writer is timed from release until every row is in its file buffer.
void BM_WriterRows(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const fs::path root = bench_root("rows");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    RecorderCfg cfg;
    cfg.root = root;
    cfg.row_queue_capacity = n + 16;
    auto rec = SessionRecorder::open(cfg, descriptor(), SafetyConfig{}, "bench", 0.0);
    if (!rec) {
      state.SkipWithError(rec.error().message.c_str());
      return;
    }
    rec->set_writer_paused(true);
    (void)rec->start_episode("bench", "ep", std::nullopt, 0.0);
    for (std::size_t i = 0; i < n; ++i) rec->command(command_row(static_cast<std::uint32_t>(i)));
    const auto t0 = Clock::now();
    rec->set_writer_paused(false);
    wait_until(*rec, [n](const RecorderSnapshot& s) { return s.rows_written >= n; });
    rec->end_episode(std::nullopt, 1.0);  // the streams are flushed and synced
    wait_until(*rec, [](const RecorderSnapshot& s) { return s.row_queue_depth == 0; });
    rec->close(1.0);  // joins the writer once the summary is written
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bytes = fs::file_size(root / "bench" / "episodes" / "ep" / "commands.jsonl");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  fs::remove_all(root);
}
BENCHMARK(BM_WriterRows)->Arg(200000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same lines through a plain stdio buffer, synced once at the end.
void BM_PlainBufferedRows(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const fs::path root = bench_root("plain");
  fs::create_directories(root);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) lines.push_back(line_of(command_row(static_cast<std::uint32_t>(i))));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::FILE* f = std::fopen((root / "commands.jsonl").c_str(), "w");
    for (const auto& l : lines) {
      std::fwrite(l.data(), 1, l.size(), f);
      std::fputc('\n', f);
    }
    std::fflush(f);
    (void)full_sync(::fileno(f));
    std::fclose(f);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    bytes = fs::file_size(root / "commands.jsonl");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  fs::remove_all(root);
}
BENCHMARK(BM_PlainBufferedRows)->Arg(200000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A recorder under `root` with an episode open, or nothing (the benchmark is
// marked as failed).
std::optional<SessionRecorder> open_with_episode(benchmark::State& state, const fs::path& root) {
  RecorderCfg cfg;
  cfg.root = root;
  auto rec = SessionRecorder::open(cfg, descriptor(), SafetyConfig{}, "bench", 0.0);
  if (!rec) {
    state.SkipWithError(rec.error().message.c_str());
    return std::nullopt;
  }
  (void)rec->start_episode("bench", "ep", std::nullopt, 0.0);
  return std::optional<SessionRecorder>(std::move(*rec));
}

// What the owner's thread pays per row: building the line and queueing it,
// with the writer running. Batches stay below the queue bound so nothing is
// dropped; the wait for the writer to catch up is not timed.
void BM_OwnerCommandRow(benchmark::State& state) {
  const fs::path root = bench_root("owner");
  auto rec = open_with_episode(state, root);
  if (!rec) return;
  const CommandRow row = command_row(1);
  std::size_t in_batch = 0;
  for (auto _ : state) {
    rec->command(row);
    if (++in_batch == 1024) {
      state.PauseTiming();
      wait_until(*rec, [](const RecorderSnapshot& s) { return s.row_queue_depth == 0; });
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (rec->dropped().at("commands") != 0) state.SkipWithError("rows were dropped");
  rec->close(1.0);
  fs::remove_all(root);
}
BENCHMARK(BM_OwnerCommandRow);

// An observation with its state row (two lines, two queue items).
void BM_OwnerObservation(benchmark::State& state) {
  const fs::path root = bench_root("owner-obs");
  auto rec = open_with_episode(state, root);
  if (!rec) return;
  const StateRow st = state_row(1);
  ObservationRow ob = observation_row(0);
  std::uint64_t oid = 0;
  std::size_t in_batch = 0;
  for (auto _ : state) {
    ob.oid = ++oid;
    rec->observation(ob, st);
    if (++in_batch == 512) {
      state.PauseTiming();
      wait_until(*rec, [](const RecorderSnapshot& s) { return s.row_queue_depth == 0; });
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  rec->close(1.0);
  fs::remove_all(root);
}
BENCHMARK(BM_OwnerObservation);

// The owner's share that is pure text: the two lines of an observation.
void BM_ObservationLines(benchmark::State& state) {
  const StateRow st = state_row(1);
  const ObservationRow ob = observation_row(1);
  for (auto _ : state) {
    std::string a = line_of(ob);
    std::string b = line_of(st);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ObservationLines);

// 50 KB JPEG files per second through the writer.
void BM_WriterImages50KB(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const fs::path root = bench_root("images");
  const std::vector<std::uint8_t> jpeg(50 * 1024, 0xAB);
  for (auto _ : state) {
    RecorderCfg cfg;
    cfg.root = root;
    cfg.image_queue_capacity = n;
    auto rec = SessionRecorder::open(cfg, descriptor(), SafetyConfig{}, "bench", 0.0);
    if (!rec) {
      state.SkipWithError(rec.error().message.c_str());
      return;
    }
    (void)rec->start_episode("bench", "ep", std::nullopt, 0.0);
    wait_until(*rec, [](const RecorderSnapshot& s) { return s.row_queue_depth == 0; });
    rec->set_writer_paused(true);
    for (std::size_t i = 0; i < n; ++i) rec->image("front", static_cast<std::uint32_t>(i), jpeg);
    const auto t0 = Clock::now();
    rec->set_writer_paused(false);
    wait_until(*rec, [](const RecorderSnapshot& s) { return s.image_queue_depth == 0; });
    rec->close(1.0);  // joins the writer, so the last image is on disk too
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    fs::remove_all(root);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * jpeg.size()));
}
BENCHMARK(BM_WriterImages50KB)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
