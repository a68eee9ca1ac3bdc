// The signalling client's text paths on arbitrary input: a received frame
// through the classifier (and, when it reads, back through the writers), the
// URL redaction and the log preview cut. Nothing may crash; a message that
// reads must read back the same after being written; the redaction keeps
// a "secret=" and masks the value after each one it keeps; a cut of a valid text is valid
// and never longer than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/signalling/protoo.hpp"
#include "util/text.hpp"

namespace {

using namespace teleop::sdk;

void check(bool ok) {
  if (!ok) std::abort();
}

void classify(std::string_view text) {
  auto m = protoo_ws::parse_message(text);
  if (!m) return;
  if (auto* q = std::get_if<ProtoServerRequest>(&*m)) {
    // A server request written as our request reads back as the same.
    auto again = protoo_ws::parse_message(protoo_ws::write_request(q->id, q->method, q->data));
    if (!teleop::util::is_valid_utf8(q->method)) return;  // written with U+FFFD
    check(again && std::holds_alternative<ProtoServerRequest>(*again));
    const auto& b = std::get<ProtoServerRequest>(*again);
    check(b.id == q->id && b.method == q->method);
  } else if (auto* r = std::get_if<ProtoResponse>(&*m)) {
    (void)protoo_ws::describe_data(r->data);
    (void)protoo_ws::write_response_error(r->id, r->error_code.value_or(0), r->error_reason.value_or(""));
    auto out = protoo_ws::outcome(*r);
    check(out.has_value() == r->ok);
  }
}

void redact(std::string_view text) {
  const std::string out = signaling::redact_url(text);
  std::size_t in_keys = 0, out_keys = 0;
  for (auto p = text.find("secret="); p != std::string_view::npos; p = text.find("secret=", p + 7)) ++in_keys;
  for (auto p = out.find("secret="); p != std::string::npos; p = out.find("secret=", p + 7)) {
    ++out_keys;
    check(out.compare(p + 7, 3, "***") == 0);
  }
  // A value may swallow a later "secret=", never add one.
  check(out_keys <= in_keys && (in_keys == 0) == (out_keys == 0));
  if (teleop::util::is_valid_utf8(text)) check(teleop::util::is_valid_utf8(out));
}

void cut(std::string_view text) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{160}, std::size_t{500},
                            std::size_t{1000}, text.size() / 2}) {
    const std::string_view c = teleop::util::utf8_prefix(text, limit);
    check(c.size() <= limit || c.size() == text.size());
    check(c.size() <= text.size() && c.data() == text.data());
    check(c.size() + 3 >= std::min(limit, text.size()));
    if (teleop::util::is_valid_utf8(text)) check(teleop::util::is_valid_utf8(c));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  classify(text);
  redact(text);
  cut(text);
  return 0;
}
