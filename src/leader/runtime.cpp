#include "leader/runtime.hpp"

#include <utility>

namespace teleop {

LeaderRuntime::LeaderRuntime(LeaderCfg cfg, std::shared_ptr<LeaderShared> shared, std::shared_ptr<Transport> transport,
                             std::unique_ptr<OperatorSource> source, std::shared_ptr<const util::SessionClock> clock)
    : cfg_(std::move(cfg)),
      shared_(std::move(shared)),
      transport_(std::move(transport)),
      operator_(std::move(source)),
      clock_(std::move(clock)) {
  session_.connected_at = clock_->mono_s();
}

void LeaderRuntime::emit(OperatorEvent event) {
  events_.push_back(std::move(event));
  if (events_.size() > kEventCapacity) {
    events_.erase(events_.begin(), events_.begin() + kEventDrop);
    shared_->add_dropped(kEventDrop);
  }
}

void LeaderRuntime::emit_core_events(std::vector<LeaderEvent> events) {
  for (auto& e : events) {
    if (const auto* reply = e.get<LeaderEvent::RpcReply>()) {
      replies_.insert_or_assign(reply->id, reply->result);
      while (replies_.size() > kReplyCapacity) replies_.erase(replies_.begin());
    }
    emit(OperatorEvent{OperatorEvent::Core{std::move(e)}});
  }
}

void LeaderRuntime::dispatch_core_output(LeaderOutput out) {
  if (transport_) {
    for (const auto& frame : out.frames) transport::route_output(*transport_, frame);
  }
  emit_core_events(std::move(out.events));
}

}  // namespace teleop
