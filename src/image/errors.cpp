/*
 * Formats an ImageError's text with a prefix chosen by its kind.
 */
#include "image/errors.hpp"

namespace teleop::image {

std::string ImageError::message() const {
  switch (kind) {
    case Kind::DecodeFailed: return "jpeg decode: " + text;
    case Kind::EncodeFailed: return "jpeg encode: " + text;
    case Kind::Invalid: return text;
  }
  // Reached only for a kind outside the enumerators.
  return text;
}

}  // namespace teleop::image
