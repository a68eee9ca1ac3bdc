#pragma once
// What the meeting knows about each local video track it publishes (screen
// share or not, the rid of the first simulcast layer, the layers), read back
// by the room client's outbound statistics. Process-wide, keyed by text;
// entries are never removed.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/signalling/json_helpers.hpp"

namespace teleop::sdk {

struct LayerSetting {
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  friend bool operator==(const LayerSetting&, const LayerSetting&) = default;
};

// One track's settings. Each field has its own lock (the flag is atomic), so
// writers of different fields never wait on each other.
class TrackSettings {
 public:
  std::atomic<bool> share{false};

  mutable std::shared_mutex rid_mutex;
  std::optional<std::string> rid;
  mutable std::shared_mutex encodings_mutex;
  std::optional<std::vector<EncodingSetting>> encodings;

  // Carried in every snapshot; nothing writes them yet.
  mutable std::shared_mutex layers_mutex;
  std::map<std::string, LayerSetting> layers;
  mutable std::shared_mutex label_mutex;
  std::optional<std::string> label;
  std::uint64_t reserved64 = 0;
  std::uint32_t reserved32_a = 0;
  std::uint32_t reserved32_b = 0;
};

// A copy of one entry, consistent field by field but not across fields.
struct TrackSettingsSnapshot {
  std::optional<std::string> label;
  std::optional<std::string> rid;
  std::optional<std::vector<EncodingSetting>> encodings;
  std::map<std::string, LayerSetting> layers;
  std::uint64_t reserved64 = 0;
  std::uint32_t reserved32_a = 0;
  std::uint32_t reserved32_b = 0;
  bool share = false;
  friend bool operator==(const TrackSettingsSnapshot&, const TrackSettingsSnapshot&) = default;
};

namespace track_settings {

// The key's entry, created with initial values when missing; concurrent first
// calls for one key all get the same entry.
std::shared_ptr<TrackSettings> entry(std::string_view key);
// An empty key does nothing.
void set_share(std::string_view key, bool share);
// An empty key does nothing. The rid is replaced when it differs; the layers
// only when none are stored or their number changes, and never by an empty
// list.
void set_encodings(std::string_view key, std::string_view rid, const std::vector<EncodingSetting>& encodings);
// "a:b", or a alone when b is empty.
std::string key(std::string_view a, std::string_view b);
std::optional<TrackSettingsSnapshot> get(std::string_view key);

}  // namespace track_settings
}  // namespace teleop::sdk
