#pragma once
// Every test's traffic stays on 127.0.0.1: a program that includes this tells
// the WebRTC adapter, before anything starts, to offer ICE that address
// alone, also when it runs outside ctest.
#include <cstdlib>

namespace teleop::testing {

inline const bool kLoopbackIce = [] { return ::setenv("TELEOP_ICE_ADDRESSES", "127.0.0.1", 1) == 0; }();

}  // namespace teleop::testing
