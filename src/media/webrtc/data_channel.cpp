// Data channels over webrtcbin's, and the queues the adapter reads from.
#include <fmt/format.h>

#include <mutex>

#include "media/webrtc/internal.hpp"
#include "util/log.hpp"

namespace teleop::media {
namespace webrtc {
namespace {

using WeakDc = std::weak_ptr<DcCore>;
void delete_weak_dc(gpointer d, GClosure*) { delete static_cast<WeakDc*>(d); }

template <class F>
void connect_dc(GstWebRTCDataChannel* c, const char* signal, F* fn, const std::shared_ptr<DcCore>& core) {
  g_signal_connect_data(c, signal, reinterpret_cast<GCallback>(fn), new WeakDc(core), delete_weak_dc,
                        static_cast<GConnectFlags>(0));
}

// On the strand: kept messages go first, in order, once a handler is set.
void hand_over(DcCore& core, std::optional<RtcDataChannelMessage> msg) {
  auto h = core.message_slot.get();
  if (!h) {
    if (!msg) return;
    if (core.early.size() >= DcCore::kEarlyCapacity) {
      core.early.pop_front();
      if (!std::exchange(core.early_overflow_logged, true)) {
        util::log::warn(kWebrtcTarget, "data channel has no message handler: the oldest of {} kept messages dropped",
                        DcCore::kEarlyCapacity);
      }
    }
    core.early.push_back(std::move(*msg));
    return;
  }
  while (!core.early.empty()) {
    auto kept = std::move(core.early.front());
    core.early.pop_front();
    (*h)(std::move(kept));
  }
  if (msg) (*h)(std::move(*msg));
}

void post_message(const std::shared_ptr<DcCore>& core, RtcDataChannelMessage msg) {
  rt::detail::post_from_outside(*core->gate, core->strand, [weak = WeakDc(core), msg = std::move(msg)]() mutable {
    if (auto live = weak.lock()) hand_over(*live, std::move(msg));
  });
}

void on_message_data_cb(GstWebRTCDataChannel*, GBytes* data, gpointer d) {
  auto core = static_cast<WeakDc*>(d)->lock();
  if (!core) return;
  RtcDataChannelMessage msg;
  if (data != nullptr) {  // an absent buffer is an empty message
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
    if (p != nullptr) msg.data.assign(p, p + size);
  }
  post_message(core, std::move(msg));
}

void on_message_string_cb(GstWebRTCDataChannel*, gchar* text, gpointer d) {
  auto core = static_cast<WeakDc*>(d)->lock();
  if (!core) return;
  RtcDataChannelMessage msg;
  msg.is_string = true;
  if (text != nullptr) {
    const std::string_view s(text);
    msg.data.assign(s.begin(), s.end());
  }
  post_message(core, std::move(msg));
}

void fire_open(const std::shared_ptr<DcCore>& core) {
  if (core->opened_fired.exchange(true)) return;
  rt::detail::post_from_outside(*core->gate, core->strand, [weak = WeakDc(core)] {
    auto live = weak.lock();
    if (!live) return;
    if (auto h = live->open_slot.get()) (*h)();
  });
}

void on_open_cb(GstWebRTCDataChannel*, gpointer d) {
  auto core = static_cast<WeakDc*>(d)->lock();
  // Without a handler yet, the open is kept for the one registered later.
  if (core && core->open_slot.get()) fire_open(core);
}

void on_close_cb(GstWebRTCDataChannel*, gpointer d) {
  auto core = static_cast<WeakDc*>(d)->lock();
  if (!core) return;
  rt::detail::post_from_outside(*core->gate, core->strand, [weak = WeakDc(core)] {
    auto live = weak.lock();
    if (!live) return;
    if (auto h = live->close_slot.get()) (*h)();
  });
}

DataChannelState state_of(GstWebRTCDataChannel* c) {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(c, "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    default: return DataChannelState::Closed;  // unnamed states too
  }
}

RtcResult<void> send_result(gboolean ok, GError* err) {
  if (ok != FALSE) return {};
  std::string text = err != nullptr ? err->message : "webrtcbin refused the message";
  if (err != nullptr) g_error_free(err);
  return std::unexpected(RtcAdapterError{RtcAdapterError::DataChannel, std::move(text)});
}

constexpr const char* kCoreKey = "teleop-dc-core";

// webrtcbin 1.22 dereferences the missing SCTP transport of a channel that
// is not open yet instead of refusing: the state is checked here first.
std::optional<RtcAdapterError> refuse_unless_open(GstWebRTCDataChannel* c) {
  const auto s = state_of(c);
  if (s == DataChannelState::Open) return std::nullopt;
  return RtcAdapterError{RtcAdapterError::DataChannel,
                         fmt::format("the data channel is not open ({})", to_text(s))};
}


}  // namespace

DcCore::DcCore(GstWebRTCDataChannel* c, std::shared_ptr<void> keep_runtime, Strand s, rt::detail::WakeGate* g)
    : channel(c), keep(std::move(keep_runtime)), strand(std::move(s)), gate(g) {}

DcCore::~DcCore() = default;

std::shared_ptr<DcCore> DcCore::of(GstWebRTCDataChannel* c, const PcShared& pc) {
  static std::mutex m;  // two threads may wrap one channel at once
  std::lock_guard<std::mutex> lock(m);
  if (auto* held = static_cast<std::shared_ptr<DcCore>*>(g_object_get_data(G_OBJECT(c), kCoreKey))) return *held;
  // The channel owns its core: the handlers live as long as the channel,
  // whoever holds a wrapper.
  auto core = std::make_shared<DcCore>(c, pc.keep, pc.strand, pc.gate);
  g_object_set_data_full(G_OBJECT(c), kCoreKey, new std::shared_ptr<DcCore>(core),
                         [](gpointer p) { delete static_cast<std::shared_ptr<DcCore>*>(p); });
  connect_dc(c, "on-message-data", on_message_data_cb, core);
  connect_dc(c, "on-message-string", on_message_string_cb, core);
  connect_dc(c, "on-open", on_open_cb, core);
  connect_dc(c, "on-close", on_close_cb, core);
  return core;
}

void RtcpQueue::push(std::vector<std::uint8_t> p) {
  std::lock_guard<std::mutex> lock(m);
  if (ended) return;
  if (packets.size() >= kCapacity) packets.pop_front();
  packets.push_back(std::move(p));
  wake.wake();
}

void RtcpQueue::end(std::string text) {
  std::lock_guard<std::mutex> lock(m);
  if (ended) return;
  ended = true;
  end_text = std::move(text);
  wake.wake();
}

rt::Task<std::expected<std::vector<std::uint8_t>, std::string>> RtcpQueue::read() {
  using R = std::expected<std::vector<std::uint8_t>, std::string>;
  // Handed out as it is rather than awaited in a coroutine of its own: GCC 12
  // warns of freeing a packet from inside the frame (-Wfree-nonheap-object)
  // when the packet is held in an extra frame across the wait.
  return rt::detail::wait_until(m, wake, [this]() -> std::optional<R> {
    if (!packets.empty()) {
      R r(std::move(packets.front()));
      packets.pop_front();
      return r;
    }
    if (ended) return R(std::unexpected(end_text));
    return std::nullopt;
  });
}

}  // namespace webrtc

using namespace webrtc;

std::string WebRtcDataChannel::label() const {
  gchar* l = nullptr;
  g_object_get(core_->channel, "label", &l, nullptr);
  std::string s = l != nullptr ? l : "";
  g_free(l);
  return s;
}

DataChannelState WebRtcDataChannel::ready_state() const { return state_of(core_->channel); }

RtcTask<void> WebRtcDataChannel::send(std::vector<std::uint8_t> data) {
  if (auto refused = refuse_unless_open(core_->channel)) co_return std::unexpected(std::move(*refused));
  // webrtcbin 1.22 writes an empty binary message as a zero-length SCTP
  // message the far end never sees: refused rather than lost as a success.
  if (data.empty()) {
    co_return std::unexpected(
        RtcAdapterError{RtcAdapterError::DataChannel, "webrtcbin cannot send an empty binary message"});
  }
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(core_->channel, bytes, &err);
  g_bytes_unref(bytes);
  co_return send_result(ok, err);
}

RtcTask<void> WebRtcDataChannel::send_text(std::string text) {
  if (auto refused = refuse_unless_open(core_->channel)) co_return std::unexpected(std::move(*refused));
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_string_full(core_->channel, text.c_str(), &err);
  co_return send_result(ok, err);
}

void WebRtcDataChannel::on_message(std::function<void(RtcDataChannelMessage)> handler) {
  core_->message_slot.set(std::move(handler));
  rt::detail::post_from_outside(*core_->gate, core_->strand, [weak = WeakDc(core_)] {
    if (auto live = weak.lock()) hand_over(*live, std::nullopt);
  });
}

void WebRtcDataChannel::on_open(std::function<void()> handler) {
  core_->open_slot.set(std::move(handler));
  // An open that came before any handler reaches this one.
  if (state_of(core_->channel) == DataChannelState::Open) fire_open(core_);
}

void WebRtcDataChannel::on_close(std::function<void()> handler) { core_->close_slot.set(std::move(handler)); }

RtcTask<void> WebRtcDataChannel::close() {
  // Closing or closed already: webrtcbin would only log a second close.
  const auto s = state_of(core_->channel);
  if (s == DataChannelState::Closing || s == DataChannelState::Closed) co_return RtcResult<void>{};
  gst_webrtc_data_channel_close(core_->channel);
  co_return RtcResult<void>{};
}

}  // namespace teleop::media
