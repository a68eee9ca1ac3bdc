/*
 * Supplies the do-nothing defaults for the stats hook and per-track statistics, and derives the
 * round-trip time from a fresh stats() snapshot. It routes each core output: data lanes go
 * straight to send, while other lanes are first parsed as JSON and then published on the control
 * or record topic. It also appends to the sinks' bounded inboxes.
 */
#include "transport/transport.hpp"

#include <nlohmann/json.hpp>

#include "util/json_read.hpp"
#include "util/log.hpp"

namespace teleop::transport {

using protocol::CoreOutput;
using protocol::Lane;

void TransportSink::on_stats(std::string_view, const nlohmann::json&) {}

std::optional<double> Transport::rtt_ms() const { return stats().rtt_ms; }

std::vector<TrackStats> Transport::track_stats() const { return {}; }

void route_output(Transport& transport, const CoreOutput& output) {
  const Lane lane = output.lane;
  if (is_data_lane(lane)) {
    if (auto r = transport.send(lane, output.bytes); !r) {
      util::log::debug(util::log::kTeleop, "send on {} failed: {}", lane_name(lane), r.error().message());
    }
    return;
  }
  // Non-data lanes carry JSON text; bytes that do not parse are logged and dropped, never
  // published raw.
  std::optional<nlohmann::json> message = util::json::parse(output.bytes);
  if (!message) {
    util::log::debug(util::log::kTeleop, "undecodable {} payload from the core", lane_name(lane));
    return;
  }
  TransportResult r;
  if (lane == Lane::Control) {
    std::optional<std::vector<std::string>> targets;
    if (message->is_object()) {
      auto it = message->find("participant");
      // Only a string "participant" narrows delivery to that one peer; otherwise targets stays
      // empty and the message reaches every other participant.
      if (it != message->end() && it->is_string()) targets.emplace(1, it->get<std::string>());
    }
    r = transport.publish_control(*message, targets);
  } else {
    r = transport.publish_record(*message);
  }
  if (!r) util::log::debug(util::log::kTeleop, "publish on {} failed: {}", lane_name(lane), r.error().message());
}

void push_capped_json(std::deque<nlohmann::json>& list, nlohmann::json value, std::uint64_t& dropped) {
  if (list.size() >= kInboxCapacity) {
    // Example: a full list of 4096 gives excess 4096 - 4095 = 1, so one oldest entry goes and the
    // push restores 4096.
    const std::size_t excess = list.size() - (kInboxCapacity - 1);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped += excess;
  }
  list.push_back(std::move(value));
}

}  // namespace teleop::transport
