#pragma once
// The demo program's command line: what it runs, or why it refuses to.
// Parsing is apart from the program so that its refusals can be checked
// without running a room.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/room.hpp"

namespace teleop::demo {

extern const std::string_view kUsage;

struct Command {
  RoomOptions options;
  bool help = false;  // print kUsage and exit 0
};

// Why the command line cannot run: printed after "teleop_demo: ", exit 2.
// It names the offending argument or value, never the token.
struct CommandRefusal {
  std::string message;
  bool with_usage = false;  // an unknown or incomplete argument: the usage follows
};

// `args` without the program's name; `env_token` is TARNWICK_TOKEN's value
// when set, taken when no --token is given.
[[nodiscard]] std::expected<Command, CommandRefusal> parse_command_line(const std::vector<std::string_view>& args,
                                                                        std::optional<std::string_view> env_token);

}  // namespace teleop::demo
