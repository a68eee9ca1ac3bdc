// Closure and lag rules of the runtime's channels, driven from a plain thread
// through block_on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace teleop::rt::channels_test {
namespace {

using IntOrClosed = std::expected<int, Closed>;

std::shared_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  auto rt = Runtime::start("rt-test", workers);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

// What one receive gave, as text, so that a whole sequence compares at once.
std::string describe(const BroadcastReceiver<int>::Result& r) {
  if (r) return std::to_string(**r);
  if (auto* l = std::get_if<Lagged>(&r.error())) return "lagged " + std::to_string(l->missed);
  return "closed";
}

struct LagCase {
  std::size_t capacity;
  int sends;
  std::vector<std::string> head;  // what the first receives give
  std::string last;               // the receive after the last item
};

TEST(Broadcast, IdleReceiverIsToldExactlyHowManyItemsItLost) {
  const std::vector<LagCase> cases = {
      {64, 65, {"lagged 1", "2", "3"}, "65"},
      {16, 17, {"lagged 1", "2", "3"}, "17"},
      {16, 40, {"lagged 24", "25", "26"}, "40"},
      {4, 4, {"1", "2", "3"}, "4"},  // exactly full: nothing lost
      {1, 3, {"lagged 2", "3"}, "3"},
  };
  auto rt = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sends " + std::to_string(c.sends));
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 1; i <= c.sends; ++i) EXPECT_EQ(tx.send(i), 1u);
    std::vector<std::string> got;
    int items = 0;
    std::uint64_t lost = 0;
    for (;;) {
      auto r = rx.try_recv();
      if (!r) break;
      got.push_back(describe(*r));
      if (*r) ++items;
      else if (auto* l = std::get_if<Lagged>(&r->error())) lost += l->missed;
    }
    ASSERT_GE(got.size(), c.head.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.head.size()), c.head);
    EXPECT_EQ(got.back(), c.last);
    EXPECT_EQ(items + static_cast<int>(lost), c.sends);  // nothing lost silently
    // The same through the awaiting receive once the sender is gone.
    tx.send(c.sends + 1);
    { auto gone = std::move(tx); }
    EXPECT_EQ(describe(*rt->block_on(rx.recv())), std::to_string(c.sends + 1));
    EXPECT_EQ(describe(*rt->block_on(rx.recv())), "closed");
    EXPECT_EQ(describe(*rt->block_on(rx.recv())), "closed");
  }
}

TEST(Broadcast, SubscribersSeeOnlyLaterItemsAndShareThem) {
  auto rt = make_runtime();
  auto [tx, first] = broadcast<std::string>(8);
  EXPECT_EQ(tx.send("before"), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send("after"), 2u);
  auto a = rt->block_on(first.recv());
  auto b = rt->block_on(first.recv());
  auto c = rt->block_on(late.recv());
  ASSERT_TRUE(a && *a && b && *b && c && *c);
  EXPECT_EQ(***a, "before");
  EXPECT_EQ(***b, "after");
  EXPECT_EQ(***c, "after");
  EXPECT_EQ(b->value().get(), c->value().get());  // one item, not a copy per receiver
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndReportsZero) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto r = rx2.try_recv();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(***r, 2);
  EXPECT_FALSE(rx2.try_recv().has_value());
}

TEST(Broadcast, ClosedOnlyAfterEverySenderIsGoneAndTheQueueDrained) {
  auto rt = make_runtime();
  auto [tx, rx] = broadcast<int>(4);
  auto clone = tx;
  tx.send(7);
  { auto gone = std::move(tx); }
  EXPECT_EQ(describe(*rx.try_recv()), "7");
  EXPECT_FALSE(rx.try_recv().has_value());  // a clone lives: not Closed
  clone.send(8);
  { auto gone = std::move(clone); }
  EXPECT_EQ(describe(*rt->block_on(rx.recv())), "8");
  EXPECT_EQ(describe(*rt->block_on(rx.recv())), "closed");
}

TEST(Oneshot, ClosureRows) {
  auto rt = make_runtime();
  {  // value delivered
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(std::move(tx).send(5).has_value());
    EXPECT_EQ(rt->block_on(rx.recv()).value(), IntOrClosed(5));
    EXPECT_EQ(rt->block_on(rx.recv()).value(), IntOrClosed(std::unexpected(Closed{})));
  }
  {  // sender went without a value
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt->block_on(rx.recv()).value(), IntOrClosed(std::unexpected(Closed{})));
  }
  {  // receiver dropped: the value comes back
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(rx); }
    auto r = std::move(tx).send("kept");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "kept");
  }
  {  // the receiver waits first, the sender completes it from a plain thread
    auto [tx, rx] = oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)std::move(tx).send(9);
    });
    EXPECT_EQ(rt->block_on(rx.recv()).value(), IntOrClosed(9));
    sender.join();
  }
}

TEST(Mpsc, ClosureRows) {
  auto rt = make_runtime();
  {  // what was sent before the last sender went is still delivered, then none
    auto [tx, rx] = mpsc<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx2.send(2).has_value());
    { auto a = std::move(tx), b = std::move(tx2); }
    EXPECT_EQ(rt->block_on(rx.recv()).value(), std::optional<int>(1));
    EXPECT_EQ(rt->block_on(rx.recv()).value(), std::optional<int>(2));
    EXPECT_EQ(rt->block_on(rx.recv()).value(), std::nullopt);
  }
  {  // receiver gone: send fails
    auto [tx, rx] = mpsc<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1).has_value());
  }
  {  // bounded: Full at capacity, room again after a receive, Closed without receiver;
     // the free-slot count agrees with what try_send does at every step
    auto [tx, rx] = mpsc<int>(4);
    auto copy = tx;  // a second sender sees the same count
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(tx.free_slots(), std::size_t(4 - i));
      ASSERT_TRUE(tx.try_send(i).has_value());
    }
    EXPECT_EQ(tx.free_slots(), 0u);
    EXPECT_EQ(copy.free_slots(), 0u);
    auto full = tx.try_send(4);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(std::holds_alternative<Full>(full.error()));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(0));
    EXPECT_EQ(tx.free_slots(), 1u);
    EXPECT_TRUE(tx.try_send(4).has_value());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.free_slots(), 0u) << "a gone receiver leaves no room";
    auto closed = tx.try_send(5);
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(std::holds_alternative<Closed>(closed.error()));
  }
}

TEST(Watch, ReceiverSeesTheLatestValueAndClosure) {
  auto rt = make_runtime();
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rt->block_on(rx.changed()).value().has_value());
  EXPECT_EQ(rx.borrow(), 2);  // the intermediate value is skipped
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rt->block_on(rx.changed()).value().has_value());
}

}  // namespace
}  // namespace teleop::rt::channels_test
