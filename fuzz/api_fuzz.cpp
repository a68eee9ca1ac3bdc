// Untrusted answers of the REST service, without HTTP: a status and body
// bytes through the error-body reader and the answer readers, and arbitrary
// bytes through the id check. Nothing may crash, an excerpt is never longer
// than 300 characters and "...", and an accepted id is safe in a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/readers.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void id(std::string_view bytes) {
  const auto r = teleop::api::check_id("start conversion", bytes);
  if (!r) {
    check(r.error().message().ends_with(" is not a usable id"));
    return;
  }
  check(!r->empty());
  for (const char c : *r) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~' || c == '%';
    check(plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  id(body);
  if (!teleop::util::is_valid_utf8(body)) return 0;

  const auto e = teleop::api::read_error_body(body);
  const std::string cut = teleop::api::excerpt(body);
  check(chars(cut) <= teleop::api::kExcerptChars + 3);
  check(teleop::util::is_valid_utf8(cut));
  (void)teleop::api::ApiError{"create room", status, e.code, e.text}.message();

  auto answer = teleop::api::read_answer(std::string(body));
  if (!answer) return 0;
  (void)teleop::api::read_room_id(*answer);
  (void)teleop::api::read_recording("start cloud recording", *answer);
  (void)teleop::api::read_conversions(*answer);
  return 0;
}
