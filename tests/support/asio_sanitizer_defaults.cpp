// What ThreadSanitizer is told in test programs that run the room stack's
// runtime but no GStreamer; those that do take media/sanitizer_defaults.cpp.
#include "asio_tsan.hpp"

extern "C" const char* __tsan_default_suppressions() { return TELEOP_ASIO_TSAN_SUPPRESSIONS; }
