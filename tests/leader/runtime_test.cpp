// The host-thread side of the leader: its event list, the filed RPC
// replies and the routing of core output; the lifetime of the shared state.
#include <gtest/gtest.h>

#include "leader/runtime.hpp"
#include "leader_fixture.hpp"

namespace teleop {

using control::LeaderEvent;
using control::LeaderOutput;
using leader::LeaderRuntime;
using leader::LeaderShared;
using leader::OperatorEvent;
using leader::OperatorSource;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::RpcOutcome;
using transport::LoopbackMember;
using transport::LoopbackNet;
namespace {

using namespace leader_testing;

// Every joint read fails, so the runtime never gets an operator pose.
class NoOperator final : public OperatorSource {
 public:
  RobotDescriptor descriptor() const override { return sim::three_joint_arm(); }
  std::expected<JointMap, std::string> read_joints() override { return std::unexpected("no device"); }
};

LeaderRuntime runtime_of(Fixture& f) {
  // The runtime shares the fixture's state, transport and clock, so a test can check f.shared and
  // f.watcher after calling it.
  return LeaderRuntime(f.cfg, f.shared, f.me, std::make_unique<NoOperator>(), f.clock);
}

LeaderEvent reply(std::uint64_t id, std::string text) {
  // An RPC reply for the given id whose outcome is an error carrying text.
  return LeaderEvent{LeaderEvent::RpcReply{id, std::unexpected(std::move(text))}};
}

TEST(LeaderRuntime, EventListDropsItsOldestHalfPastTheBound) {
  Fixture f;
  LeaderRuntime rt = runtime_of(f);
  // 4096 events fill the list exactly, with nothing dropped; the 4097th drops the oldest 2048,
  // leaving 2048 + 1 = 2049 entries headed by "2048".
  for (int i = 0; i < 4096; ++i) rt.emit(OperatorEvent{OperatorEvent::FrameUnsynced{std::to_string(i)}});
  EXPECT_EQ(rt.events().size(), 4096u);
  EXPECT_EQ(f.shared->queue_dropped(), 0u);
  rt.emit(OperatorEvent{OperatorEvent::FrameUnsynced{"last"}});
  ASSERT_EQ(rt.events().size(), 2049u);
  EXPECT_EQ(rt.events().front(), (OperatorEvent{OperatorEvent::FrameUnsynced{"2048"}}));
  EXPECT_EQ(f.shared->queue_dropped(), 2048u);
}

TEST(LeaderRuntime, RepliesAreFiledBeforeTheirEventAndBounded) {
  Fixture f;
  LeaderRuntime rt = runtime_of(f);
  // Replies are filed by id and the later one wins, while every event, including both replies, is
  // still listed.
  rt.emit_core_events({reply(7, "first"), LeaderEvent{LeaderEvent::Reordered{}}, reply(7, "second")});
  ASSERT_EQ(rt.replies().size(), 1u);
  EXPECT_EQ(rt.replies().at(7), RpcOutcome(std::unexpected(std::string("second"))));
  ASSERT_EQ(rt.events().size(), 3u);
  EXPECT_EQ(rt.events()[0], (OperatorEvent{OperatorEvent::Core{reply(7, "first")}}));

  // 100 replies nobody waits for leave the newest 64.
  for (std::uint64_t id = 100; id < 200; ++id) rt.emit_core_events({reply(id, "late")});
  EXPECT_EQ(rt.replies().size(), 64u);
  EXPECT_EQ(rt.replies().begin()->first, 136u);
  EXPECT_EQ(rt.replies().rbegin()->first, 199u);
}

TEST(LeaderRuntime, DispatchRoutesFramesThenEmits) {
  Fixture f;
  LeaderRuntime rt = runtime_of(f);
  LeaderOutput out;
  {
    auto core = f.shared->core().lock().value();
    out = core->claim();
  }
  ASSERT_EQ(out.frames.size(), 1u);
  out.events.push_back(LeaderEvent{LeaderEvent::Reordered{}});
  // The claim frame is routed to the transport, so the watcher sees it, and the single added event
  // is then emitted.
  rt.dispatch_core_output(std::move(out));
  EXPECT_EQ(f.watcher->controls(), (std::vector<std::string>{R"(op {"op":"claim"})"}));
  EXPECT_EQ(rt.events().size(), 1u);
}

TEST(LeaderShared, DroppedWithItsTransportWithoutLeaving) {
  std::weak_ptr<LeaderShared> weak_shared;
  std::weak_ptr<LoopbackMember> weak_member;
  auto net = LoopbackNet::create();
  {
    Fixture f;
    auto member = net->join("op").value();
    auto shared = std::make_shared<LeaderShared>(f.cfg, make_core(f.cfg), f.clock, member);
    member->attach(shared);
    // The shared state is made to send before the scope ends, so the test covers one that has
    // already used its transport.
    shared->request_descriptor();  // uses the transport
    weak_shared = shared;
    weak_member = member;
  }
  // The member holds shared as its sink and shared holds the member as its transport; both
  // expiring shows that, once the scope's handles are gone, neither keeps the other alive without
  // a leave.
  EXPECT_TRUE(weak_member.expired());
  EXPECT_TRUE(weak_shared.expired());
}

}  // namespace
}  // namespace teleop
