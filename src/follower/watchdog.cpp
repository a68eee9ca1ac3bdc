// "teleop-stall": the last defence when the host stops calling tick. It
// takes one lock at a time but "follower queue", which it takes under
// "follower core" as every thread that changes the core does, and the
// driver lock only by trying it.
#include <algorithm>
#include <cmath>
#include <exception>

#include "follower/runtime.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::follower {

using control::FollowerEvent;
using control::FollowerOutput;
using control::TorqueAction;
using protocol::CoreOutput;

namespace {

double session_seconds_of(const WatchdogContext& ctx) {
  const double s = std::trunc((ctx.clock->mono_s() - ctx.start_mono_s) * 1e6) / 1e6;
  return s > 0.0 ? s : 0.0;
}

// Whether the cut was made: the driver lock tried every 2 ms for up to
// 250 ms, never waited on.
bool cut_torque(const WatchdogContext& ctx) {
  const std::int64_t deadline = machine_ns() + static_cast<std::int64_t>(kTorqueCutPatienceS * 1e9);
  while (true) {
    std::unique_lock<std::mutex> held(ctx.driver->lock, std::try_to_lock);
    if (held.owns_lock()) {
      // No caller above this thread could report a driver that throws: the
      // cut has failed, and the watchdog must keep watching.
      try {
        return ctx.driver->driver->torque_enable(false).has_value();
      } catch (const std::exception& e) {
        util::log::error(util::log::kTeleop, "stall watchdog: torque cut failed: {}", e.what());
      } catch (...) {
        util::pass_forced_unwind();
        util::log::error(util::log::kTeleop, "stall watchdog: torque cut failed");
      }
      return false;
    }
    if (machine_ns() >= deadline) {
      util::log::error(util::log::kTeleop, "{}", kTorqueCutFailedText);
      return false;
    }
    sleep_until_machine_ns(machine_ns() + static_cast<std::int64_t>(kTorqueCutRetryS * 1e9));
  }
}

void report(const util::Poisoned& p) { util::log::error(util::log::kTeleop, "stall watchdog: {}", p.message); }

// Queues core events produced on this thread, with their record topic
// messages, for the next tick (called with "follower core" held), and
// returns the messages to publish on the record topic only.
std::vector<util::json::Map> queue_watchdog_events(const WatchdogContext& ctx, std::vector<FollowerEvent>& events,
                                                   double t) {
  std::vector<util::json::Map> records;
  if (events.empty()) return records;
  std::vector<InboundItem> items;
  records.reserve(events.size());
  items.reserve(events.size());
  for (FollowerEvent& e : events) {
    std::optional<util::json::Map> message = FollowerEvent::to_rec_message(e, true, t);
    if (message) records.push_back(*message);
    items.push_back(InboundItem{std::move(e), std::move(message)});
  }
  events.clear();
  if (auto q = ctx.shared->queues().lock(); !q) {
    report(q.error());
  } else {
    for (InboundItem& item : items) (*q)->push_item(std::move(item));
  }
  return records;
}

void publish_watchdog_records(const WatchdogContext& ctx, const std::vector<util::json::Map>& records) {
  for (const util::json::Map& message : records) (void)ctx.transport->publish_record(message);
}

}  // namespace

// Each change's events are queued before "follower core" goes (a tick that
// sees the hold then finds them ahead of its own output), and so before the
// room hears of them: whoever sees the record can count on the host's next
// tick to list the event too.
void stall_round(const WatchdogContext& ctx) {
  FollowerOutput out;
  std::vector<util::json::Map> records;
  double t = 0.0;
  bool held = false;
  {
    auto core = ctx.shared->core().lock();
    if (!core) return report(core.error());
    // The host's silence on the machine's clock: a session clock the host
    // drives stops exactly when the host does.
    const std::int64_t last = ctx.shared->last_period_machine_ns();
    const double silence_s = last > 0 ? static_cast<double>(machine_ns() - last) / 1e9 : 0.0;
    const double now = std::max(ctx.clock->mono_s(), (*core)->last_period_s() + silence_s);
    out = (*core)->check_stall(now);
    held = !out.empty();
    if (held) {
      t = session_seconds_of(ctx);
      records = queue_watchdog_events(ctx, out.events, t);
    }
  }
  if (!held) return;
  for (const CoreOutput& f : out.frames) transport::route_output(*ctx.transport, f);
  publish_watchdog_records(ctx, records);

  bool cut_pending = false;
  {
    auto core = ctx.shared->core().lock();
    if (!core) return report(core.error());
    cut_pending = (*core)->pending_torque() == TorqueAction::Cut;
  }
  if (!cut_pending) return;
  const bool ok = cut_torque(ctx);
  FollowerOutput finished;
  {
    auto core = ctx.shared->core().lock();
    if (!core) return report(core.error());
    finished = (*core)->finish_deferred(ok, std::nullopt);
    records = queue_watchdog_events(ctx, finished.events, t);
  }
  for (const CoreOutput& f : finished.frames) transport::route_output(*ctx.transport, f);
  publish_watchdog_records(ctx, records);
}

void stall_watchdog(const WatchdogContext& ctx) {
  // The torque cut runs the host's torque_enable here, under the driver lock.
  const util::HostCodeThreadMark mark(util::HostCodeThread::Callbacks);
  const auto period_ns = static_cast<std::int64_t>(ctx.period_s * 1e9);
  // A long period is slept in slices, so disconnect never waits for it.
  constexpr std::int64_t kSliceNs = 50'000'000;
  while (!ctx.stop->load(std::memory_order_acquire)) {
    const std::int64_t wake = machine_ns() + period_ns;
    for (std::int64_t now = machine_ns(); now < wake; now = machine_ns()) {
      if (ctx.stop->load(std::memory_order_acquire)) return;
      sleep_until_machine_ns(std::min(wake, now + kSliceNs));
    }
    stall_round(ctx);
  }
}

}  // namespace teleop::follower
