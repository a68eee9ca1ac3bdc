// The main job: a follower on a simulated arm, an operator's leader and a
// recorder, each through its handle on its own thread, in one loopback
// meeting or a hosted room for a few seconds, or one of them alone in a
// hosted room whose other roles run in other processes; then what happened,
// and whether every session directory is complete.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "demo/cli.hpp"
#include "demo/room.hpp"

int main(int argc, char** argv) {
  namespace demo = teleop::demo;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<std::string_view> env_token;
  if (const char* t = std::getenv("TARNWICK_TOKEN")) env_token = t;
  auto command = demo::parse_command_line(args, env_token);
  if (!command) {
    fmt::print(stderr, "teleop_demo: {}\n", command.error().message);
    if (command.error().with_usage) fmt::print(stderr, "\n{}", demo::kUsage);
    return 2;
  }
  if (command->help) {
    fmt::print("{}", demo::kUsage);
    return 0;
  }
  demo::RoomOptions& o = command->options;
  o.progress = [](const demo::Progress& p) {
    fmt::print("{}\n", demo::progress_line(p));
    std::fflush(stdout);
  };

  fmt::print("{}\n", demo::heading(o));
  std::fflush(stdout);
  const auto run = demo::run_room(o);
  if (!run) {
    fmt::print(stderr, "teleop_demo: {}\n", run.error());
    return 1;
  }
  const demo::RoomSummary& s = *run;
  fmt::print("\n");
  for (const auto& l : demo::summary_lines(o, s)) fmt::print("{}\n", l);
  if (!s.complete()) {
    fmt::print("\nincomplete:\n");
    for (const auto& p : s.problems) fmt::print("  {}\n", p);
    return 1;
  }
  std::fputs(o.role == demo::Role::all ? "\nevery session directory is complete\n"
                                       : "\nthe role reached its goal and its session directory is complete\n",
             stdout);
  std::fflush(stdout);
  return 0;
}
