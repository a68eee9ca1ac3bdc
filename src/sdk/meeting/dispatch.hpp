#pragma once
// The meeting's listener list and the one rule by which an operation reaches
// every registered listener: under the list's read lock, in registration
// order, each listener with arguments of its own, the next listener called
// once the previous call returned.
//
// A registration takes the write lock, so it waits for a dispatch in
// progress and the new listener hears only of later events. A listener call
// that throws is logged on the meeting's target and the others are still
// called: the dispatch runs inside the meeting's event loop, which every
// received frame passes through, and an exception leaving it would end that
// loop.
#include <nlohmann/json.hpp>  // full type: payloads are JSON values

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/async_lock.hpp"
#include "sdk/meeting/listener.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

struct Meeting;

struct ListenerEntry {
  std::uint64_t id = 0;
  std::unique_ptr<MeetingEventListener> listener;
};

class ListenerList {
 public:
  using Entries = std::vector<ListenerEntry>;
  using ReadGuard = rt::AsyncRwLock<Entries>::ReadGuard;

  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // Takes the next id (1 for the first), then appends the listener under the
  // write lock; gives the id. A null listener is not appended (its id is
  // still used up).
  [[nodiscard]] rt::Task<std::uint64_t> add(std::unique_ptr<MeetingEventListener> listener);

  // The id the next registration takes.
  std::uint64_t next_id() const { return next_id_.load(std::memory_order_relaxed); }

  // Runs `call(listener)` on every listener in order under the read lock;
  // `slot` names the operation in the log line of a call that throws.
  template <class Call>
  [[nodiscard]] rt::Task<void> for_each(std::size_t slot, Call call) const;

  // The same under a read guard the caller already holds (several calls
  // under one lock). Synchronous.
  template <class Call>
  static void call_each(const Entries& entries, std::size_t slot, Call& call);

  // The read lock, for a caller that needs the list across several steps.
  [[nodiscard]] rt::Task<ReadGuard> read() const { return entries_.read(); }
  [[nodiscard]] std::size_t size_now() const;  // waits for nothing: 0 while written

 private:
  static void report_failure(std::uint64_t id, std::size_t slot, std::exception_ptr failure);

  mutable rt::AsyncRwLock<Entries> entries_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Operations by the kind of their arguments; each value is the slot. A
// caller names the operation and hands the event's payload, which the
// dispatch borrows; each listener receives its own arguments as the kind
// says.

// A JSON value: each listener gets its own deep copy.
enum class JsonOp : std::uint8_t {
  meeting_joined = 1,  // {"localParticipantId": ...}, built by the caller
  chat_message = 10,
  recording_started = 12,
  recording_stopped = 13,
  livestream_started = 15,
  livestream_stopped = 16,
  hls_started = 18,
  hls_stopped = 19,
  hls_playable_state_changed = 20,
  whiteboard_started = 30,
  whiteboard_stopped = 31,
  pin_state_changed = 33,
  entry_responded = 37,  // the written EntryResponse, or null
  data_message = 38,
  pubsub_history = 41,
  media_relay_request_received = 43,
  media_relay_request_response = 44,
  media_relay_started = 45,
  media_relay_stopped = 46,
  media_relay_error = 47,
  agent_state_changed = 53,
  agent_transcript = 54,
  agent_metrics = 55,
  character_joined = 56,
  character_left = 57,
  character_message = 58,
  character_state_changed = 59,
};
// A status text: each listener gets its own copy.
enum class TextOp : std::uint8_t {
  meeting_state_changed = 3,
  recording_state_changed = 11,
  livestream_state_changed = 14,
  hls_state_changed = 17,
  transcription_state_changed = 23,
};
// A participant: each listener gets a new shared reference.
enum class ParticipantOp : std::uint8_t { participant_joined = 4, agent_joined = 51 };
enum class ParticipantLeftOp : std::uint8_t { participant_left = 5, agent_left = 52 };
// The asker's id and a responder holding the meeting (kind 0 and 1).
enum class MediaRequestOp : std::uint8_t { mic_requested = 25, webcam_requested = 26 };
// The local participant's id, the producer id and the kind.
enum class LocalStreamOp : std::uint8_t { local_stream_enabled = 48, local_stream_disabled = 49 };

namespace meeting {

// Registers a listener on the meeting's list; gives its id.
[[nodiscard]] rt::Task<std::uint64_t> add_event_listener(Meeting& meeting,
                                                         std::unique_ptr<MeetingEventListener> listener);

// Each completes once every listener has been called once; none fails.
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, JsonOp op, const nlohmann::json& data);
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, TextOp op, std::string_view text);
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, ParticipantOp op,
                                               const std::shared_ptr<Participant>& participant);
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, ParticipantLeftOp op,
                                               const std::shared_ptr<Participant>& participant, LeaveReason reason);
// The responder holds the meeting, hence the shared handle.
[[nodiscard]] rt::Task<void> dispatch_listener(const std::shared_ptr<Meeting>& meeting, MediaRequestOp op,
                                               const std::optional<std::string>& participant_id);
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, LocalStreamOp op, std::string_view participant_id,
                                               std::string_view producer_id, std::string_view kind);
// Slot 0.
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, const MeetingError& error);
// Slot 2: each listener gets a fresh null.
[[nodiscard]] rt::Task<void> dispatch_meeting_left(const Meeting& meeting);
// Slot 7.
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, const ActiveSpeakerData& speaker);
// Slot 8: {"activePresenterId": the id, or null}, built anew for each listener.
[[nodiscard]] rt::Task<void> dispatch_presenter_changed(const Meeting& meeting,
                                                        const std::optional<std::string>& presenter_id);
// Slot 24.
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, const TranscriptionTextData& text);
// Slot 36: the responder holds a copy of the id and the meeting's room client.
[[nodiscard]] rt::Task<void> dispatch_entry_requested(const Meeting& meeting, std::string_view participant_id,
                                                      std::string_view name);
// Slot 39: views of the message's own bytes, sender and reliability word;
// nothing is copied.
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, const room_event::DataChannelMessage& message);
// Slot 42.
[[nodiscard]] rt::Task<void> dispatch_realtime_store_value_changed(const Meeting& meeting, std::string_view key,
                                                                   const std::optional<std::string>& value,
                                                                   std::string_view updated_by);
// Slot 60.
[[nodiscard]] rt::Task<void> dispatch_listener(const Meeting& meeting, const TransportStatsData& stats);

}  // namespace meeting

// ---- templates

template <class Call>
void ListenerList::call_each(const Entries& entries, std::size_t slot, Call& call) {
  for (const auto& entry : entries) {
    if (!entry.listener) continue;
    try {
      call(*entry.listener);
    } catch (...) {
      util::pass_forced_unwind();
      report_failure(entry.id, slot, std::current_exception());
    }
  }
}

template <class Call>
rt::Task<void> ListenerList::for_each(std::size_t slot, Call call) const {
  // Uncontended, the lock is taken without a waiting frame: every received
  // frame comes this way.
  if (auto guard = entries_.try_read()) {
    call_each(**guard, slot, call);
    co_return;
  }
  auto guard = co_await entries_.read();
  call_each(*guard, slot, call);
}

}  // namespace teleop::sdk
