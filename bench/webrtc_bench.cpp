// Data-channel latency between two webrtcbin peers in one process, send on A
// to the message handler on B, 64-byte messages at 1 kHz on both lanes.
// Anchor: channels of the same webrtcbin elements driven through their own
// signals (no adapter), measured in the same run. Also the set-up time to
// both channels open and heap allocations per message.
#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hop_anchor.hpp"
#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "support/alloc_count.hpp"
#include "support/direct_pair.hpp"
#include "support/stamped.hpp"

namespace {

using namespace teleop;
using namespace teleop::media;
using bench_anchor::Clock;
using namespace std::chrono_literals;

// Each measured phase runs this long: 10 s when TELEOP_LONG is set in the environment to any
// value, 2 s otherwise.
std::chrono::seconds run_length() { return std::getenv("TELEOP_LONG") != nullptr ? 10s : 2s; }

// Creates a pre-negotiated channel straight on the webrtcbin through its "create-data-channel"
// action signal, bypassing the adapter. Both peers must call it with the same id so the two ends
// pair up. Unordered channels also get max-retransmits 0, matching the adapter's lane 1. The
// caller owns the returned reference; ~Session drops it.
GstWebRTCDataChannel* raw_channel(const std::shared_ptr<RtcPeerConnection>& pc, int id, bool ordered) {
  auto any = pc->as_any();
  // Requires that as_any() holds exactly a WebRtcPeerConnection*, because the result of the
  // pointer form of any_cast is dereferenced without a check.
  auto* web = *std::any_cast<WebRtcPeerConnection*>(&any);
  GstStructure* opts = gst_structure_new("opts", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, id, "ordered",
                                         G_TYPE_BOOLEAN, gboolean(ordered), nullptr);
  // The field is only added for unordered channels, so ordered channels keep webrtcbin's default
  // retransmission.
  if (!ordered) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, 0, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(static_cast<GstElement*>(web->native_element()), "create-data-channel", "anchor", opts, &ch);
  gst_structure_free(opts);
  return ch;
}

// Two connected peers with the adapter's lanes 0 and 1 and the anchor's raw
// lanes 2 and 3.
struct Session {
  // opened is bumped only by the adapter lanes' on_open callbacks. It reaches 4 once both lanes
  // are open on both peers; the raw anchor channels are not counted.
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<RtcPeerConnection> a, b;
  std::shared_ptr<RtcDataChannel> lane_a[2], lane_b[2];
  GstWebRTCDataChannel* raw_a[2] = {};
  GstWebRTCDataChannel* raw_b[2] = {};
  std::atomic<int> opened{0};
  // Covers the time from before peer creation to the end of the open wait in the constructor.
  double setup_ms = 0;

  explicit Session(std::shared_ptr<rt::Runtime> r) : runtime(std::move(r)) {
    const auto t0 = Clock::now();
    WebRtcApi api;
    a = **runtime->block_on(api.create_peer_connection({}));
    b = **runtime->block_on(api.create_peer_connection({}));
    for (int lane = 0; lane < 2; ++lane) {
      RtcDataChannelInit init;
      // The value is the stream id shared by both peers: lane 0 uses id 0 and lane 1 uses id 1.
      // The raw lanes use ids 2 and 3 so they don't collide with these.
      init.negotiated = static_cast<std::uint16_t>(lane);
      if (lane == 1) {
        init.ordered = false;
        init.max_retransmits = 0;
      }
      lane_a[lane] = **runtime->block_on(a->create_data_channel("lane", init));
      lane_b[lane] = **runtime->block_on(b->create_data_channel("lane", init));
      // The callbacks capture this, so the Session must stay alive while the channels can still
      // fire. The destructor closes both peers for that reason.
      lane_a[lane]->on_open([this] { ++opened; });
      lane_b[lane]->on_open([this] { ++opened; });
      raw_a[lane] = raw_channel(a, 2 + lane, lane == 0);
      raw_b[lane] = raw_channel(b, 2 + lane, lane == 0);
    }
    teleop_bench::negotiate(runtime, a, b);
    // Polls every 1 ms for at most about 1000 rounds. On timeout it carries on anyway, and opened
    // shows how many lanes made it.
    for (int i = 0; i < 1000 && opened.load() < 4; ++i) std::this_thread::sleep_for(1ms);
    // Includes the wait loop, so a timed-out setup reads as roughly 1000 ms plus the creation and
    // negotiation time.
    setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ~Session() {
    for (auto* c : {raw_a[0], raw_a[1], raw_b[0], raw_b[1]}) {
      if (c != nullptr) g_object_unref(c);
    }
    (void)runtime->block_on(a->close());
    (void)runtime->block_on(b->close());
  }
};

// Sends one message per round, then sleeps 1 ms, so the rate is at most about 1 kHz. Send results
// are discarded, but every attempt still counts in sent.
rt::Task<void> send_loop(std::shared_ptr<RtcDataChannel> ch, std::chrono::seconds length, std::atomic<int>* sent) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    (void)co_await ch->send(teleop_bench::stamped_message());
    sent->fetch_add(1);
    co_await rt::sleep(1ms);
  }
}

void BM_DataChannelLatency(benchmark::State& state) {
  auto runtime = *rt::Runtime::start("bench-rt", 2);
  // Iterations(1) makes this body run once for each lane argument.
  for (auto _ : state) {
    Session s(runtime);
    // Lane 0 is ordered and reliable; lane 1 is unordered with no retransmits.
    const int lane = static_cast<int>(state.range(0));
    // Adapter: send() on A to on_message on B.
    teleop_bench::StampedLatencies adapter;
    s.lane_b[lane]->on_message([&](RtcDataChannelMessage m) { adapter.note(m.data.data(), m.data.size()); });
    std::atomic<int> sent{0};
    const auto allocs0 = g_allocs.load();
    runtime->spawn(send_loop(s.lane_a[lane], run_length(), &sent));
    // The extra 200 ms lets the last messages arrive before the counters are read. The send loop
    // stops on its own clock.
    std::this_thread::sleep_for(run_length() + 200ms);
    const auto adapter_allocs = g_allocs.load() - allocs0;
    const int adapter_sent = sent.load();
    // Anchor: the same elements through their own signals.
    teleop_bench::StampedLatencies anchor;
    // The unary plus turns the capture-less lambda into a plain function pointer that G_CALLBACK
    // can cast; p receives &anchor.
    g_signal_connect(s.raw_b[lane], "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* d, gpointer p) {
                       gsize n = 0;
                       const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(d, &n));
                       static_cast<teleop_bench::StampedLatencies*>(p)->note(data, n);
                     }),
                     &anchor);
    const auto allocs1 = g_allocs.load();
    int anchor_sent = 0;
    const auto until = Clock::now() + run_length();
    // The anchor sends from this thread, one message per 1 ms sleep, for the same run length as
    // the adapter.
    while (Clock::now() < until) {
      auto m = teleop_bench::stamped_message();
      GBytes* b = g_bytes_new(m.data(), m.size());
      gst_webrtc_data_channel_send_data_full(s.raw_a[lane], b, nullptr);
      g_bytes_unref(b);
      ++anchor_sent;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);
    const auto anchor_allocs = g_allocs.load() - allocs1;
    // The handler is disconnected and the adapter handler is replaced with a no-op before anchor
    // and adapter go out of scope. This keeps late callbacks from touching destroyed locals.
    g_signal_handlers_disconnect_by_data(s.raw_b[lane], &anchor);
    s.lane_b[lane]->on_message([](RtcDataChannelMessage) {});

    std::vector<double> au, an;
    {
      // Both locks are held while copying because receive callbacks may still be appending on
      // other threads.
      std::lock_guard<std::mutex> l1(adapter.m), l2(anchor.m);
      au = adapter.us;
      an = anchor.us;
    }
    std::sort(au.begin(), au.end());
    std::sort(an.begin(), an.end());
    // The index is size*p/100, clamped to the last element. For example, 1000 samples give p50 at
    // index 500 and p99 at index 990; an empty vector gives 0.
    auto pct = [](const std::vector<double>& v, int p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)]; };
    state.counters["adapter_p50_us"] = pct(au, 50);
    state.counters["adapter_p99_us"] = pct(au, 99);
    state.counters["anchor_p50_us"] = pct(an, 50);
    state.counters["anchor_p99_us"] = pct(an, 99);
    // A positive value means the adapter path is slower than the raw signals at the median.
    state.counters["p50_added_us"] = pct(au, 50) - pct(an, 50);
    state.counters["p50_ratio"] = pct(an, 50) > 0 ? pct(au, 50) / pct(an, 50) : 0;
    // Comparing these with the sent counts shows loss, which is possible on the unordered,
    // no-retransmit lane.
    state.counters["received_adapter"] = static_cast<double>(au.size());
    state.counters["received_anchor"] = static_cast<double>(an.size());
    // The allocation window includes the 200 ms drain, and the count is divided by messages sent,
    // not messages received.
    state.counters["allocs_per_msg_adapter"] = adapter_sent > 0 ? double(adapter_allocs) / adapter_sent : 0;
    state.counters["allocs_per_msg_anchor"] = anchor_sent > 0 ? double(anchor_allocs) / anchor_sent : 0;
  }
  runtime->shutdown();
}
BENCHMARK(BM_DataChannelLatency)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Set-up to both lanes open on both peers, p50 over 20 runs.
void BM_SetupToChannelsOpen(benchmark::State& state) {
  auto runtime = *rt::Runtime::start("bench-rt", 2);
  std::vector<double> ms;
  for (auto _ : state) {
    Session s(runtime);
    ms.push_back(s.setup_ms);
    // Holds the open count of the last session only.
    state.counters["opened"] = s.opened.load();
  }
  std::sort(ms.begin(), ms.end());
  // The index is size/2: with 20 runs that is index 10, the upper of the two middle values.
  state.counters["setup_p50_ms"] = ms[ms.size() / 2];
  runtime->shutdown();
}
BENCHMARK(BM_SetupToChannelsOpen)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
