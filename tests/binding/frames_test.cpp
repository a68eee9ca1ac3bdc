/*
 * Exercises the path that takes host-pushed camera frames into the runtime. A PushTarget drops
 * everything until bind gives it a bank, an optional epoch and the labels the library feeds
 * itself. After that, each push is checked and converted according to its pixel format, stamped
 * with a capture instant measured from the epoch, and stored in the bank's slot for that label,
 * with a warning logged at most once per label. publish_frames copies each camera's newest frame
 * into a FrameSlots table, which frames::register_slots exposes under an id for borrowing, and
 * push_registry maps ids to targets.
 */
#include "binding/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "binding/logging.hpp"
#include "image/image.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::binding {

using follower::CameraBank;
using follower::CameraFrames;
using follower::CameraSpec;
namespace {

using teleop::testing::ManualClock;

constexpr double kEpochMono = 10.0;
constexpr double kEpochWall = 1.7e12;

// A deterministic pattern that wraps modulo 256; a different seed gives different content for the
// same length.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

// Every label gets a 64x48, 30 fps spec, and the bank shares the epoch the tests bind.
std::shared_ptr<CameraBank> bank_of(std::vector<std::string> labels) {
  std::vector<CameraSpec> specs;
  for (auto& l : labels) specs.push_back({std::move(l), 64, 48, 30});
  return std::make_shared<CameraBank>(std::move(specs), kEpochMono, kEpochWall);
}

// The slot is dereferenced, so callers pass only labels the bank declares; an empty result means
// nothing is stored yet.
std::optional<follower::camera::CameraFrame> newest(const CameraBank& bank, std::string_view label) {
  return bank.slot(label)->newest().value();
}

// Debug lines of the binding target while alive.
struct DebugLines : teleop::testing::LogLines {
  // All targets are switched off except the binding's at debug level, so take() sees only this
  // target's notes.
  DebugLines() : LogLines("off,tarnwick_teleop_ffi=debug") {}
};

struct PushFixture : ::testing::Test {
  // The clock starts 1.5 s past the epoch, so once bound, now_capture_us(0) is 1,500,000.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kEpochMono + 1.5);
  std::shared_ptr<CameraBank> bank = bank_of({"front", "wrist"});
  PushTarget target{clock};
};

// Before bind, the clock reads as instant 0, and pushes are dropped silently. Even the 10-byte RGB
// buffer, which would otherwise be noted as short, logs nothing.
TEST_F(PushFixture, NothingBeforeConnect) {
  EXPECT_FALSE(target.bound());
  EXPECT_EQ(target.now_capture_us(0), 0u);
  DebugLines log;
  target.push("front", bytes(64 * 48 * 3 / 2), 64, 48, PixelFormat::I420, 0);
  target.push("front", bytes(10), 64, 48, PixelFormat::Rgb, 0);  // not even converted
  EXPECT_FALSE(newest(*bank, "front"));
  EXPECT_TRUE(log.take().empty());
  target.bind(bank, Epoch{kEpochMono, kEpochWall});
  EXPECT_TRUE(target.bound());
  target.push("front", bytes(64 * 48 * 3 / 2), 64, 48, PixelFormat::I420, 0);
  EXPECT_TRUE(newest(*bank, "front"));
}

TEST_F(PushFixture, CaptureInstants) {
  struct Case {
    double now;  // session seconds
    std::uint64_t ago;
    std::uint64_t expected;
  };
  // Each expected instant is (now − epoch) in µs minus ago, floored at 0. For example, 1.5 s gives
  // 1,500,000, and minus 20,000 that is 1,480,000; an ago at or past the elapsed time, or a clock
  // behind the epoch, gives 0.
  const Case cases[] = {
      {kEpochMono + 1.5, 20'000, 1'480'000},
      {kEpochMono + 1.5, 0, 1'500'000},
      {kEpochMono + 1.5, 1'500'000, 0},  // exactly the elapsed time
      {kEpochMono + 1.5, 2'000'000, 0},  // older than the runtime
      {kEpochMono, 0, 0},                // nothing elapsed
      {kEpochMono - 3.0, 0, 0},          // a clock behind the epoch
  };
  target.bind(bank, Epoch{kEpochMono, kEpochWall});
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    clock->set(c.now);
    EXPECT_EQ(target.now_capture_us(c.ago), c.expected) << c.now << " " << c.ago;
    // A push given the same ago stores that same instant, and frame ids count up from 1 within the
    // slot.
    target.push("wrist", bytes(4), 0, 0, PixelFormat::Jpeg, c.ago);
    const auto f = newest(*bank, "wrist");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_id, ++id);
    EXPECT_EQ(f->capture_us, c.expected);
    // The wall stamp is the epoch's wall time plus µs / 1000, so 1,480,000 µs adds 1480 ms.
    EXPECT_EQ(f->capture_wall_ms, kEpochWall + static_cast<double>(c.expected) / 1000.0);
  }
  // Without an epoch every instant is 0.
  target.bind(bank, std::nullopt);
  // Rebinding with no epoch makes every instant 0, even though the clock is 1.5 s on.
  clock->set(kEpochMono + 1.5);
  EXPECT_EQ(target.now_capture_us(0), 0u);
  target.push("wrist", bytes(4), 0, 0, PixelFormat::Jpeg, 0);
  EXPECT_EQ(newest(*bank, "wrist")->capture_us, 0u);
}

TEST_F(PushFixture, PixelsByFormat) {
  target.bind(bank, Epoch{kEpochMono, kEpochWall});
  DebugLines log;

  const auto jpeg = bytes(100);
  target.push("front", jpeg, 5, 5, PixelFormat::Jpeg, 0);  // taken as it is, size unchecked
  auto f = newest(*bank, "front");
  EXPECT_EQ(f->pixels.kind, image::PixelKind::Jpeg);
  EXPECT_EQ(*f->pixels.bytes, jpeg);
  EXPECT_NE(f->pixels.bytes->data(), jpeg.data());

  // An I420 buffer needs w·h bytes plus two chroma planes of ceil(w/2)·ceil(h/2) bytes each, which
  // for 6x4 is 24 + 2·6 = 36; the extra 3 bytes are kept.
  const auto i420 = bytes(6 * 4 * 3 / 2 + 3);  // longer than its planes: kept whole
  target.push("front", i420, 6, 4, PixelFormat::I420, 0);
  f = newest(*bank, "front");
  EXPECT_EQ(f->pixels.kind, image::PixelKind::I420);
  EXPECT_EQ(*f->pixels.bytes, i420);
  EXPECT_EQ(std::pair(f->pixels.width, f->pixels.height), std::pair(6u, 4u));

  // RGB is converted to I420 with odd sizes trimmed to even, so 641x481 becomes 640x480 and
  // 460,800 bytes.
  const auto rgb = bytes(641 * 481 * 3);
  target.push("front", rgb, 641, 481, PixelFormat::Rgb, 0);
  f = newest(*bank, "front");
  EXPECT_EQ(f->pixels.kind, image::PixelKind::I420);
  EXPECT_EQ(std::pair(f->pixels.width, f->pixels.height), std::pair(640u, 480u));
  EXPECT_EQ(f->pixels.bytes->size(), 640u * 480 * 3 / 2);
  // BGR is RGB with the channels swapped.
  const std::vector<std::uint8_t> red_rgb = {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
  const std::vector<std::uint8_t> red_bgr = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255};
  // Identical I420 bytes from the RGB and BGR versions of the same red image show that the channel
  // order is honoured.
  target.push("front", red_rgb, 2, 2, PixelFormat::Rgb, 0);
  const auto from_rgb = *newest(*bank, "front")->pixels.bytes;
  target.push("front", red_bgr, 2, 2, PixelFormat::Bgr, 0);
  EXPECT_EQ(*newest(*bank, "front")->pixels.bytes, from_rgb);
  EXPECT_TRUE(log.take().empty());

  // The id stored here shows afterwards that none of the refused pushes reached the slot.
  const std::uint32_t stored = newest(*bank, "front")->frame_id;
  struct Dropped {
    std::vector<std::uint8_t> data;
    std::uint32_t w, h;
    PixelFormat format;
    std::string line;
  };
  // For 4x4, RGB needs 48 bytes, so 10 and 47 fall short; a 1x1 RGB frame is refused by size
  // alone. For 7x5, I420 needs 35 + 2·4·3 = 59 bytes, so 58 is short; the maximum dimensions are
  // still reported as short, not let through; an enum value outside the known formats is named by
  // its number.
  const Dropped dropped[] = {
      {bytes(10), 4, 4, PixelFormat::Rgb, "[tarnwick] note: camera front: rgb buffer shorter than w*h*3"},
      {bytes(47), 4, 4, PixelFormat::Bgr, "[tarnwick] note: camera front: rgb buffer shorter than w*h*3"},
      {bytes(3), 1, 1, PixelFormat::Rgb, "[tarnwick] note: camera front: rgb frame smaller than 2x2"},
      // Short of its planes: an encoder or a JPEG writer would read past it.
      {bytes(6 * 4 * 3 / 2 - 1), 6, 4, PixelFormat::I420,
       "[tarnwick] note: camera front: i420 buffer shorter than its planes"},
      {bytes(7 * 5 + 2 * 4 * 3 - 1), 7, 5, PixelFormat::I420,
       "[tarnwick] note: camera front: i420 buffer shorter than its planes"},
      {bytes(64), 0xFFFFFFFFu, 0xFFFFFFFFu, PixelFormat::I420,
       "[tarnwick] note: camera front: i420 buffer shorter than its planes"},
      {bytes(64), 4, 4, static_cast<PixelFormat>(9), "[tarnwick] note: camera front: unknown pixel format 9"},
  };
  for (const auto& d : dropped) {
    target.push("front", d.data, d.w, d.h, d.format, 0);
    // Each refusal writes exactly one note.
    EXPECT_EQ(log.take(), std::vector<std::string>{d.line});
  }
  EXPECT_EQ(newest(*bank, "front")->frame_id, stored);

  // An unknown label is dropped with no note of this target (the warning
  // it gets is another target's, tested on its own).
  target.push("rear", bytes(64), 4, 4, PixelFormat::Rgb, 0);
  // JPEG to an unknown label is dropped as well, however valid it is.
  target.push("rear", jpeg, 0, 0, PixelFormat::Jpeg, 0);
  EXPECT_TRUE(log.take().empty());
  // The rear pushes landed in no other slot either.
  EXPECT_FALSE(newest(*bank, "wrist"));
}

// The declared labels appear in declaration order, joined by ", ", or as "none" when the bank is
// empty.
std::string undeclared_line(std::string_view label, std::string_view declared) {
  return fmt::format(
      "[tarnwick] warning: camera \"{0}\": pushed frames are dropped: no camera of the follower settings has this "
      "label (declared: {1}); declare it among the settings' cameras with pushed set (Python: "
      "CameraSpecFfi(label=\"{0}\", pushed=True, ...); C: a teleop_camera with .pushed = true)",
      label, declared);
}

// This is the warning for a declared label that the library also feeds, so host frames and the
// pattern share a slot.
std::string fed_by_library_line(std::string_view label) {
  return fmt::format(
      "[tarnwick] warning: camera \"{0}\": pushed frames are mixed with a test pattern: the camera is declared "
      "without pushed, so the library feeds it its own pattern too; declare it with pushed set (Python: "
      "CameraSpecFfi(label=\"{0}\", pushed=True, ...); C: .pushed = true in its teleop_camera)",
      label);
}

// A host pushing under a label the settings do not let through is told so,
// under the filter a host gets by default; the frame goes where it went
// before.
TEST(PushWarnings, WhatEachLabelIsToldAndWhereItsFrameGoes) {
  struct Case {
    const char* name;
    std::vector<std::string> declared;
    std::vector<std::string> fed_by_library;
    std::string pushed;
    std::vector<std::string> lines;
    bool stored;
  };
  // An undeclared label is warned about and dropped; a library-fed label is warned about but still
  // stored; a declared label that is not library-fed is stored silently.
  const Case cases[] = {
      {"undeclared", {"front", "side"}, {}, "wrist", {undeclared_line("wrist", "front, side")}, false},
      {"in declaration order", {"side", "front"}, {}, "wrist", {undeclared_line("wrist", "side, front")}, false},
      {"nothing declared", {}, {}, "wrist", {undeclared_line("wrist", "none")}, false},
      {"fed by the library", {"front", "side"}, {"side"}, "side", {fed_by_library_line("side")}, true},
      {"pushed", {"front", "side"}, {"side"}, "front", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bank = bank_of(c.declared);
    PushTarget target{std::make_shared<ManualClock>(kEpochMono + 1.0)};
    target.bind(bank, Epoch{kEpochMono, kEpochWall}, c.fed_by_library);
    // Capture starts after bind under the host's default filter, so only the push's warnings are
    // counted, and they must be visible at that level.
    teleop::testing::LogLines log(logging::kDefaultFilter);
    target.push(c.pushed, bytes(4), 0, 0, PixelFormat::Jpeg, 0);
    const auto lines = log.take_lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i]);
      EXPECT_EQ(lines[i].level, util::log::Level::Warn);
    }
    const auto slot = bank->slot(c.pushed);
    // An undeclared label has no slot at all, hence the null check.
    EXPECT_EQ(slot != nullptr && slot->newest().value().has_value(), c.stored);
  }
}

// Pushers on several threads, each pushing every label many times: one
// line per label in all, whichever thread comes first, and none again
// after a reconnect of the same settings.
TEST(PushWarnings, OnceForEachLabelAcrossThreadsAndReconnects) {
  const auto bank = bank_of({"front", "side"});
  PushTarget target{std::make_shared<ManualClock>(kEpochMono + 1.0)};
  // This makes side library-fed, front pushed and wrist undeclared.
  target.bind(bank, Epoch{kEpochMono, kEpochWall}, {"side"});
  teleop::testing::LogLines log(logging::kDefaultFilter);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<util::NamedThread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.push_back(util::NamedThread::spawn("pusher", [&] {
      const auto data = bytes(4);
      for (int i = 0; i < kRounds; ++i) {
        for (const char* label : {"wrist", "side", "front"}) target.push(label, data, 0, 0, PixelFormat::Jpeg, 0);
      }
    }));
  }
  for (auto& p : pushers) p.join();
  auto lines = log.take();
  // Sorting removes the dependence on which thread warned first.
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{fed_by_library_line("side"), undeclared_line("wrist", "front, side")}));
  // Frame ids count every stored push, 4 × 50 = 200 each for front and side, so no push was lost
  // to contention.
  EXPECT_EQ(bank->slot("front")->newest().value()->frame_id, std::uint32_t{kThreads * kRounds});
  EXPECT_EQ(bank->slot("side")->newest().value()->frame_id, std::uint32_t{kThreads * kRounds});
  EXPECT_EQ(bank->slot("wrist"), nullptr);

  const auto again = bank_of({"front", "side"});
  // A new bank with the same labels, bound again, brings no repeat, because the memory of warned
  // labels outlives bind.
  target.bind(again, Epoch{kEpochMono, kEpochWall}, {"side"});
  for (const char* label : {"wrist", "side", "front"}) target.push(label, bytes(4), 0, 0, PixelFormat::Jpeg, 0);
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(again->slot("front")->newest().value().has_value());
}

// A host making up a new label for every frame gets a bounded number of
// lines, not one per frame.
TEST(PushWarnings, NewLabelsWithoutEndStopBeingWarnedAbout) {
  const auto bank = bank_of({"front"});
  PushTarget target{std::make_shared<ManualClock>(kEpochMono + 1.0)};
  target.bind(bank, Epoch{kEpochMono, kEpochWall});
  teleop::testing::LogLines log(logging::kDefaultFilter);
  // Three times the cap of distinct labels yields only the first kWarnedLabels warnings, in push
  // order.
  for (std::size_t i = 0; i < 3 * PushTarget::kWarnedLabels; ++i) {
    target.push("cam-" + std::to_string(i), bytes(4), 0, 0, PixelFormat::Jpeg, 0);
  }
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), PushTarget::kWarnedLabels);
  EXPECT_EQ(lines.front(), undeclared_line("cam-0", "front"));
  EXPECT_EQ(lines.back(), undeclared_line("cam-" + std::to_string(PushTarget::kWarnedLabels - 1), "front"));
}

// Every reconnect binds a new bank and epoch; a pushing thread sees the
// old pair or the new one, never the bank of one with the epoch of the
// other.
TEST_F(PushFixture, RebindIsAtomicForPushers) {
  // With the clock at 100 s, epoch ea makes every instant 100,000,000 µs and eb makes it
  // 50,000,000, so any other value, or a frame in one bank carrying the other's instant, is a torn
  // pair.
  clock->set(100.0);
  const auto a = bank_of({"cam"});
  const auto b = bank_of({"cam"});
  const Epoch ea{0.0, 0.0};   // pushes into a: 100 s
  const Epoch eb{50.0, 0.0};  // pushes into b: 50 s
  target.bind(a, ea);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> pushes{0};
  auto pusher = util::NamedThread::spawn("pusher", [&] {
    const auto data = bytes(4);
    // The pusher keeps going until it has made at least 200 pushes, even if the rebinding ends
    // first, so there are samples to check.
    while (!stop.load() || pushes.load() < 200) {
      const std::uint64_t now = target.now_capture_us(0);
      if (now != 100'000'000 && now != 50'000'000) ++torn;
      target.push("cam", data, 0, 0, PixelFormat::Jpeg, 0);
      ++pushes;
      for (const auto& [bound, expected] : {std::pair(a, 100'000'000ull), std::pair(b, 50'000'000ull)}) {
        const auto f = newest(*bound, "cam");
        if (f && f->capture_us != expected) ++torn;
      }
    }
  });
  // The loop alternates 2000 rebinds, starting with b.
  for (int i = 0; i < 2000; ++i) target.bind(i % 2 == 0 ? b : a, i % 2 == 0 ? eb : ea);
  stop = true;
  pusher.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(pushes.load(), 200);
}

// The result is a JPEG whose header holds w x h, made by encoding a patterned I420 buffer at
// quality 80.
std::vector<std::uint8_t> small_jpeg(std::uint32_t w, std::uint32_t h) {
  const auto i420 = bytes(image::i420_size(w, h).value());
  return image::i420_to_jpeg(i420, w, h, 80).value();
}

TEST(FramePublication, NewestFramesReplaceTheTable) {
  const auto bank = bank_of({"front", "wrist", "top", "idle"});
  const auto good = small_jpeg(24, 16);
  const auto i420 = bytes(8 * 6 * 3 / 2);
  // Front stores 8x6 I420 at 1000 µs; wrist stores 40 bytes with no valid JPEG header; top is
  // pushed twice, first claiming 99x99, so its frame_id ends at 2.
  ASSERT_TRUE(bank->push("front", image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(i420), 8, 6), 1000).value());
  ASSERT_TRUE(bank->push("wrist", image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(bytes(40))), 2000).value());
  ASSERT_TRUE(bank->push("top", image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(good), 99, 99), 3000).value());
  ASSERT_TRUE(bank->push("top", image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(good)), 4000).value());

  // The scratch buffer is reused across publishes.
  auto slots = std::make_shared<FrameSlots>();
  CameraFrames scratch;
  // Only cameras that have a frame get a slot, which is why idle is absent.
  frames::publish_frames(*bank, *slots, scratch);
  EXPECT_EQ(slots->size(), 3u);
  EXPECT_FALSE(slots->get("idle"));  // never produced a frame: no slot
  const auto front = slots->get("front").value();
  // The FrameSlot fields are, in order: bytes, capture_us, width, height, format and frame_id.
  EXPECT_EQ(front, (FrameSlot{newest(*bank, "front")->pixels.bytes, 1000, 8, 6, kSlotI420, 1}));
  const auto wrist = slots->get("wrist").value();  // a broken header: still published, 0 x 0
  EXPECT_EQ(std::tuple(wrist.width, wrist.height, wrist.format, wrist.capture_us), std::tuple(0u, 0u, kSlotJpeg, 2000u));
  const auto top = slots->get("top").value();  // dimensions from the header
  // For JPEG, the width and height come from the header, 24x16, not from the 99x99 the push
  // claimed.
  EXPECT_EQ(std::tuple(top.width, top.height, top.format, top.frame_id), std::tuple(24u, 16u, kSlotJpeg, 2u));
  EXPECT_EQ(top.bytes, newest(*bank, "top")->pixels.bytes);  // shared, not copied

  // A bank with fewer frames: the cameras it lacks leave the table.
  const auto other = bank_of({"front", "wrist"});
  ASSERT_TRUE(other->push("wrist", image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(good)), 5).value());
  // Publishing replaces the whole table: front is declared in the new bank but has no frame, so it
  // leaves along with top.
  frames::publish_frames(*other, *slots, scratch);
  EXPECT_EQ(slots->size(), 1u);
  EXPECT_FALSE(slots->get("front"));
  EXPECT_FALSE(slots->get("top"));
  EXPECT_EQ(slots->get("wrist")->capture_us, 5u);
  EXPECT_EQ(slots->get("wrist")->width, 24u);
}

TEST(FrameRegistry, BorrowedFramesOutliveTheirHandle) {
  auto slots = std::make_shared<FrameSlots>();
  // Ids start above 0 and increase with each registration.
  const std::uint64_t id = frames::register_slots(slots);
  const std::uint64_t next = frames::register_slots(std::make_shared<FrameSlots>());
  EXPECT_GT(id, 0u);
  EXPECT_GT(next, id);  // never reused or repeated
  EXPECT_EQ(frames::lookup(id), slots);

  const auto bank = bank_of({"front"});
  const auto i420 = bytes(4 * 4 * 3 / 2);
  ASSERT_TRUE(bank->push("front", image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(i420), 4, 4), 7).value());
  CameraFrames scratch;
  frames::publish_frames(*bank, *slots, scratch);
  // A borrow shares the slot's bytes; an unknown label or id yields nothing.
  const auto borrowed = frames::borrow(id, "front");
  ASSERT_TRUE(borrowed);
  EXPECT_FALSE(frames::borrow(id, "rear"));
  EXPECT_FALSE(frames::borrow(next + 1000, "front"));

  const std::uint8_t* address = borrowed->bytes->data();
  frames::unregister(id);
  // Unregistering an id already removed does nothing.
  frames::unregister(id);  // gone already: nothing
  slots.reset();
  ASSERT_TRUE(bank->push("front", image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(bytes(24, 1)), 4, 4), 8).value());
  EXPECT_FALSE(frames::borrow(id, "front"));
  // The borrowed frame keeps its buffer alive after the registry and table let go, and a later
  // push does not touch it.
  EXPECT_EQ(borrowed->bytes->data(), address);
  EXPECT_EQ(*borrowed->bytes, i420);
  frames::unregister(next);
  // Freed ids are not handed out again.
  EXPECT_GT(frames::register_slots(std::make_shared<FrameSlots>()), next);
}

TEST(FrameRegistry, FirstIdsOfAProcess) {
  // The child process runs the block on a fresh registry and exits 0 only if the ids come out as 1
  // then 2, so an id freed by unregister is not reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto a = frames::register_slots(std::make_shared<FrameSlots>());
        frames::unregister(a);
        const auto b = frames::register_slots(std::make_shared<FrameSlots>());
        std::exit(a == 1 && b == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PushRegistry, FindsTheTargetById) {
  auto target = std::make_shared<PushTarget>(std::make_shared<ManualClock>());
  push_registry::insert(41, target);
  EXPECT_EQ(push_registry::find(41), target);
  EXPECT_EQ(push_registry::find(42), nullptr);
  push_registry::remove(41);
  // Removing an id twice is harmless.
  push_registry::remove(41);
  EXPECT_EQ(push_registry::find(41), nullptr);
  // A use count of 1 shows the registry kept no reference after removal.
  EXPECT_EQ(target.use_count(), 1);
}

}  // namespace
}  // namespace teleop::binding
