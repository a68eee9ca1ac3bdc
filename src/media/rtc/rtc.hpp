#pragma once
// The backend-neutral WebRTC interfaces the room client drives: the factory,
// peer connections, data channels, local and remote tracks and RTP senders,
// with the records, enumerations and the one error they share. Every object
// is a shared handle used from any task of the asynchronous runtime; long
// operations are awaitables. Handlers registered with `on_*` may be called
// many times and stay until replaced.
#include <nlohmann/json_fwd.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ice_server.hpp"
#include "rt/asio.hpp"

namespace teleop::media {

// The log target of the WebRTC adapter.
inline constexpr std::string_view kWebrtcTarget = "tarnwick_webrtc";

enum class SdpType : std::uint8_t { Offer = 0, Answer = 1, Pranswer = 2, Rollback = 3 };

struct SessionDescription {
  SdpType sdp_type = SdpType::Offer;
  std::string sdp;  // carried unchanged
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

struct RtcIceCandidate {
  std::string candidate;  // the attribute text, "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const RtcIceCandidate&, const RtcIceCandidate&) = default;
};

// Absent fields keep the stack's defaults: ordered, reliable, no protocol,
// announced in band. A present `negotiated` pre-negotiates the channel on
// that SCTP stream id.
struct RtcDataChannelInit {
  std::optional<bool> ordered;
  std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::string> protocol;
  std::optional<std::uint16_t> negotiated;
  friend bool operator==(const RtcDataChannelInit&, const RtcDataChannelInit&) = default;
};

struct RtcDataChannelMessage {
  std::vector<std::uint8_t> data;
  bool is_string = false;
  friend bool operator==(const RtcDataChannelMessage&, const RtcDataChannelMessage&) = default;
};

class MediaKind {
 public:
  enum Value : std::uint8_t { Audio = 0, Video = 1 };
  constexpr MediaKind(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }
  // Exactly "audio" after lower-casing is Audio; any other name is Video.
  static MediaKind from_name(std::string_view name);
  std::string_view text() const;        // "audio", "video"
  std::string_view debug_name() const;  // "Audio", "Video"
  friend constexpr bool operator==(MediaKind, MediaKind) = default;

 private:
  Value value_;
};

// Disconnected before Failed here; the ICE states have them the other way.
enum class PeerConnectionState : std::uint8_t {
  New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5, Unspecified = 6
};
enum class IceConnectionState : std::uint8_t {
  New = 0, Checking = 1, Connected = 2, Completed = 3, Failed = 4, Disconnected = 5, Closed = 6, Unspecified = 7
};
enum class RtcTransceiverDirection : std::uint8_t {
  Sendrecv = 0, Sendonly = 1, Recvonly = 2, Inactive = 3, Unspecified = 4
};
enum class DataChannelState : std::uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

std::string_view to_text(PeerConnectionState s);      // "new" .. "unspecified"
std::string_view to_text(IceConnectionState s);       // "new" .. "unspecified"
std::string_view to_text(RtcTransceiverDirection d);  // "Sendrecv" .. "Unspecified"
std::string_view to_text(DataChannelState s);         // "Connecting" .. "Closed"

struct RtcAdapterError {
  enum Kind : std::uint8_t { Rtc, Sdp, Ice, DataChannel, TypeMismatch, NotSupported, Other };
  Kind kind = Other;
  std::string text;

  // "RTC error: x", "SDP error: x", ..., and `Other` as the text alone.
  std::string display() const;
  friend bool operator==(const RtcAdapterError&, const RtcAdapterError&) = default;
};

template <class T>
using RtcResult = std::expected<T, RtcAdapterError>;
template <class T>
using RtcTask = rt::Task<RtcResult<T>>;

struct RtcTransceiverInfo {
  std::optional<std::string> mid;
  RtcTransceiverDirection direction = RtcTransceiverDirection::Unspecified;
  friend bool operator==(const RtcTransceiverInfo&, const RtcTransceiverInfo&) = default;
};

// A peer connection's round-trip time and byte, packet and loss counters.
struct RtcTransportSummary {
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t audio_bytes_sent = 0;
  std::uint64_t audio_bytes_received = 0;
  std::uint64_t video_bytes_sent = 0;
  std::uint64_t video_bytes_received = 0;
  std::uint64_t audio_packets_sent = 0;
  std::uint64_t audio_packets_received = 0;
  std::uint64_t video_packets_sent = 0;
  std::uint64_t video_packets_received = 0;
  std::uint64_t video_packets_lost = 0;
  float video_fraction_lost = 0;
};

struct RtcStreamSize {
  std::optional<double> framerate;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct RtcPreferredLayer {
  std::string rid;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_bitrate_kbps = 0;
};
// One RTP stream's statistics.
struct RtcStreamStats {
  std::optional<double> jitter;
  std::optional<double> rtt_ms;
  std::optional<RtcStreamSize> size;
  std::string track_id;
  std::string kind;
  std::string direction;  // "inbound" or "outbound"
  std::optional<std::string> codec;
  std::optional<std::string> rid;
  std::optional<std::vector<RtcPreferredLayer>> preferred_layers;
  double bitrate = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t total_packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t remote_packets_lost = 0;
  double timestamp_ms = 0;
  std::uint64_t aux_value = 0;
  std::uint32_t ssrc = 0;
  bool is_share = false;
  // Which measured interval of the stream the interval figures are: the
  // same number again when a sample repeats figures already reported, so a
  // caller that sums them can count each interval once.
  std::uint64_t interval_seq = 0;
};

struct MediaCodecConfig {
  std::vector<std::string> video_codecs;
  std::vector<std::string> audio_codecs;
  std::vector<bool> switches;  // eight, in a fixed order; nothing reads them
  friend bool operator==(const MediaCodecConfig&, const MediaCodecConfig&) = default;
};
// "VP8", "H264" / "opus"; every switch on but the sixth.
MediaCodecConfig default_media_config();

// One send encoding of `add_transceiver_send`; no implementation reads it.
struct RtcSendEncoding {
  std::optional<std::string> rid;
  std::optional<std::string> scalability_mode;
  std::optional<std::uint32_t> max_bitrate;
};

struct RtcPeerConnectionConfig {
  std::vector<IceServerConfig> ice_servers;
  std::uint8_t setting_a = 3;  // unread
  std::uint8_t setting_b = 4;  // unread
};

class RtcLocalTrack {
 public:
  virtual ~RtcLocalTrack() = default;
  virtual std::string id() const = 0;
  virtual std::string stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  // The object itself, for a checked downcast (`std::any_cast` of a pointer
  // to the concrete type).
  virtual std::any as_any() = 0;
};

class RtcRemoteTrack {
 public:
  virtual ~RtcRemoteTrack() = default;
  virtual std::string debug() const = 0;
  virtual std::string id() const = 0;
  virtual std::string stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual std::any as_any() = 0;
};

struct RtcTrackEvent {
  std::vector<std::string> stream_ids;  // exactly the track's stream id
  std::shared_ptr<RtcRemoteTrack> track;
  std::optional<std::string> mid;  // by which the room client matches consumers
};

class RtcRtpSender {
 public:
  virtual ~RtcRtpSender() = default;
  virtual std::optional<std::string> mid() const = 0;
  virtual MediaKind kind() const = 0;
  virtual RtcTask<void> add_encoding(std::shared_ptr<RtcLocalTrack> track) = 0;
  virtual rt::Task<std::size_t> encoding_count() = 0;
};

class RtcDataChannel {
 public:
  virtual ~RtcDataChannel() = default;
  virtual std::string label() const = 0;
  virtual DataChannelState ready_state() const = 0;
  virtual RtcTask<void> send(std::vector<std::uint8_t> data) = 0;
  virtual RtcTask<void> send_text(std::string text) = 0;
  // Messages that arrive before any handler is set are kept (the newest
  // 256) and handed to the first handler, in order, before later ones.
  virtual void on_message(std::function<void(RtcDataChannelMessage)> handler) = 0;
  virtual void on_open(std::function<void()> handler) = 0;
  virtual void on_close(std::function<void()> handler) = 0;
  // Closes the channel: the far end's close handler runs and later sends
  // fail. This default is for channels with nothing to close and completes
  // at once; an adapter over a real stack overrides it.
  virtual RtcTask<void> close();
};

class RtcPeerConnection {
 public:
  virtual ~RtcPeerConnection() = default;
  virtual std::string id() const = 0;
  virtual RtcTask<SessionDescription> create_offer() = 0;
  virtual RtcTask<SessionDescription> create_answer() = 0;
  virtual RtcTask<void> set_local_description(SessionDescription desc) = 0;
  virtual RtcTask<void> set_remote_description(SessionDescription desc) = 0;
  virtual RtcTask<std::shared_ptr<RtcRtpSender>> add_track(std::shared_ptr<RtcLocalTrack> track,
                                                            std::vector<std::string> stream_ids) = 0;
  // Refused with NotSupported unless an implementation supplies it.
  virtual RtcTask<std::shared_ptr<RtcRtpSender>> add_transceiver_send(std::shared_ptr<RtcLocalTrack> track,
                                                                       std::vector<std::string> stream_ids,
                                                                       std::vector<RtcSendEncoding> send_encodings);
  virtual RtcTask<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string label,
                                                                        std::optional<RtcDataChannelInit> init) = 0;
  virtual RtcTask<void> add_ice_candidate(RtcIceCandidate candidate) = 0;
  virtual void on_ice_candidate(std::function<void(std::optional<RtcIceCandidate>)> handler) = 0;
  virtual void on_track(std::function<void(RtcTrackEvent)> handler) = 0;
  virtual void on_data_channel(std::function<void(std::shared_ptr<RtcDataChannel>)> handler) = 0;
  virtual void on_peer_connection_state_change(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void on_ice_connection_state_change(std::function<void(IceConnectionState)> handler) = 0;
  virtual rt::Task<std::vector<RtcTransceiverInfo>> transceivers() = 0;
  virtual rt::Task<std::optional<std::shared_ptr<RtcRemoteTrack>>> get_receiver_track_by_mid(std::string mid) = 0;
  virtual std::any as_any() = 0;
  virtual PeerConnectionState connection_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  virtual rt::Task<void> close() = 0;
  virtual RtcTask<RtcTransportSummary> get_rtt() = 0;
  virtual RtcTask<std::vector<RtcStreamStats>> get_stats() = 0;
};

class RtcApi {
 public:
  virtual ~RtcApi() = default;
  virtual RtcTask<std::shared_ptr<RtcPeerConnection>> create_peer_connection(RtcPeerConnectionConfig config) = 0;
  // The local RTP capabilities as the signalling record's JSON value
  // ({"codecs": [...], "headerExtensions": [...]}), or absent when the stack
  // has none to offer. The record type lives above this layer.
  virtual std::optional<nlohmann::json> rtp_capabilities() const = 0;
  virtual MediaCodecConfig media_config() const { return default_media_config(); }
};

}  // namespace teleop::media
