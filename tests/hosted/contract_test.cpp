// The transport contract over hosted transports in a stand-in room.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hosted/data_link.hpp"
#include "hosted/hosted_fixture.hpp"
#include "support/loopback_ice.hpp"
#include "support/standin.hpp"
#include "support/transport_contract.hpp"
#include "support/wait.hpp"
#include "util/deployment.hpp"

namespace teleop::hosted {
namespace {

using namespace std::chrono_literals;

// One stand-in in its media mode per suite, a room per test; every member
// is a hosted transport that joined it.
struct HostedRoom {
  static constexpr bool kCameras = true;
  // Bound for every wait in this fixture: reached_room, linked and tracks_waiting each give up
  // after 15 s.
  static constexpr std::chrono::milliseconds kDeliveryLimit{15000};

  static void start_suite() {
    server = std::make_unique<testsupport::StandinServer>();
    auto r = server->start(testsupport::StandinOptions{.ice_key = std::string(util::kIceKey),
                                                       .ice_iv = std::string(util::kIceIv),
                                                       .extra_args = {"--media"}});
    // A failed start is not reported here; its error text is kept so that set_up fails every test
    // of the suite with it.
    start_error = r ? std::string() : r.error();
  }
  static void stop_suite() {
    server.reset();
    start_error.clear();
  }
  void set_up() {
    ASSERT_TRUE(server && start_error.empty()) << start_error;
    // A fresh room per test keeps one test's peers and requests out of the next one's events.
    room = testsupport::fresh_room_id();
  }
  void tear_down() {
    // Each member leaves before the references go, so the room sees it close rather than linger
    // into the next test.
    for (auto& t : members) t->leave();
    members.clear();
  }

  std::shared_ptr<transport::Transport> join(const std::string& name) {
    JoinParams p;
    p.token = "test";
    p.meeting_id = room;
    p.name = name;
    p.signaling_base_url = server->http_base();
    p.role = "leader";
    auto t = TarnwickTransport::connect(std::move(p));
    if (!t) {
      ADD_FAILURE() << t.error().message() << "\n" << server->stderr_tail();
      return nullptr;
    }
    members.push_back(*t);
    return *t;
  }

  // The room has taken the member's topic messages once it has their
  // requests: what they cause goes out before anything that comes later.
  void reached_room(transport::Transport& member, std::size_t publishes) {
    const std::string peer = member.peer_id();
    const bool reached = testsupport::wait_until(
        [&] {
          std::size_t n = 0;
          for (const auto& e : server->events()) {
            // Only frames of this test's room from this member count; the method is matched as raw
            // text, so it must appear exactly as `"method":"pubsubPublish"`.
            if (e.value("event", "") != "frame" || e.value("room", "") != room || e.value("peer", "") != peer) continue;
            if (e.value("raw", "").find("\"method\":\"pubsubPublish\"") != std::string::npos) ++n;
          }
          return n >= publishes;
        },
        kDeliveryLimit);
    EXPECT_TRUE(reached) << "the room never took " << publishes << " publishes of " << peer;
  }

  bool linked(transport::Transport& from, transport::Transport& to) {
    // The argument order flips here: the check runs on `to`'s consumers, looking for ones that
    // carry `from`'s peer id.
    return testing::data_linked(static_cast<TarnwickTransport&>(to), from.peer_id(), kDeliveryLimit);
  }

  bool tracks_waiting(transport::Transport& member, std::size_t n) {
    auto& t = static_cast<TarnwickTransport&>(member);
    return testsupport::wait_until(
        [&] {
          auto g = lock_shared(*t.shared);
          // A failed lock counts as not yet, so the wait keeps polling until the limit.
          return g && (*g)->pending_streams.size() >= n;
        },
        kDeliveryLimit);
  }

  // Shared by every test of the suite; start_suite and stop_suite alone set and clear them.
  inline static std::unique_ptr<testsupport::StandinServer> server;
  inline static std::string start_error;
  std::string room;
  std::vector<std::shared_ptr<TarnwickTransport>> members;
};

using HostedRooms = ::testing::Types<HostedRoom>;

}  // namespace
}  // namespace teleop::hosted

namespace teleop::testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(Hosted, TransportContract, ::teleop::hosted::HostedRooms);
}  // namespace teleop::testsupport
