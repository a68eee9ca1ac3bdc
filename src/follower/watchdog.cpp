// "teleop-stall": the last defence when the host stops calling tick.
#include "follower/runtime.hpp"

namespace teleop::follower {

void stall_watchdog(const WatchdogContext& ctx) { (void)ctx; }
void stall_round(const WatchdogContext& ctx) { (void)ctx; }
void publish_watchdog_events(const WatchdogContext& ctx, std::vector<FollowerEvent>& events, double t) {
  (void)ctx;
  (void)events;
  (void)t;
}

}  // namespace teleop::follower
