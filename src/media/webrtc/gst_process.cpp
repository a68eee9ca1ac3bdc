// GStreamer's process-wide state: gst_init once, and the "teleop-gst"
// thread whose GMainLoop serves every pipeline's bus watch.
#include <array>
#include <mutex>
#include <utility>

#include "media/webrtc/internal.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::media::webrtc {
namespace {

struct GstProcess {
  std::optional<std::string> failure;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

GstProcess& process() {
  // The lambda runs once, on the first call from any thread, and its result is kept for the
  // process. A failure is therefore permanent: later calls return the same text and never retry
  // gst_init or the thread.
  static GstProcess* p = [] {
    auto* s = new GstProcess();  // lives for the process: the loop thread runs until exit
    GError* err = nullptr;
    if (gst_init_check(nullptr, nullptr, &err) == FALSE) {
      s->failure = err != nullptr ? std::string(err->message) : std::string("gst_init failed");
      if (err != nullptr) g_error_free(err);
      return s;
    }
    // The loop gets a private context rather than the global default. The thread pushes it as its
    // thread default, so bus watches attached to this context run on "teleop-gst".
    s->context = g_main_context_new();
    s->loop = g_main_loop_new(s->context, FALSE);
    std::string error;
    auto t = util::NamedThread::spawn(
        "teleop-gst",
        [ctx = s->context, loop = s->loop] {
          g_main_context_push_thread_default(ctx);
          g_main_loop_run(loop);
          g_main_context_pop_thread_default(ctx);
        },
        &error);
    // When the spawn fails, the context and loop stay allocated but are never run. ensure_gst then
    // reports the failure text instead of nullopt.
    if (!t.joinable()) {
      s->failure = "cannot start the teleop-gst thread: " + error;
      return s;
    }
    // Detached because the loop runs until process exit and nothing stops or joins it; the
    // GstProcess it reads is never freed.
    t.detach();
    return s;
  }();
  return *p;
}

}  // namespace

std::optional<std::string> ensure_gst() { return process().failure; }

GMainContext* gst_context() { return process().context; }

std::optional<RtcAdapterError> missing_element() {
  static constexpr std::array<std::pair<const char*, const char*>, 8> needed{{
      {"webrtcbin", "gstreamer1.0-plugins-bad"},
      {"nicesrc", "gstreamer1.0-nice"},
      {"appsrc", "gstreamer1.0-plugins-base"},
      {"appsink", "gstreamer1.0-plugins-base"},
      {"rtpvp8pay", "gstreamer1.0-plugins-good"},
      {"rtpopuspay", "gstreamer1.0-plugins-good"},
      {"rtpbin", "gstreamer1.0-plugins-good"},
      {"dtlsenc", "gstreamer1.0-plugins-bad"},
  }};
  // Checked in array order, so only the first missing element is named, even when several packages
  // are absent.
  for (const auto& [element, package] : needed) {
    GstElementFactory* f = gst_element_factory_find(element);
    if (f == nullptr) {
      return RtcAdapterError{RtcAdapterError::Rtc,
                             fmt::format("GStreamer element {} missing (install {})", element, package)};
    }
    // gst_element_factory_find returns a reference, which is dropped once presence is known.
    gst_object_unref(f);
  }
  return std::nullopt;
}

void teardown_later(GstElement* pipeline) {
  if (pipeline == nullptr) return;
  util::BlockingPool::Job job = [pipeline] {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  };
  // When the pool refuses the job, it runs right here, synchronously, so the pipeline is still set
  // to NULL and released.
  if (!util::BlockingPool::instance().submit(job)) job();
}

}  // namespace teleop::media::webrtc
