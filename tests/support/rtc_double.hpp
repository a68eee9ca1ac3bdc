#pragma once
// A scripted stand-in for the WebRTC interfaces, for the room client's
// tests: descriptions and failures come from a script, sends can be held
// until the test releases them, events are raised on demand, and every call
// is recorded as a line ("create_offer", "set_remote_description(Answer)",
// "send(3 bytes)", ...). Handlers run on the thread that raises the event.
#include <nlohmann/json.hpp>  // the capabilities are held by value

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/rtc/rtc.hpp"
#include "rt/oneshot.hpp"

namespace teleop::support {

// The record of calls one object received, shared with the test.
class CallLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// A track of either direction: ids and kind as given.
template <class Interface>
class RtcDoubleTrack : public Interface {
 public:
  RtcDoubleTrack(std::string id, std::string stream_id, media::MediaKind kind)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind) {}
  std::string id() const override { return id_; }
  std::string stream_id() const override { return stream_id_; }
  media::MediaKind kind() const override { return kind_; }
  std::any as_any() override { return this; }

 private:
  std::string id_, stream_id_;
  media::MediaKind kind_;
};

using RtcDoubleLocalTrack = RtcDoubleTrack<media::RtcLocalTrack>;

class RtcDoubleRemoteTrack final : public RtcDoubleTrack<media::RtcRemoteTrack> {
 public:
  using RtcDoubleTrack::RtcDoubleTrack;
  std::string debug() const override { return "RtcDoubleRemoteTrack(" + id() + ")"; }
};

class RtcDoubleSender final : public media::RtcRtpSender {
 public:
  explicit RtcDoubleSender(media::MediaKind kind) : kind_(kind) {}
  std::optional<std::string> mid() const override { return std::nullopt; }
  media::MediaKind kind() const override { return kind_; }
  media::RtcTask<void> add_encoding(std::shared_ptr<media::RtcLocalTrack> track) override;
  rt::Task<std::size_t> encoding_count() override;

 private:
  media::MediaKind kind_;
  std::mutex m_;
  std::size_t encodings_ = 1;
};

class RtcDoubleChannel final : public media::RtcDataChannel {
 public:
  RtcDoubleChannel(std::string label, std::optional<media::RtcDataChannelInit> init)
      : label_(std::move(label)), init_(std::move(init)) {}

  std::string label() const override { return label_; }
  media::DataChannelState ready_state() const override;
  media::RtcTask<void> send(std::vector<std::uint8_t> data) override;
  media::RtcTask<void> send_text(std::string text) override;
  void on_message(std::function<void(media::RtcDataChannelMessage)> handler) override;
  void on_open(std::function<void()> handler) override;
  void on_close(std::function<void()> handler) override;
  // Recorded as "close"; a channel not yet closed closes and calls its close
  // handler, as the far end's would.
  media::RtcTask<void> close() override;

  // ---- the test's side ----
  const std::optional<media::RtcDataChannelInit>& init() const { return init_; }
  CallLog& calls() { return calls_; }
  // Messages sent so far (held ones once released).
  std::vector<media::RtcDataChannelMessage> sent() const;
  // Sends wait (each in its own task) until release_sends(); false lets them
  // through again.
  void hold_sends(bool hold);
  void release_sends();
  std::size_t held_sends() const;
  // The next sends fail with these errors, in order.
  void fail_sends(std::vector<media::RtcAdapterError> errors);
  // Opens (calling on_open at most once), closes (on_close), delivers.
  void open();
  void close_remote();
  // Without a handler yet, the message is kept for the first one.
  void deliver(media::RtcDataChannelMessage message);

 private:
  media::RtcTask<void> send_message(media::RtcDataChannelMessage message, std::string call);

  std::string label_;
  std::optional<media::RtcDataChannelInit> init_;
  CallLog calls_;
  mutable std::mutex m_;
  media::DataChannelState state_ = media::DataChannelState::Connecting;
  bool open_fired_ = false;
  bool hold_ = false;
  std::vector<rt::OneshotSender<bool>> held_;
  std::vector<media::RtcAdapterError> failures_;
  std::vector<media::RtcDataChannelMessage> sent_;
  std::shared_ptr<const std::function<void(media::RtcDataChannelMessage)>> on_message_;
  std::deque<media::RtcDataChannelMessage> early_;  // delivered before any handler, as the adapter keeps them
  std::shared_ptr<const std::function<void()>> on_open_;
  std::shared_ptr<const std::function<void()>> on_close_;
};

// What a scripted peer connection answers.
struct RtcScript {
  std::string offer_sdp = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  std::string answer_sdp = "v=0\r\no=- 2 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // Operation name ("create_offer", "set_remote_description", "add_track",
  // "create_data_channel", "add_ice_candidate", ...) to the error it fails with.
  std::map<std::string, media::RtcAdapterError> failures;
  std::vector<media::RtcTransceiverInfo> transceivers;
  // Receiver tracks by mid, answered by get_receiver_track_by_mid at once.
  std::map<std::string, std::shared_ptr<media::RtcRemoteTrack>> receiver_tracks;
};

class RtcDoublePeerConnection final : public media::RtcPeerConnection {
 public:
  explicit RtcDoublePeerConnection(RtcScript script = {});

  std::string id() const override { return id_; }
  media::RtcTask<media::SessionDescription> create_offer() override;
  media::RtcTask<media::SessionDescription> create_answer() override;
  media::RtcTask<void> set_local_description(media::SessionDescription desc) override;
  media::RtcTask<void> set_remote_description(media::SessionDescription desc) override;
  media::RtcTask<std::shared_ptr<media::RtcRtpSender>> add_track(std::shared_ptr<media::RtcLocalTrack> track,
                                                                  std::vector<std::string> stream_ids) override;
  media::RtcTask<std::shared_ptr<media::RtcDataChannel>> create_data_channel(
      std::string label, std::optional<media::RtcDataChannelInit> init) override;
  media::RtcTask<void> add_ice_candidate(media::RtcIceCandidate candidate) override;
  void on_ice_candidate(std::function<void(std::optional<media::RtcIceCandidate>)> handler) override;
  void on_track(std::function<void(media::RtcTrackEvent)> handler) override;
  void on_data_channel(std::function<void(std::shared_ptr<media::RtcDataChannel>)> handler) override;
  void on_peer_connection_state_change(std::function<void(media::PeerConnectionState)> handler) override;
  void on_ice_connection_state_change(std::function<void(media::IceConnectionState)> handler) override;
  rt::Task<std::vector<media::RtcTransceiverInfo>> transceivers() override;
  rt::Task<std::optional<std::shared_ptr<media::RtcRemoteTrack>>> get_receiver_track_by_mid(
      std::string mid) override;
  std::any as_any() override { return this; }
  media::PeerConnectionState connection_state() const override;
  media::IceConnectionState ice_connection_state() const override;
  rt::Task<void> close() override;
  media::RtcTask<media::RtcTransportSummary> get_rtt() override;
  media::RtcTask<std::vector<media::RtcStreamStats>> get_stats() override;

  // ---- the test's side ----
  CallLog& calls() { return calls_; }
  RtcScript& script() { return script_; }  // change it between calls
  std::vector<std::shared_ptr<RtcDoubleChannel>> channels() const;
  std::optional<media::SessionDescription> local_description() const;
  std::optional<media::SessionDescription> remote_description() const;
  std::vector<media::RtcIceCandidate> added_candidates() const;
  void set_summary(media::RtcTransportSummary s);
  // What the next get_stats calls answer, one list per call in order; once
  // they are used up the last answers again (an empty list when none was
  // set). A scripted failure still comes first.
  void set_stats(std::vector<std::vector<media::RtcStreamStats>> per_call);
  void emit_ice_candidate(std::optional<media::RtcIceCandidate> c);
  void emit_track(media::RtcTrackEvent e);
  void emit_data_channel(std::shared_ptr<media::RtcDataChannel> c);
  // Sets the state and tells the handler.
  void emit_state(media::PeerConnectionState s);
  void emit_ice_state(media::IceConnectionState s);

 private:
  std::optional<media::RtcAdapterError> failure(const std::string& op);

  std::string id_;
  CallLog calls_;
  mutable std::mutex m_;
  RtcScript script_;
  std::vector<std::shared_ptr<RtcDoubleChannel>> channels_;
  std::optional<media::SessionDescription> local_, remote_;
  std::vector<media::RtcIceCandidate> candidates_;
  media::PeerConnectionState state_ = media::PeerConnectionState::New;
  media::IceConnectionState ice_state_ = media::IceConnectionState::New;
  media::RtcTransportSummary summary_;
  std::deque<std::vector<media::RtcStreamStats>> stats_;
  std::vector<media::RtcStreamStats> last_stats_;
  std::function<void(std::optional<media::RtcIceCandidate>)> on_ice_;
  std::function<void(media::RtcTrackEvent)> on_track_;
  std::function<void(std::shared_ptr<media::RtcDataChannel>)> on_channel_;
  std::function<void(media::PeerConnectionState)> on_state_;
  std::function<void(media::IceConnectionState)> on_ice_state_;
};

class RtcDoubleApi final : public media::RtcApi {
 public:
  media::RtcTask<std::shared_ptr<media::RtcPeerConnection>> create_peer_connection(
      media::RtcPeerConnectionConfig config) override;
  std::optional<nlohmann::json> rtp_capabilities() const override;

  // ---- the test's side ----
  CallLog& calls() { return calls_; }
  // The next peer connections to hand out, in order; fresh ones after.
  void queue(std::shared_ptr<RtcDoublePeerConnection> pc);
  // The next create_peer_connection fails with this error.
  void fail_next(media::RtcAdapterError e);
  void set_capabilities(std::optional<nlohmann::json> caps);
  std::vector<std::shared_ptr<RtcDoublePeerConnection>> created() const;
  std::vector<media::RtcPeerConnectionConfig> configs() const;

 private:
  CallLog calls_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<RtcDoublePeerConnection>> queued_, created_;
  std::vector<media::RtcPeerConnectionConfig> configs_;
  std::optional<media::RtcAdapterError> fail_next_;
  std::optional<nlohmann::json> caps_;
};

}  // namespace teleop::support
