// The demo program's command line: what each option sets, what is refused
// (exit 2) with a message naming the offending value, and that the token
// is taken from the environment when not given and never printed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/cli.hpp"
#include "demo/room.hpp"

namespace teleop::demo {
namespace {

// A token-shaped value the tests search for in every heading, summary line and refusal message,
// showing it is never printed.
constexpr std::string_view kToken = "tok-77e1b0f2";

// Passes the arguments and the token's environment value to parse_command_line; env is absent
// unless a test gives one.
std::expected<Command, CommandRefusal> parse(std::vector<std::string_view> args,
                                             std::optional<std::string_view> env = std::nullopt) {
  return parse_command_line(args, env);
}

TEST(DemoCommandLine, AHostedRoleTakesItsRoomAndTheToken) {
  const auto c = parse({"--room", "hosted", "--signaling", "http://127.0.0.1:9", "--meeting", "m-1", "--role", "leader",
                        "--token", kToken, "--seconds", "2"});
  // On refusal the message is printed, so a failed parse shows why.
  ASSERT_TRUE(c) << c.error().message;
  const RoomOptions& o = c->options;
  EXPECT_EQ(o.room, RoomKind::hosted);
  EXPECT_EQ(o.role, Role::leader);
  EXPECT_EQ(o.hosted.signaling_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(o.hosted.meeting_id, "m-1");
  EXPECT_EQ(o.hosted.token, kToken);
  // The text "2" parses to 2.0 seconds.
  EXPECT_EQ(o.seconds, 2.0);
  // The heading names the room by its meeting and host, never its token.
  const std::string head = heading(o);
  EXPECT_NE(head.find("m-1"), std::string::npos) << head;
  EXPECT_EQ(head.find(kToken), std::string::npos) << head;
  // A summary with one problem, so problem lines are checked for the token too.
  RoomSummary s;
  s.problems.push_back("x");
  for (const auto& l : summary_lines(o, s)) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST(DemoCommandLine, TheTokenComesFromTheEnvironmentUnlessGiven) {
  const std::vector<std::string_view> hosted{"--room", "hosted", "--signaling", "http://h", "--meeting", "m"};
  // With no --token, the environment's value is taken.
  auto from_env = parse(hosted, "env-token");
  ASSERT_TRUE(from_env) << from_env.error().message;
  EXPECT_EQ(from_env->options.hosted.token, "env-token");
  auto given = hosted;
  given.insert(given.end(), {"--token", "line-token"});
  // A token on the line wins over the environment.
  auto from_line = parse(given, "env-token");
  ASSERT_TRUE(from_line) << from_line.error().message;
  EXPECT_EQ(from_line->options.hosted.token, "line-token");
}

TEST(DemoCommandLine, WithoutOptionsItIsTodaysLoopbackRun) {
  // Even with a token in the environment, a loopback room keeps none.
  const auto c = parse({}, "env-token");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->options.room, RoomKind::loopback);
  EXPECT_EQ(c->options.role, Role::all);
  EXPECT_TRUE(c->options.hosted.token.empty()) << "a loopback room takes no token";
  // rfind at position 0 tests that the heading starts with this text.
  EXPECT_EQ(heading(c->options).rfind("loopback room: follower 1 kHz", 0), 0u) << heading(c->options);
  // --help after other options still parses and asks for help.
  const auto help = parse({"--seconds", "3", "--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  // The usage text names each hosted option and the environment variable the token is read from.
  for (const char* option : {"--room", "--signaling", "--meeting", "--role", "--token", "TARNWICK_TOKEN"}) {
    EXPECT_NE(kUsage.find(option), std::string_view::npos) << option;
  }
}

TEST(DemoCommandLine, RefusalsNameWhatIsWrongAndNeverTheToken) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> env;
    const char* names;  // a part of the message
  };
  // A hosted line complete but for the token; with() appends more arguments to it.
  const std::vector<std::string_view> hosted{"--room", "hosted", "--signaling", "http://h", "--meeting", "m"};
  const auto with = [&](std::vector<std::string_view> more) {
    auto a = hosted;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Unknown room, role and connect-order values are quoted back after "got", unknown options are
  // named whether the token came on the line or from the environment, an empty --token is refused
  // even when the environment holds one, hosted-only options are refused outside a hosted room,
  // and --seconds is refused at 0.1 or with no value.
  const std::vector<Case> cases = {
      {{"--room", "lan"}, std::nullopt, "got lan"},
      {{"--role", "pilot"}, std::nullopt, "got pilot"},
      {with({"--token", kToken, "--damage", "7,0,0"}), std::nullopt, "--damage"},
      {with({"--damage", "7,0,0"}), kToken, "--damage"},
      {with({}), std::nullopt, "token"},
      {with({"--token", ""}), kToken, "token"},
      {{"--room", "hosted", "--meeting", "m", "--token", kToken}, std::nullopt, "--signaling"},
      {{"--room", "hosted", "--signaling", "http://h", "--token", kToken}, std::nullopt, "--meeting"},
      {{"--role", "follower"}, std::nullopt, "--role follower needs --room hosted"},
      {{"--signaling", "http://h"}, std::nullopt, "--signaling"},
      {{"--meeting", "m"}, std::nullopt, "--meeting"},
      {{"--token", kToken}, std::nullopt, "--token"},
      {with({"--token", kToken, "--seconds", "0.1"}), std::nullopt, "--seconds"},
      {with({"--token", kToken, "--connect-order", "ffl"}), std::nullopt, "got ffl"},
      {with({"--token", kToken, "--seconds"}), std::nullopt, "--seconds"},
      {{"--tokn", kToken}, std::nullopt, "--tokn"},
      {with({kToken}), std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The arguments are joined into one trace line so a failing case can be told apart.
    for (auto a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    const auto r = parse(c.args, c.env);
    ASSERT_FALSE(r) << "accepted";
    // The message must hold the case's named part.
    EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error().message;
    // A refused line may hold the token (as a stray argument, too): the
    // message names arguments, never a value that may be the token.
    EXPECT_EQ(r.error().message.find(kToken), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace teleop::demo
