// The room client's per-stream statistics: what the peer connections report,
// completed from the local track settings, with cumulative counters turned
// into figures per interval.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/room_client/room_client.hpp"
#include "sdk/vocabulary/track_settings.hpp"

namespace teleop::sdk {

namespace {

// Shorter intervals than this are too noisy to report: the previous figures
// stand instead.
constexpr double kShortestIntervalMs = 250.0;

using History = std::unordered_map<std::uint32_t, media::RtcStreamStats>;

// The slot stays locked while the peer connection answers, so a join step or
// the tick that needs the same transport waits for the query.
rt::Task<void> append_stats(rt::AsyncMutex<std::shared_ptr<WebRtcTransport>>& slot,
                            std::vector<media::RtcStreamStats>& out) {
  auto held = co_await slot.lock();
  if (!*held) co_return;
  const std::shared_ptr<media::RtcPeerConnection> pc = (*held)->peer_connection();
  if (!pc) co_return;
  auto query = pc->get_stats();
  auto entries = co_await std::move(query);
  if (!entries) co_return;  // a transport that cannot say leaves its streams out
  for (auto& e : *entries) out.push_back(std::move(e));
}

// What the stack does not know: codec, sizes, layers, the share flag and the
// local encoder's frame counts, first from the track's own settings, then
// from those kept for the stream's layer.
void complete_from_settings(media::RtcStreamStats& e) {
  const LayerSetting* layer = nullptr;
  const auto own = track_settings::get(e.track_id);
  if (own) {
    const auto it = e.rid ? own->layers.find(*e.rid) : own->layers.end();
    if (it != own->layers.end()) {
      layer = &it->second;
      e.aux_value = layer->a;
    } else {
      e.aux_value = own->reserved64;
    }
  }
  const auto of_layer = track_settings::get(track_settings::key(e.track_id, e.rid.value_or(std::string())));
  if (!of_layer) return;
  e.aux_value = of_layer->reserved64;
  if (of_layer->label) e.codec = of_layer->label;
  const std::uint32_t width = layer ? layer->b : of_layer->reserved32_a;
  const std::uint32_t height = layer ? layer->c : of_layer->reserved32_b;
  if (width != 0 && height != 0) e.size = media::RtcStreamSize{std::nullopt, width, height};
  if (!e.rid && of_layer->rid) e.rid = of_layer->rid;
  if (of_layer->encodings) {
    std::vector<media::RtcPreferredLayer> layers;
    layers.reserve(of_layer->encodings->size());
    for (const EncodingSetting& enc : *of_layer->encodings) {
      layers.push_back(media::RtcPreferredLayer{enc.rid, 0, 0, enc.max_bitrate_kbps});
    }
    e.preferred_layers = std::move(layers);
  }
  e.is_share = of_layer->share;
}

std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Figures over the interval since the stream's baseline. A sample too close
// to the baseline repeats its figures and leaves the baseline alone: were it
// the new baseline, a caller polling faster than the shortest interval would
// never measure one again. A sample older than the baseline (a restarted
// clock) becomes the baseline, or the stream would go unmeasured until the
// old clock's time came round.
// Each measured interval (the first sample's figures count as one) gets the
// next sequence number of its stream; a repeat carries the number of the
// figures it repeats, so whoever adds intervals up can tell it from a new one.
void measure_interval(History& history, media::RtcStreamStats& e) {
  const auto it = history.find(e.ssrc);
  if (it == history.end()) {
    e.interval_seq = 1;
    history.emplace(e.ssrc, e);
    return;
  }
  media::RtcStreamStats& base = it->second;
  const double dt = e.timestamp_ms - base.timestamp_ms;
  if (dt >= kShortestIntervalMs) {
    e.bitrate = static_cast<double>(grown(e.bytes, base.bytes)) * 8.0 / dt;
    e.packets_lost = grown(e.remote_packets_lost, base.remote_packets_lost);
    e.total_packets = grown(e.packets, base.packets);
    if (e.size) e.size->framerate = static_cast<double>(grown(e.aux_value, base.aux_value)) * 1000.0 / dt;
    e.interval_seq = base.interval_seq + 1;
    base = e;
    return;
  }
  e.bitrate = base.bitrate;
  e.packets_lost = base.packets_lost;
  e.total_packets = base.total_packets;
  if (e.size && base.size) e.size->framerate = base.size->framerate;
  e.interval_seq = base.interval_seq;
  if (!(dt >= 0.0)) base = e;
}

}  // namespace

rt::Task<std::vector<media::RtcStreamStats>> RoomClient::transport_stats() {
  std::vector<media::RtcStreamStats> entries;
  co_await append_stats(send_transport, entries);
  co_await append_stats(recv_transport, entries);
  for (auto& e : entries) complete_from_settings(e);
  {
    auto history = co_await stats_history.lock();
    for (auto& e : entries) measure_interval(*history, e);
  }
  co_return entries;
}

}  // namespace teleop::sdk
