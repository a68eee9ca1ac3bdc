// Random sequences of room events through the meeting's handler: peers
// joining and leaving (the local id among them), consumers added and
// removed with and without share flags and peer ids, local producers, pins,
// entry responses and room switches. After every event: the participant map
// never holds the local id, a presenter is always the peer of the latest
// share stream, and every stream a participant listener hears disabled was
// enabled for it first. Nothing may crash or throw.
//
// Input: a script of bytes (script_reader.hpp); each event takes an opcode
// byte and the few bytes its fields need.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rt/runtime.hpp"
#include "script_reader.hpp"
#include "sdk/meeting/dispatch.hpp"
#include "sdk/meeting/listener.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/room_events.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/tracer/tracer.hpp"

namespace {

using namespace teleop;
using namespace teleop::sdk;
using json = nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// No peer connection can be made: the handler never asks for one.
class NoRtc final : public media::RtcApi {
 public:
  media::RtcTask<std::shared_ptr<media::RtcPeerConnection>> create_peer_connection(
      media::RtcPeerConnectionConfig) override {
    co_return std::unexpected(media::RtcAdapterError{media::RtcAdapterError::NotSupported, "no peer connections in this harness"});
  }
  std::optional<json> rtp_capabilities() const override { return std::nullopt; }
};

class Track final : public media::RtcRemoteTrack {
 public:
  Track(std::string id, media::MediaKind kind) : id_(std::move(id)), kind_(kind) {}
  std::string debug() const override { return "Track(" + id_ + ")"; }
  std::string id() const override { return id_; }
  std::string stream_id() const override { return "s-" + id_; }
  media::MediaKind kind() const override { return kind_; }
  std::any as_any() override { return this; }

 private:
  std::string id_;
  media::MediaKind kind_;
};

// Each participant's listener: a disabled stream must have been enabled.
class StreamChecker final : public ParticipantEventListener {
 public:
  void on_stream_enabled(SharedStream s, std::shared_ptr<Participant>) override {
    std::lock_guard g(m_);
    const Stream* key = s.get();
    enabled_.emplace(key, std::move(s));
  }
  void on_stream_disabled(SharedStream s, std::shared_ptr<Participant>) override {
    std::lock_guard g(m_);
    check(enabled_.erase(s.get()) == 1);
  }

 private:
  std::mutex m_;
  // Each stream is kept alive while it counts as enabled, so its address
  // cannot come back as another stream's and pass for it.
  std::map<const Stream*, SharedStream> enabled_;
};

// Gives every joining participant a checking listener, as the hosted
// transport gives each its own, and keeps the presenter announcements.
class RoomListener final : public MeetingEventListener {
 public:
  void on_participant_joined(std::shared_ptr<Participant> p) override { joined.push_back(std::move(p)); }
  void on_agent_joined(std::shared_ptr<Participant> p) override { joined.push_back(std::move(p)); }
  void on_presenter_changed(json data) override {
    check(data.is_object() && data.contains("activePresenterId"));
    announced = data["activePresenterId"].is_string() ? std::optional<std::string>(data["activePresenterId"])
                                                       : std::nullopt;
  }
  std::vector<std::shared_ptr<Participant>> joined;
  std::optional<std::string> announced;
};

const char* const kPeers[] = {"me", "p1", "p2", "bot", ""};
const char* const kPeerTypes[] = {"", "agent", "Agent", "normal"};

std::string pick(teleop_fuzz::Reader& in, const char* const* names, std::size_t n) { return names[in.byte() % n]; }

RoomEvent next_event(teleop_fuzz::Reader& in, std::optional<std::string>& share_peer) {
  const std::uint8_t op = in.byte() % 12;
  const std::string peer = pick(in, kPeers, std::size(kPeers));
  const std::string consumer = "c" + std::to_string(in.byte() % 6);
  switch (op) {
    case 0: {
      room_event::ParticipantJoined e;
      e.peer.id = peer;
      const std::string type = pick(in, kPeerTypes, std::size(kPeerTypes));
      if (!type.empty()) e.peer.peerType = type;
      return e;
    }
    case 1:
      return room_event::ParticipantLeft{peer, LeaveReason::RemovePeer};
    case 2: {
      room_event::AddConsumer e;
      const std::uint8_t flags = in.byte();
      e.consumer.id = consumer;
      e.consumer.peerId = peer;
      e.consumer.producerId = "producer-" + consumer;
      e.consumer.kind = (flags & 1) ? "audio" : "video";
      switch ((flags >> 1) % 4) {
        case 0: break;
        case 1: e.consumer.appData = json{{"share", true}}; break;
        case 2: e.consumer.appData = json{{"share", "true"}}; break;
        default: e.consumer.appData = json{{"share", false}, {"label", "cam"}}; break;
      }
      if (flags & 8) {
        e.consumer.rtpParameters = {{"encodings", {{{"rid", "h"}, {"maxBitrate", in.u32()}}, {{"rid", 3}}}},
                                    {"headerExtensions", {{{"uri", "urn:x"}, {"id", in.byte()}}}}};
      }
      // The track id follows the consumer: the registry stays small.
      e.track = std::make_shared<Track>("fuzz-track-" + consumer,
                                        (flags & 1) ? media::MediaKind::Audio : media::MediaKind::Video);
      if ((flags >> 1) % 4 == 1) share_peer = peer;
      return e;
    }
    case 3:
      return room_event::RemoveConsumer{consumer, peer};
    case 4:
      return room_event::AddProducer{consumer, (in.byte() & 1) ? "audio" : "screen"};
    case 5:
      return room_event::RemoveProducer{consumer, (in.byte() & 1) ? "video" : "audio"};
    case 6: {
      json state = json::object();
      const std::uint8_t b = in.byte();
      if (b & 1) state["cam"] = bool(b & 2);
      if (b & 4) state["share"] = "yes";
      return room_event::PinStateChanged{{{"peerId", peer}, {"state", state}}};
    }
    case 7: {
      EntryResponse r;
      const std::uint8_t b = in.byte();
      if (b & 1) r.sessionId = "s" + std::to_string(b);
      // Only the meeting's own room: a switch would start a task of its own.
      if (b & 2) r.switchingRoomId = "room-1";
      r.allowed = b & 4;
      return room_event::EntryResponded{r};
    }
    case 8:
      return room_event::SwitchRoom{json::object()};
    case 9:
      return room_event::ConsumerPaused{consumer, peer, "video"};
    case 10:
      return room_event::MediaStateChanged{MediaStateData{peer, (in.byte() & 1) ? "audio" : "video", true}};
    default:
      return room_event::MicRequested{{{"peerId", peer}}};
  }
}

std::shared_ptr<rt::Runtime> runtime() {
  static const bool quiet = [] {
    tracer::global().set_level(LogLevel::None);
    return true;
  }();
  (void)quiet;
  return *rt::Runtime::start("events-fuzz", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rt = runtime();
  MeetingConfig config;
  config.token = "token";
  config.meetingId = "room-1";
  config.participantId = "me";
  auto meeting = *meeting::init_meeting_with(std::move(config), std::make_shared<NoRtc>());
  auto room = std::make_unique<RoomListener>();
  RoomListener& listener = *room;
  check(rt->block_on(meeting::add_event_listener(*meeting, std::move(room))).has_value());

  teleop_fuzz::Reader in{data, size};
  std::optional<std::string> share_peer;  // the peer of the latest share stream
  for (int n = 0; n < 256 && !in.done(); ++n) {
    RoomEvent event = next_event(in, share_peer);
    check(rt->block_on(meeting::handle_room_event(meeting, std::move(event))).has_value());
    for (auto& p : std::exchange(listener.joined, {})) {
      check(rt->block_on(p->add_listener(std::make_unique<StreamChecker>())).has_value());
    }
    auto map = meeting->participants.try_read();
    check(map.has_value());
    check(!(*map)->contains(meeting->local_participant->id));
    auto presenter = meeting->presenter_id.try_lock();
    check(presenter.has_value());
    if (**presenter) check(**presenter == share_peer);
    check(listener.announced == **presenter);
  }
  rt->shutdown();
  return 0;
}
