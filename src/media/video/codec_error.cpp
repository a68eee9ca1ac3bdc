/*
 * Renders a codec error as its text behind a prefix naming its kind.
 */
#include "media/video/codec_error.hpp"

namespace teleop::media {

std::string CodecError::message() const {
  switch (kind) {
    case Kind::CodecInit: return "codec init: " + text;
    case Kind::Encode: return "encode: " + text;
    case Kind::Decode: return "decode: " + text;
    case Kind::Unsupported: return "unsupported: " + text;
  }
  // A kind outside the four named values gets the bare text, without a prefix.
  return text;
}

}  // namespace teleop::media
