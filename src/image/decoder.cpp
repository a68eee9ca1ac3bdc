/*
 * Turns TELEOP_JPEG into a decoder choice. Every value yields jpeglib, and only the warning
 * differs; jpeg_decoder logs that warning once per process.
 */
#include <cstdlib>
#include <mutex>

#include "image/image.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::image {

DecoderChoice choose_jpeg_decoder(std::optional<std::string_view> env) {
  std::string_view raw = env.value_or("");
  // Invalid UTF-8 counts as unset, so it is never quoted into a warning.
  if (!util::is_valid_utf8(raw)) raw = {};
  const std::string_view trimmed = util::trim_ascii_whitespace(raw);
  std::string word(trimmed);
  for (char& c : word) {
    // ASCII-only lowercasing, so "TurboJPEG" matches "turbojpeg".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word.empty() || word == kJpeglib) return {kJpeglib, std::nullopt};
  if (word == "turbojpeg" || word == "turbo") {
    return {kJpeglib, "TELEOP_JPEG asks for the TurboJPEG decoder, which this build does not include; using jpeglib"};
  }
  // The warning quotes the trimmed value in its original case.
  return {kJpeglib, "TELEOP_JPEG=" + util::quoted(trimmed) +
                        " is not one of \"jpeglib\" or \"turbojpeg\"; using jpeglib"};
}

std::string_view jpeg_decoder() {
  static std::once_flag once;
  static std::string_view name;
  // Later calls skip the lambda and return the cached name, so the variable is read and the
  // warning logged at most once.
  std::call_once(once, [] {
    const char* env = std::getenv("TELEOP_JPEG");
    auto choice = choose_jpeg_decoder(env ? std::optional<std::string_view>(env) : std::nullopt);
    if (choice.warning) util::log::warn(util::log::kTeleop, "{}", *choice.warning);
    name = choice.name;
  });
  return name;
}

}  // namespace teleop::image
