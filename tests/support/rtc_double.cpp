/*
 * Implements test doubles of the media RTC adapter: an API that hands out peer connections, peer
 * connections whose results come from a script, and data channels and senders. Each double logs
 * its calls as text lines in a CallLog, so tests can check their order. Each also offers setters
 * and emit/deliver methods through which a test injects failures and events. Every double guards
 * its state with its own mutex and calls user handlers only after releasing it, so a handler may
 * call back into the double. Of the coroutine methods, only send_message ever awaits anything.
 */
#include "support/rtc_double.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "util/uuid.hpp"

namespace teleop::support {

using media::RtcAdapterError;
using media::RtcResult;

void CallLog::add(std::string line) {
  std::lock_guard<std::mutex> lock(m_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CallLog::lines() const {
  std::lock_guard<std::mutex> lock(m_);
  return lines_;
}

// Exact whole-line match: "send(3 bytes)" matches, "send" does not.
bool CallLog::contains(std::string_view line) const {
  std::lock_guard<std::mutex> lock(m_);
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

namespace {
// Gives "?" for a value outside the enumerators.
std::string_view sdp_type_name(media::SdpType t) {
  switch (t) {
    case media::SdpType::Offer: return "Offer";
    case media::SdpType::Answer: return "Answer";
    case media::SdpType::Pranswer: return "Pranswer";
    case media::SdpType::Rollback: return "Rollback";
  }
  return "?";
}
}  // namespace

// ---- sender ----

media::RtcTask<void> RtcDoubleSender::add_encoding(std::shared_ptr<media::RtcLocalTrack> track) {
  // Only tracks whose as_any holds an RtcDoubleLocalTrack* are accepted. Any other track gives
  // TypeMismatch and leaves the count unchanged.
  auto any = track->as_any();
  if (std::any_cast<RtcDoubleLocalTrack*>(&any) == nullptr) {
    co_return std::unexpected(RtcAdapterError{RtcAdapterError::TypeMismatch, "add_encoding: foreign track"});
  }
  std::lock_guard<std::mutex> lock(m_);
  // Only counted; the track is not kept.
  ++encodings_;
  co_return RtcResult<void>{};
}

rt::Task<std::size_t> RtcDoubleSender::encoding_count() {
  std::lock_guard<std::mutex> lock(m_);
  co_return encodings_;
}

// ---- data channel ----

media::DataChannelState RtcDoubleChannel::ready_state() const {
  std::lock_guard<std::mutex> lock(m_);
  return state_;
}

// send logs only the byte count, while send_text logs the text itself, e.g. "send_text(hi)". The
// message flag is false for send and true for send_text.
media::RtcTask<void> RtcDoubleChannel::send(std::vector<std::uint8_t> data) {
  auto call = fmt::format("send({} bytes)", data.size());
  return send_message(media::RtcDataChannelMessage{std::move(data), false}, std::move(call));
}

media::RtcTask<void> RtcDoubleChannel::send_text(std::string text) {
  auto call = fmt::format("send_text({})", text);
  return send_message(media::RtcDataChannelMessage{{text.begin(), text.end()}, true}, std::move(call));
}

// Order of checks: the call is logged first, even for sends that fail. Then a scripted failure is
// taken, then the state is checked, then the hold applies. So fail_sends({e1, e2}) makes the next
// two sends return e1 and e2 even on a closed channel, and the third proceeds normally.
media::RtcTask<void> RtcDoubleChannel::send_message(media::RtcDataChannelMessage message, std::string call) {
  calls_.add(std::move(call));
  std::optional<rt::OneshotReceiver<bool>> wait;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!failures_.empty()) {
      auto e = failures_.front();
      failures_.erase(failures_.begin());
      co_return std::unexpected(std::move(e));
    }
    if (state_ != media::DataChannelState::Open) {
      co_return std::unexpected(RtcAdapterError{RtcAdapterError::DataChannel, "the data channel is not open"});
    }
    // A held send registers a oneshot and awaits it outside the lock. Its message reaches `sent_`
    // only after release, so sent() shows held messages only once they are released.
    if (hold_) {
      auto [tx, rx] = rt::oneshot<bool>();
      held_.push_back(std::move(tx));
      wait.emplace(std::move(rx));
    }
  }
  if (wait) (void)co_await wait->recv();
  std::lock_guard<std::mutex> lock(m_);
  sent_.push_back(std::move(message));
  co_return RtcResult<void>{};
}

// Messages delivered before any handler existed are replayed to this one, in arrival order and
// outside the lock. The handler is kept as shared_ptr to const, so deliver can call its copy while
// another thread replaces it.
void RtcDoubleChannel::on_message(std::function<void(media::RtcDataChannelMessage)> handler) {
  calls_.add("on_message");
  std::deque<media::RtcDataChannelMessage> kept;
  std::shared_ptr<const std::function<void(media::RtcDataChannelMessage)>> h;
  {
    std::lock_guard<std::mutex> lock(m_);
    on_message_ = std::make_shared<const std::function<void(media::RtcDataChannelMessage)>>(std::move(handler));
    h = on_message_;
    kept.swap(early_);
  }
  for (auto& m : kept) (*h)(std::move(m));
}

void RtcDoubleChannel::on_open(std::function<void()> handler) {
  calls_.add("on_open");
  std::lock_guard<std::mutex> lock(m_);
  on_open_ = std::make_shared<const std::function<void()>>(std::move(handler));
}

void RtcDoubleChannel::on_close(std::function<void()> handler) {
  calls_.add("on_close");
  std::lock_guard<std::mutex> lock(m_);
  on_close_ = std::make_shared<const std::function<void()>>(std::move(handler));
}

std::vector<media::RtcDataChannelMessage> RtcDoubleChannel::sent() const {
  std::lock_guard<std::mutex> lock(m_);
  return sent_;
}

// hold_sends(false) also releases the sends already waiting; hold_sends(true) affects only later
// sends.
void RtcDoubleChannel::hold_sends(bool hold) {
  {
    std::lock_guard<std::mutex> lock(m_);
    hold_ = hold;
  }
  if (!hold) release_sends();
}

// Swapped out under the lock and sent outside it, so resumed sends can take m_ again. hold_ stays
// as it is, so while it is true, later sends wait again.
void RtcDoubleChannel::release_sends() {
  std::vector<rt::OneshotSender<bool>> held;
  {
    std::lock_guard<std::mutex> lock(m_);
    held.swap(held_);
  }
  for (auto& tx : held) (void)std::move(tx).send(true);
}

std::size_t RtcDoubleChannel::held_sends() const {
  std::lock_guard<std::mutex> lock(m_);
  return held_.size();
}

// Replaces the queue of failures; an empty vector clears it.
void RtcDoubleChannel::fail_sends(std::vector<media::RtcAdapterError> errors) {
  std::lock_guard<std::mutex> lock(m_);
  failures_ = std::move(errors);
}

// The state becomes Open on every call, but on_open's handler runs at most once. open_fired_ is
// set even when no handler is registered yet, so a handler registered after the first open() is
// not called by later opens.
void RtcDoubleChannel::open() {
  std::shared_ptr<const std::function<void()>> h;
  {
    std::lock_guard<std::mutex> lock(m_);
    state_ = media::DataChannelState::Open;
    if (open_fired_) return;
    open_fired_ = true;
    h = on_open_;
  }
  if (h) (*h)();
}

// Runs on_close on every call, even when already closed, unlike close().
void RtcDoubleChannel::close_remote() {
  std::shared_ptr<const std::function<void()>> h;
  {
    std::lock_guard<std::mutex> lock(m_);
    state_ = media::DataChannelState::Closed;
    h = on_close_;
  }
  if (h) (*h)();
}

// Runs on_close only on the change from a state other than Closed; a second close() is logged but
// calls nothing.
media::RtcTask<void> RtcDoubleChannel::close() {
  calls_.add("close");
  std::shared_ptr<const std::function<void()>> h;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (state_ != media::DataChannelState::Closed) h = on_close_;
    state_ = media::DataChannelState::Closed;
  }
  if (h) (*h)();
  co_return media::RtcResult<void>{};
}

// With no handler, up to 256 messages are buffered and the oldest is dropped. After 300 early
// deliveries, the last 256 remain.
void RtcDoubleChannel::deliver(media::RtcDataChannelMessage message) {
  std::shared_ptr<const std::function<void(media::RtcDataChannelMessage)>> h;
  {
    std::lock_guard<std::mutex> lock(m_);
    h = on_message_;
    if (!h) {
      if (early_.size() >= 256) early_.pop_front();
      early_.push_back(std::move(message));
      return;
    }
  }
  (*h)(std::move(message));
}

// ---- peer connection ----

RtcDoublePeerConnection::RtcDoublePeerConnection(RtcScript script)
    : id_(util::uuid_v4()), script_(std::move(script)) {}

// A scripted failure is not used up: every call of that op fails for as long as the script holds
// its entry.
std::optional<RtcAdapterError> RtcDoublePeerConnection::failure(const std::string& op) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = script_.failures.find(op);
  if (it == script_.failures.end()) return std::nullopt;
  return it->second;
}

media::RtcTask<media::SessionDescription> RtcDoublePeerConnection::create_offer() {
  // Logged before the failure check, so failing calls appear in the log too.
  calls_.add("create_offer");
  if (auto f = failure("create_offer")) co_return std::unexpected(*f);
  std::lock_guard<std::mutex> lock(m_);
  co_return media::SessionDescription{media::SdpType::Offer, script_.offer_sdp};
}

media::RtcTask<media::SessionDescription> RtcDoublePeerConnection::create_answer() {
  calls_.add("create_answer");
  if (auto f = failure("create_answer")) co_return std::unexpected(*f);
  std::lock_guard<std::mutex> lock(m_);
  co_return media::SessionDescription{media::SdpType::Answer, script_.answer_sdp};
}

media::RtcTask<void> RtcDoublePeerConnection::set_local_description(media::SessionDescription desc) {
  calls_.add(fmt::format("set_local_description({})", sdp_type_name(desc.sdp_type)));
  if (auto f = failure("set_local_description")) co_return std::unexpected(*f);
  std::lock_guard<std::mutex> lock(m_);
  local_ = std::move(desc);
  co_return RtcResult<void>{};
}

media::RtcTask<void> RtcDoublePeerConnection::set_remote_description(media::SessionDescription desc) {
  calls_.add(fmt::format("set_remote_description({})", sdp_type_name(desc.sdp_type)));
  if (auto f = failure("set_remote_description")) co_return std::unexpected(*f);
  std::lock_guard<std::mutex> lock(m_);
  remote_ = std::move(desc);
  co_return RtcResult<void>{};
}

media::RtcTask<std::shared_ptr<media::RtcRtpSender>> RtcDoublePeerConnection::add_track(
    std::shared_ptr<media::RtcLocalTrack> track, std::vector<std::string>) {
  // The sender takes the track's kind; stream ids are ignored, and the sender is not stored in the
  // connection.
  calls_.add(fmt::format("add_track({})", track->id()));
  if (auto f = failure("add_track")) co_return std::unexpected(*f);
  co_return std::make_shared<RtcDoubleSender>(track->kind());
}

media::RtcTask<std::shared_ptr<media::RtcDataChannel>> RtcDoublePeerConnection::create_data_channel(
    std::string label, std::optional<media::RtcDataChannelInit> init) {
  // A negotiated id shows in the line, e.g. negotiated 3 logs "create_data_channel(ctl, id 3)".
  calls_.add(init && init->negotiated ? fmt::format("create_data_channel({}, id {})", label, *init->negotiated)
                                      : fmt::format("create_data_channel({})", label));
  if (auto f = failure("create_data_channel")) co_return std::unexpected(*f);
  auto ch = std::make_shared<RtcDoubleChannel>(std::move(label), std::move(init));
  std::lock_guard<std::mutex> lock(m_);
  // Kept so that a test can drive the channel through channels().
  channels_.push_back(ch);
  co_return ch;
}

media::RtcTask<void> RtcDoublePeerConnection::add_ice_candidate(media::RtcIceCandidate candidate) {
  calls_.add(fmt::format("add_ice_candidate({})", candidate.candidate));
  if (auto f = failure("add_ice_candidate")) co_return std::unexpected(*f);
  std::lock_guard<std::mutex> lock(m_);
  candidates_.push_back(std::move(candidate));
  co_return RtcResult<void>{};
}

// Each on_* registration replaces the previous handler.
void RtcDoublePeerConnection::on_ice_candidate(std::function<void(std::optional<media::RtcIceCandidate>)> h) {
  calls_.add("on_ice_candidate");
  std::lock_guard<std::mutex> lock(m_);
  on_ice_ = std::move(h);
}
void RtcDoublePeerConnection::on_track(std::function<void(media::RtcTrackEvent)> h) {
  calls_.add("on_track");
  std::lock_guard<std::mutex> lock(m_);
  on_track_ = std::move(h);
}
void RtcDoublePeerConnection::on_data_channel(std::function<void(std::shared_ptr<media::RtcDataChannel>)> h) {
  calls_.add("on_data_channel");
  std::lock_guard<std::mutex> lock(m_);
  on_channel_ = std::move(h);
}
void RtcDoublePeerConnection::on_peer_connection_state_change(std::function<void(media::PeerConnectionState)> h) {
  calls_.add("on_peer_connection_state_change");
  std::lock_guard<std::mutex> lock(m_);
  on_state_ = std::move(h);
}
void RtcDoublePeerConnection::on_ice_connection_state_change(std::function<void(media::IceConnectionState)> h) {
  calls_.add("on_ice_connection_state_change");
  std::lock_guard<std::mutex> lock(m_);
  on_ice_state_ = std::move(h);
}

// Comes straight from the script, with no failure hook.
rt::Task<std::vector<media::RtcTransceiverInfo>> RtcDoublePeerConnection::transceivers() {
  calls_.add("transceivers");
  std::lock_guard<std::mutex> lock(m_);
  co_return script_.transceivers;
}

rt::Task<std::optional<std::shared_ptr<media::RtcRemoteTrack>>> RtcDoublePeerConnection::get_receiver_track_by_mid(
    std::string mid) {
  calls_.add(fmt::format("get_receiver_track_by_mid({})", mid));
  std::lock_guard<std::mutex> lock(m_);
  auto it = script_.receiver_tracks.find(mid);
  // A mid the script lacks gives nullopt, not an error.
  if (it == script_.receiver_tracks.end()) co_return std::nullopt;
  co_return it->second;
}

media::PeerConnectionState RtcDoublePeerConnection::connection_state() const {
  std::lock_guard<std::mutex> lock(m_);
  return state_;
}

media::IceConnectionState RtcDoublePeerConnection::ice_connection_state() const {
  std::lock_guard<std::mutex> lock(m_);
  return ice_state_;
}

// Sets both states to Closed without calling either state handler.
rt::Task<void> RtcDoublePeerConnection::close() {
  calls_.add("close");
  std::lock_guard<std::mutex> lock(m_);
  state_ = media::PeerConnectionState::Closed;
  ice_state_ = media::IceConnectionState::Closed;
  co_return;
}

media::RtcTask<media::RtcTransportSummary> RtcDoublePeerConnection::get_rtt() {
  calls_.add("get_rtt");
  if (auto f = failure("get_rtt")) co_return std::unexpected(*f);
  std::lock_guard<std::mutex> lock(m_);
  co_return summary_;
}

// Each call takes the next queued answer; once the queue is empty, the last answer repeats. So
// set_stats({A, B}) gives A, B, B, B and so on.
media::RtcTask<std::vector<media::RtcStreamStats>> RtcDoublePeerConnection::get_stats() {
  calls_.add("get_stats");
  if (auto f = failure("get_stats")) co_return std::unexpected(*f);
  std::vector<media::RtcStreamStats> answer;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!stats_.empty()) {
      last_stats_ = std::move(stats_.front());
      stats_.pop_front();
    }
    answer = last_stats_;
  }
  co_return answer;
}

// Replaces the queue; the last answer already given is kept.
void RtcDoublePeerConnection::set_stats(std::vector<std::vector<media::RtcStreamStats>> per_call) {
  std::lock_guard<std::mutex> lock(m_);
  stats_.assign(std::make_move_iterator(per_call.begin()), std::make_move_iterator(per_call.end()));
}

std::vector<std::shared_ptr<RtcDoubleChannel>> RtcDoublePeerConnection::channels() const {
  std::lock_guard<std::mutex> lock(m_);
  return channels_;
}
std::optional<media::SessionDescription> RtcDoublePeerConnection::local_description() const {
  std::lock_guard<std::mutex> lock(m_);
  return local_;
}
std::optional<media::SessionDescription> RtcDoublePeerConnection::remote_description() const {
  std::lock_guard<std::mutex> lock(m_);
  return remote_;
}
std::vector<media::RtcIceCandidate> RtcDoublePeerConnection::added_candidates() const {
  std::lock_guard<std::mutex> lock(m_);
  return candidates_;
}
void RtcDoublePeerConnection::set_summary(media::RtcTransportSummary s) {
  std::lock_guard<std::mutex> lock(m_);
  summary_ = s;
}

// Each handler is copied under the lock and called outside it, so a handler
// may register another.
template <class F, class... A>
static void call_copy(std::mutex& m, const F& slot, A&&... a) {
  // The std::function is copied, so replacing the slot during the call does not touch the handler
  // that is running.
  F h;
  {
    std::lock_guard<std::mutex> lock(m);
    h = slot;
  }
  if (h) h(std::forward<A>(a)...);
}

void RtcDoublePeerConnection::emit_ice_candidate(std::optional<media::RtcIceCandidate> c) {
  call_copy(m_, on_ice_, std::move(c));
}
void RtcDoublePeerConnection::emit_track(media::RtcTrackEvent e) { call_copy(m_, on_track_, std::move(e)); }
void RtcDoublePeerConnection::emit_data_channel(std::shared_ptr<media::RtcDataChannel> c) {
  call_copy(m_, on_channel_, std::move(c));
}
// The state is stored before the handler runs, so a handler that reads connection_state() sees the
// new value.
void RtcDoublePeerConnection::emit_state(media::PeerConnectionState s) {
  {
    std::lock_guard<std::mutex> lock(m_);
    state_ = s;
  }
  call_copy(m_, on_state_, s);
}
void RtcDoublePeerConnection::emit_ice_state(media::IceConnectionState s) {
  {
    std::lock_guard<std::mutex> lock(m_);
    ice_state_ = s;
  }
  call_copy(m_, on_ice_state_, s);
}

// ---- api ----

media::RtcTask<std::shared_ptr<media::RtcPeerConnection>> RtcDoubleApi::create_peer_connection(
    media::RtcPeerConnectionConfig config) {
  // The config is recorded even when this call fails. Connections come first from the queue in
  // FIFO order, otherwise fresh, and every one returned is added to `created_`.
  calls_.add(fmt::format("create_peer_connection({} ICE servers)", config.ice_servers.size()));
  std::lock_guard<std::mutex> lock(m_);
  configs_.push_back(config);
  // exchange clears the failure, so only the next call fails.
  if (fail_next_) co_return std::unexpected(*std::exchange(fail_next_, std::nullopt));
  std::shared_ptr<RtcDoublePeerConnection> pc;
  if (!queued_.empty()) {
    pc = queued_.front();
    queued_.erase(queued_.begin());
  } else {
    // A fresh connection made without a script argument.
    pc = std::make_shared<RtcDoublePeerConnection>();
  }
  created_.push_back(pc);
  co_return pc;
}

std::optional<nlohmann::json> RtcDoubleApi::rtp_capabilities() const {
  std::lock_guard<std::mutex> lock(m_);
  return caps_;
}

void RtcDoubleApi::queue(std::shared_ptr<RtcDoublePeerConnection> pc) {
  std::lock_guard<std::mutex> lock(m_);
  queued_.push_back(std::move(pc));
}
void RtcDoubleApi::fail_next(media::RtcAdapterError e) {
  std::lock_guard<std::mutex> lock(m_);
  fail_next_ = std::move(e);
}
// nullopt makes rtp_capabilities() return none.
void RtcDoubleApi::set_capabilities(std::optional<nlohmann::json> caps) {
  std::lock_guard<std::mutex> lock(m_);
  caps_ = std::move(caps);
}
std::vector<std::shared_ptr<RtcDoublePeerConnection>> RtcDoubleApi::created() const {
  std::lock_guard<std::mutex> lock(m_);
  return created_;
}
std::vector<media::RtcPeerConnectionConfig> RtcDoubleApi::configs() const {
  std::lock_guard<std::mutex> lock(m_);
  return configs_;
}

}  // namespace teleop::support
