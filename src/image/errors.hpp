#pragma once
// The error of the image conversions. The binding layer turns it into the
// host-facing error by its displayed text, and a transport that fails to
// decode carries that text on, so message() is what a host finally reads.
#include <cstdint>
#include <string>
#include <utility>

namespace teleop::image {

// The error of the follower runtime's JPEG and pixel conversions.
struct ImageError {
  enum class Kind : std::uint8_t {
    DecodeFailed = 0,  // "jpeg decode: {message}"
    EncodeFailed = 1,  // "jpeg encode: {message}"
    Invalid = 2,       // "{reason}"
  };
  Kind kind = Kind::Invalid;
  std::string text;

  static ImageError decode_failed(std::string message) { return {Kind::DecodeFailed, std::move(message)}; }
  static ImageError encode_failed(std::string message) { return {Kind::EncodeFailed, std::move(message)}; }
  static ImageError invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }

  std::string message() const;
  friend bool operator==(const ImageError&, const ImageError&) = default;
};

}  // namespace teleop::image
