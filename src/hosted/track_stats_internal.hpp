#pragma once
// How one track-statistics refresh turns what the participants reported
// into the list the session runtimes read: kept apart from the gathering so
// the rules can be checked without a room.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport.hpp"

namespace teleop::hosted::tarnwick_transport {

// "direction", a slash and "trackId"; a member that is absent or not a text
// counts as empty.
std::string stream_key(const nlohmann::json& element);

// The local participant's value (every element kept) and the remote ones'
// (inbound elements only, in participant order), flattened: null gives
// nothing, an array its elements, anything else itself. Video objects get
// the codec "video/VP8"; every element adds its interval's "packetsLost" and
// "totalPackets" to the running sums of its stream key, and an object
// carries the sums after the addition as "packetsLostTotal" and
// "packetsTotal". An element whose "ssrc" and "intervalSeq" name the
// interval last added for that SSRC adds nothing: it repeats figures of a
// sample taken within the shortest interval. Those two members are the
// sums' bookkeeping and are left out of the list. An inbound element is left
// out until a packet of its stream has been counted.
template <class Totals>
std::vector<transport::TrackStats> merge_track_stats(const nlohmann::json& local,
                                                     const std::vector<nlohmann::json>& remote, Totals& totals);

namespace detail {

inline bool is_text(const nlohmann::json& v, const char* key, std::string_view want) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_string() && it->template get_ref<const std::string&>() == want;
}

// A non-negative integer member, else 0.
inline std::uint64_t count_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return 0;
  const auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->template get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->template get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The SSRC and interval number an element carries, when it carries both.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> interval_of(const nlohmann::json& v) {
  if (!v.is_object() || !v.contains("ssrc") || !v.contains("intervalSeq")) return std::nullopt;
  const std::uint64_t seq = count_of(v, "intervalSeq");
  if (seq == 0) return std::nullopt;
  return std::pair{count_of(v, "ssrc"), seq};
}

template <class F>
void for_each_element(const nlohmann::json& value, F&& f) {
  if (value.is_null()) return;
  if (value.is_array()) {
    for (const auto& e : value) f(e);
    return;
  }
  f(value);
}

}  // namespace detail

inline std::string stream_key(const nlohmann::json& element) {
  auto text = [&](const char* key) -> std::string {
    if (!element.is_object()) return {};
    const auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return text("direction") + "/" + text("trackId");
}

template <class Totals>
std::vector<transport::TrackStats> merge_track_stats(const nlohmann::json& local,
                                                     const std::vector<nlohmann::json>& remote, Totals& totals) {
  std::vector<transport::TrackStats> list;
  detail::for_each_element(local, [&](const nlohmann::json& e) { list.push_back(e); });
  for (const auto& value : remote) {
    detail::for_each_element(value, [&](const nlohmann::json& e) {
      if (detail::is_text(e, "direction", "inbound")) list.push_back(e);
    });
  }
  // SSRCs seen per key this refresh: the others' bookkeeping goes, so a key
  // whose stream restarts under new SSRCs keeps no more than it reports.
  std::map<std::string, std::set<std::uint64_t>> seen;
  for (auto& e : list) {
    if (detail::is_text(e, "kind", "video")) e["codec"] = "video/VP8";
    const std::string key = stream_key(e);
    auto& sums = totals[key];
    bool fresh = true;
    if (const auto interval = detail::interval_of(e)) {
      auto [it, added] = sums.counted.try_emplace(interval->first, interval->second);
      fresh = added || it->second != interval->second;
      it->second = interval->second;
      seen[key].insert(interval->first);
    }
    if (fresh) {
      sums.lost += detail::count_of(e, "packetsLost");
      sums.total += detail::count_of(e, "totalPackets");
    }
    if (e.is_object()) {
      e.erase("intervalSeq");
      e.erase("ssrc");
      e["packetsLostTotal"] = sums.lost;
      e["packetsTotal"] = sums.total;
    }
  }
  for (const auto& [key, ssrcs] : seen) {
    std::erase_if(totals[key].counted, [&](const auto& entry) { return !ssrcs.contains(entry.first); });
  }
  std::erase_if(list, [](const nlohmann::json& e) {
    return detail::is_text(e, "direction", "inbound") && detail::count_of(e, "packetsTotal") == 0;
  });
  return list;
}

}  // namespace teleop::hosted::tarnwick_transport
