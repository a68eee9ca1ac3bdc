#pragma once
// Taking a leader lock: a lock an earlier failure broke makes the operation
// give up, since a transport thread has nobody to hand the error to. Only
// the first such call on a lock is logged ("<name> poisoned"); the rest are
// counted on the lock, so a broken lock cannot flood the log at the rate of
// frames and periods.
#include <optional>
#include <utility>

#include "util/log.hpp"
#include "util/named_mutex.hpp"

namespace teleop::leader::detail {

template <class T>
std::optional<typename util::NamedMutex<T>::Guard> take(util::NamedMutex<T>& m) {
  auto g = m.lock();
  if (!g) {
    if (m.note_broken_call() == 0) util::log::error(util::log::kTeleop, "{}", g.error().message);
    return std::nullopt;
  }
  return std::move(*g);
}

}  // namespace teleop::leader::detail
