/*
 * Turns the signalling word lists into constant tables at compile time and answers lookups from
 * them. An enumerator's value is its index into the word arrays, because the header builds each
 * enum from the same list in the same order. Events also get a display-name table and an index by
 * name length, both checked at compile time against kMaxWord and kMaxPerLength.
 */
#include "sdk/vocabulary/vocabulary.hpp"

#include <algorithm>
#include <cstring>

namespace teleop::sdk {
namespace {

// Each list entry becomes only its wire string and a comma, so the braces hold the words in
// enumerator order.
#define TELEOP_WIRE(name, wire) std::string_view(wire),
constexpr std::array<std::string_view, RequestMethod::kCount> kRequestWords{TELEOP_REQUEST_METHODS(TELEOP_WIRE)};
constexpr std::array<std::string_view, RemoteEvent::kCount> kEventWords{TELEOP_REMOTE_EVENTS(TELEOP_WIRE)};
#undef TELEOP_WIRE

constexpr std::size_t kMaxWord = 28;

// Display names, built at compile time from the wire names.
struct Name {
  std::array<char, kMaxWord> text{};
  std::size_t size = 0;
};
constexpr auto kDisplay = [] {
  std::array<Name, RemoteEvent::kCount> out{};
  for (std::size_t i = 0; i < kEventWords.size(); ++i) {
    const auto w = kEventWords[i];
    for (std::size_t c = 0; c < w.size(); ++c) out[i].text[c] = w[c];
    // Only an ASCII lower-case first letter changes, so "abc" becomes "Abc"; the copy above fits
    // because the static_assert below caps every word at kMaxWord bytes.
    if (out[i].text[0] >= 'a' && out[i].text[0] <= 'z') out[i].text[0] = static_cast<char>(out[i].text[0] - 'a' + 'A');
    out[i].size = w.size();
  }
  return out;
}();

// The kinds grouped by the length of their wire name, so a lookup compares
// the bytes of at most a handful of candidates.
constexpr std::size_t kMaxPerLength = 8;
struct Bucket {
  std::array<std::uint8_t, kMaxPerLength> kinds{};
  std::uint8_t count = 0;
};
constexpr auto kByLength = [] {
  std::array<Bucket, kMaxWord + 1> out{};
  for (std::size_t i = 0; i < kEventWords.size(); ++i) {
    auto& b = out[kEventWords[i].size()];
    b.kinds[b.count++] = static_cast<std::uint8_t>(i);
  }
  return out;
}();
static_assert([] {
  for (auto w : kEventWords) {
    if (w.size() > kMaxWord || w.empty()) return false;
  }
  for (const auto& b : kByLength) {
    if (b.count > kMaxPerLength) return false;
  }
  return true;
}());

constexpr std::array<std::string_view, 5> kModeNames{"CONFERENCE", "VIEWER", "SEND_AND_RECV", "RECV_ONLY",
                                                     "SIGNALLING_ONLY"};

}  // namespace

std::string_view RequestMethod::as_str() const { return kRequestWords[value_]; }

std::optional<RemoteEvent> RemoteEvent::from_method(std::string_view method) noexcept {
  // Checked before indexing, since kByLength has only kMaxWord + 1 buckets. An empty method lands
  // in bucket 0, which stays empty because no word may be empty.
  if (method.size() > kMaxWord) return std::nullopt;
  const Bucket& b = kByLength[method.size()];
  for (std::uint8_t i = 0; i < b.count; ++i) {
    const std::string_view w = kEventWords[b.kinds[i]];
    // Comparing w.size() bytes is enough, as every candidate in the bucket has exactly the
    // method's length.
    if (std::memcmp(w.data(), method.data(), w.size()) == 0) return RemoteEvent(static_cast<Kind>(b.kinds[i]));
  }
  return std::nullopt;
}

std::string_view RemoteEvent::method() const { return kEventWords[kind_]; }

std::string_view RemoteEvent::display_name() const { return {kDisplay[kind_].text.data(), kDisplay[kind_].size}; }

ParticipantMode ParticipantMode::parse(std::string_view text) noexcept {
  const auto it = std::find(kModeNames.begin(), kModeNames.end(), text);
  // The distance from the start is the Value, because kModeNames lists the modes in the order
  // Conference through SignallingOnly.
  return it == kModeNames.end() ? ParticipantMode(Unknown) : ParticipantMode(static_cast<Value>(it - kModeNames.begin()));
}

std::string_view ParticipantMode::name() const { return value_ < kModeNames.size() ? kModeNames[value_] : std::string_view{}; }

}  // namespace teleop::sdk
