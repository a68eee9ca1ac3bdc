/*
 * Implements the loopback harness. A follower core and a leader core each sit behind a PeerSink,
 * which locks its core, tallies its events, hashes every delivery and routes queued output into a
 * LoopbackNet. LoopbackSession::create builds both cores from one numbered-arm descriptor, joins
 * two members, binds and attaches the sinks, and has the robot connect and announce. Each step()
 * runs one operator period unless the operator is paused or gone, then one robot period, then
 * moves the simulated arm and advances the SimClock. Most sink entry points take mu_, let the core
 * work, move its events and frames out with take(), release mu_ and then flush().
 */
#include "demo/loopback_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "protocol/stats_records.hpp"
#include "protocol/wire.hpp"
#include "sim/describe.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::demo {

using control::AnnounceInfo;
using control::FollowerCfg;
using control::FollowerControl;
using control::FollowerCore;
using control::FollowerEvent;
using control::FollowerOutput;
using control::JointLimits;
using control::LeaderControl;
using control::LeaderCore;
using control::LeaderCoreCfg;
using control::LeaderEvent;
using control::LeaderOutput;
using control::ObserveResult;
using protocol::CoreOutput;
using protocol::FrameKind;
using protocol::JointMap;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::SafetyConfig;
using protocol::Slew;
using transport::LinkStats;
using transport::LoopbackNet;
using transport::Transport;

namespace {

// Events that recur every period or every frame: counted, not logged.
bool periodic(std::string_view kind) {
  // Kinds on this list are only counted by note(). Every other kind is also appended to the log
  // with a timestamp.
  return kind == "applied" || kind == "observed" || kind == "observation" || kind == "synced" ||
         kind == "limited" || kind == "rejected" || kind == "remote_stats" || kind == "stats";
}

// A missing or non-numeric key gives nullopt instead of throwing. A latency record without a
// percentile therefore leaves that report field empty.
std::optional<double> number(const util::json::Map& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// ------------------------------------------------------------------ tally

std::uint64_t Tally::count(std::string_view key) const {
  // A key that was never added counts 0.
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void Tally::add(std::string_view key) {
  // The lookup goes through the transparent std::less<> with the string_view itself. Only a key
  // not yet present is copied into a std::string.
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
  ++it->second;
}

// ------------------------------------------------------------------ options

SafetyConfig SessionOptions::default_safety() {
  SafetyConfig s;
  s.slew = Slew::uniform(0.01);
  return s;
}

// Joint i gets amplitude·sin(2π·i·base_hz·t). With the defaults at t = 1 s, j1 has w = π/2 and so
// sits at 0.5·sin(π/2) = 0.5, while j6 moves at 1.5 Hz. At t = 0 every joint is 0.
JointMap trajectory(const SessionOptions& options, double t) {
  JointMap pose;
  for (std::size_t i = 1; i <= options.joints; ++i) {
    const double w = 2.0 * std::numbers::pi * options.base_hz * static_cast<double>(i);
    pose.emplace(fmt::format("j{}", i), options.amplitude * std::sin(w * t));
  }
  return pose;
}

// ------------------------------------------------------------------ shared sink

void PeerSink::flush() {
  {
    std::lock_guard g(mu_);
    // A nested call from a delivery, or a concurrent one, returns here at once. Whatever it queued
    // is sent by the loop that is already running.
    if (routing_) return;
    routing_ = true;
  }
  // Locked once per flush. If the transport is gone, each batch is still cleared below, so the
  // outputs are discarded rather than kept.
  const std::shared_ptr<Transport> transport = transport_.lock();
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (outbox_.empty()) {
        routing_ = false;
        return;
      }
      // The swap hands the whole outbox over and leaves an empty one, because in_flight_ was
      // cleared, to collect anything routing causes. The next turn sends that, so outputs leave in
      // queue order.
      std::swap(outbox_, in_flight_);
    }
    // No lock is held here: a delivery may come straight back into this sink.
    if (transport) {
      for (const CoreOutput& out : in_flight_) transport::route_output(*transport, out);
    }
    // Cleared before the next swap so the outbox starts empty again.
    in_flight_.clear();
  }
}

std::uint32_t PeerSink::digest() const {
  std::lock_guard g(mu_);
  return digest_;
}

// A copy taken under mu_, so a caller can read it while deliveries continue.
Tally PeerSink::tally() const {
  std::lock_guard g(mu_);
  return tally_;
}

std::array<std::uint64_t, 256> PeerSink::arrivals_by_kind() const {
  std::lock_guard g(mu_);
  return arrivals_;
}

// Each delivery is folded into the running digest, so both content and order change the result.
// Channel letters used: 'r' record, 'R'/'U' reliable/unreliable frame, 'C' control, 'L' link
// (empty sender).
void PeerSink::hash(std::string_view from, char channel, std::string_view bytes) {
  digest_ = util::fnv1a_feed(digest_, from);
  digest_ = util::fnv1a_byte(digest_, static_cast<unsigned char>(channel));
  digest_ = util::fnv1a_feed(digest_, bytes);
}

void PeerSink::note(std::string_view kind, const std::string& details, bool periodic_kind) {
  // Every kind is counted. A periodic kind with details gets a second count keyed "kind details",
  // such as "limited slew". Other kinds are logged as e.g. "1.250 kind details" at 1.25 s.
  tally_.add(kind);
  if (periodic_kind) {
    if (!details.empty()) tally_.add(fmt::format("{} {}", kind, details));
    return;
  }
  tally_.log.push_back(details.empty() ? fmt::format("{:.3f} {}", clock_->now_s(), kind)
                                       : fmt::format("{:.3f} {} {}", clock_->now_s(), kind, details));
}

// The frames are moved out and the vector is emptied, so a core output reused across periods
// (tick_, write_, out_) starts empty next time.
void PeerSink::queue(std::vector<CoreOutput>& frames) {
  for (CoreOutput& f : frames) outbox_.push_back(std::move(f));
  frames.clear();
}

void PeerSink::on_record(std::string_view from, const nlohmann::json& message) {
  std::lock_guard g(mu_);
  // Record messages are hashed and counted only. No core sees them.
  hash(from, 'r', util::json::dump(message));
  tally_.add("record message");
}

// ------------------------------------------------------------------ robot

void FollowerSink::take(std::vector<FollowerEvent>& events, std::vector<CoreOutput>& frames) {
  // Read once, so every event in this batch and each record message built from it carry the same
  // instant.
  const double now = clock_->now_s();
  queue(frames);
  for (const FollowerEvent& e : events) {
    const std::string_view kind = e.kind();
    std::string details;
    // Details come from the rule for Limited and the reason for Rejected. Other non-periodic kinds
    // use sim::details, and the remaining periodic kinds get none.
    if (const auto* v = e.get<FollowerEvent::Limited>()) {
      details = std::string(word(v->limit.rule));
    } else if (const auto* rejected = e.get<FollowerEvent::Rejected>()) {
      details = std::string(rejected->why);
    } else if (!periodic(kind)) {
      details = sim::details(e).value_or("");
    }
    // Only the first Active state is kept. Later transitions back to Active leave it unchanged.
    if (const auto* v = e.get<FollowerEvent::SafeState>(); v && v->state == SafeState::Active && !first_active_) {
      first_active_ = now;
    }
    note(kind, details, periodic(kind));
    // What the robot's runtime also tells the room on the record topic.
    if (auto message = FollowerEvent::to_rec_message(e, true, now)) {
      outbox_.push_back(CoreOutput{util::json::dump(*message), Lane::Rec});
    }
  }
  events.clear();
}

void FollowerSink::connect(const JointMap& reading) {
  {
    std::lock_guard g(mu_);
    // connect's frames are queued first and the announce after them. The single flush below routes
    // both, in that order.
    FollowerOutput out = core_.connect(reading, clock_->now_s(), clock_->wall_ms());
    take(out.events, out.frames);
    outbox_.push_back(CoreOutput{core_.announce(AnnounceInfo{}, clock_->wall_ms()), Lane::Reliable});
  }
  flush();
}

void FollowerSink::period(SimArm& arm, const LinkStats& link) {
  const double now = clock_->now_s();
  const double wall = clock_->wall_ms();
  {
    std::lock_guard g(mu_);
    // The core is given sent frames as the sum of both lanes.
    core_.set_link_counters(link.sent_unreliable + link.sent_reliable, link.bytes_sent, link.dropped_local,
                            link.send_errors);
    core_.control_step_into(now, tick_);
    take(tick_.events, tick_.frames);
  }
  flush();

  // The bus write runs with mu_ released, so deliveries on other threads are not blocked behind
  // it. The result then goes back to the core under the lock.
  if (tick_.target) {
    arm.write(*tick_.target);  // the bus write, with the core unlocked
    {
      std::lock_guard g(mu_);
      // The simulated write is always reported as succeeded.
      core_.on_write_result_into(true, now, wall, write_);
      take(write_.events, write_.frames);
    }
    flush();
  }
  if (tick_.torque) {
    // The simulated servos switch torque instantly and never fail.
    const JointMap reading = arm.pose();
    {
      std::lock_guard g(mu_);
      FollowerOutput out = core_.finish_deferred(true, reading);
      take(out.events, out.frames);
    }
    flush();
  }
  if (tick_.observe_due || tick_.announce_due || tick_.stats_due) {
    // One pose reading, taken outside the lock, serves all three due outputs.
    const JointMap reading = arm.pose();
    {
      std::lock_guard g(mu_);
      if (tick_.observe_due) {
        ObserveResult r = core_.observe(reading, std::nullopt, {}, now, wall);
        // The observation frame is queued ahead of the frames and record messages that observe's
        // result carries.
        outbox_.push_back(CoreOutput{std::move(r.frame), Lane::Unreliable});
        take(r.events, r.frames);
      }
      if (tick_.announce_due) outbox_.push_back(CoreOutput{core_.announce(AnnounceInfo{}, wall), Lane::Reliable});
      if (tick_.stats_due) {
        outbox_.push_back(CoreOutput{protocol::stats::report_frame(core_.stats_records(now, wall), wall), Lane::Unreliable});
      }
    }
    flush();
  }
}

std::vector<std::uint32_t> FollowerSink::command_arrivals() const {
  std::lock_guard g(mu_);
  return command_arrivals_;
}

std::optional<double> FollowerSink::first_active() const {
  std::lock_guard g(mu_);
  return first_active_;
}

void FollowerSink::on_frame(std::string_view from, std::string_view bytes, Lane lane) {
  {
    std::lock_guard g(mu_);
    hash(from, lane == Lane::Reliable ? 'R' : 'U', bytes);
    // Counts by first byte, the frame kind. Empty frames are not counted.
    if (!bytes.empty()) ++arrivals_[static_cast<unsigned char>(bytes.front())];
    // Sequence numbers are taken before the core sees the frame, so duplicates and commands the
    // core later rejects are listed too. Frames that fail to decode are skipped silently.
    if (trace_commands_ && !bytes.empty() && bytes.front() == static_cast<char>(FrameKind::Command)) {
      if (protocol::wire::decode_into(core_.wire_schema(), bytes, traced_)) {
        if (const auto* c = std::get_if<protocol::wire::Command>(&traced_)) command_arrivals_.push_back(c->seq);
      }
    }
    FollowerOutput out = core_.on_frame(from, bytes, clock_->now_s());
    take(out.events, out.frames);
  }
  flush();
}

void FollowerSink::on_control(std::string_view from, const nlohmann::json& message) {
  {
    std::lock_guard g(mu_);
    hash(from, 'C', util::json::dump(message));
    const FollowerControl control = control::follower::parse_control(message);
    // Controls that parse as unknown are hashed but never reach the core.
    if (!control.unknown()) {
      FollowerOutput out = core_.on_control(from, control);
      take(out.events, out.frames);
    }
  }
  flush();
}

void FollowerSink::on_link(std::uint32_t code, std::string_view text) {
  {
    std::lock_guard g(mu_);
    hash("", 'L', text);
    // Only code 1 reaches the core as true; any other code reaches it as false.
    FollowerOutput out = core_.on_link(code == 1, text);
    take(out.events, out.frames);
  }
  flush();
}

// ------------------------------------------------------------------ operator

void LeaderSink::take(std::vector<LeaderEvent>& events, std::vector<CoreOutput>& frames) {
  queue(frames);
  for (const LeaderEvent& e : events) {
    const std::string_view kind = e.kind();
    // Rejected is periodic but still gets its details, so counts such as "rejected <reason>"
    // appear. Other periodic kinds are counted bare.
    note(kind, periodic(kind) && !e.get<LeaderEvent::Rejected>() ? std::string() : sim::details(e).value_or(""), periodic(kind));
  }
  events.clear();
}

void LeaderSink::request_descriptor() {
  {
    std::lock_guard g(mu_);
    util::json::Map message = util::json::Map::object();
    message["op"] = "desc_req";
    // Queued only: the operator's next period carries it out.
    core_.send_control(message);
  }
}

void LeaderSink::claim() {
  {
    std::lock_guard g(mu_);
    LeaderOutput out = core_.claim();
    take(out.events, out.frames);
  }
  flush();
}

void LeaderSink::period(const JointMap& pose, const LinkStats& link) {
  const double now = clock_->now_s();
  {
    std::lock_guard g(mu_);
    core_.set_link_counters(link.sent_unreliable + link.sent_reliable, link.bytes_sent, link.dropped_local,
                            link.send_errors);
    // Logged once per squeeze, because deadman() is true from then on while the lease is held.
    if (core_.lease() && !core_.deadman() && core_.hold_deadman(true, &pose)) {
      note("deadman", "squeezed", false);
    }
    (void)core_.observation(clock_->now_us(), clock_->wall_ms());
    // The simulated operator device answers at once and sends take no time.
    core_.note_read_time(true, 0.0);
    core_.set_send_us(0);
    core_.tick_into(&pose, now, out_);
    take(out_.events, out_.frames);
  }
  flush();
}

void LeaderSink::on_frame(std::string_view from, std::string_view bytes, Lane lane) {
  {
    std::lock_guard g(mu_);
    hash(from, lane == Lane::Reliable ? 'R' : 'U', bytes);
    if (!bytes.empty()) ++arrivals_[static_cast<unsigned char>(bytes.front())];
    LeaderOutput out = core_.on_frame(from, bytes, clock_->now_s(), clock_->wall_ms());
    take(out.events, out.frames);
  }
  flush();
}

void LeaderSink::on_control(std::string_view from, const nlohmann::json& message) {
  {
    std::lock_guard g(mu_);
    hash(from, 'C', util::json::dump(message));
    // own_id_ lets parsing tell messages about this operator apart. Those classed other are hashed
    // only.
    const LeaderControl control = control::leader::parse_control(message, own_id_);
    if (!control.other()) {
      LeaderOutput out = core_.on_control(from, control);
      take(out.events, out.frames);
    }
  }
  flush();
}

void LeaderSink::on_link(std::uint32_t code, std::string_view text) {
  // Link changes are only hashed and logged here. The leader core is not told, and nothing is
  // flushed.
  std::lock_guard g(mu_);
  hash("", 'L', text);
  note("link", fmt::format("{} {}", code, text), false);
}

// ------------------------------------------------------------------ session

std::expected<std::unique_ptr<LoopbackSession>, std::string> LoopbackSession::create(SessionOptions options) {
  // Refused before 1e6 / rate_hz below could divide by zero.
  if (options.rate_hz == 0) return std::unexpected(std::string("the control rate must be above 0"));
  const RobotDescriptor descriptor = sim::numbered_arm(options.joints, options.rate_hz);

  JointLimits limits;
  JointMap rest;
  for (std::string_view name : descriptor.joint_names()) {
    // Symmetric limits are set only when position_limit is above 0. Otherwise the map stays empty
    // for every joint.
    if (options.position_limit > 0.0) limits.emplace(name, std::pair{-options.position_limit, options.position_limit});
    rest.emplace(name, 0.0);
  }

  FollowerCfg fcfg;
  fcfg.control_hz = options.rate_hz;
  fcfg.observation_hz = 50.0;
  fcfg.telemetry_hz = 1.0;
  fcfg.announce_hz = 0.5;
  fcfg.stats_hz = 1.0;
  fcfg.ping_hz = 1.0;
  auto robot = FollowerCore::create(descriptor, std::move(limits), options.safety, fcfg);
  if (!robot) return std::unexpected(robot.error().message());
  robot->set_lease_seed(options.lease_seed);

  LeaderCoreCfg lcfg;
  lcfg.publish_hz = options.rate_hz;
  lcfg.heartbeat_hz = 10;
  lcfg.stats_hz = 1.0;
  lcfg.ping_hz = 1.0;
  lcfg.max_misalignment = options.max_misalignment;
  auto op = LeaderCore::create(descriptor, lcfg);
  if (!op) return std::unexpected(op.error().message());

  std::unique_ptr<LoopbackSession> s(new LoopbackSession(options, rest));
  // Rounded to whole microseconds, with a floor of 1. At 200 Hz this gives 5000 µs, and at 3 Hz it
  // gives 333333 µs.
  s->period_us_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(1e6 / options.rate_hz)));
  s->arm_.record_writes(options.record_writes);
  s->net_ = LoopbackNet::create();
  const auto& d = options.damage;
  // Damage is set before either peer joins, so every payload is subject to it from the first
  // frame.
  if (auto ok = s->net_->set_damage(d.drop_every, d.dup_every, d.reorder_every); !ok) {
    return std::unexpected(ok.error().message());
  }
  auto robot_member = s->net_->join(std::string(kRobotPeer));
  if (!robot_member) return std::unexpected(robot_member.error().message());
  auto op_member = s->net_->join(std::string(kOperatorPeer));
  if (!op_member) return std::unexpected(op_member.error().message());
  // Members are stored only once both joins have succeeded.
  s->robot_ = std::move(*robot_member);
  s->op_ = std::move(*op_member);

  s->robot_sink_ = std::make_shared<FollowerSink>(std::move(*robot), s->clock_, options.trace_commands);
  s->op_sink_ = std::make_shared<LeaderSink>(std::move(*op), s->clock_, std::string(kOperatorPeer));
  // Binding must precede connect. Without it, connect's flush would find no transport and discard
  // the announce.
  s->robot_sink_->bind(s->robot_);
  s->op_sink_->bind(s->op_);

  // The robot's runtime order: attach, then seed the core and announce.
  s->robot_->attach(s->robot_sink_);
  s->op_->attach(s->op_sink_);
  // The robot is seeded from the arm's rest pose, which is all zeros.
  s->robot_sink_->connect(s->arm_.pose());
  s->op_sink_->request_descriptor();
  return s;
}

LoopbackSession::~LoopbackSession() {
  // The net holds the sinks until the members go; leave so nothing is kept.
  if (op_) op_->leave();
  if (robot_) robot_->leave();
}

void LoopbackSession::claim() {
  // A claim made after the operator has left does nothing.
  if (!operator_left_) op_sink_->claim();
}

void LoopbackSession::step() {
  // Read before anything advances, so both sides work at the same instant. The operator goes
  // first, so the robot's period already sees any command it sent synchronously.
  const double t = now();
  if (!operator_paused_ && !operator_left_) {
    // armed_at_ is set on the first period the deadman is seen held. Until then the operator holds
    // trajectory(0), all zeros.
    if (!armed_at_ && op_sink_->inspect([](const LeaderCore& c) { return c.deadman(); })) armed_at_ = t;
    const JointMap pose = trajectory(options_, armed_at_ ? t - *armed_at_ : 0.0);
    op_sink_->period(pose, op_->stats());
  }
  // The robot ticks even while the operator is paused or gone, so its watchdog and state keep
  // running.
  robot_sink_->period(arm_, robot_->stats());
  arm_.advance(static_cast<double>(period_us_) / 1e6);
  clock_->advance(period_us_);
  ++periods_;
}

void LoopbackSession::run(double seconds) {
  // The step count is rounded to whole periods. At 5000 µs, 1 s gives 200 steps and 0.0026 s gives
  // round(0.52) = 1. Zero or negative seconds give none.
  const double n = std::round(seconds * 1e6 / static_cast<double>(period_us_));
  for (double i = 0; i < n; ++i) step();
}

void LoopbackSession::operator_leave() {
  if (operator_left_) return;
  operator_left_ = true;
  op_->leave();
}

std::uint32_t LoopbackSession::digest() const {
  std::uint32_t h = util::kFnvBasis;
  for (std::uint32_t part : {robot_sink_->digest(), op_sink_->digest()}) {
    // Each part is fed low byte first, robot before operator, so swapping the two digests changes
    // the result.
    for (int i = 0; i < 4; ++i) h = util::fnv1a_byte(h, static_cast<unsigned char>(part >> (8 * i)));
  }
  return h;
}

void robot_figures(const FollowerCore& c, double now_s, double wall_ms, SessionReport& r) {
  r.commands_applied = c.counters().commands_applied;
  r.rejected_stale = c.counters().commands_rejected_stale;
  r.watchdog_trips = c.counters().watchdog_trips;
  r.robot_rx = c.transport_counters();
  if (auto us = c.last_rtt_us()) r.rtt_robot_ms = static_cast<double>(*us) / 1000.0;
  r.final_state = c.state();
  r.final_reason = c.reason();
  // If several latency records come back, the last one wins. If there are none, the four fields
  // stay as they were.
  for (const util::json::Map& rec : c.stats_records(now_s, wall_ms)) {
    if (rec.value("type", "") != "teleop-latency") continue;
    r.obs_to_applied_p50_ms = number(rec, "obsToAppliedP50");
    r.obs_to_applied_p95_ms = number(rec, "obsToAppliedP95");
    r.staleness_p95_ms = number(rec, "stalenessP95");
    r.staleness_max_ms = number(rec, "stalenessMax");
  }
}

SessionReport LoopbackSession::report() const {
  SessionReport r;
  r.simulated_s = now();
  r.periods = periods_;
  r.first_active_s = robot_sink_->first_active();
  // This is the first-byte tally, so duplicated command payloads count each time they arrive.
  r.commands_arrived = robot_sink_->arrivals_by_kind()[static_cast<std::size_t>(FrameKind::Command)];
  const auto dropped = net_->dropped(kOperatorPeer, kRobotPeer);
  if (auto it = dropped.find(static_cast<std::uint8_t>(FrameKind::Command)); it != dropped.end()) {
    r.net_dropped_commands = it->second;
  }
  r.writes = arm_.write_count();
  const Tally robot_tally = robot_sink_->tally();
  // These counts exist because note() keys periodic kinds with details as "limited <rule>".
  r.clamped_position = robot_tally.count("limited position");
  r.clamped_slew = robot_tally.count("limited slew");

  op_sink_->inspect([&](const LeaderCore& c) {
    r.commands_sent = c.counters().commands_sent;
    r.rtt_operator_ms = c.rtt_ms();
  });
  const double now_s = now();
  const double wall = clock_->wall_ms();
  // now_s and wall are read once, so every robot figure stands at one instant.
  robot_sink_->inspect([&](const FollowerCore& c) { robot_figures(c, now_s, wall, r); });
  const JointMap pose = arm_.pose();
  // The error is measured at this moment only, not as a maximum over the run. Joints missing from
  // the pose are skipped.
  for (const auto& [joint, target] : arm_.target()) {
    const auto it = pose.find(joint);
    if (it != pose.end()) r.max_tracking_error = std::max(r.max_tracking_error, std::fabs(target - it->second));
  }
  r.digest = digest();
  return r;
}

}  // namespace teleop::demo
