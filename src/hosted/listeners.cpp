// How the hosted transport hears the room: its meeting listener turns frames,
// departures, the meeting's end and link figures into sink calls and stored
// figures; one participant listener per remote peer reports that peer's
// streams coming and going.
#include <fmt/format.h>

#include <utility>

#include "hosted/tarnwick_transport_internal.hpp"
#include "rt/runtime.hpp"
#include "sdk/meeting/participant.hpp"
#include "util/log.hpp"

namespace teleop::hosted {

using protocol::Lane;

namespace {

// "RELIABLE", in any letter case, is the reliable lane; any other label,
// "UNRELIABLE" among them, the unreliable one.
Lane lane_of_label(std::string_view label) {
  static constexpr std::string_view kReliable = "reliable";
  if (label.size() != kReliable.size()) return Lane::Unreliable;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kReliable[i]) return Lane::Unreliable;
  }
  return Lane::Reliable;
}

}  // namespace

// ------------------------------------------------------------------ room listener

TarnwickRoomListener::TarnwickRoomListener(std::weak_ptr<TarnwickTransport> transport,
                                           std::shared_ptr<SharedState> shared)
    : transport_(std::move(transport)), shared_(std::move(shared)) {}

void TarnwickRoomListener::on_error(sdk::MeetingError error) {
  util::log::error(kLogTarget, "the room reported a problem: {}", error.message);
}

void TarnwickRoomListener::on_meeting_left(nlohmann::json) {
  if (auto sink = take_sink(*shared_)) sink->on_link(0, "meeting_left");
}

void TarnwickRoomListener::on_participant_joined(std::shared_ptr<sdk::Participant> participant) {
  auto transport = transport_.lock();
  if (!transport || !participant) return;
  // Adding the listener replays the participant's streams under its locks;
  // a task of its own keeps that off the event loop, which is dispatching
  // this very call.
  auto id = participant->id;
  transport->runtime->spawn(tarnwick_transport::watch_participant(std::move(id), transport_, std::move(participant)));
}

void TarnwickRoomListener::on_participant_left(std::shared_ptr<sdk::Participant> participant,
                                               sdk::LeaveReason) {
  if (!participant) return;
  auto sink = take_sink(*shared_);
  if (!sink) return;
  nlohmann::json left = nlohmann::json::object();
  left["op"] = "_left";
  sink->on_control(participant->id, left);
}

void TarnwickRoomListener::on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view sender,
                                                   bool, std::string_view label) {
  auto sink = take_sink(*shared_);
  if (!sink) return;
  sink->on_frame(sender, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 lane_of_label(label));
}

void TarnwickRoomListener::on_transport_stats(sdk::TransportStatsData stats) {
  util::log::debug(kLogTarget, "connection stats: rtt_ms={} loss={:.3f} sent={}kbps",
                   stats.rtt_ms ? fmt::format("Some({})", *stats.rtt_ms) : std::string("None"),
                   static_cast<double>(stats.fraction_lost), stats.outgoing_kbps);
  auto g = lock_shared_or_log(*shared_);
  if (!g) return;
  if (stats.rtt_ms) (*g)->rtt_ms = static_cast<double>(*stats.rtt_ms);
  (*g)->bytes_sent_wire = stats.video_bytes_sent;
  (*g)->bytes_received_wire = stats.video_bytes_received;
  // Nothing sent, or a send side whose statistics could not be read (its
  // byte totals are the last ones, its loss a bare 0), means nothing
  // measured: keep the last figure.
  if (stats.loss_measured && stats.video_bytes_sent != 0) {
    (*g)->loss_out_pct = static_cast<double>(stats.fraction_lost);
  }
}

// ------------------------------------------------------------------ participant listener

TarnwickParticipantListener::TarnwickParticipantListener(std::string participant_id,
                                                         std::weak_ptr<TarnwickTransport> transport)
    : participant_id_(std::move(participant_id)), transport_(std::move(transport)) {}

void TarnwickParticipantListener::on_stream_enabled(sdk::SharedStream stream,
                                                    std::shared_ptr<sdk::Participant>) {
  auto transport = transport_.lock();
  if (!transport || !stream) return;
  tarnwick_transport::on_remote_stream(transport, participant_id_, std::move(stream));
}

void TarnwickParticipantListener::on_stream_disabled(sdk::SharedStream stream,
                                                     std::shared_ptr<sdk::Participant>) {
  auto transport = transport_.lock();
  if (!transport || !stream) return;
  std::optional<SeenStream> seen;
  {
    auto g = lock_shared_or_log(*transport->shared);
    if (!g) return;
    // Not yet offered (no sink so far): attach must not offer a dead track,
    // whose reader would wait for packets until leave.
    std::erase_if((*g)->pending_streams, [&](const auto& entry) { return entry.second->id == stream->id; });
    auto it = (*g)->announced_tracks.find(stream->id);
    if (it == (*g)->announced_tracks.end()) return;
    seen = std::move(it->second);
    (*g)->announced_tracks.erase(it);
  }
  // The adapter ends a received track only with its peer connection and the
  // SFU closes a consumer without renegotiating, so a disabled stream's
  // reader would otherwise wait for a packet for ever.
  seen->stop.cancel();
  if (!seen->announced) return;
  if (auto sink = take_sink(*transport->shared)) sink->on_track_removed(stream->id);
}

namespace tarnwick_transport {

rt::Task<void> watch_participant(std::string participant_id, std::weak_ptr<TarnwickTransport> transport,
                                 std::shared_ptr<sdk::Participant> participant) {
  auto listener = std::make_unique<TarnwickParticipantListener>(std::move(participant_id), std::move(transport));
  auto adding = participant->add_listener(std::move(listener));
  co_await std::move(adding);
}

}  // namespace tarnwick_transport

}  // namespace teleop::hosted
