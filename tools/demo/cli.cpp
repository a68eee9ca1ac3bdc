/*
 * Turns the demo's argument list into a Command holding RoomOptions, or into a CommandRefusal that
 * names what is wrong. parse_command_line walks the arguments once, and each option consumes the
 * word that follows it as its value. It notes which hosted-only options were seen. Only after the
 * walk does it check those options against the chosen room and fall back to the environment's
 * token. Last, it hands the options to refusal() for any further checks. --help stops parsing at
 * once, so any argument after it is never looked at.
 */
#include "demo/cli.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace teleop::demo {

// The ranges and letters stated here (0.5 to 3600 seconds, the f/l/r order) are not checked in
// this file. Any such check is left to refusal(o) at the end of parse_command_line.
const std::string_view kUsage =
    "usage: teleop_demo [--room loopback|hosted] [--signaling URL] [--meeting ID]\n"
    "                   [--role follower|leader|recorder|all] [--token TEXT]\n"
    "                   [--seconds N] [--out DIR] [--damage D,U,R] [--host-clock]\n"
    "                   [--connect-order ORDER]\n"
    "\n"
    "Runs three peers in one room, each through its handle on its own thread:\n"
    "  a follower on a simulated 6-joint arm at 1 kHz with two test-pattern\n"
    "    cameras (640x480, 30 fps), recording under DIR/follower;\n"
    "  a leader whose simulated operator starts at the arm's pose, at 200 Hz,\n"
    "    receiving synced observations, recording under DIR/leader;\n"
    "  a recorder pumping at 50 Hz into DIR/recorder.\n"
    "The leader claims control, squeezes the deadman, opens an episode, streams\n"
    "a smooth trajectory, sends one action chunk and one RPC, ends the episode\n"
    "and releases; then the peers stop in order and the summary is printed.\n"
    "\n"
    "  --room ROOM          loopback (default): an in-process room, all three\n"
    "                       roles in this process; hosted: a hosted room, which\n"
    "                       needs --signaling, --meeting and a token\n"
    "  --signaling URL      the hosted room's signalling host, e.g.\n"
    "                       http://127.0.0.1:8080\n"
    "  --meeting ID         the hosted room's meeting id\n"
    "  --role ROLE          all (default): the whole script in this process;\n"
    "                       follower, leader or recorder: that role alone, in a\n"
    "                       hosted room whose other roles run elsewhere. The\n"
    "                       leader streams once it has the robot's state, for N\n"
    "                       seconds, then ends the episode, releases and leaves;\n"
    "                       the follower ticks until the leader has left; the\n"
    "                       recorder pumps until the follower's episode is closed\n"
    "  --token TEXT         the hosted room's token (default: the TARNWICK_TOKEN\n"
    "                       variable, so that it need not be on a command line);\n"
    "                       never printed\n"
    "  --seconds N          seconds of streaming, 0.5 to 3600 (default 5); a run\n"
    "                       longer than 10 s prints its progress every 5 s\n"
    "  --out DIR            output folder (default demo-out), relative to the\n"
    "                       working folder; each role records a timestamped\n"
    "                       session folder under DIR/<role>\n"
    "  --damage D,U,R       loopback room only: on every link drop every D-th,\n"
    "                       duplicate every U-th and hold back every R-th data\n"
    "                       payload; 0 turns one off (default: no damage)\n"
    "  --host-clock         the follower and the leader run on the instants the\n"
    "                       demo hands to tick() instead of their own clocks\n"
    "  --connect-order ORD  the letters f (follower), l (leader) and r (recorder)\n"
    "                       in the order they connect (default flr)\n"
    "  --help               this text\n"
    "\n"
    "Exits 0 when the run is complete (a role alone: when it reached its goal,\n"
    "the follower active, the leader granted control, the recorder an episode\n"
    "closed, and its session directory is complete), 1 when not, 2 on bad\n"
    "arguments.\n";

namespace {

// Accepts only text that std::from_chars consumes completely. "5" and "2.5" parse, while "5s", "
// 5" and "" do not. For an unsigned T a leading minus is refused, because from_chars takes no sign
// for unsigned types.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // p != end refuses trailing characters such as "5x". An out-of-range value makes ec non-zero, so
  // it is refused rather than clamped.
  if (ec != std::errc{} || p != end || text.empty()) return std::nullopt;
  return v;
}

// Requires exactly three whole numbers separated by commas. "3,0,7" gives drop 3, duplicate 0,
// hold back 7. "3,0" fails the size check, "3,0,7,1" fails it too, and "3,,7" and "3,0,7," fail on
// an empty part.
std::optional<transport::LoopbackNet::Damage> parse_damage(std::string_view text) {
  std::vector<std::uint32_t> parts;
  while (true) {
    // For the last part find returns npos, and substr(0, npos) takes the rest, so the final part
    // needs no special case.
    const auto comma = text.find(',');
    auto n = parse_number<std::uint32_t>(text.substr(0, comma));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return transport::LoopbackNet::Damage{parts[0], parts[1], parts[2]};
}

// Only the unknown-argument branches pass with_usage = true. Every other refusal prints its
// message alone.
std::unexpected<CommandRefusal> refuse(std::string message, bool with_usage = false) {
  return std::unexpected(CommandRefusal{std::move(message), with_usage});
}

}  // namespace

std::expected<Command, CommandRefusal> parse_command_line(const std::vector<std::string_view>& args,
                                                          std::optional<std::string_view> env_token) {
  Command c;
  RoomOptions& o = c.options;
  // Held apart from the options because a loopback room refuses any token, and a hosted room may
  // still take it from the environment.
  std::optional<std::string> token;
  bool signaling = false;
  bool meeting = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // An option given last has no value, so it falls to the final else and is refused as
    // incomplete. A following word is taken as the value even if it looks like an option: "--out
    // --help" sets out to "--help".
    const bool has_value = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      c.help = true;
      return c;
    } else if (a == "--host-clock") {
      o.host_clock = true;
    } else if (a == "--seconds" && has_value) {
      // ++i consumes the value so the loop's own ++i steps past it. From here on args[i] is that
      // value, which is what the message quotes.
      const auto v = parse_number<double>(args[++i]);
      if (!v) return refuse(fmt::format("--seconds takes a number, got {}", args[i]));
      o.seconds = *v;
    } else if (a == "--out" && has_value) {
      o.out = std::string(args[++i]);
      if (o.out.empty()) return refuse("--out takes a folder, got an empty text");
    } else if (a == "--damage" && has_value) {
      const auto d = parse_damage(args[++i]);
      if (!d) return refuse(fmt::format("--damage takes three whole numbers D,U,R, got {}", args[i]));
      o.damage = *d;
    } else if (a == "--connect-order" && has_value) {
      // Stored as given. No letter or length check happens in this loop.
      o.connect_order = std::string(args[++i]);
    } else if (a == "--room" && has_value) {
      const std::string_view v = args[++i];
      if (v == "loopback") {
        o.room = RoomKind::loopback;
      } else if (v == "hosted") {
        o.room = RoomKind::hosted;
      } else {
        return refuse(fmt::format("--room takes loopback or hosted, got {}", v));
      }
    } else if (a == "--role" && has_value) {
      const std::string_view v = args[++i];
      if (v == "all") {
        o.role = Role::all;
      } else if (v == "follower") {
        o.role = Role::follower;
      } else if (v == "leader") {
        o.role = Role::leader;
      } else if (v == "recorder") {
        o.role = Role::recorder;
      } else {
        return refuse(fmt::format("--role takes follower, leader, recorder or all, got {}", v));
      }
    } else if (a == "--signaling" && has_value) {
      o.hosted.signaling_base_url = std::string(args[++i]);
      // The flag records that the option was named, so the loopback check below can refuse it.
      signaling = true;
      if (o.hosted.signaling_base_url.empty()) return refuse("--signaling takes a URL, got an empty text");
    } else if (a == "--meeting" && has_value) {
      o.hosted.meeting_id = std::string(args[++i]);
      meeting = true;
      if (o.hosted.meeting_id.empty()) return refuse("--meeting takes a meeting id, got an empty text");
    } else if (a == "--token" && has_value) {
      // An empty token is accepted here and refused only after the walk, for a hosted room.
      token = std::string(args[++i]);
    } else {
      // An option is named; a stray value is not echoed, since it may be a
      // token that lost its option.
      if (a.starts_with("-")) return refuse(fmt::format("unknown or incomplete argument {}", a), true);
      // Reports the 1-based position and never the word itself. For {"--seconds", "5", "x"} the
      // message is "unknown argument 3".
      return refuse(fmt::format("unknown argument {} (not an option; every value follows its option)", i + 1), true);
    }
  }
  if (o.room == RoomKind::loopback) {
    // What only a hosted room takes is refused rather than ignored: a user
    // who named a room to join would otherwise run an in-process one.
    if (signaling) return refuse("--signaling is the hosted room's: add --room hosted");
    if (meeting) return refuse("--meeting is the hosted room's: add --room hosted");
    if (token) return refuse("--token is the hosted room's: add --room hosted");
    // Role::all never reaches the ternary below, so its fallback text covers only recorder.
    if (o.role != Role::all) {
      return refuse(fmt::format("--role {} needs --room hosted: a loopback room lives in one process, so a role alone "
                                "would meet nobody",
                                o.role == Role::follower ? "follower"
                                : o.role == Role::leader ? "leader"
                                                         : "recorder"));
    }
  } else {
    // o.damage is set only by --damage, so this refuses exactly that option.
    if (o.damage) return refuse("--damage is the loopback room's: with --room hosted the damage is the room's own");
    // An explicit --token wins over the environment. With --token "" and TARNWICK_TOKEN set, token
    // holds an empty string, the fallback is skipped and the check below refuses.
    if (!token && env_token) token = std::string(*env_token);
    if (!token || token->empty()) return refuse("--room hosted needs a token: --token TEXT or TARNWICK_TOKEN");
    o.hosted.token = std::move(*token);
  }
  // A refusal found here goes out without the usage text.
  if (auto why = refusal(o)) return refuse(*why);
  return c;
}

}  // namespace teleop::demo
