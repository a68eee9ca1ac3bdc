// Any byte string decodes to a frame or an error, and an accepted frame
// survives re-encoding: byte for byte where the layout has one spelling,
// otherwise as the same decoded value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/wire.hpp"

using teleop::protocol::FrameKind;
using teleop::protocol::WireSchema;

namespace {

using namespace teleop;
using namespace teleop::protocol::wire;

// Inputs that can come back in a different spelling: JSON bodies (white
// space, key order, number forms), flags bits 4-7, and deadman bytes other
// than 0 and 1. Absent codes written as present values already read back as
// absent, so they re-encode to the same bytes.
bool byte_exact_expected(std::string_view in, const Frame& f) {
  switch (kind_of(f)) {
    case FrameKind::Descriptor:
    case FrameKind::Event:
    case FrameKind::Stats: return false;
    case FrameKind::StateFrame: return (static_cast<std::uint8_t>(in[26]) & 0xF0) == 0;
    case FrameKind::Heartbeat: return static_cast<std::uint8_t>(in[5]) <= 1;
    default: return true;
  }
}

// A frame reused across inputs, as the receive gate keeps one: decoding into
// it must give exactly what a fresh decode gives, whatever it held before.
Frame g_reused;

void check(const WireSchema& schema, std::string_view in) {
  auto first = decode(schema, in);
  auto into = decode_into(schema, in, g_reused);
  if (first.has_value() != into.has_value()) std::abort();
  if (first && !(g_reused == *first)) std::abort();
  if (!first && !(into.error() == first.error())) std::abort();
  if (!first) {
    (void)first.error().message();
    return;
  }
  const std::string again = encode(schema, *first);
  if (byte_exact_expected(in, *first) && again != in) std::abort();
  auto second = decode(schema, again);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The receiver's fingerprint is taken from the input so that schema-checked
  // kinds get past the fingerprint check; one fixed schema keeps the
  // mismatch path exercised.
  std::uint32_t fp = 0;
  if (size >= 5)
    fp = std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8 | std::uint32_t(data[3]) << 16 |
         std::uint32_t(data[4]) << 24;
  for (std::size_t n : {0, 1, 6}) check(WireSchema{n, fp}, in);
  check(WireSchema{1, 0x11223344}, in);
  return 0;
}
