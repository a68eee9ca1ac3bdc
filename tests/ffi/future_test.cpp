// Pending calls: the poll, wake, complete, cancel and free rules with a body
// the test drives, every continuation counted, and the blocking pool's
// worker that cannot start.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ffi/buffer.hpp"
#include "ffi/codec.hpp"
#include "ffi/future.hpp"
#include "ffi/future_exports.hpp"
#include "util/thread.hpp"

namespace {

using namespace teleop;
using namespace teleop::ffi;
using binding::TeleopError;
using namespace std::chrono_literals;

// A body whose end the test decides: it keeps the waker of its last run.
struct Controlled {
  std::mutex mu;
  std::optional<Outcome> result;
  std::optional<Waker> waker;
  int runs = 0;

  Body body() {
    return [this](const Waker& w) -> std::optional<Outcome> {
      std::lock_guard g(mu);
      ++runs;
      waker = w;
      return result;
    };
  }
  void finish(Outcome o) {
    std::optional<Waker> w;
    {
      std::lock_guard g(mu);
      result = std::move(o);
      w = waker;
    }
    if (w) w->wake();
  }
  void wake() {
    std::optional<Waker> w;
    {
      std::lock_guard g(mu);
      w = waker;
    }
    if (w) w->wake();
  }
};

// Counts every continuation per poll number and the codes it got.
struct Calls {
  static constexpr int kMax = 4096;
  std::atomic<int> count[kMax] = {};
  std::atomic<int> code[kMax] = {};
  static void cont(std::uint64_t d, std::int8_t c) {
    auto* self = reinterpret_cast<Calls*>(static_cast<std::uintptr_t>(d >> 12));
    const auto i = static_cast<int>(d & 0xFFF);
    self->code[i].store(c);
    self->count[i].fetch_add(1);
  }
  std::uint64_t data(int i) const { return (reinterpret_cast<std::uintptr_t>(this) << 12) | static_cast<unsigned>(i); }
};

std::int8_t completion(std::uint64_t f, std::string* message = nullptr) {
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_future_complete_void(f, &st);
  std::string text(st.error_buf.data ? reinterpret_cast<const char*>(st.error_buf.data) : "", st.error_buf.length);
  if (message) *message = text;
  free_buffer(st.error_buf);
  return st.code;
}

TEST(Future, PollStoresWakesAndReplacesContinuations) {
  auto calls = std::make_unique<Calls>();
  Controlled c;
  const std::uint64_t f = start_future(c.body());

  // Two polls without a wake: the first continuation gets 1 when the second is stored.
  tarnwick_teleop_ffi_future_poll_void(f, Calls::cont, calls->data(0));
  EXPECT_EQ(calls->count[0].load(), 0);
  tarnwick_teleop_ffi_future_poll_void(f, Calls::cont, calls->data(1));
  EXPECT_EQ(calls->count[0].load(), 1);
  EXPECT_EQ(calls->code[0].load(), kPollAgain);
  EXPECT_EQ(calls->count[1].load(), 0);

  // A wake hands the stored continuation 1; a wake with none stored is kept
  // for the next poll, which gets 1 at once.
  c.wake();
  EXPECT_EQ(calls->count[1].load(), 1);
  EXPECT_EQ(calls->code[1].load(), kPollAgain);
  c.wake();
  tarnwick_teleop_ffi_future_poll_void(f, Calls::cont, calls->data(2));
  EXPECT_EQ(calls->count[2].load(), 1);
  EXPECT_EQ(calls->code[2].load(), kPollAgain);

  // Completing before the end: code 3, and the call is over.
  EXPECT_EQ(completion(f), kCancelled);
  tarnwick_teleop_ffi_future_poll_void(f, Calls::cont, calls->data(7));
  EXPECT_EQ(calls->code[7].load(), kReady);
  const int before = c.runs;
  c.finish(Outcome::success());
  EXPECT_EQ(c.runs, before) << "the body ran after completion";
  EXPECT_EQ(completion(f), kCancelled);
  tarnwick_teleop_ffi_future_free_void(f);

  Controlled d;
  const std::uint64_t g = start_future(d.body());
  tarnwick_teleop_ffi_future_poll_void(g, Calls::cont, calls->data(3));
  d.finish(Outcome::declared(TeleopError::config("bad")));
  EXPECT_EQ(calls->code[3].load(), kPollAgain);
  tarnwick_teleop_ffi_future_poll_void(g, Calls::cont, calls->data(4));
  EXPECT_EQ(calls->code[4].load(), kReady);
  // Polling after the outcome is stored: 0 at once, the body not run again.
  const int runs = d.runs;
  tarnwick_teleop_ffi_future_poll_void(g, Calls::cont, calls->data(5));
  EXPECT_EQ(calls->code[5].load(), kReady);
  EXPECT_EQ(d.runs, runs);

  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_future_complete_void(g, &st);
  ASSERT_EQ(st.code, kDeclaredError);
  EXPECT_EQ(lift<TeleopError>(st.error_buf), TeleopError::config("bad"));
  EXPECT_EQ(completion(g), kCancelled) << "the outcome was taken twice";
  tarnwick_teleop_ffi_future_poll_void(g, Calls::cont, calls->data(6));
  EXPECT_EQ(calls->code[6].load(), kReady);
  tarnwick_teleop_ffi_future_free_void(g);
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(calls->count[i].load(), 1) << "poll " << i;
}

TEST(Future, CancelBeforeThePollNeverRunsTheBodyAndCancelWhileWaitingReleasesTheContinuation) {
  auto calls = std::make_unique<Calls>();
  Controlled early;
  const std::uint64_t f = start_future(early.body());
  tarnwick_teleop_ffi_future_cancel_void(f);
  tarnwick_teleop_ffi_future_poll_void(f, Calls::cont, calls->data(0));
  EXPECT_EQ(calls->code[0].load(), kReady);
  EXPECT_EQ(early.runs, 0);
  EXPECT_EQ(completion(f), kCancelled);
  tarnwick_teleop_ffi_future_free_void(f);

  Controlled late;
  const std::uint64_t g = start_future(late.body());
  tarnwick_teleop_ffi_future_poll_void(g, Calls::cont, calls->data(1));
  tarnwick_teleop_ffi_future_cancel_void(g);
  EXPECT_EQ(calls->count[1].load(), 1);
  EXPECT_EQ(calls->code[1].load(), kReady);
  late.finish(Outcome::success());  // the work ends after all; its outcome is never read
  EXPECT_EQ(completion(g), kCancelled);
  // Free with a continuation stored hands it 0.
  Controlled stored;
  const std::uint64_t h = start_future(stored.body());
  tarnwick_teleop_ffi_future_poll_void(h, Calls::cont, calls->data(2));
  tarnwick_teleop_ffi_future_free_void(h);
  EXPECT_EQ(calls->count[2].load(), 1);
  EXPECT_EQ(calls->code[2].load(), kReady);
  tarnwick_teleop_ffi_future_free_void(g);
  stored.wake();  // the call is gone: nothing happens
}

TEST(Future, AContinuationMayPollAgainOrFreeFromInside) {
  struct Loop {
    std::uint64_t f = 0;
    int polls = 0;
    bool freed = false;
    static void cont(std::uint64_t d, std::int8_t code) {
      auto* self = reinterpret_cast<Loop*>(static_cast<std::uintptr_t>(d));
      if (code == kPollAgain && ++self->polls < 50) {
        tarnwick_teleop_ffi_future_poll_void(self->f, cont, d);
      } else if (code == kReady) {
        tarnwick_teleop_ffi_future_free_void(self->f);
        self->freed = true;
      }
    }
  } loop;
  int runs = 0;
  loop.f = start_future([&runs](const Waker& w) -> std::optional<Outcome> {
    if (++runs == 3) return Outcome::success();
    w.wake();  // progress is possible at once
    return std::nullopt;
  });
  tarnwick_teleop_ffi_future_poll_void(loop.f, Loop::cont, reinterpret_cast<std::uintptr_t>(&loop));
  EXPECT_TRUE(loop.freed);
  EXPECT_EQ(runs, 3);
}

TEST(Future, BodyFailuresAndAPoolThatCannotStartAWorker) {
  // An exception while the body is polled is code 2 with its text.
  const std::uint64_t f = start_future([](const Waker&) -> std::optional<Outcome> { throw std::runtime_error("boom"); });
  tarnwick_teleop_ffi_future_poll_void(f, [](std::uint64_t, std::int8_t) {}, 0);
  std::string text;
  EXPECT_EQ(completion(f, &text), kUnexpected);
  EXPECT_EQ(text, "boom");
  tarnwick_teleop_ffi_future_free_void(f);

  // A task that throws panics with its task number.
  util::BlockingPool pool("ffi-pool-test", 2);
  const std::uint64_t g = start_future(blocking_body([](std::uint64_t) -> Outcome { throw std::logic_error("bad state"); }, pool));
  std::atomic<int> code{-1};
  auto wait_ready = [&](std::uint64_t fut) {
    for (;;) {
      code = -1;
      tarnwick_teleop_ffi_future_poll_void(
          fut, [](std::uint64_t d, std::int8_t c) { reinterpret_cast<std::atomic<int>*>(d)->store(c); },
          reinterpret_cast<std::uintptr_t>(&code));
      while (code.load() < 0) std::this_thread::sleep_for(1ms);
      if (code.load() == kReady) return;
    }
  };
  wait_ready(g);
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_future_complete_void(g, &st);
  ASSERT_EQ(st.code, kDeclaredError);
  const TeleopError e = lift<TeleopError>(st.error_buf);
  EXPECT_EQ(e.kind, TeleopError::Kind::State);
  EXPECT_TRUE(e.msg.starts_with("task ")) << e.msg;
  EXPECT_TRUE(e.msg.ends_with(" panicked with message bad state")) << e.msg;
  tarnwick_teleop_ffi_future_free_void(g);

  // No worker exists and none can start: code 2 with the system's reason.
  util::BlockingPool empty("ffi-no-worker", 2);
  util::set_spawn_fault_for_test([](const std::string& name) { return name == "ffi-no-worker" ? EAGAIN : 0; });
  bool ran = false;
  const std::uint64_t h = start_future(blocking_body([&](std::uint64_t) { ran = true; return Outcome::success(); }, empty));
  wait_ready(h);
  util::set_spawn_fault_for_test({});
  EXPECT_EQ(completion(h, &text), kUnexpected);
  EXPECT_EQ(text, std::string("OS can't spawn worker thread: ") + std::strerror(EAGAIN));
  EXPECT_FALSE(ran);
  tarnwick_teleop_ffi_future_free_void(h);
}

// Wakes from another thread race polls and cancels; every poll's
// continuation runs exactly once and the outcome is taken at most once.
TEST(Future, RacingWakesPollsAndCancelsInvokeEachContinuationOnce) {
  constexpr int kCalls = 200;
  for (int round = 0; round < kCalls; ++round) {
    auto calls = std::make_unique<Calls>();
    Controlled c;
    const std::uint64_t f = start_future(c.body());
    std::atomic<bool> stop{false};
    std::thread waker([&] {
      while (!stop.load()) c.wake();
    });
    std::thread finisher([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      c.finish(Outcome::success());
    });
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 70));
      if (round % 3 == 0) tarnwick_teleop_ffi_future_cancel_void(f);
    });
    int polls = 0;
    for (; polls < 40; ++polls) {
      tarnwick_teleop_ffi_future_poll_void(f, Calls::cont, calls->data(polls));
      while (calls->count[polls].load() == 0) std::this_thread::yield();
      if (calls->code[polls].load() == kReady) {
        ++polls;
        break;
      }
    }
    finisher.join();
    canceller.join();
    const std::int8_t code = completion(f);
    EXPECT_TRUE(code == kSuccess || code == kCancelled);
    EXPECT_EQ(completion(f), kCancelled);
    stop = true;
    waker.join();
    tarnwick_teleop_ffi_future_free_void(f);
    for (int i = 0; i < polls; ++i) ASSERT_EQ(calls->count[i].load(), 1) << "round " << round << " poll " << i;
  }
}

// Python ends a pool thread that runs a continuation while the interpreter
// finalises (pthread_exit inside the continuation). The thread unwinds out
// of the pool instead of aborting the process, and the call's outcome,
// stored before the wake, is still there for the next poll.
TEST(Future, AContinuationThatEndsItsPoolThreadLeavesTheOutcomeReadable) {
  util::BlockingPool pool("ffi-unwind-test", 1);
  struct Seen {
    std::atomic<bool> ended{false};
    std::atomic<int> code{-1};
    std::thread::id poller = std::this_thread::get_id();
  } seen;
  struct Mark {
    Seen& s;
    ~Mark() { s.ended = true; }
  };
  // The task ends only once the first poll has left its continuation to
  // be woken.
  std::atomic<bool> gate{false};
  const std::uint64_t f = start_future(blocking_body([&gate](std::uint64_t) {
    gate.wait(false);
    return Outcome::success();
  }, pool));
  const auto cont = [](std::uint64_t d, std::int8_t c) {
    auto& s = *reinterpret_cast<Seen*>(static_cast<std::uintptr_t>(d));
    if (std::this_thread::get_id() != s.poller) {
      const Mark m{s};
      pthread_exit(nullptr);
    }
    s.code = c;
  };
  const auto data = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seen));
  tarnwick_teleop_ffi_future_poll_void(f, cont, data);
  ASSERT_EQ(seen.code.load(), -1);
  gate = true;
  gate.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!seen.ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(seen.ended.load()) << "the pool thread never ran the continuation";
  tarnwick_teleop_ffi_future_poll_void(f, cont, data);
  EXPECT_EQ(seen.code.load(), kReady);
  EXPECT_EQ(completion(f), kSuccess);
  tarnwick_teleop_ffi_future_free_void(f);

  // The pool runs the next task on a thread in the ended one's place.
  std::atomic<bool> ran{false};
  const std::uint64_t g = start_future(blocking_body([&](std::uint64_t) { ran = true; return Outcome::success(); }, pool));
  tarnwick_teleop_ffi_future_poll_void(g, [](std::uint64_t, std::int8_t) {}, 0);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!ran.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  tarnwick_teleop_ffi_future_free_void(g);
}

}  // namespace
