// The hosted join: the runtime, the meeting, the transport record and its
// shared state, then the join on "teleop-rt" from the calling thread.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "hosted/tarnwick_transport_internal.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "sdk/tracer/levels.hpp"
#include "sdk/tracer/tracer.hpp"
#include "util/forced_unwind.hpp"
#include "util/text.hpp"

namespace teleop::hosted {

namespace {

using namespace std::chrono_literals;

// Used when TELEOP_JOIN_TIMEOUT_S is unset, not valid UTF-8 or not a positive finite number; it
// bounds each timed step of the join on its own (the room join and each subscription), not the
// join as a whole.
constexpr std::chrono::seconds kDefaultJoinTimeout{20};
// note_slow stays silent for any step shorter than this, so only steps of five seconds or more are
// reported.
constexpr std::chrono::seconds kSlowStep{5};
// These two go into every join's metadata, under "sdk" and "sdk_version".
constexpr std::string_view kSdkName = "teleop";
constexpr std::string_view kSdkVersion = "0.1.8";

// Maps the public level onto the tracer's one for one; the return after the switch covers a value
// outside the enum, such as one cast from 9, which falls back to None.
sdk::LogLevel sdk_level(LogLevel level) {
  switch (level) {
    case LogLevel::None: return sdk::LogLevel::None;
    case LogLevel::Error: return sdk::LogLevel::Error;
    case LogLevel::Warn: return sdk::LogLevel::Warn;
    case LogLevel::Info: return sdk::LogLevel::Info;
    case LogLevel::Debug: return sdk::LogLevel::Debug;
    case LogLevel::All: return sdk::LogLevel::All;
  }
  return sdk::LogLevel::None;
}

// The room SDK's tracer takes the handles' level once per process: a later
// join (another session of the same host) must not undo what a host changed.
void set_tracer_level_once(LogLevel level) {
  // A function-local flag, so only the first caller in the process sets the level; a later join
  // asking for Debug after a first join with None leaves None in place.
  static std::once_flag once;
  std::call_once(once, [level] { sdk::tracer::global().set_level(sdk_level(level)); });
}

// robot_id is sent only for a follower with a non-empty id, and role only when set; role "leader"
// with robot_id "r1" gives an object with role, sdk and sdk_version but no robot_id.
nlohmann::json join_metadata(const JoinParams& p) {
  nlohmann::json m = nlohmann::json::object();
  if (p.role == "follower" && !p.robot_id.empty()) m["robot_id"] = p.robot_id;
  if (!p.role.empty()) m["role"] = p.role;
  m["sdk"] = kSdkName;
  m["sdk_version"] = kSdkVersion;
  return m;
}

// Microphone and webcam are off; the metadata is attached last, on the moved config.
sdk::MeetingConfig meeting_config(const JoinParams& p) {
  sdk::MeetingConfig c;
  c.token = p.token;
  c.meetingId = p.meeting_id;
  c.participantName = p.name;
  c.participantId = p.participant_id;
  c.signalingBaseUrl = p.signaling_base_url;
  c.mode = sdk::ParticipantMode::SendAndRecv;
  c.micEnabled = false;
  c.webcamEnabled = false;
  c.autoConsume = true;
  c.preferredProtocol = sdk::PreferredProtocol::UdpOverTcp;
  return std::move(c).set_metadata(join_metadata(p));
}

// The sink for one topic's messages.
void deliver(TopicIndex index, transport::TransportSink& sink, std::string_view from, const nlohmann::json& value) {
  // A value outside the three delivers nothing.
  switch (index) {
    case TopicIndex::Control: sink.on_control(from, value); return;
    case TopicIndex::Record: sink.on_record(from, value); return;
    case TopicIndex::Stats: sink.on_stats(from, value); return;
  }
}

}  // namespace

// Like sdk_level, an out-of-range index falls back, here to the control topic.
std::string_view topic_name(TopicIndex index) {
  switch (index) {
    case TopicIndex::Control: return kControlTopic;
    case TopicIndex::Record: return kRecordTopic;
    case TopicIndex::Stats: return kStatsTopic;
  }
  return kControlTopic;
}

// A broken lock becomes a poisoned error carrying kSharedPoisoned instead of a guard, for callers
// that can hand an error back.
std::expected<SharedGuard, TransportError> lock_shared(SharedState& shared) {
  auto g = shared.lock();
  if (!g) return std::unexpected(TransportError::poisoned(std::string(kSharedPoisoned)));
  return std::move(*g);
}

// For callers with no error to return: the failure is logged at error level under kLogTarget and
// they get nullopt.
std::optional<SharedGuard> lock_shared_or_log(SharedState& shared) {
  auto g = lock_shared(shared);
  if (!g) {
    util::log::error(kLogTarget, "{}", g.error().message());
    return std::nullopt;
  }
  return std::move(*g);
}

std::shared_ptr<transport::TransportSink> take_sink(SharedState& shared) {
  auto g = lock_shared(shared);
  if (!g) {
    // Everything inbound stops here (frames, "_left", "meeting_left"): said
    // once per broken lock rather than for every message.
    if (shared.note_broken_call() == 0) {
      util::log::error(kLogTarget, "{}; inbound messages are dropped", g.error().message());
    }
    // A null sink makes topic_callback drop the message.
    return nullptr;
  }
  // The sink is copied out, so the caller uses it after the guard is gone; it stays null until
  // attach stores one.
  return (*g)->sink;
}

// Widens the concrete transport to the Transport interface; errors pass through unchanged.
std::expected<std::shared_ptr<transport::Transport>, TransportError> connect(JoinParams params) {
  auto t = TarnwickTransport::connect(std::move(params));
  if (!t) return std::unexpected(std::move(t.error()));
  return std::shared_ptr<transport::Transport>(std::move(*t));
}

// The left flag, the warning flag and the budget are separate shared objects, so a spawned publish
// task keeps them alive even after the transport itself is gone.
TarnwickTransport::TarnwickTransport(std::shared_ptr<rt::Runtime> rt, std::string local, std::shared_ptr<sdk::Meeting> m,
                                     std::shared_ptr<SharedState> s)
    : runtime(std::move(rt)),
      local_id(std::move(local)),
      meeting(std::move(m)),
      shared(std::move(s)),
      left_shared(std::make_shared<std::atomic<bool>>(false)),
      publish_warned(std::make_shared<std::atomic<bool>>(false)),
      publish_budget(std::make_shared<PublishBudget>()) {}

TarnwickTransport::~TarnwickTransport() {
  // Every task goes before the meeting it may still use; on one of its own
  // workers (a task held the last reference) the join goes to a short-lived
  // thread.
  stop.cancel();
  if (runtime) runtime->shutdown();
}

std::expected<std::shared_ptr<TarnwickTransport>, TransportError> TarnwickTransport::connect(JoinParams params) {
  // A runtime that cannot start is reported as a join error rather than an internal one.
  auto runtime = rt::Runtime::start(std::string(kRuntimeName), kRuntimeWorkers);
  if (!runtime) return std::unexpected(TransportError::join(runtime.error().text));
  return join_room(std::move(params), std::move(*runtime));
}

std::expected<std::shared_ptr<TarnwickTransport>, TransportError> TarnwickTransport::join_room(
    JoinParams params, std::shared_ptr<rt::Runtime> runtime) {
  // Set before init_meeting, so the SDK's logging during this join already uses the level.
  set_tracer_level_once(params.log_level);
  auto meeting = sdk::meeting::init_meeting(meeting_config(params));
  if (!meeting) {
    // No transport owns the runtime yet, so it is shut down here to leave no thread behind.
    runtime->shutdown();
    return std::unexpected(TransportError::join(meeting.error().display()));
  }
  // Read once and copied into the transport and the join task; the topic callbacks compare each
  // sender with it.
  std::string local_id = (*meeting)->local_participant->id;
  auto shared = std::make_shared<SharedState>(std::string(kSharedLockName));
  auto transport = std::make_shared<TarnwickTransport>(std::move(runtime), local_id, *meeting, shared);
  {
    auto g = lock_shared(*shared);
    // Returning here drops the only strong reference to the transport, whose destructor shuts the
    // runtime down.
    if (!g) return std::unexpected(std::move(g.error()));
    (*g)->transport = transport;
  }
  // Read from the environment at each join, so a change between two joins applies to the second.
  const auto limit = tarnwick_transport::join_timeout();
  // The transport goes in as a weak_ptr, so the join task does not keep it alive; block_on runs
  // the task on the runtime and holds this thread until it ends.
  auto future = tarnwick_transport::join_future(*meeting, transport, shared, local_id, limit);
  auto joined = transport->runtime->block_on(std::move(future));
  // The outer layer is the runtime's own failure, reported as internal; the inner one is the
  // join's result.
  if (!joined) return std::unexpected(tarnwick_transport::internal_failure(joined.error()));
  if (!*joined) return std::unexpected(std::move(joined->error()));
  return transport;
}

namespace tarnwick_transport {

// Runtime failures become the poisoned kind, the internal errors that the header exempts from the
// "join failed: " prefix.
TransportError internal_failure(const rt::Error& e) { return TransportError::poisoned(e.text); }

std::chrono::nanoseconds join_timeout() {
  const char* raw = std::getenv("TELEOP_JOIN_TIMEOUT_S");
  if (raw == nullptr || !util::is_valid_utf8(raw)) return kDefaultJoinTimeout;
  std::string_view text = util::trim(raw);
  // A float as its usual text reads it: an optional "+" before the number.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Falls back on empty text, trailing characters such as "5s", NaN, infinity, zero and negatives;
  // "0.5" passes as half a second.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(secs) || secs <= 0) {
    return kDefaultJoinTimeout;
  }
  // Multiplying in long double keeps a huge input from overflowing: "2.5" gives 2500000000 ns,
  // while "1e12" gives 1e21, past the nanoseconds maximum, and so saturates.
  const long double ns = static_cast<long double>(secs) * 1e9L;
  if (ns >= static_cast<long double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(std::llround(ns));
}

std::string timeout_text(std::string_view label, std::chrono::nanoseconds limit) {
  // Printed to one decimal: a 20 s limit reads "20.0s".
  const double secs = std::chrono::duration<double>(limit).count();
  return fmt::format(
      "{} did not complete within {:.1f}s. The room may be wedged (try a fresh room id), the token expired, or the "
      "network blocked. Raise TELEOP_JOIN_TIMEOUT_S if this link is just slow.",
      label, secs);
}

// Turns the limit into a steady_clock span that can be added to now without running past
// time_point::max.
std::chrono::steady_clock::duration deadline_span(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  // About thirty years, used when the limit would not fit before the clock's maximum.
  constexpr auto kFallback = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24) * 365 * 30);
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  // A negative limit becomes zero, a deadline that has already passed.
  if (limit < std::chrono::nanoseconds::zero()) return Clock::duration::zero();
  if (std::chrono::duration_cast<Clock::duration>(limit) >= room) return kFallback;
  return std::chrono::duration_cast<Clock::duration>(limit);
}

void note_slow(std::string_view label, std::chrono::steady_clock::duration elapsed) {
  if (elapsed < kSlowStep) return;
  util::log::warn(kLogTarget, "{} is slow ({:.1f}s) — the room or the network is not keeping up; still trying", label,
                  std::chrono::duration<double>(elapsed).count());
}

namespace {

// The meeting's join with its SdkError turned into the transport's.
rt::Task<TransportResult> meeting_join(std::shared_ptr<sdk::Meeting> meeting) {
  // The task owns the meeting for the whole wait.
  auto join = sdk::Meeting::join(std::move(meeting));
  auto r = co_await std::move(join);
  if (!r) co_return std::unexpected(TransportError::join(r.error().display()));
  co_return TransportResult{};
}

rt::Task<sdk::PubSub::Result> pubsub_subscribe(std::shared_ptr<sdk::PubSub> pubsub, std::string topic,
                                               sdk::PubSub::Callback callback) {
  auto sub = pubsub->subscribe(std::move(topic), std::move(callback));
  // Wrapping the call in a coroutine keeps pubsub, topic and callback alive until the subscription
  // answers.
  co_return co_await std::move(sub);
}

// The three subscriptions side by side: each on its own task, the join
// waiting for all three.
struct Subscriptions {
  // Indexed by TopicIndex; nullopt means that subscription never reported, and left counts down
  // from 3 as each one does.
  std::array<std::optional<TransportResult>, 3> results;
  std::size_t left = 3;
};

using SubscriptionState = util::NamedMutex<Subscriptions>;

}  // namespace

rt::Task<TransportResult> subscribe_topic(TopicIndex index, std::shared_ptr<sdk::Meeting> meeting,
                                          std::string local_id, std::shared_ptr<SharedState> shared,
                                          std::chrono::nanoseconds limit);

namespace {

// One of the three, reporting into `state`; the last to finish wakes the join.
// It always reports: the join waits for all three with no limit of its own,
// so a subscription that threw, or a broken state lock, would otherwise hold
// the host's connect for ever.
rt::Task<void> subscribe_one(TopicIndex index, std::shared_ptr<sdk::Meeting> meeting, std::string local_id,
                             std::shared_ptr<SharedState> shared, std::chrono::nanoseconds limit,
                             std::shared_ptr<SubscriptionState> state, std::shared_ptr<rt::Notify> done) {
  // Starts as success and is replaced by the subscription's outcome or by an error built from an
  // exception.
  TransportResult r;
  try {
    auto sub = subscribe_topic(index, std::move(meeting), std::move(local_id), std::move(shared), limit);
    r = co_await std::move(sub);
  } catch (const std::exception& e) {
    util::pass_forced_unwind();
    r = std::unexpected(TransportError::failed(e.what()));
  } catch (...) {
    util::pass_forced_unwind();
    r = std::unexpected(TransportError::failed("the subscription failed"));
  }
  bool last = true;  // a broken lock counts nothing, so every task wakes the join
  if (auto g = state->lock()) {
    (**g).results[static_cast<std::size_t>(index)] = std::move(r);
    // Only the task that brings the count to zero wakes the join; the lock is released before the
    // notify below.
    last = --(**g).left == 0;
  }
  if (last) done->notify_one();
}

}  // namespace

sdk::PubSub::Callback topic_callback(TopicIndex index, std::string local_id, std::shared_ptr<SharedState> shared) {
  // Drops a message when no sink is attached, when it comes from this participant or when it is
  // not valid JSON; parse is told not to throw and marks bad text as discarded.
  return [index, local_id = std::move(local_id), shared = std::move(shared)](sdk::PubSubMessage message) {
    auto sink = take_sink(*shared);
    if (!sink) return;
    // A message with no sender_id gets "" as its sender and is still delivered unless local_id is
    // also empty.
    const std::string sender = message.sender_id.value_or(std::string());
    if (sender == local_id) return;
    auto value = nlohmann::json::parse(message.message, nullptr, false);
    if (value.is_discarded()) return;
    deliver(index, *sink, sender, value);
  };
}

rt::Task<TransportResult> subscribe_topic(TopicIndex index, std::shared_ptr<sdk::Meeting> meeting,
                                          std::string local_id, std::shared_ptr<SharedState> shared,
                                          std::chrono::nanoseconds limit) {
  const std::string topic(topic_name(index));
  auto callback = topic_callback(index, std::move(local_id), std::move(shared));
  auto step = pubsub_subscribe(meeting->pubsub, topic, std::move(callback));
  // The outer error is the deadline's own; the inner one, the SDK's refusal, becomes a failed
  // error below.
  auto timed = with_deadline(fmt::format("subscribing to {}", topic), limit, std::move(step));
  auto r = co_await std::move(timed);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!*r) co_return std::unexpected(TransportError::failed(r->error().display()));
  co_return TransportResult{};
}

rt::Task<TransportResult> join_future(std::shared_ptr<sdk::Meeting> meeting, std::weak_ptr<TarnwickTransport> transport,
                                      std::shared_ptr<SharedState> shared, std::string local_id,
                                      std::chrono::nanoseconds limit) {
  // The listener before anything of the join can emit an event; no limit.
  auto listener = std::make_unique<TarnwickRoomListener>(std::move(transport), shared);
  // The listener is added before the join so it receives the join's events; the result of adding
  // it is ignored.
  auto added = sdk::meeting::add_event_listener(*meeting, std::move(listener));
  (void)co_await std::move(added);

  auto step = meeting_join(meeting);
  // The room join runs under the same limit that each subscription gets.
  auto timed = with_deadline(std::string("joining the room"), limit, std::move(step));
  auto joined = co_await std::move(timed);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));

  // The three at once, each under its own limit.
  auto executor = co_await rt::asio::this_coro::executor;
  auto state = std::make_shared<SubscriptionState>("subscriptions");
  auto all_done = std::make_shared<rt::Notify>();
  // i maps straight onto TopicIndex 0 to 2, with Control first, which the read of results[0] below
  // relies on.
  for (std::size_t i = 0; i < 3; ++i) {
    auto index = static_cast<TopicIndex>(i);
    auto one = subscribe_one(index, meeting, local_id, shared, limit, state, all_done);
    rt::spawn_detached(executor, std::move(one));
  }
  // This wait has no limit, so it relies on subscribe_one reporting on every path.
  auto waited = all_done->notified();
  co_await std::move(waited);

  std::array<std::optional<TransportResult>, 3> results;
  {
    auto g = state->lock();
    if (!g) co_return std::unexpected(TransportError::poisoned("subscriptions poisoned"));
    results = std::move((*g)->results);
  }
  // Control is the one required topic: an error or a missing answer fails the whole join, for
  // example "could not subscribe to" the control topic, followed by the timeout text.
  const auto& ctl = results[0];
  if (!ctl || !*ctl) {
    const std::string why = ctl ? ctl->error().message() : std::string("no answer");
    co_return std::unexpected(TransportError::join(fmt::format("could not subscribe to {}: {}", kControlTopic, why)));
  }
  // kWhat[i - 1] pairs Record (1) and Stats (2) with what is lost.
  constexpr std::array<std::string_view, 2> kWhat{"recording events will not be reported",
                                                  "live statistics will not be reported"};
  // A failed Record or Stats subscription only logs a warning, with the reason at debug level, and
  // the join still succeeds.
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& r = results[i];
    if (r && *r) continue;
    util::log::warn(kLogTarget, "could not join one of the room's message channels, so {}; teleoperation is unaffected",
                    kWhat[i - 1]);
    util::log::debug(kLogTarget, "subscribe to {} failed: {}", topic_name(static_cast<TopicIndex>(i)),
                     r ? r->error().message() : std::string("no answer"));
  }
  co_return TransportResult{};
}

}  // namespace tarnwick_transport

}  // namespace teleop::hosted
