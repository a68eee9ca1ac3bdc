// Every benchmark's traffic stays on 127.0.0.1: before anything starts, the
// WebRTC adapter is told to offer ICE that address alone.
#include <cstdlib>

namespace {

const bool kLoopbackIce = [] { return ::setenv("TELEOP_ICE_ADDRESSES", "127.0.0.1", 1) == 0; }();

}  // namespace
