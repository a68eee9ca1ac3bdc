// What a run asks of its room: where the handles join, the peers' names,
// the state frames the room itself lost, and in a hosted room what only the
// stand-in can tell (the leave requests it saw, its per-link counts).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "binding/session.hpp"
#include "demo/room_parts.hpp"
#include "protocol/types.hpp"

namespace teleop::demo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStateFrame = static_cast<std::uint8_t>(protocol::FrameKind::StateFrame);

// A request the stand-in received in the room, with the sender's id.
struct Request {
  std::string peer;
  nlohmann::json message;
};

std::vector<Request> requests(const RoomOptions& o) {
  std::vector<Request> out;
  if (!o.hosted.room_events) return out;
  for (const auto& e : o.hosted.room_events()) {
    if (!e.is_object() || e.value("event", "") != "frame" || e.value("room", "") != o.hosted.meeting_id) continue;
    auto msg = nlohmann::json::parse(e.value("raw", ""), nullptr, false);
    if (!msg.is_object() || msg.value("request", false) != true || !msg.contains("method") ||
        !msg["method"].is_string()) {
      continue;
    }
    out.push_back({e.value("peer", ""), std::move(msg)});
  }
  return out;
}

// The role a join request names in its metadata, or empty.
std::string joined_as(const nlohmann::json& request) {
  const auto meta = request.value("data", nlohmann::json::object())
                        .value("deviceInfo", nlohmann::json::object())
                        .value("sdkMetadata", nlohmann::json::object());
  return meta.is_object() && meta.contains("role") && meta["role"].is_string() ? meta["role"].get<std::string>() : "";
}

bool is_leave(std::string_view method) { return method == "closeProducer" || method == "close"; }

// Whether an entry of the stand-in's counts names the robot-to-recorder link
// and state frames; an entry without a kind counts every kind.
bool robot_to_recorder(const nlohmann::json& entry, const RoomSummary& sum, bool kind_required) {
  if (!entry.is_object() || entry.value("from", "") != sum.robot_peer || entry.value("to", "") != sum.recorder_peer) {
    return false;
  }
  const auto kind = entry.find("kind");
  if (kind == entry.end() || kind->is_null()) return !kind_required;
  return kind->is_number_unsigned() && kind->get<std::uint64_t>() == kStateFrame;
}

}  // namespace

binding::SessionConfig session_config(const RoomOptions& o, std::string name, std::string robot_id) {
  if (o.room == RoomKind::hosted) {
    return {o.hosted.meeting_id, o.hosted.token, std::move(name), o.hosted.signaling_base_url, std::move(robot_id),
            false};
  }
  return {o.meeting, "", std::move(name), "", std::move(robot_id), true};
}

void prepare_room(const RoomOptions& o) {
  if (o.room != RoomKind::loopback) return;
  binding::reset_loopback(o.meeting);
  if (o.damage) {
    binding::damage_loopback(o.meeting, o.damage->drop_every, o.damage->dup_every, o.damage->reorder_every);
  }
}

void name_hosted_peers(const RoomOptions& o, const Cues& cues, RoomSummary& sum) {
  sum.leader_peer = cues.leader_peer_id;
  sum.robot_peer = cues.robot_peer_id;
  if (!o.hosted.room_events) {
    if (o.role == Role::all) sum.skipped.push_back("the recorder's id: the room reports no events");
    return;
  }
  // The last join of each role: a peer that joined again has a new id.
  std::string follower_id;
  std::string leader_id;
  for (const auto& r : requests(o)) {
    if (r.message["method"] != "join") continue;
    const std::string role = joined_as(r.message);
    if (role == "follower") follower_id = r.peer;
    if (role == "leader") leader_id = r.peer;
    if (role == "recorder") sum.recorder_peer = r.peer;
  }
  if (sum.leader_peer.empty()) sum.leader_peer = leader_id;
  if (sum.robot_peer.empty()) {
    sum.robot_peer = follower_id;
  } else if (!follower_id.empty() && follower_id != sum.robot_peer) {
    sum.problems.push_back(
        fmt::format("the leader followed robot {}, but the follower joined the room as {}", sum.robot_peer, follower_id));
  }
}

std::uint64_t link_losses(const RoomOptions& o, RoomSummary& sum) {
  if (o.room == RoomKind::loopback) {
    std::uint64_t lost_on_link = 0;
    if (auto net = binding::session::registered_net(o.meeting)) {
      const auto dropped = net->dropped(sum.robot_peer, sum.recorder_peer);
      if (auto it = dropped.find(kStateFrame); it != dropped.end()) lost_on_link = it->second;
      lost_on_link += net->held_count(sum.robot_peer, sum.recorder_peer);
    }
    return lost_on_link;
  }
  if (!o.hosted.link_stats) {
    sum.skipped.push_back("the state frames the room dropped: the room reports no link counts");
    return 0;
  }
  if (sum.robot_peer.empty() || sum.recorder_peer.empty()) {
    sum.skipped.push_back("the state frames the room dropped: the robot's or the recorder's id is not known");
    return 0;
  }
  const std::optional<nlohmann::json> stats = o.hosted.link_stats();
  if (!stats || !stats->is_object()) {
    sum.skipped.push_back("the state frames the room dropped: the room's link counts did not answer");
    return 0;
  }
  // Per link and kind where the room counts so; else its drops per link,
  // every kind together (an upper bound on the state frames among them).
  std::uint64_t lost = 0;
  if (auto links = stats->find("links"); links != stats->end() && links->is_array()) {
    for (const auto& entry : *links) {
      if (robot_to_recorder(entry, sum, true)) lost += entry.value("dropped", std::uint64_t{0});
    }
    return lost;
  }
  if (auto dropped = stats->find("dropped"); dropped != stats->end() && dropped->is_array()) {
    for (const auto& entry : *dropped) {
      if (robot_to_recorder(entry, sum, false)) lost += entry.value("dropped", std::uint64_t{0});
    }
  }
  return lost;
}

namespace {

// What the room saw from the robot on its way to the recorder, every kind
// and both lanes together.
std::uint64_t seen_robot_to_recorder(const nlohmann::json& stats, const RoomSummary& sum) {
  std::uint64_t seen = 0;
  if (auto links = stats.find("links"); links != stats.end() && links->is_array()) {
    for (const auto& entry : *links) {
      if (entry.is_object() && entry.value("from", "") == sum.robot_peer && entry.value("to", "") == sum.recorder_peer) {
        seen += entry.value("seen", std::uint64_t{0});
      }
    }
  }
  return seen;
}

}  // namespace

std::optional<std::uint64_t> lost_before_room(const RoomOptions& o, RoomSummary& sum) {
  if (!o.hosted.link_stats || !sum.link_stats_at_stream || !sum.link_stats_at_stream->is_object()) {
    return std::nullopt;
  }
  if (sum.robot_peer.empty() || sum.recorder_peer.empty() || !sum.follower_link.is_object()) return std::nullopt;
  const auto sent_unreliable = sum.follower_link.find("sentUnreliable");
  const auto sent_reliable = sum.follower_link.find("sentReliable");
  if (sent_unreliable == sum.follower_link.end() || !sent_unreliable->is_number_unsigned() ||
      sent_reliable == sum.follower_link.end() || !sent_reliable->is_number_unsigned()) {
    return std::nullopt;
  }
  const std::optional<nlohmann::json> now = o.hosted.link_stats();
  if (!now || !now->is_object() || !now->contains("links")) return std::nullopt;
  // Every message of the robot goes through the room to each consumer of
  // it, so from the streaming's start on, what it sent and the room never
  // saw on the way to the recorder was lost before the room. The counts as
  // the streaming began were taken the follower's first: a message sent
  // between the two readings counts as seen at the start and not as sent,
  // which can only raise this figure.
  const std::uint64_t sent = sent_unreliable->get<std::uint64_t>() + sent_reliable->get<std::uint64_t>();
  const std::uint64_t sent_window = sent > sum.follower_sent_at_stream ? sent - sum.follower_sent_at_stream : 0;
  const std::uint64_t seen_at_stream = seen_robot_to_recorder(*sum.link_stats_at_stream, sum);
  const std::uint64_t seen = seen_robot_to_recorder(*now, sum);
  const std::uint64_t seen_window = seen > seen_at_stream ? seen - seen_at_stream : 0;
  return sent_window > seen_window ? sent_window - seen_window : 0;
}

void check_hosted(const RoomOptions& o, RoomSummary& sum) {
  // The leader was offered each declared camera under its label, and rows
  // carried every camera at a capture instant.
  for (const auto& camera : room_follower_settings(false).cameras) {
    if (!sum.cameras_named.contains(camera.label)) {
      sum.problems.push_back(fmt::format("the leader was never offered the camera {} by its label", camera.label));
    }
  }
  if (sum.rows_every_camera == 0) sum.problems.push_back("no synced row carried every camera at its capture instant");

  if (!o.hosted.room_events) {
    sum.skipped.push_back("the leave requests: the room reports no events");
    return;
  }
  const std::array<std::pair<std::string, const char*>, 3> peers{
      std::pair{sum.leader_peer, "leader"}, std::pair{sum.robot_peer, "follower"},
      std::pair{sum.recorder_peer, "recorder"}};
  for (const auto& [id, role] : peers) {
    if (id.empty()) sum.problems.push_back(fmt::format("the {}'s id in the room is not known", role));
  }
  // Each leave has returned, so its "close" went out; the room's report of
  // it can still be on its way.
  std::vector<Request> seen;
  const auto closed = [&](const std::string& id) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const Request& r) { return r.peer == id && r.message["method"] == "close"; });
  };
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (true) {
    seen = requests(o);
    const bool all = std::all_of(peers.begin(), peers.end(), [&](const auto& p) { return p.first.empty() || closed(p.first); });
    if (all || Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Per peer: its camera producers closed, then one "close", and nothing
  // after it but a publish: a publish task already running may still reach
  // the signalling client until the close exchange ends (the follower's
  // recording publishes as it stops, just before the leave). Across peers,
  // the run's stop order: leader, follower, recorder.
  std::vector<std::size_t> close_at;
  for (const auto& [id, role] : peers) {
    if (id.empty()) continue;
    std::vector<std::string>& leave = sum.leave_requests[id];
    std::optional<std::size_t> at;
    std::size_t producers_before = 0;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (seen[k].peer != id) continue;
      const std::string method = seen[k].message["method"];
      if (at) {
        if (method == "pubsubPublish") continue;
        sum.problems.push_back(fmt::format("the {} sent {} after its close", role, method));
        continue;
      }
      if (!is_leave(method)) continue;
      leave.push_back(method);
      if (method == "close") {
        at = k;
      } else {
        ++producers_before;
      }
    }
    if (!at) {
      sum.problems.push_back(fmt::format("the room saw no close from the {}", role));
      continue;
    }
    close_at.push_back(*at);
    if (std::string_view(role) == "follower" && producers_before < room_follower_settings(false).cameras.size()) {
      sum.problems.push_back(fmt::format("the follower closed {} producers before its close; it published {} cameras",
                                         producers_before, room_follower_settings(false).cameras.size()));
    }
  }
  if (close_at.size() == peers.size() && !std::is_sorted(close_at.begin(), close_at.end())) {
    sum.problems.push_back("the peers did not leave in the stop order (leader, follower, recorder)");
  }
}

}  // namespace teleop::demo
