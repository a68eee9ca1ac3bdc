// Video between two adapter peers: the codec track on one, the remote video
// receiver on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <gst/gst.h>

#include "media/codec_track.hpp"
#include "media/abs_capture_time.hpp"
#include "media/remote_video.hpp"
#include "media/rtp/rtp_header.hpp"
#include "media/rtcp_diagnostic.hpp"
#include "sim/moving_i420.hpp"
#include "util/log.hpp"
#include "support/log_capture.hpp"
#include "webrtc_peer.hpp"

namespace teleop::media {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

// Under a sanitizer the codec alone is several times slower: fewer frames
// keep the test within its time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What every packet carried in its capture-time element (id 7).
struct PacketStamps {
  std::size_t packets = 0;
  std::size_t unstamped = 0;
  std::size_t unlike_their_frame = 0;  // a stamp other than the frame's first packet's
  std::map<std::uint32_t, std::uint64_t> by_timestamp;
};

// Reads packets into the receiver until `count` frames came out or the
// track ended.
rt::Task<std::vector<RemoteVideoFrame>> receive(RemoteVideo& rv, std::shared_ptr<RemoteRtpTrack> track,
                                                std::size_t count, PacketStamps* stamps) {
  std::vector<RemoteVideoFrame> out;
  while (out.size() < count) {
    if (auto f = rv.pop_frames()) {
      out.push_back(std::move(*f));
      continue;
    }
    auto p = co_await rt::timeout(track->read_rtp(), 3s);
    if (!p || !*p) break;  // nothing for a while, or the track ended
    ++stamps->packets;
    const auto h = rtp::read_header(**p);
    const auto stamp = rtp::read_abs_capture_time(**p, 7);
    if (!h || !stamp) {
      ++stamps->unstamped;
    } else if (auto [it, fresh] = stamps->by_timestamp.emplace(h->timestamp, *stamp); !fresh && it->second != *stamp) {
      ++stamps->unlike_their_frame;
    }
    rv.push_rtp(**p);
  }
  co_return out;
}

TEST(WebRtcVideo, ThreeHundredFramesArriveInOrderWithTheirStamps) {
  constexpr std::uint32_t kW = 640, kH = 480, kFrames = kSanitized ? 90 : 300;
  Recorder rec;
  std::optional<RtcTrackEvent> event;
  testing::PeerPair p;
  p.b->on_track([&](RtcTrackEvent e) { rec.update([&] { event = std::move(e); }); });
  auto track = CodecTrack::create(kW, kH, 30).value();
  (void)testing::PeerPair::expect_ok(p.run(p.a->add_track(track->local_track(), {})));
  p.negotiate();
  // Both ends connected: a packet that reaches B before its keys does not
  // decrypt.
  ASSERT_TRUE(rec.wait([&] {
    return p.a->connection_state() == PeerConnectionState::Connected &&
           p.b->connection_state() == PeerConnectionState::Connected;
  }));
  // The sender goes on past the frames checked, so that it is still a
  // sender when the statistics are read. Until B has the track every frame
  // is a keyframe: a first frame lost on a loaded machine would otherwise
  // leave B nothing to decode until the encoder's own next keyframe.
  constexpr std::uint32_t kLeadIn = 30;  // frames B may miss before its first
  std::vector<std::vector<std::uint8_t>> sources;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (std::uint32_t f = 0; !stop; ++f) {
      auto picture = sim::moving_i420(kW, kH, f);
      const bool before_track = !rec.read([&] { return event.has_value(); });
      auto bytes = track->encode(picture, f, before_track);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      if (f < kFrames + kLeadIn) sources.push_back(std::move(picture));
      if (bytes->empty()) continue;
      auto w = track->write_sample(*bytes, 0x1000000000ull + f);
      ASSERT_TRUE(w.has_value()) << w.error().message();
      std::this_thread::sleep_for(10ms);
    }
  });
  struct StopSender {
    std::atomic<bool>& stop;
    std::thread& sender;
    ~StopSender() {
      stop = true;
      if (sender.joinable()) sender.join();
    }
  } stop_sender{stop, sender};
  ASSERT_TRUE(rec.wait([&] { return event.has_value(); }, 10s)) << "the track never arrived";
  auto e = rec.read([&] { return *event; });
  auto any = e.track->as_any();
  auto inner = (*std::any_cast<WebRtcRemoteTrack*>(&any))->inner();
  auto rv = RemoteVideo::create(inner, true, 7).value();
  PacketStamps stamps;
  auto frames = p.run(receive(*rv, inner, kFrames, &stamps));
  // Every packet of every frame carries its sample's stamp.
  EXPECT_GT(stamps.packets, kFrames);
  EXPECT_EQ(stamps.unstamped, 0u);
  EXPECT_EQ(stamps.unlike_their_frame, 0u);
  EXPECT_EQ(rv->packets_lost(), 0u);
  EXPECT_EQ(rv->undecodable_frames(), 0u);
  ASSERT_EQ(frames.size(), kFrames);
  EXPECT_TRUE(frames.front().keyframe);
  const auto out = testing::PeerPair::expect_ok(p.run(p.a->get_stats()));
  const auto in = testing::PeerPair::expect_ok(p.run(p.b->get_stats()));
  const auto rtt_a = testing::PeerPair::expect_ok(p.run(p.a->get_rtt()));
  const auto rtt_b = testing::PeerPair::expect_ok(p.run(p.b->get_rtt()));
  stop = true;
  sender.join();
  ASSERT_TRUE(frames.front().capture_ntp.has_value());
  const auto first = *frames.front().capture_ntp - 0x1000000000ull;
  ASSERT_LT(first, kLeadIn) << "B missed the first " << first << " frames";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frames[i].capture_ntp.has_value());
    const auto f = *frames[i].capture_ntp - 0x1000000000ull;
    ASSERT_EQ(f, first + i) << "in order, each with the stamp it was written with";
    ASSERT_LT(f, sources.size());
    EXPECT_EQ(frames[i].width, kW);
    if (i > 0) {
      EXPECT_EQ(frames[i].rtp_timestamp - frames[i - 1].rtp_timestamp, 33u * 90u);
    }
    if (i % 50 == 0) {
      EXPECT_GT(sim::psnr(std::span(frames[i].i420).first(std::size_t{kW} * kH), std::span(sources[f]).first(std::size_t{kW} * kH)), 30.0);
    }
  }
  // Statistics: one outbound stream on A and one inbound on B, the same
  // SSRC, with bytes and the codec.
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(out[0].direction, "outbound");
  EXPECT_EQ(in[0].direction, "inbound");
  EXPECT_EQ(out[0].ssrc, in[0].ssrc);
  EXPECT_EQ(out[0].track_id, track->sample_track()->id);
  EXPECT_EQ(in[0].track_id, e.track->id());
  for (const auto& s : {out[0], in[0]}) {
    EXPECT_EQ(s.kind, "video");
    EXPECT_EQ(s.codec, "video/VP8");
    EXPECT_GT(s.bytes, 100000u);
    EXPECT_GE(s.packets, kFrames);
    EXPECT_GT(s.timestamp_ms, 1.6e12);
  }
  EXPECT_GE(rtt_a.video_bytes_sent, out[0].bytes);
  EXPECT_GE(rtt_a.video_packets_sent, out[0].packets);
  EXPECT_GE(rtt_b.video_bytes_received, in[0].bytes);
  EXPECT_GE(rtt_b.video_packets_received, in[0].packets);
  EXPECT_EQ(rtt_a.audio_bytes_sent + rtt_b.audio_bytes_received, 0u);
}


// Asks the far end for a keyframe the way a depayloader would: an upstream
// force-key-unit event from B's receiving branch, which B's RTP session
// turns into a PLI.
void request_keyframe_from(const std::shared_ptr<RtcPeerConnection>& pc) {
  auto any = pc->as_any();
  auto* element = static_cast<GstElement*>((*std::any_cast<WebRtcPeerConnection*>(&any))->native_element());
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(element));
  ASSERT_NE(pipeline, nullptr);
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "appsink");
  GValue v = G_VALUE_INIT;
  ASSERT_EQ(gst_iterator_next(it, &v), GST_ITERATOR_OK);
  auto* sink = GST_ELEMENT(g_value_get_object(&v));
  GstEvent* ev = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                      gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                        "count", G_TYPE_UINT, 0u, nullptr));
  EXPECT_TRUE(gst_element_send_event(sink, ev));
  g_value_unset(&v);
  gst_iterator_free(it);
  gst_object_unref(pipeline);
}

TEST(WebRtcVideo, AKeyframeRequestReachesTheEncoderAndRtcpIsSummarised) {
  teleop::testing::LogLines capture("off,tarnwick_webrtc::rtcp_diagnostic=warn", kRtcpDiagnosticTarget);
  Recorder rec;
  std::optional<RtcTrackEvent> event;
  testing::PeerPair p;
  p.b->on_track([&](RtcTrackEvent e) { rec.update([&] { event = std::move(e); }); });
  auto track = CodecTrack::create(320, 240, 30).value();
  (void)testing::PeerPair::expect_ok(p.run(p.a->add_track(track->local_track(), {})));
  p.negotiate();
  ASSERT_TRUE(rec.wait([&] { return p.a->connection_state() == PeerConnectionState::Connected; }));
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> keyframes_after_request{0};
  std::atomic<bool> requested{false};
  std::thread sender([&] {
    // The encoder's own keyframes come every 150 frames; only one sooner
    // than that after the last keyframe answers a request.
    constexpr std::uint32_t kEncoderInterval = 150;
    std::uint32_t last_keyframe = 0;
    for (std::uint32_t f = 0; !stop; ++f) {
      auto bytes = track->encode(sim::moving_i420(320, 240, f), f, false);
      ASSERT_TRUE(bytes.has_value());
      if (!bytes->empty() && ((*bytes)[0] & 1) == 0) {
        if (requested && f - last_keyframe < kEncoderInterval) ++keyframes_after_request;
        last_keyframe = f;
      }
      if (!bytes->empty()) (void)track->write_sample(*bytes, f);
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(rec.wait([&] { return event.has_value(); }, 10s)) << "the track never arrived";
  // Reports flow both ways within a few RTCP intervals.
  ASSERT_TRUE(rec.wait([&] { return capture.count("RR{") + capture.count("SR{") >= 2; }, 15s));
  EXPECT_TRUE(rec.wait([&] { return capture.count("TWCC(") > 0; }, 10s)) << "no transport-wide feedback";
  std::this_thread::sleep_for(200ms);
  requested = true;
  // A request with all headers goes out as a FIR, otherwise as a PLI; B's
  // session may hold it until its next regular report. One that lands on
  // the very frame of the encoder's own keyframe is answered unseen, so the
  // request is made again each second.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    request_keyframe_from(p.b);
    answered = rec.wait([&] {
      return keyframes_after_request.load() > 0 && capture.count("PLI") + capture.count("FIR") > 0;
    }, 1s);
  }
  EXPECT_TRUE(answered) << "keyframes answering a request " << keyframes_after_request.load() << ", PLI "
                        << capture.count("PLI") << ", FIR " << capture.count("FIR");
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace teleop::media
