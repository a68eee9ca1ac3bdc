#pragma once
// The operator-side session as the host thread sees it: the configuration,
// the state shared with the transport, the event list the handle takes after
// each tick, and the RPC replies filed for a waiting caller. Only ever called
// on the host's thread, one call at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/leader.hpp"
#include "leader/shared.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"

namespace teleop {

class LeaderRuntime {
 public:
  // The event list drops its oldest kEventDrop events when it grows past
  // kEventCapacity; the reply table keeps the newest kReplyCapacity replies
  // (the core pairs at most that many pending requests, so a reply filed
  // after its caller gave up cannot grow it without bound).
  static constexpr std::size_t kEventCapacity = 4096;
  static constexpr std::size_t kEventDrop = 2048;
  static constexpr std::size_t kReplyCapacity = 64;

  LeaderRuntime(LeaderCfg cfg, std::shared_ptr<LeaderShared> shared, std::shared_ptr<Transport> transport,
                std::unique_ptr<OperatorSource> source, std::shared_ptr<const util::SessionClock> clock);

  // Appends one event for the host.
  void emit(OperatorEvent event);
  // Files RPC replies first, then emits every event as OperatorEvent::Core.
  void emit_core_events(std::vector<LeaderEvent> events);
  // The output of one core call made on the host thread: every frame routed
  // in order with no lock held, then its events emitted.
  void dispatch_core_output(LeaderOutput out);

  // The received-video records (track-id order, label order).
  std::vector<json::Map> video_track_reports() { return shared_->video_track_reports(); }
  std::vector<json::Map> received_video_reports(double timestamp_ms) {
    return shared_->received_video_reports(timestamp_ms);
  }
  double sync_tolerance_ms() { return shared_->sync_tolerance_ms(); }

  // Where the session stands on the host thread.
  struct Session {
    bool connected = false;
    bool cameras_set = false;  // the announced cameras were handed to the core
    double connected_at = 0.0; // session seconds: the base of the row rate
    std::optional<double> last_report_at;
    std::uint64_t last_commands_sent = 0;
    std::optional<std::uint16_t> route_us;  // the previous tick's routing time
  };
  // Kept by the delivery of synced rows.
  struct SyncStats {
    std::uint64_t rows_emitted = 0;
    std::uint64_t rows_complete = 0;  // rows carrying every announced camera
    double interp_sum_ms = 0.0;
    double interp_max_ms = 0.0;
    std::vector<double> skew_window_ms;
    std::map<std::string, std::uint32_t> recorded_frames;
    std::uint32_t recorded_rows = 0;
  };

  const LeaderCfg& cfg() const { return cfg_; }
  const std::shared_ptr<LeaderShared>& shared() const { return shared_; }
  const std::vector<OperatorEvent>& events() const { return events_; }
  std::vector<OperatorEvent> take_events() { return std::exchange(events_, {}); }
  const std::map<std::uint64_t, RpcOutcome>& replies() const { return replies_; }
  const Session& session() const { return session_; }
  const SyncStats& sync_stats() const { return sync_; }

 private:
  LeaderCfg cfg_;
  std::shared_ptr<LeaderShared> shared_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<OperatorSource> operator_;
  std::shared_ptr<const util::SessionClock> clock_;
  std::vector<OperatorEvent> events_;
  std::map<std::uint64_t, RpcOutcome> replies_;
  Session session_;
  SyncStats sync_;
};

}  // namespace teleop
