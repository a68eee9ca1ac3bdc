#pragma once
// The seam between a session runtime and the room: the Transport a runtime
// talks through, the TransportSink through which a transport hands it inbound
// traffic, the CameraSink a published camera's frames go into, the records
// that cross them, the routing of core output onto lanes and topics, and the
// bounded inbox append the sinks use.
//
// Ownership. Sinks and camera sinks are shared: a transport keeps the attached
// sink as a std::shared_ptr, and every delivery it has begun holds its own
// reference, so a sink outlives every call made into it. The loopback net
// lets go of it at `leave` (or when the member is destroyed); the hosted
// transport keeps it until the transport is destroyed, because the room's
// answer to a leave, on_link(0, "meeting_left"), is delivered by the room's
// event loop, possibly after leave has returned, and must still find it (a
// transport destroyed first delivers it to nobody). A CameraSink keeps alive
// whatever it needs of its transport.
//
// Threads. Transport operations may be called from several threads at once.
// Sinks are called on the transport's threads; the loopback net calls them
// synchronously on the sending thread. A transport never holds a lock of its
// own while it calls a sink, and a caller must not hold, while it calls
// `send`, a `publish_*` operation or `CameraSink::push`, any lock a sink of
// the same process takes (the runtimes route their outputs after releasing
// their core locks).
//
// Borrowed arguments (string_view, const references) are valid only for the
// duration of the call; a sink copies what it keeps.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/pixels.hpp"
#include "protocol/types.hpp"
#include "transport/errors.hpp"

namespace teleop::transport {

using TransportResult = std::expected<void, TransportError>;

// The display form of a lane, as the routing log lines print it.
constexpr std::string_view lane_name(protocol::Lane lane) {
  switch (lane) {
    case protocol::Lane::Unreliable: return "Unreliable";
    case protocol::Lane::Reliable: return "Reliable";
    case protocol::Lane::Control: return "Control";
    case protocol::Lane::Rec: return "Rec";
  }
  return "Unreliable";
}
constexpr bool is_data_lane(protocol::Lane lane) { return lane == protocol::Lane::Unreliable || lane == protocol::Lane::Reliable; }

// The topics of the room (kControlTopic and kRecordTopic are in
// protocol/types.hpp).
inline constexpr std::string_view kStatsTopic = "teleop/v2/stats";

// A snapshot of one peer's link. Counters are cumulative.
struct LinkStats {
  std::optional<double> rtt_ms;                      // measured by the transport (never on the loopback net)
  std::optional<std::uint64_t> bytes_sent_wire;
  std::optional<std::uint64_t> bytes_received_wire;
  std::optional<double> loss_out;                    // outbound loss as a fraction 0..1 (not percent)
  std::uint64_t sent_unreliable = 0;                 // payloads accepted by send on Unreliable
  std::uint64_t sent_reliable = 0;                   // payloads accepted by send on Reliable
  std::uint64_t dropped_local = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t bytes_sent = 0;                      // payload bytes accepted by send
  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// One RTP stream's statistics as a JSON object. Keys read by the reports:
// "direction" ("inbound"/"outbound"), "rtt", "jitter", "bitrate" (numbers),
// "codec" (text), "packetsLost", "totalPackets", "packetsTotal",
// "packetsLostTotal" (non-negative integers). Other keys are ignored.
using TrackStats = nlohmann::json;

// A remote camera track announced to a sink.
struct RemoteTrack {
  std::string track_id;  // carried by every RemoteFrame of the track
  std::string peer_id;   // the publishing peer
  std::optional<std::string> label;
  std::optional<std::string> producer_id;
  bool timestamped = false;  // frames carry capture timestamps ("has capture time")
  friend bool operator==(const RemoteTrack&, const RemoteTrack&) = default;
};

// One frame a camera publisher hands to CameraSink::push.
struct PublishFrame {
  image::FramePixels pixels;            // the image; shared, never copied by a sink that only forwards it
  std::uint64_t capture_us = 0;  // capture instant, microseconds
  // The capture instant as NTP: whole seconds since 1900 in the high 32 bits,
  // the fraction in units of 2^-32 in the low 32. Also called abs_capture_ntp.
  std::uint64_t capture_ntp = 0;
  std::uint64_t pts_us = 0;  // presentation stamp, strictly increasing per camera
  std::uint32_t frame_id = 0;
  bool keyframe = false;  // the publisher wants this frame sent as a keyframe
};

// One received video frame handed to TransportSink::on_video.
struct RemoteFrame {
  std::optional<std::uint64_t> capture_ntp;  // present when the track carries timestamps (abs_capture_ntp)
  std::string track_id;
  image::FramePixels pixels;  // as the transport delivers it: the loopback net passes the pushed image unchanged
  std::uint64_t packets_lost = 0;  // cumulative RTP packets lost on the track (0 on the loopback net)
  std::uint32_t rtp_timestamp = 0;  // capture instant on a 90 kHz clock (rtp_ts)
  bool keyframe = false;
};

// What a transport delivers into; implemented by the runtimes' shared state.
// Every operation should queue what it receives under the sink's own locks
// and return quickly; none may call host code.
class TransportSink {
 public:
  virtual ~TransportSink() = default;

  // One data-lane payload; `lane` is Unreliable or Reliable.
  virtual void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) = 0;
  // A "teleop/v2/ctl" message, including {"op":"_left"} from a departing peer.
  virtual void on_control(std::string_view from, const nlohmann::json& message) = 0;
  // A "teleop/v2/rec" message.
  virtual void on_record(std::string_view from, const nlohmann::json& message) = 0;
  // A "teleop/v2/stats" message; ignored unless overridden.
  virtual void on_stats(std::string_view from, const nlohmann::json& message);
  // 1 with "joined" from attach; 0 with "meeting_left" when the room ends.
  virtual void on_link(std::uint32_t code, std::string_view text) = 0;
  // Asked before every on_track, and on the loopback net before every on_video.
  virtual bool wants_track(const RemoteTrack& track) = 0;
  virtual void on_track(RemoteTrack track) = 0;
  virtual void on_video(RemoteFrame frame) = 0;
  // A track announced through on_track ended (the hosted room only).
  virtual void on_track_removed(std::string_view track_id) = 0;
};

// The sink of one published camera.
class CameraSink {
 public:
  virtual ~CameraSink() = default;
  virtual std::string label() const = 0;
  // Hands one frame to the room; must not wait for the network.
  [[nodiscard]] virtual TransportResult push(const PublishFrame& frame) = 0;
  // Mean encode time per frame, milliseconds.
  virtual double encode_ms() const = 0;
};

// A session's link to the room.
class Transport {
 public:
  virtual ~Transport() = default;

  // This peer's id in the room.
  virtual std::string peer_id() const = 0;
  // Keeps the sink and delivers everything to it from now on. Before
  // returning, offers it every camera track other peers already published
  // (wants_track, then on_track) and then calls on_link(1, "joined"). A
  // second attach replaces the sink.
  virtual void attach(std::shared_ptr<TransportSink> sink) = 0;
  // One data-lane payload to every other peer. Fails with NotConnected "left
  // the room" after leave (tested first), and "not a data lane" for Control
  // and Rec. Success means accepted, not received.
  [[nodiscard]] virtual TransportResult send(protocol::Lane lane, std::string_view bytes) = 0;
  // On "teleop/v2/ctl": no target list reaches every other participant, a
  // list only those it names (an empty list reaches nobody).
  [[nodiscard]] virtual TransportResult publish_control(const nlohmann::json& message,
                                          const std::optional<std::vector<std::string>>& targets) = 0;
  [[nodiscard]] virtual TransportResult publish_record(const nlohmann::json& message) = 0;
  [[nodiscard]] virtual TransportResult publish_stats(const nlohmann::json& message) = 0;
  [[nodiscard]] virtual std::expected<std::shared_ptr<CameraSink>, TransportError> publish_camera(std::string_view label,
                                                                                    std::uint32_t width,
                                                                                    std::uint32_t height,
                                                                                    std::uint32_t fps) = 0;
  [[nodiscard]] virtual TransportResult set_bitrate(std::string_view label, std::uint32_t kbps) = 0;
  virtual std::optional<std::string> producer_id(std::string_view label) const = 0;
  // Failures are the transport's to log; the caller learns nothing.
  virtual void request_keyframe(std::string_view track_id) = 0;
  virtual LinkStats stats() const = 0;
  // The rtt_ms of a fresh stats() snapshot.
  virtual std::optional<double> rtt_ms() const;
  // Per-stream RTP statistics; none unless overridden.
  virtual std::vector<TrackStats> track_stats() const;
  // Leaves the room; a second call does nothing. Afterwards send fails. The
  // loopback net releases the sink here; the hosted transport keeps it until
  // it is destroyed, so the leave's own "meeting_left", which may follow
  // the return, still reaches it.
  virtual void leave() = 0;
};

// Puts one core output on its lane or topic: data lanes with send, Control
// with publish_control (to the one peer a text "participant" member names,
// the message unchanged), Rec with publish_record. One attempt; a failure is
// a debug log line on log::kTeleop and the output is gone.
void route_output(Transport& transport, const protocol::CoreOutput& output);

// The capacity of the sinks' inboxes.
inline constexpr std::size_t kInboxCapacity = 4096;

// Appends `value` to a bounded inbox: when the list holds kInboxCapacity
// entries or more, the oldest are removed down to kInboxCapacity - 1 and
// their number is added to `dropped`. Never fails.
void push_capped_json(std::deque<nlohmann::json>& list, nlohmann::json value, std::uint64_t& dropped);

}  // namespace teleop::transport
