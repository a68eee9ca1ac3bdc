#pragma once
// webrtcbin's promises as awaitable results: an operation registers a
// waiting slot on the peer connection, and the promise's change function
// (or its drop) completes it.
#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

#include "media/webrtc/internal.hpp"
#include "media/webrtc/signals_internal.hpp"

namespace teleop::media::webrtc {

RtcAdapterError rtc_error(std::string text);

// The promise field that asks for the whole reply (statistics). The reply
// tells it from a description field by its address, so it is one object
// for every file, not a constant each file may copy.
extern const char* const kStatsReply;

struct PromiseCtx {
  WeakPc pc;
  std::uint64_t id;
  const char* field;  // the reply's description field, or null
};

void on_promise(GstPromise* p, gpointer d);
void drop_promise_ctx(gpointer d);

// Runs one webrtcbin operation that answers through a promise.
template <class Emit>
RtcTask<Reply> run_promise(std::shared_ptr<PcShared> pc, const char* field, Emit emit) {
  auto slot = pc->wait_slot();
  if (!slot) co_return std::unexpected(rtc_error(slot.error()));
  auto& [id, rx] = *slot;
  GstPromise* p = gst_promise_new_with_change_func(on_promise, new PromiseCtx{pc, id, field}, drop_promise_ctx);
  emit(p);
  gst_promise_unref(p);
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(rtc_error("the peer connection closed"));
  co_return std::move(*r);
}

}  // namespace teleop::media::webrtc
