// The main job's text: the line that says what ran, the progress lines of a
// long run and the summary after it. Each figure says what it counts, so
// that no two lines read as contradicting each other.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "demo/room_parts.hpp"

namespace teleop::demo {

namespace {

// Three decimals, so 1.23456 prints as "1.235 ms"; a figure never measured prints as "-", not as
// zero.
std::string ms(const std::optional<double>& v) { return v ? fmt::format("{:.3f} ms", *v) : "-"; }

// Pads the label to 24 columns after a two-space indent so the values line up. A longer label is
// not cut; the value follows it directly.
std::string line(std::string_view label, const std::string& value) { return fmt::format("  {:<24}{}", label, value); }

// Of the recorder's inbox drops, those that are frames past the lateness
// bound, said apart: they are the bound at work, not a recorder behind.
std::string recorder_late(const RoomSummary::Drops& d) {
  // Empty when no frame was late, so the inbox count stands alone; otherwise inbox 12 with 3 late
  // reads "recorder inbox 12 (3 of them late frames)".
  return d.recorder_late == 0 ? std::string() : fmt::format(" ({} of them late frames)", d.recorder_late);
}

// "1/7" for every seventh payload, "off" for 0.
std::string every(std::uint32_t n) { return n == 0 ? std::string("off") : fmt::format("1/{}", n); }

// Damage counts only when at least one of its three rates is non-zero; an all-zero setting is
// treated as no damage in the drop lines.
bool damaged(const RoomOptions& o) {
  return o.damage && (o.damage->drop_every != 0 || o.damage->dup_every != 0 || o.damage->reorder_every != 0);
}

}  // namespace

std::string heading(const RoomOptions& o) {
  std::string damage;
  // There are three cases. Damage with drop_every 7 and the other two rates at 0 prints "drop 1/7
  // dup off hold off". Damage present with every rate at 0 prints ", damage off". No damage prints
  // nothing.
  if (damaged(o)) {
    damage = fmt::format(", damage drop {} dup {} hold {}", every(o.damage->drop_every), every(o.damage->dup_every),
                         every(o.damage->reorder_every));
  } else if (o.damage) {
    damage = ", damage off";
  }
  // The token is never printed: the room is named by its meeting and host.
  const std::string room = o.room == RoomKind::hosted
                               ? fmt::format("hosted room {} at {}", o.hosted.meeting_id, o.hosted.signaling_base_url)
                               : std::string("loopback room");
  // A full room names all three rates; any other role names only the one running alone, and the
  // last branch covers the recorder.
  const std::string roles = o.role == Role::all ? fmt::format("follower {} kHz, leader {} Hz, recorder {} Hz",
                                                              kFollowerHz / 1000, kLeaderHz, kRecorderHz)
                            : o.role == Role::follower ? fmt::format("the follower alone at {} kHz", kFollowerHz / 1000)
                            : o.role == Role::leader   ? fmt::format("the leader alone at {} Hz", kLeaderHz)
                                                       : fmt::format("the recorder alone at {} Hz", kRecorderHz);
  // The streaming length has one decimal; the host-clock and damage parts are added only when set.
  return fmt::format("{}: {}, {:.1f} s of streaming{}{}", room, roles, o.seconds, o.host_clock ? ", host clocks" : "",
                     damage);
}

// One line per progress report; `p.dropped` is the sum of every drop counter that `ask` read,
// whether fresh or last stored.
std::string progress_line(const Progress& p) {
  return fmt::format("  streaming {:.1f} s: commands sent {}, applied {}; recorder rows written {}; "
                     "dropped so far {} (queues and inboxes)",
                     p.elapsed_s, p.commands_sent, p.commands_applied, p.rows_written, p.dropped);
}

namespace {

// A percentile beyond the figure printed beside it says so in words, so
// that a reader need not compare the two numbers to see it.
std::string verdict(const std::optional<double>& value, double limit) {
  // A missing value or a limit of 0 or less gives no verdict. A p99 of 1.2 ms against a budget of
  // 1.05 ms gives ", over budget".
  return value && limit > 0.0 && *value > limit ? ", over budget" : "";
}

// yes(false, "granted control") gives "never granted control"; true leaves the phrase as it is.
std::string yes(bool v, std::string_view what) { return fmt::format("{}{}", v ? "" : "never ", what); }

// Each missing row of an episode where the recorder counted it; the room's
// own count of what it lost on the way, where it keeps one, beside it.
std::string missing_rows(const RoomOptions& o, const EpisodeCheck& e) {
  // A clean episode line ends at its writer count.
  if (e.missing == 0 && e.counted_losses() == 0) return {};
  // The opening parenthesis is closed by the return below, after any link part.
  std::string text = fmt::format(", {} missing ({} lost on the way to it or shed by its full inbox, {} dropped as it "
                                 "fell behind, {} passed before the episode opened there, {} dropped by its writer",
                                 e.missing, e.lost_in_transit, e.dropped_behind, e.before_open, e.writer_rows_dropped);
  // A hosted room with link counts prints both its figures, even zeros; a loopback room adds its
  // lost frames only when non-zero; otherwise nothing is added.
  if (o.room == RoomKind::hosted && e.link_counted) {
    text += fmt::format("; the room dropped {} state frames and never saw {} of the robot's messages", e.lost_on_link,
                        e.lost_before_room);
  } else if (o.room == RoomKind::loopback && e.link_counted && e.lost_on_link != 0) {
    text += fmt::format("; the net lost or still held {} state frames", e.lost_on_link);
  }
  return text + ")";
}

}  // namespace

// Reads as an equation. For example, "100 sent = 90 applied + 5 overtaken + 3 lost + 1 stale + 1
// refused" is exact, and any shortfall is appended as "not accounted for".
std::string command_split(const RoomSummary& s) {
  const CommandSplit c = split_commands(s);
  std::string text = fmt::format("{} sent = {} applied + {} overtaken + {} lost + {} stale + {} refused", c.sent,
                                 c.applied, c.overtaken, c.lost, c.stale, c.refused);
  if (c.unaccounted != 0) text += fmt::format(" + {} not accounted for", c.unaccounted);
  // One chunk prints "chunk" and two print "chunks".
  if (c.chunks != 0) text += fmt::format(" (the {} action chunk{} counted apart)", c.chunks, c.chunks == 1 ? "" : "s");
  return text;
}

CommandSplit split_commands(const RoomSummary& s) {
  CommandSplit c;
  c.sent = s.commands_sent;
  c.applied = s.commands_distinct;
  c.overtaken = s.commands_overtaken;
  // Commands sent after the last one the follower received also count as lost here, though the
  // "commands lost" line reports them separately.
  c.lost = s.commands_lost + s.gate.trailing();
  c.stale = s.commands_stale;
  // The gate's reordered and lease refusals together make up the refused figure.
  c.refused = s.gate.reordered + s.gate.lease;
  // The leader numbers commands and chunks in one sequence; the follower's
  // counts above take in both, so the chunks it numbered are set apart.
  c.chunks = s.gate.sequenced > s.commands_sent ? s.gate.sequenced - s.commands_sent : 0;
  // All five parts of the split are summed, to be compared with the sent count.
  const std::uint64_t counted = c.applied + c.overtaken + c.lost + c.stale + c.refused;
  // Clamped at 0, so an over-count such as 102 counted for 100 sent reports nothing missing
  // instead of wrapping the unsigned difference.
  c.unaccounted = c.sent > counted ? c.sent - counted : 0;
  return c;
}

namespace {

// The lines of a role run alone: what it reached, and its own figures.
std::vector<std::string> role_lines(const RoomOptions& o, const RoomSummary& s) {
  std::vector<std::string> out;
  switch (o.role) {
    // `summary_lines` never sends a full room here; it would return no lines, not even the
    // directories.
    case Role::all:
      return out;
    case Role::follower:
      out.push_back(line("goal", yes(s.follower_active, "active under a leader's lease")));
      // One command is applied over several follower periods, so distinct commands and periods
      // applied are different figures.
      out.push_back(line("commands applied", fmt::format("{} (distinct commands; {} periods applied one)",
                                                         s.commands_distinct, s.commands_applied)));
      out.push_back(line("commands lost", fmt::format("{} (sequence gaps at the follower)", s.commands_lost)));
      out.push_back(line("commands overtaken",
                         fmt::format("{} (never written to the arm: replaced by a newer one, or the lease ended first)",
                                     s.commands_overtaken)));
      // Counts joints, not commands: a command cut on two joints adds two.
      out.push_back(line("joint clamps", fmt::format("{} (a command cut on two joints counts two)", s.clamped)));
      out.push_back(line("watchdog trips", fmt::format("{}", s.watchdog_trips)));
      out.push_back(line("observations", fmt::format("{} (the whole session, not only its episodes)", s.observations)));
      out.push_back(line("dropped", fmt::format("{} (follower queue)", s.drops.follower_queue)));
      for (const auto& id : s.follower_episodes) out.push_back(line("closed episode", id));
      break;
    case Role::leader:
      out.push_back(line("goal", yes(s.leader_granted, "granted control")));
      out.push_back(line("commands sent", fmt::format("{}", s.commands_sent)));
      // The leader's glass-to-glass is judged on its p95 against the bound.
      out.push_back(line("glass to glass", fmt::format("p50 {} p95 {}{} (bound {})", ms(s.glass_p50_ms),
                                                       ms(s.glass_p95_ms), verdict(s.glass_p95_ms, s.glass_bound_ms),
                                                       ms(s.glass_bound_ms))));
      out.push_back(line("synced rows", fmt::format("{} in the session (coverage {:.3f}, unsynced frames {})", s.synced_rows,
                                                    s.quality.coverage, s.quality.frames_unsynced)));
      out.push_back(line("action chunk / rpc",
                         fmt::format("{} / {}", s.chunk_ok ? "sent" : "failed", s.rpc_ok ? "answered" : "failed")));
      out.push_back(line("dropped", fmt::format("leader queue {}, row triggers {}, late frames {}", s.drops.leader_queue,
                                                s.drops.leader_triggers, s.drops.leader_late)));
      break;
    case Role::recorder:
      // A recorder running alone reaches its goal by closing an episode.
      out.push_back(line("goal", yes(s.recorder_closed, "closed an episode")));
      for (const auto& e : s.recorder_episodes) {
        out.push_back(line("recorder episode", fmt::format("{}: {} rows, {} images written, {} dropped by its writer{}",
                                                           e.id, e.rows, e.images, e.dropped, missing_rows(o, e))));
      }
      out.push_back(line("dropped", fmt::format("recorder inbox {}{}", s.drops.recorder_inbox, recorder_late(s.drops))));
      break;
  }
  // Every single role ends with its session directories.
  for (const auto& d : s.dirs) out.push_back(line("session directory", d.string()));
  return out;
}

// The room's figures for the follower's link, in words; a figure the room
// did not report is left out. The byte figures are the RTP video of each of
// the follower's two transports: it sends its cameras on one and takes in no
// video on the other, and the commands it receives come on data channels,
// which neither counts, so a "0 received" beside the commands applied is not
// a dead link.
std::string link_words(const nlohmann::json& n) {
  // A missing key or a non-numeric value gives none, so `get<double>` is never called on a string
  // or a null.
  const auto figure = [&](const char* key) -> std::optional<double> {
    const auto it = n.find(key);
    if (it == n.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  std::string out;
  // Joins the parts with ", " and adds no separator before the first.
  const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (auto v = figure("bytesSentWire")) add(fmt::format("video {:.0f} bytes sent (send transport)", *v));
  if (auto v = figure("bytesReceivedWire")) {
    add(fmt::format("video {:.0f} bytes received (receive transport; commands come on data channels, not counted "
                    "here)",
                    *v));
  }
  if (auto v = figure("packetsSentOut")) add(fmt::format("{:.0f} packets out", *v));
  if (auto v = figure("packetsLostPercentOutCurrent")) add(fmt::format("{:.1f} % of them lost lately", *v));
  if (auto v = figure("rttMsTransportCurrent")) add(fmt::format("round trip {:.1f} ms", *v));
  // When none of the five keys is present, the line says so instead of being blank.
  return out.empty() ? std::string("reported, with none of the figures this summary reads") : out;
}

// What only a hosted room shows: the follower's link, and the checks the
// room could not answer.
void hosted_lines(const RoomOptions& o, const RoomSummary& s, std::vector<std::string>& out) {
  if (o.room != RoomKind::hosted) return;
  // Only a non-empty JSON object is printed; a null, an array or {} is left out.
  if (s.follower_network.is_object() && !s.follower_network.empty()) {
    out.push_back(line("follower link", link_words(s.follower_network)));
  }
  if (!s.cameras_named.empty()) {
    std::string names;
    for (const auto& label : s.cameras_named) names += (names.empty() ? "" : ", ") + label;
    // The names are joined with commas; the count shows how many rows carried every camera.
    out.push_back(line("cameras offered", fmt::format("{} ({} rows carried every camera)", names, s.rows_every_camera)));
  }
  // Each skipped check gets its own line, so it reads as neither passed nor failed.
  for (const auto& why : s.skipped) {
    out.push_back(line("not checked", fmt::format("{} (a check this room could not answer, so neither passed nor "
                                                  "failed)",
                                                  why)));
  }
}

}  // namespace

// A single role gets its own lines plus the hosted ones; a full room gets the fixed sequence
// below.
std::vector<std::string> summary_lines(const RoomOptions& o, const RoomSummary& s) {
  if (o.role != Role::all) {
    std::vector<std::string> out = role_lines(o, s);
    hosted_lines(o, s, out);
    return out;
  }
  std::vector<std::string> out;
  out.push_back(line("commands sent", fmt::format("{}", s.commands_sent)));
  out.push_back(line("command split", command_split(s)));
  out.push_back(line("commands applied",
                     fmt::format("{} (distinct commands; the follower applies each over several of its 1 kHz "
                                 "periods: {} periods applied one)",
                                 s.commands_distinct, s.commands_applied)));
  // The trailing count sits beside the gaps here, while `split_commands` folds it into lost.
  out.push_back(line("commands lost",
                     fmt::format("{} (sequence gaps at the follower: frames the net or the leader's send queue never "
                                 "delivered; {} more after the last the follower received)",
                                 s.commands_lost, s.gate.trailing())));
  out.push_back(line("commands overtaken",
                     fmt::format("{} (taken in by the follower, never written to the arm: replaced by a newer "
                                 "one, or the lease ended first)",
                                 s.commands_overtaken)));
  out.push_back(
      line("commands stale", fmt::format("{} (older than the staleness limit when they arrived)", s.commands_stale)));
  out.push_back(line("joint clamps",
                     fmt::format("{} (joints whose position or slew limit cut a command: one command can count "
                                 "several)",
                                 s.clamped)));
  // At most one trip is just the hold at connect; three trips mean two gaps in the commands.
  out.push_back(line(
      "watchdog trips",
      s.watchdog_trips <= 1
          ? fmt::format("{} (the hold at connect, before any command, counts as one: commands never stopped)",
                        s.watchdog_trips)
          : fmt::format("{} (the hold at connect counts as one; each other is a gap in the commands longer "
                        "than the watchdog time)",
                        s.watchdog_trips)));
  // Latency is judged on the p99 against the budget, where glass-to-glass below uses the p95.
  out.push_back(line("command to applied",
                     fmt::format("p50 {} p99 {}{} (the leader's tick that sent a command to the first follower "
                                 "period that applied it; budget {}: one follower period plus 50 us)",
                                 ms(s.latency_p50_ms), ms(s.latency_p99_ms),
                                 verdict(s.latency_p99_ms, s.latency_budget_ms), ms(s.latency_budget_ms))));
  out.push_back(line("glass to glass", fmt::format("p50 {} p95 {}{} (bound {}: one camera period plus the joiner's "
                                                   "wait)",
                                                   ms(s.glass_p50_ms), ms(s.glass_p95_ms),
                                                   verdict(s.glass_p95_ms, s.glass_bound_ms), ms(s.glass_bound_ms))));
  out.push_back(line("observations", fmt::format("{} (the whole session, not only its episodes)", s.observations)));
  out.push_back(line("synced rows", fmt::format("{} in the session (coverage {:.3f}, skew p50 {:.3f} ms, unsynced "
                                                "frames {})",
                                                s.synced_rows, s.quality.coverage, s.quality.skew_p50_ms,
                                                s.quality.frames_unsynced)));
  out.push_back(line("action chunk / rpc",
                     fmt::format("{} / {}", s.chunk_ok ? "sent" : "failed", s.rpc_ok ? "answered" : "failed")));
  for (const auto& e : s.recorder_episodes) {
    std::string text = fmt::format("{}: {} rows, {} images written, {} dropped by its writer", e.id, e.rows, e.images,
                                   e.dropped);
    // The unlabelled count is added only when some rows lack an action.
    if (e.unlabelled != 0) text += fmt::format(", {} without an action", e.unlabelled);
    text += missing_rows(o, e);
    out.push_back(line("recorder episode", text));
  }
  {
    // The peers' own counters only: what a damaged net lost is not a drop
    // of any peer, and is counted above (commands lost, rows missing).
    const auto& d = s.drops;
    std::string text;
    // With no drops at all, every peer counter is named in words so that "none" shows what was
    // checked.
    if (d.total() == 0) {
      text = "none by the peers (follower queue, leader queue, row triggers and late frames, recorder inbox, "
             "session writers)";
    } else {
      text = fmt::format("{} by the peers: follower queue {}, leader queue {}, leader row triggers {}, "
                         "leader late frames {}, recorder inbox {}{}",
                         d.total(), d.follower_queue, d.leader_queue, d.leader_triggers, d.leader_late,
                         d.recorder_inbox, recorder_late(d));
      // Each session writer's drops follow under its own key.
      for (const auto& [key, n] : d.writers) text += fmt::format(", {} {}", key, n);
    }
    // Said only when damage is on, because the net's own losses are counted elsewhere.
    if (damaged(o)) text += "; the damaged net's losses are not among them";
    out.push_back(line("dropped", text));
    std::string unlabelled;
    // Keys and counts are joined with commas; the line is printed only if any exist.
    for (const auto& [key, n] : d.unlabelled) {
      unlabelled += fmt::format("{}{} {}", unlabelled.empty() ? "" : ", ", key, n);
    }
    if (!unlabelled.empty()) {
      out.push_back(line("rows without action",
                         fmt::format("{} (rows no action was paired with, not lost: an episode's last "
                                     "observation has no command after it{})",
                                     unlabelled, damaged(o) ? ", and the damaged net loses commands" : "")));
    }
  }
  // Closed episodes and directories come after the figures.
  for (const auto& id : s.follower_episodes) out.push_back(line("closed episode", id));
  for (const auto& d : s.dirs) out.push_back(line("session directory", d.string()));
  // Hosted-only lines are always last and add nothing for a loopback room.
  hosted_lines(o, s, out);
  return out;
}

}  // namespace teleop::demo
