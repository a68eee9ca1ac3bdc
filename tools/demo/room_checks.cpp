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

std::vector<nlohmann::json> lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void check_session_root(const std::filesystem::path& root, std::string_view role, std::vector<std::string>& problems,
                        RoomSummary::Drops& drops) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    problems.push_back(fmt::format("{}: no session directory under {}", role, root.string()));
    return;
  }
  for (const auto& session : std::filesystem::directory_iterator(root, ec)) {
    if (!session.is_directory()) continue;
    if (!std::filesystem::exists(session.path() / "manifest.json")) {
      problems.push_back(fmt::format("{}: {} has no manifest.json", role, session.path().string()));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session.path(), ec)) {
      if (!entry.is_directory() || !std::filesystem::exists(entry.path() / "observations.jsonl")) continue;
      std::ifstream in(entry.path() / "episode.json");
      const auto meta = nlohmann::json::parse(in, nullptr, false);
      if (!meta.is_object()) {
        problems.push_back(fmt::format("{}: episode {} has no episode.json", role, entry.path().string()));
        continue;
      }
      if (auto d = meta.find("dropped"); d != meta.end() && d->is_object()) {
        for (const auto& [stream, n] : d->items()) {
          if (!n.is_number_unsigned() || n.get<std::uint64_t>() == 0) continue;
          const bool labelling = stream == "unlabeled" || stream.starts_with("orphan_");
          (labelling ? drops.unlabelled : drops.writers)[fmt::format("{} {}", role, stream)] += n.get<std::uint64_t>();
        }
      }
    }
  }
}

void check_episodes(const std::vector<binding::ClosedEpisodeRecord>& closed, std::uint64_t lost_on_link,
                    RoomSummary& sum) {
  std::set<std::string> recorded;
  for (const auto& e : closed) {
    EpisodeCheck check;
    check.dir = e.dir;
    check.lost_on_link = lost_on_link;
    check.meta_json = e.meta_json;
    const auto meta = nlohmann::json::parse(e.meta_json, nullptr, false);
    check.id = meta.is_object() ? meta.value("episode_id", meta.value("id", "")) : "";
    if (!recorded.insert(check.id).second) sum.problems.push_back("the recorder closed episode " + check.id + " twice");
    std::set<std::uint64_t> oids;
    for (const auto& row : lines(check.dir / "observations.jsonl")) {
      ++check.rows;
      const auto oid = row.value("oid", std::uint64_t{0});
      if (!oids.insert(oid).second) ++check.duplicates;
      if (auto f = row.find("frames"); f != row.end() && f->is_object()) check.images += f->size();
    }
    if (meta.is_object() && meta.contains("dropped") && meta["dropped"].is_object()) {
      for (const auto& [k, v] : meta["dropped"].items()) {
        if (v.is_number()) check.dropped += v.get<std::uint64_t>();
      }
    }
    std::uint64_t span = 0;
    if (meta.is_object() && meta.contains("quality")) {
      const auto& quality = meta["quality"];
      const auto start = quality.value("start_oid", std::uint64_t{0});
      const auto end = quality.value("end_oid", std::uint64_t{0});
      if (end >= start) span = end - start + 1;
      if (quality.value("boundaries_late", std::uint64_t{0}) > 0 && !oids.empty() && *oids.begin() > start) {
        check.late_start = *oids.begin() - start;
      }
    }
    check.missing = span > oids.size() ? span - oids.size() : 0;
    // A start that reached the recorder after the rows it names begins the
    // episode that many rows later; a start one row late needs no loaded
    // machine, so one row is allowed whatever the recorder counted.
    check.complete = std::filesystem::exists(check.dir / "episode.json") && check.duplicates == 0 &&
                     check.missing <= check.lost_on_link + std::max<std::uint64_t>(check.late_start, 1) &&
                     check.rows > 0;
    if (!check.complete) {
      sum.problems.push_back(fmt::format("recorder episode {}: {} rows, {} missing, {} written twice", check.id,
                                         check.rows, check.missing, check.duplicates));
    }
    sum.recorder_episodes.push_back(std::move(check));
  }
  for (const std::string& id : sum.follower_episodes) {
    if (!recorded.contains(id)) sum.problems.push_back("the recorder did not close the follower's episode " + id);
  }
  if (sum.follower_episodes.empty()) sum.problems.push_back("the follower closed no episode");
}

}  // namespace teleop::demo
