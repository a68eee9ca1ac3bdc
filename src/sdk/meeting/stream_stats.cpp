// A participant's RTP statistics, for the hosted transport's track figures.
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/meeting/participant.hpp"
#include "sdk/room_client/room_client.hpp"

namespace teleop::sdk {

namespace {

bool passes(ShareSelection share, bool is_share) {
  switch (share) {
    case ShareSelection::CameraOnly:
      return !is_share;
    case ShareSelection::ShareOnly:
      return is_share;
    case ShareSelection::Any:
      break;
  }
  return true;
}

// The JSON writer turns a non-finite float into null; the value holds null
// from the start, so whoever reads the value sees what is written.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }
nlohmann::json number_or_null(const std::optional<double>& v) { return v ? number(*v) : nlohmann::json(nullptr); }

// One entry's object; its keys come out sorted, and what is only present
// when known is left out rather than written as null.
nlohmann::json stats_object(const media::RtcStreamStats& e) {
  nlohmann::json o = nlohmann::json::object();
  o["bitrate"] = number(e.bitrate);
  o["codec"] = e.codec ? nlohmann::json(*e.codec) : nlohmann::json(nullptr);
  o["direction"] = e.direction;
  // Which measured interval "packetsLost" and "totalPackets" are, per SSRC:
  // a caller that sums them must not add a repeated interval twice.
  o["intervalSeq"] = e.interval_seq;
  o["jitter"] = number_or_null(e.jitter);
  o["kind"] = e.kind;
  o["packetsLost"] = e.packets_lost;
  if (e.preferred_layers) {
    nlohmann::json layers = nlohmann::json::array();
    for (const media::RtcPreferredLayer& l : *e.preferred_layers) {
      layers.push_back({{"height", l.height}, {"maxBitrateKbps", l.max_bitrate_kbps}, {"rid", l.rid}, {"width", l.width}});
    }
    o["preferredLayers"] = std::move(layers);
  }
  if (e.rid) o["rid"] = *e.rid;
  o["rtt"] = number_or_null(e.rtt_ms);
  if (e.size) {
    nlohmann::json size = {{"height", e.size->height}, {"width", e.size->width}};
    if (e.size->framerate) size["framerate"] = number(*e.size->framerate);
    o["size"] = std::move(size);
  }
  o["ssrc"] = e.ssrc;
  o["totalPackets"] = e.total_packets;
  o["trackId"] = e.track_id;
  return o;
}

nlohmann::json description_object(const std::string& key, const Stream& s) {
  return {{"consumerId", s.consumer_id ? nlohmann::json(*s.consumer_id) : nlohmann::json(nullptr)},
          {"isShare", s.is_share},
          {"key", key},
          {"kind", std::string(s.kind.text())},
          {"streamId", s.id}};
}

nlohmann::json stats_array(const std::vector<const media::RtcStreamStats*>& kept) {
  nlohmann::json out = nlohmann::json::array();
  for (const media::RtcStreamStats* e : kept) out.push_back(stats_object(*e));
  return out;
}

}  // namespace

rt::Task<nlohmann::json> Participant::stream_stats(media::MediaKind kind, ShareSelection share) {
  const std::shared_ptr<Participant> self = shared_from_this();
  const std::string_view kind_text = kind.text();

  if (is_local) {
    if (!room_client) co_return nlohmann::json::array();
    auto gathering = room_client->transport_stats();
    const std::vector<media::RtcStreamStats> entries = co_await std::move(gathering);
    std::vector<const media::RtcStreamStats*> kept;
    for (const auto& e : entries) {
      if (e.direction == "outbound" && e.kind == kind_text && passes(share, e.is_share)) kept.push_back(&e);
    }
    co_return stats_array(kept);
  }

  std::unordered_set<std::string> ids;
  {
    auto held = co_await streams.read();
    for (const auto& [key, stream] : *held) {
      if (stream->kind == kind && passes(share, stream->is_share)) ids.insert(stream->id);
    }
  }
  if (ids.empty()) co_return nlohmann::json::array();

  if (room_client) {
    // Gathered with no lock of this participant held: the peer connections
    // answer in their own time, and the event loop must not wait on them to
    // add or remove a stream.
    auto gathering = room_client->transport_stats();
    const std::vector<media::RtcStreamStats> entries = co_await std::move(gathering);
    std::vector<const media::RtcStreamStats*> kept;
    for (const auto& e : entries) {
      if (e.kind == kind_text && ids.contains(e.track_id)) kept.push_back(&e);
    }
    if (!kept.empty()) co_return stats_array(kept);
  }

  nlohmann::json out = nlohmann::json::array();
  auto held = co_await streams.read();
  for (const auto& [key, stream] : *held) {
    if (stream->kind == kind && passes(share, stream->is_share)) out.push_back(description_object(key, *stream));
  }
  co_return out;
}

}  // namespace teleop::sdk
