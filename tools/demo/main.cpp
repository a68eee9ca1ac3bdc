// The main job: a follower on a simulated arm, an operator's leader and a
// recorder, each through its handle on its own thread, in one loopback
// meeting for a few seconds; then what happened, and whether every session
// directory is complete.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/room.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: teleop_demo [--seconds N] [--out DIR] [--damage D,U,R] [--host-clock] [--connect-order ORDER]\n"
    "\n"
    "Runs three peers in one in-process loopback room, each on its own thread:\n"
    "  a follower on a simulated 6-joint arm at 1 kHz with two test-pattern\n"
    "    cameras (640x480, 30 fps), recording under DIR/follower;\n"
    "  a leader whose simulated operator starts at the arm's pose, at 200 Hz,\n"
    "    receiving synced observations, recording under DIR/leader;\n"
    "  a recorder pumping at 50 Hz into DIR/recorder.\n"
    "The leader claims control, squeezes the deadman, opens an episode, streams\n"
    "a smooth trajectory, sends one action chunk and one RPC, ends the episode\n"
    "and releases; then the peers stop in order and the summary is printed.\n"
    "\n"
    "  --seconds N          seconds of streaming, 0.5 to 3600 (default 5); a run\n"
    "                       longer than 10 s prints its progress every 5 s\n"
    "  --out DIR            output folder (default demo-out), relative to the\n"
    "                       working folder; each role records a timestamped\n"
    "                       session folder under DIR/<role>\n"
    "  --damage D,U,R       on every link drop every D-th, duplicate every U-th and\n"
    "                       hold back every R-th data payload; 0 turns one off\n"
    "                       (default: no damage)\n"
    "  --host-clock         the follower and the leader run on the instants the\n"
    "                       demo hands to tick() instead of their own clocks\n"
    "  --connect-order ORD  the letters f (follower), l (leader) and r (recorder)\n"
    "                       in the order they connect (default flr)\n"
    "  --help               this text\n"
    "\n"
    "Exits 0 when every session directory is complete, 1 when one is not, 2 on\n"
    "bad arguments.\n";

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || p != end || text.empty()) return std::nullopt;
  return v;
}

std::optional<teleop::transport::LoopbackNet::Damage> parse_damage(std::string_view text) {
  std::vector<std::uint32_t> parts;
  while (true) {
    const auto comma = text.find(',');
    auto n = parse_number<std::uint32_t>(text.substr(0, comma));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return teleop::transport::LoopbackNet::Damage{parts[0], parts[1], parts[2]};
}

int bad(std::string_view what) {
  fmt::print(stderr, "teleop_demo: {}\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  teleop::demo::RoomOptions o;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (a == "--host-clock") {
      o.host_clock = true;
    } else if (a == "--seconds" && has_value) {
      const auto v = parse_number<double>(args[++i]);
      if (!v) return bad(fmt::format("--seconds takes a number, got {}", args[i]));
      o.seconds = *v;
    } else if (a == "--out" && has_value) {
      o.out = std::string(args[++i]);
      if (o.out.empty()) return bad("--out takes a folder, got an empty text");
    } else if (a == "--damage" && has_value) {
      const auto d = parse_damage(args[++i]);
      if (!d) return bad(fmt::format("--damage takes three whole numbers D,U,R, got {}", args[i]));
      o.damage = *d;
    } else if (a == "--connect-order" && has_value) {
      o.connect_order = std::string(args[++i]);
    } else {
      fmt::print(stderr, "teleop_demo: unknown or incomplete argument {}\n\n{}", a, kUsage);
      return 2;
    }
  }
  if (auto why = teleop::demo::refusal(o)) return bad(*why);

  o.progress = [](const teleop::demo::Progress& p) {
    fmt::print("{}\n", teleop::demo::progress_line(p));
    std::fflush(stdout);
  };

  fmt::print("{}\n", teleop::demo::heading(o));
  std::fflush(stdout);
  const auto run = teleop::demo::run_room(o);
  if (!run) {
    fmt::print(stderr, "teleop_demo: {}\n", run.error());
    return 1;
  }
  const teleop::demo::RoomSummary& s = *run;
  fmt::print("\n");
  for (const auto& l : teleop::demo::summary_lines(o, s)) fmt::print("{}\n", l);
  if (!s.complete()) {
    fmt::print("\nincomplete:\n");
    for (const auto& p : s.problems) fmt::print("  {}\n", p);
    return 1;
  }
  fmt::print("\nevery session directory is complete\n");
  return 0;
}
