#pragma once
// Redaction of tracer attributes before any output that does not take raw
// attributes sees them: values under secret-like keys are masked, entries
// naming SFU objects and protoo methods are removed (also inside JSON
// values). The caller's attributes are never changed.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sdk/tracer/attributes.hpp"

namespace teleop::sdk {

using KeySet = std::set<std::string, std::less<>>;

enum class MaskMode : std::uint8_t { Full = 0, Partial = 1, Auto = 2 };

struct MaskStyle {
  std::string mask = "***";
  std::uint32_t keep = 3;
  std::uint32_t threshold = 8;
  MaskMode mode = MaskMode::Auto;
};

namespace redact {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The 14 keys whose values are masked and the 4 whose entries are dropped.
const KeySet& default_mask_keys();
const KeySet& default_drop_keys();

// The key as the sets are compared with it, or absent when it can match no
// key of theirs. Keys are compared under full Unicode lower-casing. Every key
// in the sets is ASCII, and the only non-ASCII character whose full
// lower-case form is all ASCII is U+212A KELVIN SIGN (to "k"); so ASCII
// lower-casing plus that one mapping decides every match exactly, and a key
// with any other non-ASCII character (or bytes that are not UTF-8) matches
// nothing.
std::optional<std::string> comparable_key(std::string_view key);

Attributes format_attributes(const Attributes& attrs, const KeySet& mask_keys, const KeySet& drop_keys,
                             const MaskStyle& style);
// Characters are Unicode scalar values of the text read as lossy UTF-8, so
// the result is always valid UTF-8.
std::string mask_value(std::string_view text, const MaskStyle& style);
nlohmann::json strip_keys(const nlohmann::json& value, const KeySet& drop_keys);

}  // namespace redact
}  // namespace teleop::sdk
