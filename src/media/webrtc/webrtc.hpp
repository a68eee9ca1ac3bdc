#pragma once
// The WebRTC interfaces over GStreamer's webrtcbin: one pipeline per peer
// connection, its bus watched by the "teleop-gst" thread. GStreamer's
// callbacks never wait: they copy what they need and post to the peer
// connection's strand on the runtime that created it, where handlers run one
// at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/rtc/rtc.hpp"
#include "media/stats.hpp"
#include "rt/wake.hpp"

namespace teleop::media {

namespace webrtc {
struct PcShared;  // a peer connection's state, shared with its callbacks
}

// Names the local addresses ICE offers when the factory was given none: a
// comma-separated list of IP addresses (tests and benchmarks set 127.0.0.1 so
// that no connectivity check leaves the loopback range). Unset or empty: every
// IPv4 address of every interface that is up.
inline constexpr const char* kIceAddressesEnv = "TELEOP_ICE_ADDRESSES";

// The addresses of a comma-separated list, spaces around each ignored and
// empty entries skipped; an entry that is not an IPv4 or IPv6 address is
// refused by name.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_ice_addresses(std::string_view list);

// The factory. Every peer connection gets a pipeline of its own; the only
// setting is which local addresses ICE offers.
class WebRtcApi final : public RtcApi {
 public:
  // The addresses of TELEOP_ICE_ADDRESSES, read at each peer connection.
  WebRtcApi() = default;
  // Only these addresses; an empty list means every interface that is up,
  // whatever the environment says.
  explicit WebRtcApi(std::vector<std::string> ice_addresses) : ice_addresses_(std::move(ice_addresses)) {}

  RtcTask<std::shared_ptr<RtcPeerConnection>> create_peer_connection(RtcPeerConnectionConfig config) override;
  std::optional<nlohmann::json> rtp_capabilities() const override;

 private:
  std::optional<std::vector<std::string>> ice_addresses_;
};

// The local capabilities: opus 111, VP8 96, H264 125 with their feedback,
// and the mid and absolute-capture-time header extensions.
nlohmann::json local_rtp_capabilities();

namespace webrtc {
struct SampleBinding;  // one sender's source of a sample track
}

// Where a sample track's samples go: the source of every sender the track
// was added to.
struct SampleSinks {
  std::mutex m;
  std::vector<std::shared_ptr<webrtc::SampleBinding>> bindings;
  std::uint64_t written = 0;  // samples written: the next one's place in time
  // Set when a sender of the track is asked for a keyframe (a PLI or FIR);
  // the encoder takes it.
  std::atomic<bool> keyframe_requested{false};
};

// A local track fed with encoded samples (written by the codec track).
struct SampleTrack {
  std::string id;
  std::string stream_id;
  std::string mime_type;  // "video/VP8" or "audio/opus"
  std::uint32_t clock_rate = 90000;
  std::shared_ptr<SampleSinks> sinks = std::make_shared<SampleSinks>();
};

// Writes one encoded frame as one buffer to every sender of the track whose
// transceiver sends; with none, nothing is written and the call succeeds.
// Each buffer's time advances by `duration`, so that the RTP timestamp
// advances by duration at the track's clock rate. A capture stamp goes on
// every RTP packet of the frame in the absolute-capture-time extension. A
// failure answers GStreamer's flow name.
[[nodiscard]] std::expected<void, std::string> write_sample(SampleTrack& track, std::span<const std::uint8_t> data,
                                                            std::chrono::nanoseconds duration,
                                                            std::optional<std::uint64_t> capture_ntp);

class WebRtcLocalTrack final : public RtcLocalTrack {
 public:
  static std::shared_ptr<RtcLocalTrack> make(std::shared_ptr<SampleTrack> track, MediaKind kind);
  WebRtcLocalTrack(std::shared_ptr<SampleTrack> track, MediaKind kind) : track_(std::move(track)), kind_(kind) {}
  std::string id() const override { return track_->id; }
  std::string stream_id() const override { return track_->stream_id; }
  MediaKind kind() const override { return kind_; }
  std::any as_any() override { return this; }
  const std::shared_ptr<SampleTrack>& track() const { return track_; }

 private:
  std::shared_ptr<SampleTrack> track_;
  MediaKind kind_;
};

// The RTP packets of one receiving transceiver, bound to webrtcbin's source
// pad at the first packet. Packets wait in a bounded queue: when nobody
// reads, the oldest give way and are counted.
class RemoteRtpTrack {
 public:
  static constexpr std::size_t kCapacity = 512;
  RemoteRtpTrack(std::string id, std::string stream_id, MediaKind kind, std::optional<std::uint32_t> ssrc);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  MediaKind kind() const { return kind_; }
  std::optional<std::uint32_t> ssrc() const { return ssrc_; }

  // The next packet, or absent once the peer connection closed and the
  // queue is empty. One reader at a time.
  rt::Task<std::optional<std::vector<std::uint8_t>>> read_rtp();
  std::uint64_t dropped() const;

  void push(std::vector<std::uint8_t> packet);
  void end();

 private:
  std::string id_;
  std::string stream_id_;
  MediaKind kind_;
  std::optional<std::uint32_t> ssrc_;
  mutable std::mutex m_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
  rt::detail::Wakeup wake_;
};

class WebRtcRemoteTrack final : public RtcRemoteTrack {
 public:
  explicit WebRtcRemoteTrack(std::shared_ptr<RemoteRtpTrack> inner)
      : inner_(std::move(inner)), cached_id_(inner_->id()), cached_stream_id_(inner_->stream_id()) {}
  std::string debug() const override;
  std::string id() const override { return cached_id_; }
  std::string stream_id() const override { return cached_stream_id_; }
  MediaKind kind() const override { return inner_->kind(); }
  std::any as_any() override { return this; }
  const std::shared_ptr<RemoteRtpTrack>& inner() const { return inner_; }

 private:
  std::shared_ptr<RemoteRtpTrack> inner_;
  std::string cached_id_;
  std::string cached_stream_id_;
};

class WebRtcPeerConnection final : public RtcPeerConnection {
 public:
  explicit WebRtcPeerConnection(std::shared_ptr<webrtc::PcShared> shared);
  ~WebRtcPeerConnection() override;

  std::string id() const override { return id_; }
  RtcTask<SessionDescription> create_offer() override;
  RtcTask<SessionDescription> create_answer() override;
  RtcTask<void> set_local_description(SessionDescription desc) override;
  RtcTask<void> set_remote_description(SessionDescription desc) override;
  RtcTask<std::shared_ptr<RtcRtpSender>> add_track(std::shared_ptr<RtcLocalTrack> track,
                                                    std::vector<std::string> stream_ids) override;
  RtcTask<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string label,
                                                                std::optional<RtcDataChannelInit> init) override;
  RtcTask<void> add_ice_candidate(RtcIceCandidate candidate) override;
  void on_ice_candidate(std::function<void(std::optional<RtcIceCandidate>)> handler) override;
  void on_track(std::function<void(RtcTrackEvent)> handler) override;
  void on_data_channel(std::function<void(std::shared_ptr<RtcDataChannel>)> handler) override;
  void on_peer_connection_state_change(std::function<void(PeerConnectionState)> handler) override;
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> handler) override;
  rt::Task<std::vector<RtcTransceiverInfo>> transceivers() override;
  rt::Task<std::optional<std::shared_ptr<RtcRemoteTrack>>> get_receiver_track_by_mid(std::string mid) override;
  std::any as_any() override { return this; }
  PeerConnectionState connection_state() const override;
  IceConnectionState ice_connection_state() const override;
  rt::Task<void> close() override;
  RtcTask<RtcTransportSummary> get_rtt() override;
  RtcTask<std::vector<RtcStreamStats>> get_stats() override;

  // The webrtcbin element (a GstElement*), for a benchmark that drives the
  // stack directly as its anchor.
  void* native_element() const;

 private:
  RtcTask<SessionDescription> create_description(SdpType type);  // Offer or Answer
  rt::Task<stats::Report> stats_report();
  RtcTask<void> set_description(SessionDescription desc, bool remote);
  std::string id_;
  std::shared_ptr<webrtc::PcShared> shared_;
};

// The pauses between the checks of `get_receiver_track_by_mid`: 5 ms,
// doubled after each check, at most 200 ms.
std::chrono::milliseconds receiver_track_pause(std::size_t check);

}  // namespace teleop::media
