#pragma once
// Conversions between the three pixel forms of the system: packed 8-bit RGB
// or BGR from the host, planar I420 (what the video encoder eats and the
// camera bank stores) and JPEG (what cameras and recordings hold). Colour
// follows BT.601 with full-range luma and chroma in 14-bit fixed point.
//
// Every function is pure, thread-safe and reports bad input as an
// ImageError; none allocates more than its result (and, for JPEG, the
// codec's own working memory).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/errors.hpp"
#include "image/pixels.hpp"

namespace teleop::image {

inline constexpr std::string_view kRgbShort = "rgb buffer shorter than w*h*3";
inline constexpr std::string_view kRgbTooSmall = "rgb frame smaller than 2x2";
inline constexpr std::string_view kI420Short = "i420 buffer shorter than its planes";
inline constexpr std::string_view kNoJpegInfo = "no jpeg info";

// A decoded image larger than this many bytes of RGB is refused from its
// header, before any pixel memory is taken (8192 x 8192 still fits).
inline constexpr std::uint64_t kMaxDecodedRgbBytes = 256ull * 1024 * 1024;

// Bytes of an I420 image of w x h: w*h luma plus two ceil(w/2)*ceil(h/2)
// chroma planes; none when the count does not fit in 64 bits.
std::optional<std::uint64_t> i420_size(std::uint32_t w, std::uint32_t h);

// Packed RGB (or BGR) rows of w*3 bytes to I420 of the size rounded down to
// even (an odd last column or row is dropped).
[[nodiscard]] std::expected<FramePixels, ImageError> rgb_to_i420(std::span<const std::uint8_t> data, std::uint32_t w,
                                                                 std::uint32_t h, bool bgr);

// A baseline JFIF 1.02 file at the given quality (1..100; 0 acts as 1),
// chroma subsampled 2x2 below quality 90.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> i420_to_jpeg(std::span<const std::uint8_t> data,
                                                                                std::uint32_t w, std::uint32_t h,
                                                                                std::uint8_t quality);

// (width, height): stored for I420 (the bytes are not read), from the
// headers alone for JPEG.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, ImageError> jpeg_info(const FramePixels& pixels);

// I420 comes back sharing its bytes. A 4:2:0 YCbCr JPEG is decoded straight
// to its own planes, cropped to even sides; any other JPEG is decoded to RGB
// and converted. On a smooth picture the two ways agree within a code value;
// at a sharp chroma edge the planes keep the file's chroma, which the RGB
// round trip blurs.
[[nodiscard]] std::expected<FramePixels, ImageError> jpeg_to_i420(const FramePixels& pixels);

// The decoder in use, chosen once per process from TELEOP_JPEG.
std::string_view jpeg_decoder();

// The choice jpeg_decoder makes for a value of TELEOP_JPEG (none when
// unset): the decoder's name and the warning to log, if any.
struct DecoderChoice {
  std::string_view name;
  std::optional<std::string> warning;
};
DecoderChoice choose_jpeg_decoder(std::optional<std::string_view> env);

// The name of the built-in decoder, and the word TELEOP_JPEG names it by.
inline constexpr std::string_view kJpeglib = "jpeglib";

namespace detail {
// i420_to_jpeg the literal way: a full-resolution Y,U,V interleave handed to
// the encoder, which downsamples it again. Kept to prove the fast path
// writes the same file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> i420_to_jpeg_interleaved(
    std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h, std::uint8_t quality);
// i420_to_jpeg with an output buffer that may not grow past `max_bytes`, so
// that an encoder failing part-way through a file can be shown.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> i420_to_jpeg_within(
    std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h, std::uint8_t quality, std::size_t max_bytes);
// jpeg_to_i420 the long way for every file: RGB from the library, converted
// back. Kept to prove the direct way gives the same frame.
[[nodiscard]] std::expected<FramePixels, ImageError> jpeg_to_i420_via_rgb(const FramePixels& pixels);
}  // namespace detail

}  // namespace teleop::image
