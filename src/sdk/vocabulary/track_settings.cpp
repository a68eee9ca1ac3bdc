/*
 * Keeps a process-wide map from key text to shared TrackSettings objects behind one reader-writer
 * lock. Writers reach an entry through entry(), which creates it on first use, then lock only the
 * field they change; get() never creates an entry and copies each field under that field's own
 * lock.
 */
#include "sdk/vocabulary/track_settings.hpp"

#include <mutex>

namespace teleop::sdk::track_settings {
namespace {

struct Registry {
  std::shared_mutex mutex;
  // std::less<> lets find() take a string_view without building a std::string first.
  std::map<std::string, std::shared_ptr<TrackSettings>, std::less<>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<TrackSettings> entry(std::string_view key) {
  Registry& r = registry();
  {
    // The common case, a key that already exists, needs only the shared lock.
    std::shared_lock read(r.mutex);
    if (auto it = r.entries.find(key); it != r.entries.end()) return it->second;
  }
  std::unique_lock write(r.mutex);
  // Another thread may have added it between the two locks.
  auto [it, inserted] = r.entries.try_emplace(std::string(key));
  if (inserted) it->second = std::make_shared<TrackSettings>();
  return it->second;
}

void set_share(std::string_view key, bool share) {
  if (key.empty()) return;
  entry(key)->share.store(share);
}

void set_encodings(std::string_view key, std::string_view rid, const std::vector<EncodingSetting>& encodings) {
  if (key.empty()) return;
  const auto e = entry(key);
  {
    std::unique_lock lock(e->rid_mutex);
    if (!e->rid || *e->rid != rid) e->rid = std::string(rid);
  }
  if (encodings.empty()) return;
  std::unique_lock lock(e->encodings_mutex);
  // Only the count is compared: with two encodings stored, a new list of two with other values
  // leaves the stored pair in place.
  if (!e->encodings || e->encodings->size() != encodings.size()) e->encodings = encodings;
}

std::string key(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!b.empty()) {
    out += ':';
    out += b;
  }
  return out;
}

std::optional<TrackSettingsSnapshot> get(std::string_view key) {
  std::shared_ptr<TrackSettings> e;
  {
    Registry& r = registry();
    std::shared_lock read(r.mutex);
    const auto it = r.entries.find(key);
    if (it == r.entries.end()) return std::nullopt;
    // The shared pointer keeps the entry alive once the registry lock is released, so the field
    // reads below never hold that lock.
    e = it->second;
  }
  TrackSettingsSnapshot s;
  {
    std::shared_lock l(e->label_mutex);
    s.label = e->label;
  }
  {
    std::shared_lock l(e->rid_mutex);
    s.rid = e->rid;
  }
  {
    std::shared_lock l(e->encodings_mutex);
    s.encodings = e->encodings;
  }
  {
    std::shared_lock l(e->layers_mutex);
    s.layers = e->layers;
  }
  s.reserved64 = e->reserved64;
  s.reserved32_a = e->reserved32_a;
  s.reserved32_b = e->reserved32_b;
  s.share = e->share.load();
  return s;
}

}  // namespace teleop::sdk::track_settings
