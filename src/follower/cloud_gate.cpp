/*
 * Runs the CloudGate state machine. request_start moves an Idle or Failed gate to Requested, then
 * through the optional start hook to Starting or Failed. on_status turns the recorder's status
 * words into Starting, Ready or Failed. check_deadline fails a gate that is still Requested or
 * Starting once the wall-clock deadline has passed, and stop moves the gate to Stopping and calls
 * the stop hook. Each transition is passed to the caller's sink, which may be empty. Ready, Failed
 * and Stopping clear the deadline, so a timeout can fire only while the pod is pending.
 */
#include "follower/cloud_gate.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::follower {

void CloudGate::set_state(CloudRecordingState next, std::optional<std::string> reason, const CloudEventSink& sink) {
  // A repeated state is ignored, so the sink hears each transition once and Failed is logged once
  // even when several statuses report it.
  if (state_ == next) return;
  state_ = next;
  // These three states end the wait for the pod, so the deadline goes and a later check_deadline
  // leaves the gate alone.
  if (next == CloudRecordingState::Ready || next == CloudRecordingState::Failed ||
      next == CloudRecordingState::Stopping) {
    deadline_.reset();
  }
  if (next == CloudRecordingState::Failed) {
    util::log::error(util::log::kTeleop, "cloud recording failed ({}); this session is being recorded on this machine only",
               reason ? util::lossy_utf8(*reason) : std::string("no reason given"));
  }
  if (sink) sink(next, std::move(reason));
}

void CloudGate::request_start(double now, const CloudEventSink& sink) {
  // Starting is accepted only from Idle or Failed, so a retry after a failure works, but a request
  // while one is pending, running or stopping is ignored.
  if (!enabled_ || (state_ != CloudRecordingState::Idle && state_ != CloudRecordingState::Failed)) return;
  // For example, now 1000.0 with a timeout_s of 90 gives a deadline of 1090.0.
  deadline_ = now + timeout_s_;
  state_ = CloudRecordingState::Requested;
  // Requested is announced before the hook runs, so the sink sees Requested and then Starting or
  // Failed, in that order.
  if (sink) sink(CloudRecordingState::Requested, std::nullopt);
  // An unset pointer and an empty function both count as no hook; the gate then stays Requested
  // and waits for statuses or the deadline.
  if (start_hook_ && *start_hook_) {
    std::optional<std::string> failure = (*start_hook_)();
    if (failure) {
      set_state(CloudRecordingState::Failed, std::move(failure), sink);
    } else {
      set_state(CloudRecordingState::Starting, std::nullopt, sink);
    }
    return;
  }
  util::log::warn(util::log::kTeleop,
            "cloud recording is switched on, but nothing here can start the cloud recorder; waiting for one to be "
            "started elsewhere");
}

void CloudGate::on_status(const std::optional<std::string>& status, const std::optional<std::string>& recording_id,
                          const std::optional<std::string>& detail, const CloudEventSink& sink) {
  if (!enabled_ || !status) return;
  const std::string& w = *status;
  // The detail, if given, becomes the failure reason; otherwise the status word itself does.
  const std::string reason = detail ? *detail : w;
  // While stopping, only released or failed count, and both end in Failed; any other word, running
  // included, is dropped.
  if (state_ == CloudRecordingState::Stopping) {
    if (w == "released" || w == "failed") set_state(CloudRecordingState::Failed, reason, sink);
    return;
  }
  if (w == "idle" || w == "starting" || w == "pending") {
    // An early-phase heartbeat does not revive a Failed gate; only running does.
    if (state_ != CloudRecordingState::Failed) set_state(CloudRecordingState::Starting, detail, sink);
  } else if (w == "running") {
    // The id is taken from any running status that carries one, even when already Ready; a running
    // status without an id keeps the old id.
    if (recording_id) recording_id_ = recording_id;
    if (state_ != CloudRecordingState::Ready) {
      state_ = CloudRecordingState::Ready;
      deadline_.reset();
      if (sink) sink(CloudRecordingState::Ready, detail);
    }
  } else if (w == "released" || w == "failed" || w == "completed") {
    // Outside Stopping, completed is treated like released and failed.
    set_state(CloudRecordingState::Failed, reason, sink);
  }
}

void CloudGate::check_deadline(double now, const CloudEventSink& sink) {
  if (!deadline_ || (state_ != CloudRecordingState::Requested && state_ != CloudRecordingState::Starting)) return;
  // Written as a negated comparison, so a NaN now never fires the timeout.
  if (!(now > *deadline_)) return;
  deadline_.reset();
  set_state(CloudRecordingState::Failed, std::string("timeout"), sink);
}

void CloudGate::stop(const CloudEventSink& sink) {
  // Stopping an Idle gate does nothing, and a second stop does not call the hook again; Ready,
  // Failed and pending gates can all be stopped.
  if (!enabled_ || state_ == CloudRecordingState::Idle || state_ == CloudRecordingState::Stopping) return;
  state_ = CloudRecordingState::Stopping;
  deadline_.reset();
  if (sink) sink(CloudRecordingState::Stopping, std::nullopt);
  if (stop_hook_ && *stop_hook_) {
    // A stop hook failure is only logged; the gate stays Stopping until a released or failed
    // status arrives.
    if (std::optional<std::string> failure = (*stop_hook_)()) {
      util::log::warn(util::log::kTeleop, "the cloud recorder could not be told to stop ({})", util::lossy_utf8(*failure));
    }
  }
}

}  // namespace teleop::follower
