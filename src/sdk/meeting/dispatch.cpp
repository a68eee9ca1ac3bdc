// The listener list and the dispatch of each operation by the copying rule of
// its kind of arguments.
#include "sdk/meeting/dispatch.hpp"

#include <exception>
#include <stdexcept>

#include "util/log.hpp"

namespace teleop::sdk {

rt::Task<std::uint64_t> ListenerList::add(std::unique_ptr<MeetingEventListener> listener) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  if (!listener) co_return id;
  auto entries = co_await entries_.write();
  entries->push_back(ListenerEntry{id, std::move(listener)});
  co_return id;
}

std::size_t ListenerList::size_now() const {
  auto guard = entries_.try_read();
  return guard ? (*guard)->size() : 0;
}

void ListenerList::report_failure(std::uint64_t id, std::size_t slot, std::exception_ptr failure) {
  std::string what = "an exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    util::pass_forced_unwind();
  }
  util::log::error(meeting::kLogTarget, "meeting listener {} failed in {}: {}; the other listeners are still called",
                   id, listener_slot_name(slot), what);
}

}  // namespace teleop::sdk
