/*
 * Implements the redaction rules. Keys are normalised by `comparable_key` and looked up in the key
 * sets. `format_attributes` builds a new map in which each entry is dropped, masked or copied, and
 * it runs `strip_keys` over JSON values that parse. `mask_value` keeps a head and a tail of the
 * text around the mask string.
 */
#include "sdk/tracer/redact.hpp"

#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::sdk::redact {
namespace {

// The only non-ASCII byte sequence that `comparable_key` folds, to 'k'.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

bool in(const KeySet& set, std::string_view key) {
  // An empty set matches nothing, so the key is not normalised at all.
  if (set.empty()) return false;
  const auto k = comparable_key(key);
  return k && set.contains(*k);
}

// Byte offset of the character `n` characters into valid UTF-8 `s`.
std::size_t offset_of(std::string_view s, std::uint64_t n) {
  std::size_t i = 0;
  // Example: in "héllo" with n = 2, 'h' takes one byte and 'é' two, so the result is 3.
  for (; i < s.size() && n > 0; --n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

const KeySet& default_mask_keys() {
  static const KeySet keys{"token",    "jwt",        "apikey",      "authtoken",    "secret",
                           "sessionid", "password",  "credential",  "accesstoken",  "refreshtoken",
                           "id",        "signalingurl", "signalingbaseurl", "securekey"};
  return keys;
}

const KeySet& default_drop_keys() {
  static const KeySet keys{"consumerid", "producerid", "transportid", "method"};
  return keys;
}

std::optional<std::string> comparable_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
    } else if (key.substr(i, kKelvin.size()) == kKelvin) {
      out.push_back('k');
      i += kKelvin.size();
    } else {
      // Any other non-ASCII byte means no key in the sets can match.
      return std::nullopt;
    }
  }
  return out;
}

std::string mask_value(std::string_view text, const MaskStyle& style) {
  if (style.mode == MaskMode::Full) return std::string(kRedacted);
  const std::string s = util::lossy_utf8(text);
  std::uint64_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  // Auto mode fully redacts short values: with threshold 8, a 6-character value becomes
  // "[REDACTED]".
  if (style.mode == MaskMode::Auto && chars <= style.threshold) return std::string(kRedacted);
  const std::uint64_t keep = style.keep;
  // Something must stay hidden. Example: "abcdefghi" (9 characters) with keep 3 gives "abc***ghi".
  // With keep 5, 10 >= 9, so the whole value is redacted.
  if (chars == 0 || 2 * keep >= chars) return std::string(kRedacted);
  const std::size_t head = offset_of(s, keep);
  const std::size_t tail = offset_of(s, chars - keep);
  std::string out;
  out.reserve(head + style.mask.size() + (s.size() - tail));
  out.append(s, 0, head);
  out += style.mask;
  out.append(s, tail);
  return out;
}

nlohmann::json strip_keys(const nlohmann::json& value, const KeySet& drop_keys) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (in(drop_keys, it.key())) continue;
      // Dropped keys vanish at every depth; kept keys keep their original spelling, and their
      // values are processed recursively.
      out[it.key()] = strip_keys(it.value(), drop_keys);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(strip_keys(e, drop_keys));
    return out;
  }
  return value;
}

Attributes format_attributes(const Attributes& attrs, const KeySet& mask_keys, const KeySet& drop_keys,
                             const MaskStyle& style) {
  Attributes out;
  for (const auto& [key, value] : attrs) {
    const auto k = comparable_key(key);
    // Drop is checked before mask, so a key in both sets is removed.
    if (k && drop_keys.contains(*k)) continue;
    if (k && mask_keys.contains(*k)) {
      // Json is masked as the text it is, never parsed: a secret inside a
      // broken JSON text must not leak through a parse error.
      const bool textual = value.kind() == AttributeValue::Kind::Text || value.kind() == AttributeValue::Kind::Json;
      // A non-text value is masked as its text form and stored as Text from then on.
      std::string masked = mask_value(textual ? std::string_view(value.text()) : attribute_value_text(value), style);
      out.emplace(key, value.kind() == AttributeValue::Kind::Json ? AttributeValue::Json(std::move(masked))
                                                                  : AttributeValue::Text(std::move(masked)));
      continue;
    }
    if (value.kind() == AttributeValue::Kind::Json) {
      // JSON that fails to parse falls through and is copied unchanged.
      if (auto parsed = util::json::parse(value.text())) {
        out.emplace(key, AttributeValue::Json(util::json::dump(strip_keys(*parsed, drop_keys))));
        continue;
      }
    }
    out.emplace(key, value);
  }
  return out;
}

}  // namespace teleop::sdk::redact
