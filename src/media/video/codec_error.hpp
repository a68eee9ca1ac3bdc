#pragma once
// The error of the video encoders and decoders.
#include <cstdint>
#include <string>

namespace teleop::media {

struct CodecError {
  enum class Kind : std::uint8_t {
    CodecInit = 0,    // "codec init: {text}"
    Encode = 1,       // "encode: {text}"
    Decode = 2,       // "decode: {text}"
    Unsupported = 3,  // "unsupported: {text}"
  };
  Kind kind = Kind::Encode;
  std::string text;

  static CodecError codec_init(std::string text) { return {Kind::CodecInit, std::move(text)}; }
  static CodecError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
  static CodecError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static CodecError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

  std::string message() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace teleop::media
