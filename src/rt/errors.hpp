#pragma once
// The runtime's small error values.
#include <cstdint>
#include <string>
#include <variant>

namespace teleop::rt {

// A runtime or WebSocket failure, with the text of whatever failed.
struct Error {
  std::string text;
};

// The other end of a channel is gone (and, for a receiver, nothing is left).
struct Closed {
  bool operator==(const Closed&) const = default;
};
// A bounded queue has no room.
struct Full {
  bool operator==(const Full&) const = default;
};
// A broadcast receiver fell behind and lost this many of the oldest items.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// A wait ran out of time.
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

using TrySendError = std::variant<Full, Closed>;
using BroadcastRecvError = std::variant<Lagged, Closed>;

}  // namespace teleop::rt
