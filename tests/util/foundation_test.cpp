/*
 * Tests the shared utilities: saturating casts from double, NaN-aware min, max and ordering, the
 * quoted text form and hex8, NamedMutex poisoning and busy-or-broken refusals, NamedThread naming
 * and stack size, and the per-target log filter. The mutex tests probe from a second NamedThread
 * so the attempt never runs on the thread holding the lock. The log test sends lines through a
 * global sink pointer that must be reset before its vector leaves scope.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>
#include <algorithm>

#include "util/log.hpp"
#include "util/named_mutex.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace teleop::util {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, TruncatesAndSaturatesEveryWidth) {
  // Out-of-range values clamp to the type's bounds: 300 is above 255 and -3 is below 0.
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0), 0);
  EXPECT_EQ(saturating_cast<std::int8_t>(-300.0), -128);
  // Fractions are dropped toward zero on both signs, so 12.9 gives 12 and -12.9 gives -12.
  EXPECT_EQ(saturating_cast<std::int16_t>(12.9), 12);
  EXPECT_EQ(saturating_cast<std::int16_t>(-12.9), -12);
  EXPECT_EQ(saturating_cast<std::uint16_t>(65535.99), 65535);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturating_cast<std::int32_t>(kInf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
  // NaN has no nearer bound, so it maps to 0 for signed and unsigned types alike.
  EXPECT_EQ(saturating_cast<std::uint64_t>(kNaN), 0u);
  EXPECT_EQ(saturating_cast<std::int32_t>(kNaN), 0);
}

TEST(NanAware, MinMaxIgnoreNanAndSortPutsNanLast) {
  EXPECT_EQ(min_ignoring_nan(kNaN, 2.0), 2.0);
  EXPECT_EQ(max_ignoring_nan(3.0, kNaN), 3.0);
  EXPECT_TRUE(std::isnan(min_ignoring_nan(kNaN, kNaN)));
  std::vector<double> v{3.0, kNaN, 1.0, kNaN, -2.0};
  // Sorted ascending with both NaNs after the finite values: -2, 1, 3, NaN, NaN.
  std::sort(v.begin(), v.end(), NanLast{});
  EXPECT_EQ(v[0], -2.0);
  EXPECT_EQ(v[2], 3.0);
  EXPECT_TRUE(std::isnan(v[3]) && std::isnan(v[4]));
}

TEST(Text, QuotedFormAndHex) {
  EXPECT_EQ(util::quoted("b"), "\"b\"");
  EXPECT_EQ(util::quoted("a\"\\\t\r\n"), R"("a\"\\\t\r\n")");
  EXPECT_EQ(util::quoted(std::string("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(util::quoted("\x01\x7f"), R"("\u{1}\u{7f}")");
  // A nonspacing mark is escaped as its code point even after a base letter, while the spacing
  // mark in the next case is kept as bytes.
  EXPECT_EQ(util::quoted("e\xCC\x81"), "\"e\\u{301}\"");  // combining acute
  EXPECT_EQ(util::quoted("\xE0\xA4\x95\xE0\xA4\xBF"), "\"\xE0\xA4\x95\xE0\xA4\xBF\"");  // spacing mark: shown
  EXPECT_EQ(util::quoted("\xE0\xA5\x81"), "\"\\u{941}\"");  // Devanagari vowel sign U: Mn
  EXPECT_EQ(util::quoted("a\xC2\xA0" "b\xE2\x80\x8B"), "\"a\\u{a0}b\\u{200b}\"");  // no-break space, zero width space
  EXPECT_EQ(util::quoted("\xF0\x9F\x98\x80 \xE4\xB8\xAD"), "\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\"");
  EXPECT_EQ(util::quoted("\xC3\xA9paule"), "\"\xC3\xA9paule\"");
  EXPECT_EQ(hex8(0x5CE67088u), "5ce67088");
  EXPECT_EQ(hex8(1), "00000001");
}

TEST(NamedMutex, PoisonedAfterAnExceptionWhileHeld) {
  NamedMutex<int> m("follower core", 1);
  try {
    auto g = m.lock();
    // The guard dereferences to the protected int; the throw leaves the scope with the guard held,
    // which poisons the mutex.
    ASSERT_TRUE(g.has_value());
    **g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "follower core poisoned");
}

TEST(NamedMutex, TryLockDoesNotWait) {
  NamedMutex<int> m("driver", 0);
  auto held = m.lock();
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> busy{false};
  // try_lock from another thread fails at once while the guard is held instead of waiting.
  auto t = NamedThread::spawn("probe", [&] { busy = !m.try_lock().has_value(); });
  t.join();
  EXPECT_TRUE(busy.load());
  held->unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

// A busy lock is worth another try and a broken one never is: the refusal
// says which.
TEST(NamedMutex, TryLockTellsBusyFromBroken) {
  const struct {
    const char* name;
    bool broken;
    bool held;
    const char* refusal;  // none: the guard is taken
  } cases[] = {{"free", false, false, nullptr},
               {"held", false, true, "driver busy"},
               {"broken", true, false, "driver poisoned"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamedMutex<int> m("driver", 0);
    if (c.broken) m.poison();
    std::optional<NamedMutex<int>::Guard> held;
    if (c.held) held.emplace(m.lock().value());
    std::optional<NotTaken> refused;
    bool taken = false;
    auto t = NamedThread::spawn("probe", [&] {
      auto g = m.try_lock();
      taken = g.has_value();
      // The NotTaken is copied out so its message and busy() can be checked after the probe thread
      // ends.
      if (!g) refused = g.error();
    });
    t.join();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(taken);
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, c.refusal);
    // busy() is true only for a held lock, so a poisoned one is not reported as worth retrying.
    EXPECT_EQ(refused->busy(), !c.broken);
  }
}

TEST(NamedThread, NameCutTo15BytesAnd2MiBStackAndSurvivesExceptions) {
  std::string name;
  std::size_t stack = 0;
  auto t = NamedThread::spawn("teleop-cam-front-left", [&] {
    name = current_thread_name();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // The escaping exception must not end the process; join still returns and the name and stack
    // read before the throw stay set.
    throw std::runtime_error("escapes the body");
  });
  ASSERT_TRUE(t.joinable());
  t.join();
  // The 21-byte name keeps only its first 15 bytes.
  EXPECT_EQ(name, "teleop-cam-fron");
  EXPECT_EQ(stack, kThreadStackBytes);
}

std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view, util::log::Level, std::string_view line) { g_lines->emplace_back(line); }

TEST(Log, FilterPerTargetAndLineForm) {
  std::vector<std::string> lines;
  g_lines = &lines;
  util::log::set_sink(capture);
  ASSERT_TRUE(util::log::set_filter("off,tarnwick_teleop=warn,tarnwick_teleop_core=debug"));
  util::log::debug(util::log::kCore, "send on {} failed: {}", "reliable", "closed");
  util::log::debug(util::log::kTeleop, "hidden");
  util::log::warn(util::log::kTeleop, "shown");
  // A target with no rule of its own falls under off.
  util::log::error("other", "hidden too");
  EXPECT_FALSE(util::log::set_filter("tarnwick_teleop=loud"));
  util::log::clear_filter();
  // With the filter cleared this error reaches the sink neither, which is why only two lines are
  // captured.
  util::log::error(util::log::kTeleop, "after clearing");
  // Reset before the vector that g_lines points at leaves scope.
  util::log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // A debug line is labelled note and a warn line warning, with the arguments filled in by
  // position.
  EXPECT_EQ(lines[0], "[tarnwick] note: send on reliable failed: closed");
  EXPECT_EQ(lines[1], "[tarnwick] warning: shown");
}

}  // namespace
}  // namespace teleop::util
