// Placeholder bodies, so the layer links while its parts are written. Each
// group goes when its owner's file lands.
#include "hosted/tarnwick_transport_internal.hpp"

namespace teleop::hosted {

namespace {
// Each refusal below is this one error of kind other, returned without looking at the arguments.
TransportError unbuilt() { return TransportError::other("not built yet"); }
}  // namespace

// ---- hlanes: lanes and listeners
std::string TarnwickTransport::peer_id() const { return local_id; }
// Stores the sink under "transport", then reports link state 1, "joined", only after the lock is
// released, since no sink call may run under that lock.
void TarnwickTransport::attach(std::shared_ptr<transport::TransportSink> s) {
  {
    auto g = lock_shared(*shared);
    // A broken lock returns before the sink is stored or told anything.
    if (!g) return;
    (*g)->sink = s;
  }
  // A null sink still clears the stored one, but gets no call.
  if (s) s->on_link(1, "joined");
}
TransportResult TarnwickTransport::send(protocol::Lane, std::string_view) { return std::unexpected(unbuilt()); }
TransportResult TarnwickTransport::publish_control(const nlohmann::json&, const std::optional<std::vector<std::string>>&) {
  return std::unexpected(unbuilt());
}
TransportResult TarnwickTransport::publish_record(const nlohmann::json&) { return std::unexpected(unbuilt()); }
TransportResult TarnwickTransport::publish_stats(const nlohmann::json&) { return std::unexpected(unbuilt()); }
// No label has a producer id here, and the link figures all come back empty.
std::optional<std::string> TarnwickTransport::producer_id(std::string_view) const { return std::nullopt; }
transport::LinkStats TarnwickTransport::stats() const { return {}; }
TransportResult TarnwickTransport::publish_json(std::string_view, const nlohmann::json&, std::optional<PublishOptions>) {
  return std::unexpected(unbuilt());
}
// No publish is ever counted as dropped, because none is accepted.
std::uint64_t TarnwickTransport::dropped_publishes() const { return 0; }

TarnwickRoomListener::TarnwickRoomListener(std::weak_ptr<TarnwickTransport> transport,
                                           std::shared_ptr<SharedState> shared)
    : transport_(std::move(transport)), shared_(std::move(shared)) {}
// The room's events are taken and ignored, so no frame, departure or link figure reaches the sink.
void TarnwickRoomListener::on_error(sdk::MeetingError) {}
void TarnwickRoomListener::on_meeting_left(nlohmann::json) {}
void TarnwickRoomListener::on_participant_joined(std::shared_ptr<sdk::Participant>) {}
void TarnwickRoomListener::on_participant_left(std::shared_ptr<sdk::Participant>, sdk::LeaveReason) {}
void TarnwickRoomListener::on_data_channel_message(std::span<const std::uint8_t>, std::string_view, bool,
                                                   std::string_view) {}
void TarnwickRoomListener::on_transport_stats(sdk::TransportStatsData) {}

TarnwickParticipantListener::TarnwickParticipantListener(std::string participant_id,
                                                         std::weak_ptr<TarnwickTransport> transport)
    : participant_id_(std::move(participant_id)), transport_(std::move(transport)) {}
// Streams coming and going are ignored, so no remote track is ever announced or removed.
void TarnwickParticipantListener::on_stream_enabled(sdk::SharedStream, std::shared_ptr<sdk::Participant>) {}
void TarnwickParticipantListener::on_stream_disabled(sdk::SharedStream, std::shared_ptr<sdk::Participant>) {}

namespace tarnwick_transport {
// Ends at once without adding a listener.
rt::Task<void> watch_participant(std::string, std::weak_ptr<TarnwickTransport>, std::shared_ptr<sdk::Participant>) {
  co_return;
}
}  // namespace tarnwick_transport

// ---- hleave: leave and track statistics
void TarnwickTransport::leave() {
  // Only the two flags are set: no request goes to the room and `stop` is not cancelled, so reader
  // and discard tasks notice only when they next check left_shared.
  left.store(true);
  left_shared->store(true);
}
std::vector<transport::TrackStats> TarnwickTransport::track_stats() const { return {}; }
namespace tarnwick_transport {
// Both finish at once without touching the meeting or the shared state.
rt::Task<void> leave_sequence(std::shared_ptr<sdk::Meeting>, std::vector<std::string>) { co_return; }
rt::Task<void> track_rtp_stats(std::shared_ptr<sdk::Meeting>, std::shared_ptr<SharedState>) { co_return; }
}  // namespace tarnwick_transport

}  // namespace teleop::hosted
