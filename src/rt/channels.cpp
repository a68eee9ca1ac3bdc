// The channel templates instantiated once for a plain type, so that the
// library's own build checks them.
#include "rt/async_lock.hpp"
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

namespace teleop::rt {
template class BroadcastSender<int>;
template class BroadcastReceiver<int>;
template class MpscSender<int>;
template class MpscReceiver<int>;
template class OneshotSender<int>;
template class OneshotReceiver<int>;
template class WatchSender<int>;
template class WatchReceiver<int>;
template class AsyncMutex<int>;
template class AsyncRwLock<int>;
}  // namespace teleop::rt
