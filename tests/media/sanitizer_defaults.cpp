// What the sanitizers are told about third-party code in this program. Only
// libraries' own frames are named: a report in this project's frames stays a
// failure.

#include "support/asio_tsan.hpp"

// GLib allocates in its library constructor for the life of the process;
// the stack reaches the loader only when unwound in full.
// GStreamer's DTLS element clears OpenSSL's error queue on its own
// streaming threads, which keeps a per-thread error state OpenSSL never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libgstdtls.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// GLib's slice allocator hands blocks freed on one thread to another without
// a primitive the sanitizer sees. It cannot be switched to plain malloc from
// here: GLib reads G_SLICE in its own library constructor. Set in the
// environment, it stalls data channels under ThreadSanitizer and shows
// GStreamer's process-lifetime blocks to LeakSanitizer, so it is left alone;
// the reports land in GLib's frames, named below.

// Frees and copies that uninstrumented libraries make through the sanitizer's
// interceptors are not checked: their reports would only be suppressed below,
// and GCC 12's runtime can deadlock when two threads report at once, which a
// pipeline's threads ending together do.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

// GStreamer, GLib and libnice synchronise through primitives ThreadSanitizer
// does not see (they are not instrumented): races reported inside them only.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libffi.so\n"  // GObject's generic marshaller copies signal arguments through it
         "race:libgio-2.0.so\n"
         "race:libgstreamer-1.0.so\n"
         "race:libgstbase-1.0.so\n"
         "race:libgstwebrtc-1.0.so\n"
         "race:libgstwebrtc.so\n"
         "race:libgstrtp-1.0.so\n"
         "race:libgstrtpmanager.so\n"
         "race:libgstnice.so\n"
         "race:libnice.so\n"
         "race:libgstsctp.so\n"
         "race:libgstsctp-1.0.so\n"
         "race:libgstdtls.so\n"
         "race:libgstcoreelements.so\n"
         "race:libgstapp.so\n"
         "race:libgstapp-1.0.so\n"
         "race:libgstrtp.so\n"
         "race:libgstvpx.so\n"
         "race:libgstvideo-1.0.so\n"
         "race:libgstsrtp.so\n"
         "race:libsrtp2.so\n"
         // NSPR, under libsrtp2's crypto: its locks, made on one streaming
         // thread and taken on another.
         "race:libnspr4.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         TELEOP_ASIO_TSAN_SUPPRESSIONS
         "deadlock:libglib-2.0.so\n"
         "deadlock:libgstreamer-1.0.so\n"
         "deadlock:libgstwebrtc.so\n"
         // GLib's own worker threads (its thread pool) end after the tests.
         "thread:libglib-2.0.so\n";
}
