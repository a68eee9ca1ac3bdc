#pragma once
// Records the host hands the library, as the foreign interfaces carry them
// (members in their serialised order).
#include <cstdint>
#include <string>
#include <vector>

namespace teleop::binding {

// Where to join and as what; the first argument of every handle constructor.
struct SessionConfig {
  std::string meeting_id;          // the room; also the key of the in-process loopback net
  std::string token;               // the room token; never logged or printed
  std::string name;                // display name in the room
  std::string signaling_base_url;  // signalling host; empty takes the default
  std::string robot_id;            // the robot this peer belongs to (on an operator, its own identity)
  bool loopback = false;           // the in-process loopback net: no token, no network
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// Byte layout of a pushed frame; the values are the serialised indices.
enum class PixelFormat : std::int32_t {
  Jpeg = 1,  // the camera's JPEG bytes
  I420 = 2,  // planar 4:2:0, Y then U then V
  Rgb = 3,   // packed 8-bit, width x height x 3 bytes
  Bgr = 4,   // as Rgb with the channels swapped
};

// One frame the host captured itself.
struct PushedFrame {
  std::string label;
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Jpeg;
  std::uint64_t captured_us_ago = 0;  // 0: captured at the call
};

}  // namespace teleop::binding
