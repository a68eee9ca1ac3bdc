/*
 * Wraps the library's room client so that blocking test code can join a room, send on its two data
 * producers, publish video and wait on what the room delivers. join builds the client and starts a
 * one-thread runtime whose task reads room events before the join begins. It then runs the join
 * under kJoinLimit, copies the join's results into the shared State, and spawns a second task that
 * records signalling notifications. The two tasks and the public calls meet in State: its mutex
 * guards the notifications, errors, video consumers, closed ids and lag count, and its condition
 * variable wakes every waiter on a change. Each blocking call runs a coroutine through block_on on
 * the test's runtime, and leave cancels both tasks, waits for them to end, then closes what the
 * join opened.
 */
#include "mini_room.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "media/abs_capture_time.hpp"
#include "rt/cancellation.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "sdk/signalling/transport.hpp"

namespace teleop::testsupport {

using nlohmann::json;

namespace {

// Yields nullptr when `j` is not an object or lacks `key`, so callers can probe any JSON value
// without an exception from the lookup.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
// The fallback also covers a member of the wrong type: {"uri": 3} with fallback "" gives "".
std::string text_or(const json& j, const char* key, std::string fallback) {
  const json* m = member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : fallback;
}
// Only an unsigned JSON number counts, so a negative or floating value returns the fallback:
// {"id": -1} with fallback 0 gives 0.
std::uint64_t unsigned_or(const json& j, const char* key, std::uint64_t fallback) {
  const json* m = member(j, key);
  return m != nullptr && m->is_number_unsigned() ? m->get<std::uint64_t>() : fallback;
}

// The sleep between polls in wait_producers_open and wait_consumers.
constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

// Held through a shared_ptr by the MiniClient and by each task, so a task that outlives leave's
// bounded wait still has its state.
struct MiniClient::State {
  std::shared_ptr<rt::Runtime> runtime;
  // The event task's own: the adapter posts each received message to the
  // runtime that runs the room client, and a reader queued behind a burst of
  // them there would fall behind the broadcast.
  std::shared_ptr<rt::Runtime> events_runtime;
  std::string peer_id;
  MiniOptions options;
  std::shared_ptr<sdk::RoomClient> client;
  // Ends the wrapper's own tasks.
  rt::CancellationToken stop;

  // Set once by the join, read-only afterwards.
  std::shared_ptr<sdk::SignalingClient> signaling;
  std::shared_ptr<sdk::DataProducer> reliable;
  std::shared_ptr<sdk::DataProducer> unreliable;
  // The join's transport parameters, or null JSON when the client's slot was empty.
  json send_params;
  json recv_params;
  bool left = false;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Every notification since the task started is kept for the session, so wait_notification also
  // finds one that arrived before it was called.
  std::vector<std::shared_ptr<const sdk::ProtoNotification>> notifications;
  std::vector<std::string> errors;
  std::vector<MiniVideoConsumer> video_consumers;
  std::set<std::string> closed_consumers;  // by consumerClosed
  // The sum of the `missed` counts of every Lagged error the event task saw.
  std::uint64_t lagged = 0;
  // The wrapper's tasks still running. Each ends before its runtime stops:
  // a receiver left parked on a stopped runtime would be woken there by
  // the broadcast's last sender, which may go much later.
  int tasks = 0;

  // Under `m`: notes `id` as closed; the track of its video consumer, if set
  // up, for the caller to end outside the lock.
  std::shared_ptr<media::RemoteRtpTrack> close_consumer(const std::string& id) {
    // The id is kept even when no consumer has it yet, so add_video_consumer can still end a track
    // whose close arrived first.
    closed_consumers.insert(id);
    for (const auto& c : video_consumers)
      if (c.id == id) return c.track;
    return nullptr;
  }

  // An error also wakes waiters, so wait_video_consumers stops waiting as soon as one is recorded.
  void note_error(std::string e) {
    std::lock_guard<std::mutex> g(m);
    errors.push_back(std::move(e));
    cv.notify_all();
  }
};

namespace {

using StatePtr = std::shared_ptr<MiniClient::State>;

// Counts one running task of the wrapper for its life.
class Running {
 public:
  // Counts up under `m` on construction; the destructor counts down and notifies, which is what
  // leave's wait for tasks == 0 watches.
  explicit Running(MiniClient::State& s) : s_(s) {
    std::lock_guard<std::mutex> g(s_.m);
    ++s_.tasks;
  }
  ~Running() {
    std::lock_guard<std::mutex> g(s_.m);
    --s_.tasks;
    s_.cv.notify_all();
  }
  // Not copyable: a copy would count down twice for a single count up.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  MiniClient::State& s_;
};
template <class T>
using Outcome = std::expected<T, std::string>;

// Waits for the next broadcast item or the stop token, whichever comes first: nullopt means
// stopped, otherwise the receiver's own result, which may itself be an error.
template <class T>
rt::Task<std::optional<typename rt::BroadcastReceiver<T>::Result>> next_or_stop(rt::BroadcastReceiver<T>& rx,
                                                                                rt::CancellationToken stop) {
  using namespace rt::asio::experimental::awaitable_operators;
  // The awaitable || gives a variant whose index 0 is the receive's result and index 1 the
  // cancellation; the operation that loses is cancelled.
  auto r = co_await rt::on_strand(rx.recv() || stop.cancelled());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// A consumer the room client resumed: a receiver over its track, stamped
// when its parameters carry the capture-time extension.
void add_video_consumer(const StatePtr& s, const sdk::room_event::AddConsumer& added) {
  MiniVideoConsumer c;
  c.id = added.consumer.id;
  c.producer_id = added.consumer.producerId;
  std::optional<std::uint8_t> stamp_id;
  // Looks for the capture-time URI with a nonzero id among the header extensions; the last match
  // wins, and a missing id or an id of 0 leaves the consumer unstamped.
  if (const json* exts = member(added.consumer.rtpParameters, "headerExtensions"); exts != nullptr && exts->is_array()) {
    for (const auto& e : *exts) {
      if (text_or(e, "uri", "") == media::kAbsCaptureTimeUri && unsigned_or(e, "id", 0) > 0)
        stamp_id = static_cast<std::uint8_t>(unsigned_or(e, "id", 0));
    }
  }
  // Each failure is recorded rather than thrown, and the consumer is then not added, so
  // wait_video_consumers sees the error and returns false.
  if (!added.track) return s->note_error("consumer " + c.id + ": no track");
  auto any = added.track->as_any();
  // Only a WebRTC adapter track can be read: when as_any holds anything else, any_cast yields
  // nullptr.
  auto* web = std::any_cast<media::WebRtcRemoteTrack*>(&any);
  if (web == nullptr) return s->note_error("consumer " + c.id + ": a track of another adapter");
  c.track = (*web)->inner();
  // The extension id is passed only with stamping on; without a match the receiver gets false and
  // 0.
  auto video = media::RemoteVideo::create(c.track, stamp_id.has_value(), stamp_id.value_or(0));
  if (!video) return s->note_error("consumer " + c.id + ": the decoder did not start");
  c.video = std::move(*video);
  c.stamped = stamp_id.has_value();
  // A track to end is chosen under the lock but ended after it is released, as in
  // keep_notifications, so end never runs with `m` held.
  std::shared_ptr<media::RemoteRtpTrack> ended;
  {
    std::lock_guard<std::mutex> g(s->m);
    // Closed by the SFU before it was announced here: its reader ends at once.
    if (s->closed_consumers.contains(c.id)) ended = c.track;
    s->video_consumers.push_back(std::move(c));
    s->cv.notify_all();
  }
  if (ended) ended->end();
}

// The room events: data messages to the handler, consumers to receivers.
// `running` comes first: parameters go in reverse order, so it is counted
// down only once the receiver is gone.
rt::Task<void> read_events([[maybe_unused]] std::shared_ptr<Running> running, StatePtr s, sdk::RoomClient::EventReceiver rx) {
  // The handler is copied once; with none set, data messages are still read and then dropped.
  const MiniMessageHandler handler = s->options.on_message;
  // Both are overwritten by the next message, so a handler must copy anything it keeps past its
  // call.
  MiniConsumer from;
  media::RtcDataChannelMessage message;
  for (;;) {
    // What is there already is taken without a wait: a wait races the stop
    // token, which costs more than a message, and a bulk exchange would
    // leave the task behind the broadcast.
    auto r = rx.try_recv();
    // Only when nothing is queued does the task wait, on the receiver and the stop token together.
    if (!r) r = co_await next_or_stop(rx, s->stop);
    // Stopped, or stop seen after a message arrived: the task ends without handling that message.
    if (!r || s->stop.is_cancelled()) co_return;
    // An error result: a lag adds its missed count and the loop goes on; any other error ends the
    // task.
    if (!*r) {
      if (const auto* lag = std::get_if<rt::Lagged>(&r->error())) {
        std::lock_guard<std::mutex> g(s->m);
        s->lagged += lag->missed;
        continue;
      }
      co_return;
    }
    // Three dereferences: the optional, then the result, then the pointer it holds to the event.
    const sdk::RoomEvent& event = ***r;
    if (const auto* d = std::get_if<sdk::room_event::DataChannelMessage>(&event)) {
      if (!handler) continue;
      // Copies kept across messages: their buffers are reused.
      from.peer_id = d->sender_id();
      // Only the word "UNRELIABLE" maps to the unreliable label; any other value maps to the
      // reliable one.
      from.label = d->reliability == "UNRELIABLE" ? sdk::kUnreliableLabel : sdk::kReliableLabel;
      message.data = d->payload;
      message.is_string = !d->is_binary;
      handler(from, message);
    } else if (const auto* c = std::get_if<sdk::room_event::AddConsumer>(&event)) {
      // A consumer the room client resumed; events of any other kind are skipped.
      add_video_consumer(s, *c);
    }
  }
}

// Records each signalling notification and, for consumerClosed, ends the matching video consumer's
// track. Unlike read_events it always waits, and any error, a lag included, ends it.
rt::Task<void> keep_notifications([[maybe_unused]] std::shared_ptr<Running> running, StatePtr s,
                                  rt::BroadcastReceiver<sdk::ProtoNotification> rx) {
  for (;;) {
    auto r = co_await next_or_stop(rx, s->stop);
    if (!r || !*r) co_return;
    std::shared_ptr<media::RemoteRtpTrack> ended;
    {
      std::lock_guard<std::mutex> g(s->m);
      // **r is the shared pointer to the notification, stored as is.
      s->notifications.push_back(**r);
      if ((**r)->method == "consumerClosed") ended = s->close_consumer(text_or((**r)->data, "consumerId", ""));
      s->cv.notify_all();
    }
    // The track is ended only after the lock is released.
    if (ended) ended->end();
  }
}

// Locks the slot, copies its value, and releases the lock when the guard goes out of scope at the
// co_return.
template <class T>
rt::Task<T> copy_of(rt::AsyncMutex<T>& slot) {
  auto g = co_await slot.lock();
  co_return *g;
}

// What the join left in the client's slots, read once.
rt::Task<Outcome<void>> take_joined(StatePtr s) {
  // All five slots are copied before any check, so both parameter sets are stored even when an
  // error is returned.
  auto& c = *s->client;
  s->signaling = co_await copy_of(c.signaling);
  s->reliable = co_await copy_of(c.reliable_producer);
  s->unreliable = co_await copy_of(c.unreliable_producer);
  auto send = co_await copy_of(c.send_transport_params);
  auto recv = co_await copy_of(c.recv_transport_params);
  s->send_params = send.value_or(json());
  s->recv_params = recv.value_or(json());
  if (!s->signaling) co_return std::unexpected(std::string("joined without a signalling client"));
  if (!s->reliable || !s->unreliable) co_return std::unexpected(std::string("joined without data producers"));
  co_return Outcome<void>{};
}

rt::Task<std::size_t> open_consumers(std::shared_ptr<sdk::RoomClient> c) {
  auto map = co_await c->data_consumers.read();
  std::size_t n = 0;
  // A consumer without a channel counts as not open; each bool adds 0 or 1.
  for (const auto& [id, dc] : *map) n += dc->channel && dc->channel->ready_state() == media::DataChannelState::Open;
  co_return n;
}

rt::Task<std::vector<MiniConsumer>> list_consumers(std::shared_ptr<sdk::RoomClient> c) {
  auto map = co_await c->data_consumers.read();
  std::vector<MiniConsumer> out;
  // Lists every data consumer, open or not; a missing label becomes an empty string.
  for (const auto& [id, dc] : *map)
    out.push_back(MiniConsumer{dc->id, dc->dataProducerId, dc->peerId, dc->label.value_or(""), dc->channel});
  co_return out;
}

rt::Task<void> close_all(StatePtr s) {
  // Closes the send peer connection, then the receive one, each only when its transport slot holds
  // one.
  auto send = co_await copy_of(s->client->send_transport);
  auto recv = co_await copy_of(s->client->recv_transport);
  if (send) co_await send->peer_connection()->close();
  if (recv) co_await recv->peer_connection()->close();
}

}  // namespace

std::expected<std::unique_ptr<MiniClient>, std::string> MiniClient::join(std::shared_ptr<rt::Runtime> runtime,
                                                                         std::shared_ptr<media::RtcApi> api,
                                                                         std::string http_base, std::string room,
                                                                         std::string peer_id, MiniOptions options) {
  sdk::ClientConfig config;
  config.meetingId = room;
  config.participantId = peer_id;
  config.participantName = peer_id;
  config.token = "test";
  config.signalingBaseUrl = std::move(http_base);
  config.peer_type = "teleop";
  config.mode = sdk::ParticipantMode::SendAndRecv;
  // create returns the client together with the receiver of its event broadcast, which read_events
  // must hold before join_meeting runs.
  auto [client, events] = sdk::RoomClient::create(std::move(config), std::move(api));

  auto s = std::make_shared<State>();
  s->runtime = std::move(runtime);
  s->peer_id = std::move(peer_id);
  s->options = std::move(options);
  s->client = std::move(client);
  // Made before any early return, so a failed step still destroys it and its destructor runs leave
  // on whatever was set up.
  std::unique_ptr<MiniClient> mini(new MiniClient(s));
  // A thread of its own for the event task, apart from the runtime the test passes in.
  auto events_runtime = rt::Runtime::start("mini-events", 1);
  if (!events_runtime) return std::unexpected(s->peer_id + ": no runtime for the room events");
  s->events_runtime = std::move(*events_runtime);
  // Read from before the join, so that no data message or consumer of the
  // room is missed.
  s->events_runtime->spawn(read_events(std::make_shared<Running>(*s), s, std::move(events)));

  // block_on, timeout and join_meeting nest three results: block_on's, the timeout's and the
  // join's own, unwrapped below in that order.
  auto joined = s->runtime->block_on(rt::timeout(s->client->join_meeting(), kJoinLimit));
  if (!joined) return std::unexpected(s->peer_id + ": the runtime refused the join");
  if (!*joined) return std::unexpected(s->peer_id + ": no join in time");
  if (!**joined) return std::unexpected(s->peer_id + ": " + (**joined).error().display());
  auto taken = s->runtime->block_on(take_joined(s));
  if (!taken) return std::unexpected(s->peer_id + ": the runtime refused the join");
  if (!*taken) return std::unexpected(s->peer_id + ": " + taken->error());
  // Subscribed only here, after the join, so notifications sent during the join are not kept.
  s->runtime->spawn(
      keep_notifications(std::make_shared<Running>(*s), s, s->signaling->subscribe_notifications()));
  return mini;
}

MiniClient::~MiniClient() { leave(); }

void MiniClient::leave() {
  auto& s = *state_;
  // A second call, including the destructor's after an explicit leave, returns here.
  if (s.left) return;
  s.left = true;
  // The room client's tasks first: what is closed next is then no lost link.
  s.client->shutdown.cancel();
  // Then the wrapper's tasks, which see the token in next_or_stop or after each message.
  s.stop.cancel();
  {
    std::unique_lock<std::mutex> lock(s.m);
    (void)s.cv.wait_for(lock, kStepLimit, [&] { return s.tasks == 0; });
  }
  // Only once the tasks are stopped: data producers, then signalling, then both peer connections
  // on the test's runtime.
  s.client->close_data_producers();
  if (s.signaling) s.signaling->close();
  (void)s.runtime->block_on(close_all(state_));
  // The event runtime stops last, after its task ended or the wait ran out.
  if (s.events_runtime) s.events_runtime->shutdown();
}

std::expected<void, std::string> MiniClient::send(bool unreliable, std::vector<std::uint8_t> data) {
  // A MiniClient that join returned always has both producers, since take_joined fails without
  // them.
  const auto& p = unreliable ? state_->unreliable : state_->reliable;
  // Two layers: block_on's result, then the channel's own, each mapped to its own error text.
  auto r = state_->runtime->block_on(p->channel()->send(std::move(data)));
  if (!r) return std::unexpected(std::string("the runtime refused the send"));
  if (!*r) return std::unexpected(r->error().display());
  return {};
}

std::expected<void, std::string> MiniClient::send_text(bool unreliable, std::string text) {
  const auto& p = unreliable ? state_->unreliable : state_->reliable;
  auto r = state_->runtime->block_on(p->channel()->send_text(std::move(text)));
  if (!r) return std::unexpected(std::string("the runtime refused the send"));
  if (!*r) return std::unexpected(r->error().display());
  return {};
}

// The check comes before the deadline test, so a zero limit still looks once.
bool MiniClient::wait_producers_open(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (state_->reliable->channel()->ready_state() == media::DataChannelState::Open &&
        state_->unreliable->channel()->ready_state() == media::DataChannelState::Open)
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool MiniClient::wait_consumers(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each poll blocks on the test's runtime to read the consumer map; a refused block_on ends the
    // wait with false at once.
    auto open = state_->runtime->block_on(open_consumers(state_->client));
    if (open && *open >= n) return true;
    if (!open || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::vector<MiniConsumer> MiniClient::consumers() const {
  auto r = state_->runtime->block_on(list_consumers(state_->client));
  // A refused block_on gives an empty list, not an error.
  return r ? std::move(*r) : std::vector<MiniConsumer>{};
}

std::expected<std::string, std::string> MiniClient::publish(const std::shared_ptr<media::CodecTrack>& track) {
  // The track's sample track goes out as "camera"; on success the producer's id is returned from
  // three nested results.
  auto r = state_->runtime->block_on(
      rt::timeout(state_->client->publish_video_track(track->sample_track(), "camera"), kStepLimit));
  if (!r) return std::unexpected(std::string("the runtime refused the production"));
  if (!*r) return std::unexpected(std::string("publish_video_track: no result in time"));
  if (!**r) return std::unexpected((**r).error().display());
  return (***r)->id;
}

// The outcome is dropped, so a close that fails is not reported.
void MiniClient::close_producer(const std::string& producer_id) {
  (void)state_->runtime->block_on(state_->client->close_producer(producer_id));
}

std::expected<json, std::string> MiniClient::request(const std::string& method, json data) {
  // Goes through the signalling client the join left; block_on, the timeout and the request's own
  // error each give their own message.
  auto r = state_->runtime->block_on(rt::timeout(state_->signaling->request(method, std::move(data)), kStepLimit));
  if (!r) return std::unexpected(std::string("the runtime refused the request"));
  if (!*r) return std::unexpected(method + ": no answer in time");
  if (!**r) return std::unexpected(method + ": " + (**r).error().display());
  return std::move(***r);
}

bool MiniClient::wait_video_consumers(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(state_->m);
  for (;;) {
    // The count is checked first, so enough consumers return true even when an error was also
    // recorded.
    if (state_->video_consumers.size() >= n) return true;
    if (!state_->errors.empty() || std::chrono::steady_clock::now() >= until) return false;
    // A failed set-up is the room client's, which tells nobody: looked at
    // between waits.
    lock.unlock();
    // `m` is released around this call, so the event and notification tasks can take it meanwhile.
    const bool failed = !state_->client->consume_failures().empty();
    lock.lock();
    // After a failed set-up, returns at once with whatever count has been reached.
    if (failed) return state_->video_consumers.size() >= n;
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

std::vector<MiniVideoConsumer> MiniClient::video_consumers() const {
  std::lock_guard<std::mutex> g(state_->m);
  // A copy taken under the lock, so the caller can read it while the event task adds more.
  return state_->video_consumers;
}

std::optional<json> MiniClient::wait_notification(const std::string& method,
                                                  const std::function<bool(const json&)>& pred,
                                                  std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->m);
  std::optional<json> found;
  // The predicate runs with `m` held, oldest notification first, so the first match wins; it must
  // not call methods of this client that take `m`.
  state_->cv.wait_for(lock, limit, [&] {
    for (const auto& n : state_->notifications) {
      if (n->method == method && pred(n->data)) {
        found = n->data;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> MiniClient::errors() const {
  // The room client's failures come first, read without `m`, then the wrapper's own under it.
  auto out = state_->client->consume_failures();
  std::lock_guard<std::mutex> g(state_->m);
  out.insert(out.end(), state_->errors.begin(), state_->errors.end());
  return out;
}

std::uint64_t MiniClient::lagged_events() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->lagged;
}

const std::string& MiniClient::peer_id() const { return state_->peer_id; }
// Set once by the join and not changed afterwards, so these references are returned without the
// lock.
const json& MiniClient::send_parameters() const { return state_->send_params; }
const json& MiniClient::receive_parameters() const { return state_->recv_params; }
const std::shared_ptr<sdk::RoomClient>& MiniClient::room_client() const { return state_->client; }

}  // namespace teleop::testsupport
