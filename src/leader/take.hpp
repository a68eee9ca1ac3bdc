#pragma once
// Taking a leader lock on a transport thread: a lock an earlier failure broke
// is logged ("<name> poisoned") and the operation gives up, since a transport
// thread has nobody to hand the error to.
#include <optional>
#include <utility>

#include "util/log.hpp"
#include "util/named_mutex.hpp"

namespace teleop::leader_detail {

template <class T>
std::optional<typename util::NamedMutex<T>::Guard> take(util::NamedMutex<T>& m) {
  auto g = m.lock();
  if (!g) {
    log::error(log::kTeleop, "{}", g.error().message);
    return std::nullopt;
  }
  return std::move(*g);
}

}  // namespace teleop::leader_detail
