// The cloud recording gate, as a table of call sequences.
#include <gtest/gtest.h>

#include <functional>

#include "follower/cloud_gate.hpp"
#include "follower/runtime_fixture.hpp"

namespace teleop::testing {

using follower::CloudEventSink;
using follower::CloudGate;
using follower::CloudHook;
using follower::CloudRecordingState;
namespace {

using S = CloudRecordingState;

// Wraps one gate with a recording event sink and hooks that count their calls, so a test can check
// the gate's state, the events it emitted and how many times each hook ran.
struct Harness {
  // The 90.0 is the span after a start request within which the cloud recorder must come up: a
  // request at 1000.0 gives a deadline of 1090.0, so a check at exactly 1090.0 keeps the state and
  // one at 1090.001 fails with "timeout".
  explicit Harness(bool enabled = true) : gate(enabled, 90.0) {}
  CloudGate gate;
  std::vector<std::string> events;  // "state" or "state:reason"
  int start_calls = 0;
  int stop_calls = 0;
  // Each call makes a new sink bound to this harness, so every event lands in one list. An empty
  // reason is recorded as "failed:", unlike a missing reason, which gives plain "failed".
  CloudEventSink sink() {
    return [this](S s, std::optional<std::string> r) {
      events.push_back(std::string(word(s)) + (r ? ":" + *r : ""));
    };
  }
  // Installs hooks that count their calls and return the given value: nullopt is success, and a
  // string is the failure reason, e.g. "quota" becomes the event "failed:quota".
  void hooks(std::optional<std::string> start_fails, std::optional<std::string> stop_fails = std::nullopt) {
    gate.set_hooks(std::make_shared<CloudHook>([this, start_fails] {
                     ++start_calls;
                     return start_fails;
                   }),
                   std::make_shared<CloudHook>([this, stop_fails] {
                     ++stop_calls;
                     return stop_fails;
                   }));
  }
  // Feeds one status word, with an optional recording id and detail, to the gate as if the cloud
  // recorder had reported it.
  void status(const char* w, std::optional<std::string> id = std::nullopt, std::optional<std::string> detail = std::nullopt) {
    gate.on_status(std::string(w), id, detail, sink());
  }
};

// Brings a gate with working hooks to `s` and forgets the events.
void reach(Harness& h, S s) {
  // Each state is reached by the shortest call sequence that leads to it, always starting a
  // request at 1000.0, so the deadline cases can rely on a deadline of 1090.0.
  switch (s) {
    case S::Idle: break;
    case S::Requested:
      // Clearing the hooks matters: without a start hook the gate stays Requested instead of
      // moving on to Starting.
      h.gate.set_hooks(nullptr, nullptr);
      h.gate.request_start(1000.0, h.sink());
      break;
    case S::Starting: h.hooks(std::nullopt); h.gate.request_start(1000.0, h.sink()); break;
    case S::Ready: h.hooks(std::nullopt); h.gate.request_start(1000.0, h.sink()); h.status("running"); break;
    case S::Failed: h.hooks(std::string("quota")); h.gate.request_start(1000.0, h.sink()); break;
    // Stopping is reached from Ready, so it has a recording that is actually running.
    case S::Stopping: reach(h, S::Ready); h.gate.stop(h.sink()); break;
  }
  ASSERT_EQ(h.gate.state(), s);
  // The events and counters from reaching the state are cleared, so each case sees only what its
  // own call produced.
  h.events.clear();
  h.start_calls = h.stop_calls = 0;
}

// One row of the table: the state to start from, the call to make, the state expected afterwards,
// the exact events, and optionally a line that must appear in the log.
struct GateCase {
  const char* name;
  S from;
  std::function<void(Harness&)> call;
  S to;
  std::vector<std::string> events;
  const char* log_line;  // a line that must be logged, or empty
};

TEST(CloudGate, TransitionsByStateAndCall) {
  // The time passed here lies past no deadline check in these rows, since none of them checks a
  // deadline after it.
  auto start = [](Harness& h) { h.gate.request_start(2000.0, h.sink()); };
  auto status = [](const char* w, std::optional<std::string> detail = std::nullopt) {
    return [w, detail](Harness& h) { h.status(w, std::nullopt, detail); };
  };
  auto stop = [](Harness& h) { h.gate.stop(h.sink()); };
  // Builds a call that checks the deadline at the given instant.
  auto deadline = [](double at) { return [at](Harness& h) { h.gate.check_deadline(at, h.sink()); }; };
  const GateCase cases[] = {
      {"start without hooks waits", S::Idle, [](Harness& h) { h.gate.request_start(0.0, h.sink()); }, S::Requested,
       {"requested"}, "cloud recording is switched on, but nothing here can start the cloud recorder; waiting for one to be started elsewhere"},
      {"start with a hook", S::Idle, [](Harness& h) { h.hooks(std::nullopt); h.gate.request_start(0.0, h.sink()); },
       S::Starting, {"requested", "starting"}, ""},
      {"start hook fails", S::Idle, [](Harness& h) { h.hooks(std::string("quota")); h.gate.request_start(0.0, h.sink()); },
       S::Failed, {"requested", "failed:quota"},
       "cloud recording failed (quota); this session is being recorded on this machine only"},
      {"failed gate may be asked again", S::Failed, [](Harness& h) { h.hooks(std::nullopt); h.gate.request_start(0.0, h.sink()); },
       S::Starting, {"requested", "starting"}, ""},
      {"start while requested", S::Requested, start, S::Requested, {}, ""},
      {"start while starting", S::Starting, start, S::Starting, {}, ""},
      {"start while ready", S::Ready, start, S::Ready, {}, ""},
      {"start while stopping", S::Stopping, start, S::Stopping, {}, ""},
      {"starting status while starting", S::Starting, status("starting"), S::Starting, {}, ""},
      {"pending status while requested", S::Requested, status("pending", std::string("pulling")), S::Starting,
       {"starting:pulling"}, ""},
      {"idle status: ready falls back", S::Ready, status("idle"), S::Starting, {"starting"}, ""},
      {"starting status never leaves failed", S::Failed, status("starting"), S::Failed, {}, ""},
      {"running from idle", S::Idle, status("running"), S::Ready, {"ready"}, ""},
      {"running reopens failed", S::Failed, status("running"), S::Ready, {"ready"}, ""},
      {"running while ready", S::Ready, status("running"), S::Ready, {}, ""},
      {"completed while ready", S::Ready, status("completed"), S::Failed, {"failed:completed"},
       "cloud recording failed (completed); this session is being recorded on this machine only"},
      {"completed with a detail", S::Ready, status("completed", std::string("pod evicted")), S::Failed,
       {"failed:pod evicted"}, ""},
      {"failed with an empty detail", S::Starting, status("failed", std::string("")), S::Failed, {"failed:"}, ""},
      {"released while starting", S::Starting, status("released"), S::Failed, {"failed:released"}, ""},
      {"unknown word", S::Starting, status("exploded"), S::Starting, {}, ""},
      {"failed while stopping", S::Stopping, status("failed"), S::Failed, {"failed:failed"}, ""},
      {"released while stopping", S::Stopping, status("released"), S::Failed, {"failed:released"}, ""},
      {"completed while stopping is ignored", S::Stopping, status("completed"), S::Stopping, {}, ""},
      {"running while stopping is ignored", S::Stopping, status("running"), S::Stopping, {}, ""},
      {"deadline exactly", S::Requested, deadline(1090.0), S::Requested, {}, ""},
      {"1 ms after the deadline", S::Requested, deadline(1090.001), S::Failed, {"failed:timeout"},
       "cloud recording failed (timeout); this session is being recorded on this machine only"},
      {"past the deadline while starting", S::Starting, deadline(1090.001), S::Failed, {"failed:timeout"}, ""},
      {"no deadline once ready", S::Ready, deadline(5000.0), S::Ready, {}, ""},
      {"stop while idle", S::Idle, stop, S::Idle, {}, ""},
      {"stop while ready", S::Ready, stop, S::Stopping, {"stopping"}, ""},
      {"stop while failed", S::Failed, stop, S::Stopping, {"stopping"}, ""},
      {"stop while stopping", S::Stopping, stop, S::Stopping, {}, ""},
      {"stop hook fails", S::Ready, [](Harness& h) { h.hooks(std::nullopt, std::string("gone")); h.gate.stop(h.sink()); },
       S::Stopping, {"stopping"}, "the cloud recorder could not be told to stop (gone)"},
      {"failed without a reason", S::Ready, [](Harness& h) { h.gate.set_state(S::Failed, std::nullopt, h.sink()); },
       S::Failed, {"failed"}, "cloud recording failed (no reason given); this session is being recorded on this machine only"},
  };
  // Every case gets a fresh harness, so no state, hook or event carries over from the previous
  // row.
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    reach(h, c.from);
    // Log capture starts only after `reach`, so lines logged while reaching the starting state
    // cannot satisfy the expected line.
    LogCapture logs;
    c.call(h);
    EXPECT_EQ(h.gate.state(), c.to);
    EXPECT_EQ(h.events, c.events);
    // An empty log_line means the row makes no claim about the log.
    if (*c.log_line != '\0') {
      const auto lines = logs.take();
      // On failure the last captured line is printed to show what was logged instead.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(c.log_line) != std::string::npos; }))
          << (lines.empty() ? std::string("(no lines)") : lines.back());
    }
  }
}

TEST(CloudGate, RunningStoresTheRecordingIdAndStopCallsTheHookOnce) {
  Harness h;
  // With no hooks set the request stays Requested, and "running" still moves it straight to Ready
  // and clears the deadline.
  h.gate.request_start(0.0, h.sink());
  h.status("running", std::string("r1"));
  EXPECT_EQ(h.gate.recording_id(), "r1");
  EXPECT_EQ(h.gate.deadline(), std::nullopt);
  h.status("running", std::string("r2"));  // stored even when already Ready
  EXPECT_EQ(h.gate.recording_id(), "r2");
  // Hooks are installed only after Ready is reached, so the start hook never runs and only the
  // stop calls are counted.
  h.hooks(std::nullopt);
  h.gate.stop(h.sink());
  // The second stop finds the gate already Stopping, so it must not call the hook again.
  h.gate.stop(h.sink());
  EXPECT_EQ(h.stop_calls, 1);
}

TEST(CloudGate, ADisabledGateIgnoresEveryCall) {
  Harness h(false);
  h.hooks(std::nullopt);
  h.gate.request_start(0.0, h.sink());
  h.status("running", std::string("r1"));
  // A check far past any deadline still changes nothing on a disabled gate.
  h.gate.check_deadline(1e9, h.sink());
  h.gate.stop(h.sink());
  EXPECT_EQ(h.gate.state(), S::Idle);
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.start_calls + h.stop_calls, 0);
  // The "running" status carried an id, yet a disabled gate stores none.
  EXPECT_EQ(h.gate.recording_id(), std::nullopt);
}

}  // namespace
}  // namespace teleop::testing
