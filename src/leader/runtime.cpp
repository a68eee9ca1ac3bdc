// The operator side's life on the host thread: construction, connect, the
// operator period, run and disconnect; the event list and RPC replies.
#include "leader/runtime.hpp"
#include "leader/take.hpp"

#include <fmt/ranges.h>

#include <cmath>
#include <utility>

#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/pacer.hpp"

namespace teleop::leader {

using control::LeaderCore;
using control::LeaderEvent;
using control::LeaderOutput;
using protocol::CoreOutput;
using protocol::DescriptorError;
using protocol::SyncedRow;
using transport::LinkStats;
using transport::Transport;

using detail::take;

std::expected<LeaderRuntime, DescriptorError> LeaderRuntime::create(LeaderCfg cfg,
                                                                    std::shared_ptr<Transport> transport,
                                                                    std::unique_ptr<OperatorSource> source,
                                                                    std::shared_ptr<util::SessionClock> clock) {
  auto core = LeaderCore::create(source->descriptor(), cfg.core_cfg());
  if (!core) return std::unexpected(core.error());
  auto shared = std::make_shared<LeaderShared>(cfg, std::move(*core), clock, transport);
  return LeaderRuntime(std::move(cfg), std::move(shared), std::move(transport), std::move(source), std::move(clock));
}

LeaderRuntime::LeaderRuntime(LeaderCfg cfg, std::shared_ptr<LeaderShared> shared, std::shared_ptr<Transport> transport,
                             std::unique_ptr<OperatorSource> source, std::shared_ptr<util::SessionClock> clock)
    : cfg_(std::move(cfg)),
      shared_(std::move(shared)),
      transport_(std::move(transport)),
      operator_(std::move(source)),
      clock_(std::move(clock)) {
  session_.connected_at = clock_->mono_s();
}

// ------------------------------------------------------------ events

void LeaderRuntime::emit(OperatorEvent event) {
  events_.push_back(std::move(event));
  if (events_.size() > kEventCapacity) {
    events_.erase(events_.begin(), events_.begin() + kEventDrop);
    shared_->add_dropped(kEventDrop);
  }
}

void LeaderRuntime::emit_core(LeaderEvent&& e) {
  if (const auto* reply = e.get<LeaderEvent::RpcReply>()) {
    replies_.insert_or_assign(reply->id, reply->result);
    while (replies_.size() > kReplyCapacity) replies_.erase(replies_.begin());
  }
  emit(OperatorEvent{OperatorEvent::Core{std::move(e)}});
}

void LeaderRuntime::emit_events_from(std::vector<LeaderEvent>& events) {
  for (auto& e : events) emit_core(std::move(e));
  events.clear();
}

void LeaderRuntime::emit_core_events(std::vector<LeaderEvent> events) { emit_events_from(events); }

void LeaderRuntime::route_all(const std::vector<CoreOutput>& frames) {
  if (!transport_) return;
  for (const auto& frame : frames) transport::route_output(*transport_, frame);
}

void LeaderRuntime::dispatch_core_output(LeaderOutput out) {
  route_all(out.frames);
  emit_events_from(out.events);
}

// ------------------------------------------------------------ life

void LeaderRuntime::connect() {
  if (session_.connected) return;
  if (transport_) transport_->attach(shared_);
  session_.connected_at = clock_->mono_s();
  session_.connected = true;
  shared_->request_descriptor();
  util::log::debug(util::log::kTeleop, "leader: connected, waiting for the robot's description");
}

void LeaderRuntime::set_cameras_once() {
  if (session_.cameras_set || !cfg_.sync_video) return;
  std::vector<std::string> labels;
  {
    auto core = take(shared_->core());
    if (!core) return;
    labels = (*core)->cameras();
  }
  if (labels.empty()) return;
  const double tol = shared_->sync_tolerance_ms();
  shared_->set_join_tolerance_ms(tol);
  {
    auto core = take(shared_->core());
    if (!core) return;
    (*core)->set_cameras(labels, labels.front(), util::saturating_cast<std::uint64_t>(tol * 1000.0),
                         util::saturating_cast<std::uint64_t>(cfg_.max_wait_ms * 1000.0),
                         util::saturating_cast<std::uint64_t>(cfg_.hold_ms * 1000.0));
  }
  session_.cameras_set = true;
}

// Without the setting nothing of the robot's video reaches this side and
// nothing says why: the host sees no pictures and an empty recording. The
// labels were copied under the core lock the period already held.
void LeaderRuntime::warn_cameras_unused(const std::vector<std::string>& labels) {
  session_.cameras_unused_told = true;
  util::log::warn(util::log::kTeleop,
                  "leader: the robot publishes cameras {}, but sync_video is off: no pictures are received, no "
                  "synced rows are made and the local recording writes no observation, state or image; set "
                  "sync_video in the leader settings to receive them",
                  fmt::join(labels, ", "));
}

void LeaderRuntime::honour_estop() {
  if (estop_latch_ && estop_latch_->exchange(false, std::memory_order_acq_rel)) estop();
}

void LeaderRuntime::tick() {
  if (!session_.connected) return;
  honour_estop();
  const double now = clock_->mono_s();
  const double wall = clock_->wall_ms();

  // One hold of the queue: every list is swapped with a kept empty one.
  {
    if (auto q = take(shared_->queue())) {
      LeaderQueue& src = **q;
      taken_.core_events.swap(src.core_events);
      taken_.core_frames.swap(src.core_frames);
      taken_.operator_events.swap(src.operator_events);
      taken_.records.swap(src.records);
      taken_.links.swap(src.links);
      taken_.rows.swap(src.rows);
      src.reset_bytes();
    }
  }
  for (const LinkEvent& link : taken_.links) {
    if (link.code == 0) util::log::info(util::log::kTeleop, "transport down: {}", link.text);
  }
  taken_.links.clear();
  // The robot's answers to episode requests go to the host; its lease
  // records were read as they arrived, and no other record-topic message is
  // acted on.
  for (const nlohmann::json& record : taken_.records) {
    if (auto answer = leader::episode_answer(record)) emit(std::move(*answer));
  }
  taken_.records.clear();
  for (auto& e : taken_.operator_events) emit(std::move(e));
  taken_.operator_events.clear();
  if (transport_) {
    for (const auto& frame : taken_.core_frames) transport::route_output(*transport_, frame);
  }
  taken_.core_frames.clear();
  for (auto& e : taken_.core_events) emit_core(std::move(e));
  taken_.core_events.clear();

  set_cameras_once();
  shared_->drain_park();
  shared_->subscription_keyframes(now);

  // The operator is read with no lock held: host code may take its time.
  const double t0 = clock_->mono_s();
  bool have_pose = true;
  if (auto r = operator_->read_into(pose_); !r) {
    have_pose = false;
    util::log::debug(util::log::kTeleop, "operator read failed: {}", r.error());
  }
  const double t1 = clock_->mono_s();
  const LinkStats link = transport_ ? transport_->stats() : LinkStats{};
  const double read_ms = (t1 - t0) * 1000.0;
  std::vector<std::string> unused_cameras;  // filled once, in the period that finds them
  {
    auto core = take(shared_->core());
    if (!core) {
      deliver_queued_rows();
      return;
    }
    if (!cfg_.sync_video && !session_.cameras_unused_told) unused_cameras = (*core)->cameras();
    (*core)->set_link_counters(link.sent_unreliable + link.sent_reliable, link.bytes_sent, link.dropped_local,
                               link.send_errors);
    (*core)->note_read_time(std::isfinite(read_ms) && read_ms >= 0.0, read_ms);
    (*core)->set_send_us(session_.route_us);
    (*core)->tick_into(have_pose ? &pose_ : nullptr, clock_->mono_s(), out_);
  }

  const double r0 = clock_->mono_s();
  route_all(out_.frames);
  const double route_us = (clock_->mono_s() - r0) * 1e6;
  if (std::isfinite(route_us) && route_us >= 0.0) {
    session_.route_us = route_us >= kRouteUsMax ? kRouteUsMax : static_cast<std::uint16_t>(route_us);
  } else {
    session_.route_us.reset();
  }
  emit_events_from(out_.events);
  // After the send: the one line never holds up a command.
  if (!unused_cameras.empty()) warn_cameras_unused(unused_cameras);

  // Rows come after the send: recording one hands its images to the
  // recorder's writer, but the command is never made to wait behind it.
  deliver_queued_rows();
  std::vector<SyncedRow> rows;
  {
    auto core = take(shared_->core());
    if (!core) return;
    rows = (*core)->emit_rows(util::saturating_cast<std::uint64_t>(clock_->mono_s() * 1e6), wall);
  }
  deliver_rows(rows);

  if (!session_.last_report_at) {
    session_.last_report_at = now;
  } else if (now - *session_.last_report_at >= 1.0) {
    publish_report(now, wall);
  }
}

void LeaderRuntime::run(std::uint32_t hz, std::uint64_t n) {
  util::Pacer pacer(hz, clock_.get());
  for (std::uint64_t i = 0; i < n; ++i) {
    pacer.feed();
    tick();
    // A broken core stays broken: the caller hears of it now, not after the batch.
    if (shared_->core().broken_calls() > 0) break;
    pacer.wait();
  }
  if (n > 0) pacer.feed();
}

void LeaderRuntime::disconnect() {
  if (!session_.connected) return;
  session_.connected = false;
  release_control();
  stop_recording();
  if (transport_) transport_->leave();
}

}  // namespace teleop::leader
