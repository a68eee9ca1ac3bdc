// The adapter against aiortc (Debian's python3-aiortc), a WebRTC stack
// nobody here wrote, as the far peer: offerer and answerer, negotiated and
// in-band channels, binary and text messages both ways; VP8 from aiortc's
// own encoder and packetizer into the remote video receiver, and the codec
// track's frames into aiortc's decoder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "media/webrtc/webrtc.hpp"
#include "sim/moving_i420.hpp"
#include "rt/runtime.hpp"

// Passed to posix_spawn so the child process gets this process's environment unchanged.
extern char** environ;

namespace teleop::media {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The aiortc peer as a child process speaking JSON lines.
class AiortcPeer {
 public:
  // Starts /usr/bin/python3 on the peer script with `role` as its one argument, the child's stdin
  // fed by one pipe and its stdout read from another, then starts the reader thread; throws
  // std::runtime_error if a pipe or the spawn fails.
  explicit AiortcPeer(const char* role) {
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of the child; dup2 makes fds 0 and 1 without close-on-exec,
    // so only those two survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stderr is not redirected, so it goes wherever the test's stderr goes.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(TELEOP_SOURCE_DIR) + "/tests/interop/aiortc_peer.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), role, nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start /usr/bin/python3");
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends: with out[1] closed here, read() returns 0 once the child
    // exits, and closing to_child_ later gives the child EOF on its stdin.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // Started last, once from_child_ is set; it captures `this`, so the destructor must join it
    // before any member goes away.
    reader_ = std::thread([this] { read_lines(); });
  }
  // Closes stdin first so the peer ends by itself. It polls every 20 ms for up to 5 s, then sends
  // SIGKILL and reaps the child. Only after the child is gone does the reader see EOF and join,
  // and from_child_ is closed after that join.
  ~AiortcPeer() {
    close(to_child_);  // the peer ends when its stdin closes
    const auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    reader_.join();
    close(from_child_);
  }

  // Writes one JSON object per line; write_m_ stops the ICE callback and the test thread from
  // interleaving their lines.
  void send(const json& j) {
    const std::string line = j.dump() + "\n";
    std::lock_guard<std::mutex> lock(write_m_);
    (void)!write(to_child_, line.data(), line.size());
  }

  // The next line whose "type" is `type`, skipping others (kept for later).
  std::optional<json> next(std::string_view type, std::chrono::milliseconds limit = 15s) {
    // Searches the whole queue for the first matching line and removes it, leaving the others in
    // order for later calls. Otherwise it waits for the reader and searches again. The deadline is
    // fixed on entry, so wakeups do not extend it.
    std::unique_lock<std::mutex> lock(m_);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if ((*it)["type"] == type) {
          json j = std::move(*it);
          lines_.erase(it);
          return j;
        }
      }
      // If the reader has already reached EOF and nothing matches, this returns at once instead of
      // waiting until the deadline.
      if (done_ || cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  // Collects raw bytes and splits them at each newline. A partial last line stays in buf until its
  // newline arrives. It stops on EOF or a read error, then sets done_ so that waiting next() calls
  // give up.
  void read_lines() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        // With allow_exceptions false, a malformed line becomes a discarded value instead of
        // throwing, and is dropped below.
        auto j = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    cv_.notify_all();
  }

  // lines_ and done_ are guarded by m_, and cv_ is signalled for every queued line and at EOF;
  // write_m_ guards only the writes to to_child_.
  pid_t pid_ = 0;
  int to_child_ = -1, from_child_ = -1;
  std::thread reader_;
  std::mutex write_m_, m_;
  std::condition_variable cv_;
  std::deque<json> lines_;
  bool done_ = false;
};

// Our side: one peer connection with the two negotiated lanes, messages
// recorded per label.
struct Ours {
  // Declared before pc, so it is built first; the destructor body closes pc and shuts the runtime
  // down before the members are destroyed.
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("interop-rt", 2);
  std::shared_ptr<RtcPeerConnection> pc;
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<RtcDataChannel>> channels;
  std::map<std::string, bool> open;
  std::map<std::string, std::vector<RtcDataChannelMessage>> received;

  // Forwards only loopback candidates to the far peer and adopts channels the far end opens. It
  // also creates channels with negotiated ids 0 and 1: "reliable" with default options, and
  // "unreliable" unordered with no retransmits.
  explicit Ours(AiortcPeer& far) {
    pc = **runtime->block_on(WebRtcApi().create_peer_connection({}));
    pc->on_ice_candidate([&far](std::optional<RtcIceCandidate> c) {
      if (!c || c->candidate.find(" 127.0.0.1 ") == std::string::npos) return;
      far.send(json{{"type", "candidate"}, {"candidate", c->candidate}, {"sdpMid", c->sdp_mid.value_or("")},
                    {"sdpMLineIndex", c->sdp_mline_index.value_or(0)}});
    });
    pc->on_data_channel([this](std::shared_ptr<RtcDataChannel> dc) { adopt(dc, true); });
    for (std::uint16_t id = 0; id < 2; ++id) {
      RtcDataChannelInit init;
      init.negotiated = id;
      if (id == 1) {
        init.ordered = false;
        init.max_retransmits = 0;
      }
      adopt(**runtime->block_on(pc->create_data_channel(id == 0 ? "reliable" : "unreliable", init)), false);
    }
  }
  ~Ours() {
    (void)runtime->block_on(pc->close());
    runtime->shutdown();
  }

  // Registers the message and open handlers before storing the channel. A channel that arrives
  // from the far end may already be open before on_open is hooked, so its current state is folded
  // in; an existing true is never cleared.
  void adopt(const std::shared_ptr<RtcDataChannel>& dc, bool arrived_open) {
    const auto label = dc->label();
    dc->on_message([this, label](RtcDataChannelMessage msg) {
      std::lock_guard<std::mutex> lock(m);
      received[label].push_back(std::move(msg));
      cv.notify_all();
    });
    dc->on_open([this, label] {
      std::lock_guard<std::mutex> lock(m);
      open[label] = true;
      cv.notify_all();
    });
    std::lock_guard<std::mutex> lock(m);
    channels[label] = dc;
    if (arrived_open) open[label] = open[label] || dc->ready_state() == DataChannelState::Open;
  }

  // Waits up to 15 s. The predicate runs with m held, so callers may read open, channels and
  // received directly.
  template <class F>
  bool wait(F ready) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 15s, ready);
  }

  // Offers what the peer connection holds and takes the far end's answer.
  void offer_to(AiortcPeer& far) {
    // An ASSERT failure here returns only from this helper, so every caller checks HasFatalFailure
    // afterwards.
    auto offer = **runtime->block_on(pc->create_offer());
    ASSERT_TRUE(runtime->block_on(pc->set_local_description(offer))->has_value());
    far.send(json{{"type", "offer"}, {"sdp", offer.sdp}});
    auto answer = far.next("answer");
    ASSERT_TRUE(answer.has_value()) << offer.sdp;
    auto set = *runtime->block_on(pc->set_remote_description({SdpType::Answer, (*answer)["sdp"]}));
    ASSERT_TRUE(set.has_value()) << set.error().display();
  }

  // Binary and text on every channel, each echoed back with its kind kept.
  void exchange(AiortcPeer& far, const std::vector<std::string>& labels) {
    for (const auto& label : labels) {
      std::shared_ptr<RtcDataChannel> dc;
      {
        std::lock_guard<std::mutex> lock(m);
        dc = channels.at(label);
      }
      const std::vector<std::uint8_t> bin{0x00, 0x01, 0xfe, 0xff};
      ASSERT_TRUE(runtime->block_on(dc->send(bin))->has_value()) << label;
      ASSERT_TRUE(runtime->block_on(dc->send_text("hello " + label))->has_value()) << label;
      // Runs under m; received[label] creates an empty entry if none exists yet.
      ASSERT_TRUE(wait([&] { return received[label].size() >= 2; })) << label << ": no echo";
      std::lock_guard<std::mutex> lock(m);
      // The unordered lane may swap the two.
      int binary = 0, text = 0;
      for (const auto& msg : received[label]) {
        if (msg.is_string) {
          EXPECT_EQ(std::string(msg.data.begin(), msg.data.end()), "hello " + label);
          ++text;
        } else {
          EXPECT_EQ(msg.data, bin);
          ++binary;
        }
      }
      EXPECT_EQ(binary, 1) << label;
      EXPECT_EQ(text, 1) << label;
    }
    // Two reports per label, taken in arrival order; a binary payload is reported as hex, and
    // "0001feff" is bin.
    for (int i = 0; i < 2 * static_cast<int>(labels.size()); ++i) {
      auto seen = far.next("message");
      ASSERT_TRUE(seen.has_value());
      if ((*seen)["text"].get<bool>()) {
        EXPECT_EQ((*seen)["data"], "hello " + (*seen)["label"].get<std::string>());
      } else {
        EXPECT_EQ((*seen)["data"], "0001feff");
      }
    }
  }
};

TEST(AiortcInterop, AdapterAnswersAnAiortcOffer) {
  AiortcPeer far("offerer");
  Ours ours(far);
  auto offer = far.next("offer");
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(ours.runtime->block_on(ours.pc->set_remote_description({SdpType::Offer, (*offer)["sdp"]}))->has_value());
  auto answer = **ours.runtime->block_on(ours.pc->create_answer());
  ASSERT_TRUE(ours.runtime->block_on(ours.pc->set_local_description(answer))->has_value());
  far.send(json{{"type", "answer"}, {"sdp", answer.sdp}});
  // "inband" is the channel the far offerer opens itself; channels.contains guards against open[]
  // seeing it before adopt has run.
  ASSERT_TRUE(ours.wait([&] {
    return ours.open["reliable"] && ours.open["unreliable"] && ours.channels.contains("inband") && ours.open["inband"];
  })) << "channels did not open";
  ours.exchange(far, {"reliable", "unreliable", "inband"});
}

TEST(AiortcInterop, AdapterOffersToAiortc) {
  AiortcPeer far("answerer");
  Ours ours(far);
  // Created before the offer so the offer carries it; the far end must then announce it as a
  // "datachannel" line.
  ours.adopt(**ours.runtime->block_on(ours.pc->create_data_channel("inband", std::nullopt)), false);
  ours.offer_to(far);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(ours.wait([&] { return ours.open["reliable"] && ours.open["unreliable"] && ours.open["inband"]; }))
      << "channels did not open";
  auto announced = far.next("datachannel");
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ((*announced)["label"], "inband");
  ours.exchange(far, {"reliable", "unreliable", "inband"});
}

// Drains any decoded frames before reading another packet. A 5 s wait with no packet, or the end
// of the track, stops it early with fewer than `count` frames. The undecodable count is written
// back either way.
rt::Task<std::vector<RemoteVideoFrame>> decode_frames(std::shared_ptr<RemoteRtpTrack> track, std::size_t count,
                                                      std::uint64_t* undecodable) {
  auto rv = *RemoteVideo::create(track, false, 0);
  std::vector<RemoteVideoFrame> out;
  while (out.size() < count) {
    if (auto f = rv->pop_frames()) {
      out.push_back(std::move(*f));
      continue;
    }
    auto p = co_await rt::timeout(track->read_rtp(), 5s);
    if (!p || !*p) break;
    rv->push_rtp(**p);
  }
  *undecodable = rv->undecodable_frames();
  co_return out;
}

TEST(AiortcInterop, RemoteVideoDecodesAiortcsVp8) {
  AiortcPeer far("video-sender");
  Ours ours(far);
  std::shared_ptr<RemoteRtpTrack> track;
  // Stored under ours.m with a notify, so the wait for `track` below sees it.
  ours.pc->on_track([&](RtcTrackEvent e) {
    auto any = e.track->as_any();
    std::lock_guard<std::mutex> lock(ours.m);
    track = (*std::any_cast<WebRtcRemoteTrack*>(&any))->inner();
    ours.cv.notify_all();
  });
  // A receive-only video section for aiortc to send in; the interfaces have
  // no such call, so webrtcbin is asked directly.
  auto any = ours.pc->as_any();
  // add-transceiver hands back a reference to the new transceiver; only the receive-only video
  // section in the offer is needed, so that reference is dropped at once.
  auto* webrtc = static_cast<GstElement*>((*std::any_cast<WebRtcPeerConnection*>(&any))->native_element());
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp, media=(string)video, encoding-name=(string)VP8, payload=(int)96, clock-rate=(int)90000, "
      "rtcp-fb-nack-pli=(boolean)true");
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
  gst_caps_unref(caps);
  ASSERT_NE(t, nullptr);
  gst_object_unref(t);
  ours.offer_to(far);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(ours.wait([&] { return track != nullptr; })) << "no video arrived";
  std::uint64_t undecodable = 0;
  auto frames = *ours.runtime->block_on(decode_frames(track, 60, &undecodable));
  // Each frame is 320*240*3/2 = 115200 bytes of I420, and the first must be a keyframe for the
  // decoder to start.
  ASSERT_EQ(frames.size(), 60u);
  EXPECT_TRUE(frames.front().keyframe);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_EQ(f.i420.size(), 320u * 240u * 3 / 2);
  }
  EXPECT_EQ(undecodable, 0u);
}

TEST(AiortcInterop, AiortcDecodesTheCodecTracksFrames) {
  AiortcPeer far("video-receiver");
  Ours ours(far);
  auto track = *CodecTrack::create(320, 240, 30);
  ASSERT_TRUE(ours.runtime->block_on(ours.pc->add_track(track->local_track(), {}))->has_value());
  ours.offer_to(far);
  if (::testing::Test::HasFatalFailure()) return;
  // Packets sent before DTLS is up are lost, and aiortc asks for a keyframe
  // only when it sees a gap: the picture starts once the channels are open,
  // and a keyframe every second lets a receiver that missed one catch up.
  ASSERT_TRUE(ours.wait([&] { return ours.open["reliable"] && ours.open["unreliable"]; })) << "no connection";
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (std::uint32_t f = 0; !stop && f < 600; ++f) {
      // f % 30 == 0 forces keyframes at frames 0, 30, 60 and so on. At 33 ms per frame that is
      // about one a second, for at most 600 frames (about 20 s).
      auto bytes = track->encode(sim::moving_i420(320, 240, f), f, f % 30 == 0);
      if (bytes && !bytes->empty()) (void)track->write_sample(*bytes, f);
      std::this_thread::sleep_for(33ms);
    }
  });
  int decoded = 0;
  // Each report gets up to 10 s; a gap that long ends the count below 45.
  for (; decoded < 45; ++decoded) {
    auto frame = far.next("frame", 10s);
    if (!frame) break;
    EXPECT_EQ((*frame)["width"], 320);
    EXPECT_EQ((*frame)["height"], 240);
  }
  // Set before the join so the sender stops within one 33 ms step instead of running all 600
  // frames.
  stop = true;
  sender.join();
  EXPECT_EQ(decoded, 45) << "aiortc decoded too few frames";
}

}  // namespace
}  // namespace teleop::media
