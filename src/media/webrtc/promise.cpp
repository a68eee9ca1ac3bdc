// Promise plumbing: the replies of webrtcbin's promises, and the peer
// connection's waiting operations they complete.
#include <fmt/format.h>

#include "media/webrtc/promise_internal.hpp"
#include "media/webrtc/sdp_internal.hpp"

namespace teleop::media::webrtc {

RtcAdapterError rtc_error(std::string text) { return RtcAdapterError{RtcAdapterError::Rtc, std::move(text)}; }

const char* const kStatsReply = "stats";

// Called once webrtcbin answers the promise. If the peer connection is gone, the answer is
// dropped. An error field in the reply wins over everything else. A stats field is matched by the
// pointer's address, not its text. A null field completes with an empty Reply. A description field
// must yield a description, or the wait ends in an error.
void on_promise(GstPromise* p, gpointer d) {
  auto* ctx = static_cast<PromiseCtx*>(d);
  auto pc = ctx->pc.lock();
  if (!pc) return;
  const GstStructure* reply = gst_promise_get_reply(p);
  // Starts as an empty success, which a null field leaves unchanged.
  RtcResult<Reply> r = Reply{};
  GError* err = nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error") &&
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr) && err != nullptr) {
    r = std::unexpected(rtc_error(err->message));
    g_error_free(err);
  } else if (ctx->field == kStatsReply) {
    // The promise owns its reply, so the structure is copied and freed with the last shared_ptr.
    if (reply != nullptr) r->stats = std::shared_ptr<GstStructure>(gst_structure_copy(reply), gst_structure_free);
  } else if (ctx->field != nullptr) {
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply != nullptr) {
      gst_structure_get(reply, ctx->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
    if (desc == nullptr) {
      r = std::unexpected(rtc_error(fmt::format("webrtcbin gave no {}", ctx->field)));
    } else {
      r->sdp = sdp_text(desc->sdp);
      gst_webrtc_session_description_free(desc);
    }
  }
  // complete ignores an id that fail_all or an earlier completion already took.
  pc->complete(ctx->id, std::move(r));
}

// Runs when the promise is freed, whether or not it was answered. If on_promise already completed
// this id, complete finds nothing and returns.
void drop_promise_ctx(gpointer d) {
  auto* ctx = static_cast<PromiseCtx*>(d);
  // A promise webrtcbin dropped unanswered still ends the wait.
  if (auto pc = ctx->pc.lock()) pc->complete(ctx->id, std::unexpected(rtc_error("webrtcbin dropped the operation")));
  // The context is owned by the promise from run_promise onward and is freed only here.
  delete ctx;
}

// The receiver is returned with the id. A recorded failure takes precedence over closure, and ids
// only increase, so an id is never reused.
std::expected<std::pair<std::uint64_t, rt::OneshotReceiver<RtcResult<Reply>>>, std::string> PcShared::wait_slot() {
  auto [tx, rx] = rt::oneshot<RtcResult<Reply>>();
  std::lock_guard<std::mutex> lock(m);
  if (failure) return std::unexpected(*failure);
  if (closed) return std::unexpected(std::string("the peer connection is closed"));
  const auto id = next_pending++;
  pending.emplace(id, std::move(tx));
  return std::pair{id, std::move(rx)};
}

// The sender is moved out under the lock but sends only after the lock is released. A second
// completion of the same id finds nothing.
void PcShared::complete(std::uint64_t id, RtcResult<Reply> r) {
  std::optional<PendingSender> tx;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    tx.emplace(std::move(it->second));
    pending.erase(it);
  }
  (void)std::move(*tx).send(std::move(r));
}

// With closing, the connection is marked closed and its tracks and RTCP queues are ended too.
// Otherwise only the first failure text is kept. Either way every pending wait fails with `text`.
void PcShared::fail_all(const std::string& text, bool closing) {
  std::map<std::uint64_t, PendingSender> waiting;
  std::vector<std::shared_ptr<RemoteRtpTrack>> tracks;
  std::vector<std::shared_ptr<RtcpQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(m);
    if (closing) {
      closed = true;
    } else if (!failure) {
      failure = text;
    }
    // Swapping out the pending map makes any later complete for these ids a no-op.
    waiting.swap(pending);
    if (closing) {
      for (auto& [mid, t] : tracks_by_mid) tracks.push_back(t);
      for (auto& [mid, t] : latch) tracks.push_back(t);
      queues.swap(rtcp_queues);
    }
  }
  // The senders, tracks and queues are ended after the lock is released.
  for (auto& [id, tx] : waiting) (void)std::move(tx).send(std::unexpected(rtc_error(text)));
  for (auto& t : tracks) t->end();
  for (auto& q : queues) q->end(text);
}

}  // namespace teleop::media::webrtc
