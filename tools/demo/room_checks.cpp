// The checks of what a room run left behind: each session directory, and
// each episode the recorder closed against the follower's stream.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string_view>

#include "demo/room_parts.hpp"

namespace teleop::demo {

namespace {

// Reads a JSON Lines file into one value per line. Empty lines and lines that fail to parse are
// skipped rather than thrown on. A file that cannot be opened yields an empty vector.
std::vector<nlohmann::json> lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With no callback and exceptions off, a malformed line comes back as a discarded value
    // instead of throwing, so one bad row does not hide the rest.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The writer's counts of rows it could not pair with an action: not losses.
bool labelling(std::string_view stream) { return stream == "unlabeled" || stream.starts_with("orphan_"); }

// The episode folders of a session, at any depth: those holding rows.
std::vector<std::filesystem::path> episode_folders(const std::filesystem::path& session) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The walk stops at the first filesystem error and returns the folders found up to then. A
  // session that cannot be listed gives no episodes.
  for (auto it = std::filesystem::recursive_directory_iterator(session, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) continue;
    if (std::filesystem::exists(it->path() / "observations.jsonl")) {
      out.push_back(it->path());
      // Because the walk does not descend here, an episode folder nested inside another episode
      // folder is never reported.
      it.disable_recursion_pending();  // its camera folders hold images only
    }
  }
  return out;
}

// When manifest.json is absent or unreadable this gives the default time. Two such readings
// therefore compare equal.
std::filesystem::file_time_type manifest_time(const std::filesystem::path& session) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(session / "manifest.json", ec);
  return ec ? std::filesystem::file_time_type{} : t;
}

}  // namespace

// Takes a snapshot of the root before a run: each session directory, keyed by path, with its
// manifest time and its episode folders. check_session_root later compares against this snapshot.
// A root that cannot be listed gives an empty snapshot.
EarlierSessions earlier_sessions(const std::filesystem::path& root) {
  EarlierSessions out;
  std::error_code ec;
  for (const auto& session : std::filesystem::directory_iterator(root, ec)) {
    if (!session.is_directory()) continue;
    auto& s = out.sessions[session.path()];
    s.manifest_written = manifest_time(session.path());
    for (auto& e : episode_folders(session.path())) s.episodes.insert(std::move(e));
  }
  return out;
}

// Returns the sessions this run created or reopened. For each one it flags a missing manifest or
// episode.json and adds each episode's nonzero drop counts under the key "role stream". With
// `earlier`, only episode folders new since the snapshot are read.
std::vector<std::filesystem::path> check_session_root(const std::filesystem::path& root, std::string_view role,
                                                      std::vector<std::string>& problems, RoomSummary::Drops& drops,
                                                      const EarlierSessions* earlier) {
  std::vector<std::filesystem::path> sessions;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    problems.push_back(fmt::format("{}: no session directory under {}", role, root.string()));
    return sessions;
  }
  for (const auto& session : std::filesystem::directory_iterator(root, ec)) {
    if (!session.is_directory()) continue;
    const EarlierSessions::Session* before = nullptr;
    if (earlier) {
      if (auto it = earlier->sessions.find(session.path()); it != earlier->sessions.end()) {
        // A session whose manifest was missing both before and now also compares equal here, so it
        // is skipped as well.
        if (it->second.manifest_written == manifest_time(session.path())) continue;  // not opened by this run
        before = &it->second;
      }
    }
    sessions.push_back(session.path());
    if (!std::filesystem::exists(session.path() / "manifest.json")) {
      problems.push_back(fmt::format("{}: {} has no manifest.json", role, session.path().string()));
    }
    for (const auto& episode : episode_folders(session.path())) {
      // In a reopened session, episodes already in the snapshot were counted by an earlier run, so
      // they are not counted twice.
      if (before && before->episodes.contains(episode)) continue;
      std::ifstream in(episode / "episode.json");
      // A missing episode.json leaves `in` failed. The parse then gives a discarded value, which
      // is not an object.
      const auto meta = nlohmann::json::parse(in, nullptr, false);
      if (!meta.is_object()) {
        problems.push_back(fmt::format("{}: episode {} has no episode.json", role, episode.string()));
        continue;
      }
      if (auto d = meta.find("dropped"); d != meta.end() && d->is_object()) {
        for (const auto& [stream, n] : d->items()) {
          // Signed, fractional, non-numeric and zero counts are all skipped, so a zero never
          // creates a key in either map.
          if (!n.is_number_unsigned() || n.get<std::uint64_t>() == 0) continue;
          (labelling(stream) ? drops.unlabelled : drops.writers)[fmt::format("{} {}", role, stream)] +=
              n.get<std::uint64_t>();
        }
      }
    }
  }
  // Sorting makes the returned order independent of the order in which the directory is iterated.
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

void check_episodes(const std::vector<binding::ClosedEpisodeRecord>& closed, std::optional<std::uint64_t> lost_on_link,
                    RoomSummary& sum, bool against_follower, std::optional<std::uint64_t> lost_before_room) {
  // Holds the ids of the episodes the recorder closed. It is used to catch a second close of the
  // same id and, at the end, to match the follower's episodes.
  std::set<std::string> recorded;
  for (const auto& e : closed) {
    EpisodeCheck check;
    check.dir = e.dir;
    check.lost_on_link = lost_on_link.value_or(0);
    check.link_counted = lost_on_link.has_value();
    check.lost_before_room = lost_before_room.value_or(0);
    check.meta_json = e.meta_json;
    const auto meta = nlohmann::json::parse(e.meta_json, nullptr, false);
    // The id comes from "episode_id", then "id", else it is empty. Two episodes that both lack an
    // id share "" and are reported as closed twice.
    check.id = meta.is_object() ? meta.value("episode_id", meta.value("id", "")) : "";
    if (!recorded.insert(check.id).second) sum.problems.push_back("the recorder closed episode " + check.id + " twice");
    std::set<std::uint64_t> oids;
    for (const auto& row : lines(check.dir / "observations.jsonl")) {
      ++check.rows;
      // A row without "oid" counts as oid 0, so two such rows count as one duplicate.
      const auto oid = row.value("oid", std::uint64_t{0});
      if (!oids.insert(oid).second) ++check.duplicates;
      if (auto f = row.find("frames"); f != row.end() && f->is_object()) check.image_refs += f->size();
    }
    if (meta.is_object() && meta.contains("counts") && meta["counts"].is_object()) {
      check.images = meta["counts"].value("images", std::uint64_t{0});
    }
    if (meta.is_object() && meta.contains("dropped") && meta["dropped"].is_object()) {
      for (const auto& [k, v] : meta["dropped"].items()) {
        if (!v.is_number_unsigned()) continue;
        (labelling(k) ? check.unlabelled : check.dropped) += v.get<std::uint64_t>();
        if (k == "images") check.images_lost += v.get<std::uint64_t>();
        if (k == "observations") check.writer_rows_dropped += v.get<std::uint64_t>();
      }
    }
    std::uint64_t span = 0;
    if (meta.is_object() && meta.contains("quality")) {
      const auto& quality = meta["quality"];
      const auto start = quality.value("start_oid", std::uint64_t{0});
      const auto end = quality.value("end_oid", std::uint64_t{0});
      // The span is inclusive: start_oid 100 and end_oid 199 give 100. An end before the start, or
      // no "quality" object at all, leaves the span at 0.
      if (end >= start) span = end - start + 1;
      // `oids` is ordered, so begin() is the smallest oid written. For example, a start of 100 and
      // a first row of 104 give a late start of 4.
      if (quality.value("boundaries_late", std::uint64_t{0}) > 0 && !oids.empty() && *oids.begin() > start) {
        check.late_start = *oids.begin() - start;
      }
      const auto count = [&](const char* key) {
        auto it = quality.find(key);
        // An absent key, or one holding anything but an unsigned number, counts as 0.
        return it != quality.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
      };
      check.lost_in_transit = count("rows_lost_in_transit");
      check.dropped_behind = count("rows_dropped_behind");
      check.before_open = count("rows_before_open");
    }
    // Missing rows are the span minus the distinct oids, floored at 0. For example, a span of 100
    // with 97 distinct oids gives 3.
    check.missing = span > oids.size() ? span - oids.size() : 0;
    // Every row from the start to the end is in the file or counted lost at
    // a named place by the recorder; a count above the rows missing is as
    // wrong as one below. The loopback net counts every state frame it lost
    // or holds: the recorder cannot have lost more on the way than that and
    // what its own inbox shed.
    const bool accounted = check.missing == check.counted_losses();
    // The bound is skipped when a lost-before-room figure is given or the link count is unknown.
    // Otherwise, with 5 lost on the link and 2 shed by the inbox, a transit loss of 8 fails.
    const bool transit_bounded = lost_before_room || !lost_on_link ||
                                 check.lost_in_transit <= check.lost_on_link + sum.drops.recorder_inbox;
    // An episode with zero rows is never complete, even when every other check holds.
    check.complete = std::filesystem::exists(check.dir / "episode.json") && check.duplicates == 0 && accounted &&
                     transit_bounded && check.rows > 0;
    if (!check.complete) {
      sum.problems.push_back(fmt::format(
          "recorder episode {}: {} rows, {} missing, {} counted lost ({} on the way to it, {} dropped behind, {} "
          "before the episode opened there, {} by its writer; the room dropped {}, {} never reached it), {} written "
          "twice",
          check.id, check.rows, check.missing, check.counted_losses(), check.lost_in_transit, check.dropped_behind,
          check.before_open, check.writer_rows_dropped, check.lost_on_link, check.lost_before_room,
          check.duplicates));
    }
    sum.recorder_episodes.push_back(std::move(check));
  }
  // A recorder run alone has no follower list to compare against, so the checks stop here.
  if (!against_follower) return;
  for (const std::string& id : sum.follower_episodes) {
    if (!recorded.contains(id)) sum.problems.push_back("the recorder did not close the follower's episode " + id);
  }
  // An empty follower list is reported on its own line, because the loop above has nothing to
  // flag.
  if (sum.follower_episodes.empty()) sum.problems.push_back("the follower closed no episode");
}

}  // namespace teleop::demo
