// The SDK tracer's text paths and the signalling readers on arbitrary input:
// attribute maps (JSON texts, keys with non-ASCII and invalid UTF-8, extreme
// floats) through redaction and the console line builder; texts through the
// vocabulary lookups and the ICE urls reader. Nothing may crash, and every
// line produced must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/ice_server.hpp"
#include "sdk/tracer/console.hpp"
#include "sdk/tracer/redact.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace {

using teleop::sdk::AttributeValue;
using teleop::sdk::Attributes;

// Splits the input at 0xFF bytes into fields.
struct Fields {
  std::string_view rest;
  std::string_view next() {
    const auto at = rest.find('\xFF');
    const std::string_view f = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    return f;
  }
  bool done() const { return rest.empty(); }
};

AttributeValue value_of(std::string_view field) {
  if (field.empty()) return AttributeValue::Text("");
  const auto kind = static_cast<unsigned char>(field[0]) % 5;
  field.remove_prefix(1);
  switch (kind) {
    case 0: return AttributeValue::Text(std::string(field));
    case 1: return AttributeValue::Bool(!field.empty() && (field[0] & 1) != 0);
    case 2: {
      std::int64_t v = 0;
      std::memcpy(&v, field.data(), std::min(field.size(), sizeof v));
      return AttributeValue::Int(v);
    }
    case 3: {
      double v = 0;
      std::memcpy(&v, field.data(), std::min(field.size(), sizeof v));
      return AttributeValue::Float(v);
    }
    default: return AttributeValue::Json(std::string(field));
  }
}

void check(const std::string& line) {
  if (!teleop::util::is_valid_utf8(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Texts through the lookups.
  if (const auto e = teleop::sdk::RemoteEvent::from_method(in); e && e->method() != in) std::abort();
  if (const auto m = teleop::sdk::ParticipantMode::parse(in); m.value() != teleop::sdk::ParticipantMode::Unknown && m.name() != in) {
    std::abort();
  }
  if (auto v = teleop::util::json::parse(in)) {
    if (auto urls = teleop::media::IceServerConfig::read_urls(*v); urls && v->is_array() && urls->size() != v->size()) {
      std::abort();
    }
  }

  // Attribute maps through redaction and the console lines.
  Fields fields{in};
  Attributes attrs;
  while (!fields.done() && attrs.size() < 64) {
    std::string key(fields.next());
    attrs.insert_or_assign(std::move(key), value_of(fields.next()));
  }
  const Attributes redacted = teleop::sdk::redact::format_attributes(
      attrs, teleop::sdk::redact::default_mask_keys(), teleop::sdk::redact::default_drop_keys(), teleop::sdk::MaskStyle{});
  for (const auto& [key, value] : redacted) {
    if (value.kind() == AttributeValue::Kind::Text && teleop::sdk::redact::comparable_key(key) &&
        teleop::sdk::redact::default_mask_keys().contains(*teleop::sdk::redact::comparable_key(key))) {
      check(value.text());  // masks are always whole characters
    }
  }
  const std::string_view name = in.substr(0, std::min<std::size_t>(in.size(), 16));
  const std::size_t depth = size % 4;
  check(teleop::sdk::console_line::span_start(depth, name, name, redacted));
  check(teleop::sdk::console_line::span_end(depth, name, name, static_cast<std::int64_t>(size), (size & 1) != 0, name, redacted));
  check(teleop::sdk::console_line::event(depth, "", name, redacted));
  check(teleop::sdk::console_line::event(depth, name, name, attrs));
  return 0;
}
