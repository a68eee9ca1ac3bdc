/*
 * Turns the robot's announces and record-lane events into a recorded session on disk. An announce
 * supplies the descriptor (adopted once), the clock epoch, safety settings, camera labels and the
 * session and episode ids, and then opens a SessionRecorder if none is open yet. Record events
 * with a numeric "s" wait in a time-sorted queue until release_before_row() frees them just before
 * the row they precede is written; events without "s" are applied at once. Each episode's missing
 * observation ids are split, using bounded runs of known drops, into dropped-behind, before-open
 * and lost-in-transit counts that go into a "sync_quality" event at its end. Closed episodes are
 * queued and passed to the closed-episode sink once the writer reports their summary written.
 */
#include "recorder/recorder_peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <compare>
#include <filesystem>
#include <system_error>
#include <utility>

#include "session_dir/files.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/round.hpp"
#include "util/text.hpp"

namespace teleop::recorder {

using protocol::RobotDescriptor;
using protocol::SafetyConfig;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;
using transport::Transport;

namespace {

// A member of an object, or nullptr (also for a body that is no object).
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  // Callers may probe any body this way, arrays and scalars included, without checking its type
  // first.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member that exists but is not a string reads as absent, the same as a missing one.
const std::string* text_member(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Any "oid" that read_u64 refuses reads as absent, so the event is then timed by "s" or by
// nothing, never by observation.
std::optional<std::uint64_t> oid_of(const nlohmann::json& event) {
  const nlohmann::json* m = member(event, "oid");
  if (m == nullptr) return std::nullopt;
  auto r = util::json::read_u64(*m);
  return r ? std::optional<std::uint64_t>(*r) : std::nullopt;
}

// Absent ids become JSON null, so the quality keys are present in every episode.
util::json::Map optional_json(std::optional<std::uint64_t> v) { return v ? util::json::Map(*v) : util::json::Map(nullptr); }

// An object announce must carry all five keys, and an array announce must have exactly this many
// elements, before the descriptor is parsed.
constexpr std::array<std::string_view, 5> kDescriptorKeys = {"robot_id", "profile", "groups", "control_hz", "caps"};
// The lease's grant and release are kept with the safe states: a hold for
// "lease_lost" follows every end of a lease, and only the release's "why"
// tells a release its holder asked for from a lease taken away.
constexpr std::array<std::string_view, 8> kRecordedKinds = {
    "estop",         "watchdog",        "safe_state",    "episode_end",
    "episode_start", "recording_start", "lease_granted", "lease_released"};

}  // namespace

std::string_view word(RecorderState state) {
  switch (state) {
    case RecorderState::Idle: return "idle";
    case RecorderState::Running: return "running";
    case RecorderState::Completed: return "completed";
    case RecorderState::Failed: return "failed";
  }
  // Reached only for a value outside the enum's four states.
  return "idle";
}

// ---- Recent events ---------------------------------------------------------

std::size_t RecentEvents::hash(const nlohmann::json& value) {
  // Order-sensitive: the running hash is shifted into the next value, so [1,2] and [2,1] hash
  // differently.
  auto mix = [](std::size_t h, std::size_t v) { return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)); };
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    // Null, true and false each hash to a fixed constant.
    case T::null: return 0x6E756C6Cu;
    case T::boolean: return value.get<bool>() ? 0x74u : 0x66u;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: {
      // JSON equality compares numbers of different kinds by value.
      const double d = value.get<double>();
      // Integer 3 and float 3.0 both hash as the double 3.0, matching JSON equality; -0.0 is
      // folded to 0.0 because it compares equal to 0.0.
      return std::hash<double>{}(d == 0.0 ? 0.0 : d);
    }
    case T::string: return std::hash<std::string_view>{}(value.get_ref<const std::string&>());
    // Seeded with a type tag and the size, so an empty array and an empty object hash differently.
    case T::array: {
      std::size_t h = mix(0x61u, value.size());
      for (const auto& e : value) h = mix(h, hash(e));
      return h;
    }
    // The library's default objects keep keys sorted, so equal objects are visited in the same
    // order and hash equally.
    case T::object: {
      std::size_t h = mix(0x6Fu, value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        h = mix(h, std::hash<std::string_view>{}(it.key()));
        h = mix(h, hash(it.value()));
      }
      return h;
    }
    case T::binary: return std::hash<nlohmann::json>{}(value);
    case T::discarded: return 0;
  }
  return 0;
}

// The hash only skips deep comparisons; the json equality decides, so a hash collision cannot
// produce a false duplicate.
bool RecentEvents::contains(const nlohmann::json& event) const {
  const std::size_t h = hash(event);
  return std::any_of(events_.begin(), events_.end(), [&](const Entry& e) { return e.hash == h && e.event == event; });
}

// The oldest entry is evicted past kCapacity, so a repeat is caught only while its original is
// among the last kCapacity remembered events.
void RecentEvents::remember(const nlohmann::json& event) {
  events_.push_back(Entry{hash(event), event});
  while (events_.size() > kCapacity) events_.pop_front();
}

// ---- Event timing ----------------------------------------------------------

bool event_due(const nlohmann::json& event, std::uint64_t n) {
  // A start at oid 10 is due at n = 10, before row 10 is written, so row 10 opens the new episode;
  // an end at oid 10 is due only at n = 11, so row 10 still closes the old one.
  const std::optional<std::uint64_t> oid = oid_of(event);
  const std::string* kind = text_member(event, "kind");
  // An event without a usable oid or kind is never held back by observation.
  if (!oid || kind == nullptr) return true;
  if (*kind == "episode_end") return *oid < n;
  if (*kind == "episode_start") return n >= *oid;
  return true;
}

// ---- Construction ----------------------------------------------------------

RecorderPeer::RecorderPeer(RecorderPeerCfg cfg, std::shared_ptr<Transport> transport,
                           std::shared_ptr<util::SessionClock> clock)
    : cfg_(std::move(cfg)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      sink_(std::make_shared<RecorderSink>(cfg_.record_shadow_commands, clock_)),
      last_arrival_(clock_->mono_s()) {}

// The production form: wall and monotonic time come from the system clock.
RecorderPeer RecorderPeer::create(RecorderPeerCfg cfg, std::shared_ptr<Transport> transport) {
  return with_clock(std::move(cfg), std::move(transport), std::make_shared<util::SystemClock>());
}

RecorderPeer RecorderPeer::with_clock(RecorderPeerCfg cfg, std::shared_ptr<Transport> transport,
                                      std::shared_ptr<util::SessionClock> clock) {
  return RecorderPeer(std::move(cfg), std::move(transport), std::move(clock));
}

// Once an announce has supplied vepoch_wall, no more requests are sent; the publish result is
// ignored.
void RecorderPeer::request_descriptor() {
  if (vepoch_wall_) return;
  nlohmann::json ask = util::json::Map::object();
  ask["op"] = "desc_req";
  (void)transport_->publish_control(ask, std::nullopt);
}

// last_arrival_ starts at construction and moves only when an "ev" record event arrives.
double RecorderPeer::idle_seconds() const { return clock_->mono_s() - last_arrival_; }

std::optional<util::json::Map> RecorderPeer::descriptor_json() const {
  if (!descriptor_) return std::nullopt;
  return descriptor_->to_json();
}

std::optional<util::json::Map> RecorderPeer::safety_json() const {
  if (!safety_adopted_) return std::nullopt;
  return safety_.to_json();
}

// ---- Announce adoption -----------------------------------------------------

void RecorderPeer::adopt_announce(const nlohmann::json& body) {
  // The descriptor is fixed by the first announce that yields a valid one; later announces cannot
  // change it.
  if (!descriptor_) adopt_descriptor(body);

  // The first epoch also counts as a change, since an unset epoch differs from any value.
  if (const nlohmann::json* v = member(body, "vepoch_wall"); v != nullptr && v->is_number()) {
    const double vepoch = v->get<double>();
    // Another epoch is another robot clock: the frames' delays start afresh.
    if (vepoch_wall_ != vepoch) {
      late_.clear();
      state_delays_.restart();
    }
    vepoch_wall_ = vepoch;
  }
  if (const nlohmann::json* v = member(body, "vepoch"); v != nullptr && v->is_number()) {
    const double mono = v->get<double>();
    // A non-finite monotonic epoch is ignored, and the previous one stays.
    if (std::isfinite(mono)) vepoch_mono_ = mono;
  }
  if (const nlohmann::json* v = member(body, "safety"); v != nullptr) {
    // Safety settings that fail to parse leave the previously adopted ones in place.
    if (auto s = SafetyConfig::from_json(*v)) {
      safety_ = *s;
      safety_adopted_ = true;
    }
  }
  // A missing "lh" keeps the last known holder, while a missing "ao" clears the active operator.
  if (const std::string* lh = text_member(body, "lh")) lease_holder_ = *lh;
  if (const std::string* ao = text_member(body, "ao")) {
    active_operator_ = *ao;
  } else {
    active_operator_.reset();
  }
  if (const nlohmann::json* v = member(body, "obs_hz"); v != nullptr && v->is_number()) {
    // Clamped below at 1 before the saturating cast, so an "obs_hz" of 0.5 or 0 gives 1 fps, and
    // 30 gives 30.
    dataset_fps_ = util::saturating_cast<std::uint32_t>(std::max(v->get<double>(), 1.0));
  }
  // Order matters: "sid" is adopted before open_session() so the robot's id can name the folder,
  // and "eid" after it because adopting an episode needs an open recorder.
  if (const nlohmann::json* v = member(body, "vtracks"); v != nullptr && v->is_array()) adopt_vtracks(*v);
  if (const nlohmann::json* v = member(body, "sid"); v != nullptr) adopt_session_id(*v);
  open_session();
  if (const nlohmann::json* v = member(body, "eid"); v != nullptr) adopt_running_episode(*v);
}

// A rejected or invalid body changes nothing, so a later announce can still supply the descriptor.
void RecorderPeer::adopt_descriptor(const nlohmann::json& body) {
  // The reader's defaults for "profile", "control_hz" and "caps" would let a
  // partial announce fix the descriptor for good, so all five must be there.
  if (body.is_object()) {
    for (std::string_view key : kDescriptorKeys) {
      if (!body.contains(key)) return;
    }
  } else if (!body.is_array() || body.size() != kDescriptorKeys.size()) {
    return;
  }
  auto d = RobotDescriptor::from_json(body);
  if (!d || !d->validate()) return;
  // The schema that binary frames are checked against comes only from the adopted descriptor.
  wire_schema_ = d->wire_schema();
  for (std::string_view n : d->joint_names()) joint_names_.emplace_back(n);
  descriptor_ = std::move(*d);
}

// Elements without a string "label" are skipped; a "pid" pairs a producer with its label for the
// sink.
void RecorderPeer::adopt_vtracks(const nlohmann::json& vtracks) {
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, std::string>> producer_labels;
  for (const auto& element : vtracks) {
    const std::string* label = text_member(element, "label");
    if (label == nullptr) continue;
    labels.push_back(*label);
    if (const std::string* pid = text_member(element, "pid")) producer_labels.emplace_back(*pid, *label);
  }
  // A relabel failure is logged, and the labels are still adopted.
  if (auto r = sink_->relabel(producer_labels); !r) util::log::error(util::log::kTeleop, "{}", r.error().message);
  // The joiner is touched only when the announced label list changes.
  if (labels != camera_labels_) {
    camera_labels_ = std::move(labels);
    ensure_joiner();
  }
}

// The first safe id wins; an unsafe one is warned about once per distinct id, and session_id_
// stays empty so the recorder chooses its own.
void RecorderPeer::adopt_session_id(const nlohmann::json& sid) {
  if (session_id_ || !sid.is_string()) return;
  const auto& id = sid.get_ref<const std::string&>();
  if (session_dir::is_safe_path_component(id)) {
    session_id_ = id;
    return;
  }
  if (refused_sid_ != id) {
    util::log::warn(util::log::kTeleop, "the robot's session id {} is not a safe folder name; the session gets an id of its own",
              util::quoted(id));
    refused_sid_ = id;
  }
}

void RecorderPeer::adopt_running_episode(const nlohmann::json& eid) {
  if (!eid.is_string()) return;
  const auto& id = eid.get_ref<const std::string&>();
  // A held episode_start will open the episode at its own observation, so the announce must not
  // start it earlier.
  const bool start_waiting = std::any_of(pending_events_.begin(), pending_events_.end(), [](const nlohmann::json& e) {
    const std::string* kind = text_member(e, "kind");
    return kind != nullptr && *kind == "episode_start";
  });
  if (start_waiting) return;
  // The episode already being recorded is not restarted.
  if (recorder_ && recorder_->episode_id() && *recorder_->episode_id() == id) return;
  // An announce the lanes delayed past the episode's end still names it; run
  // again, the episode would write into the folder of the closed one.
  if (std::find(ended_episodes_.begin(), ended_episodes_.end(), id) != ended_episodes_.end()) return;
  if (!session_dir::is_safe_path_component(id)) {
    // Adopting it under another id would split the robot's episode into a
    // second one on every announce; the robot's own boundaries still land.
    if (refused_eid_ != id) {
      util::log::warn(util::log::kTeleop, "the robot's episode id {} is not a safe folder name; the running episode is not adopted",
                util::quoted(id));
      refused_eid_ = id;
    }
    return;
  }
  // Without an open recorder, the episode is left for a later announce.
  if (!recorder_) return;
  const double now = clock_->wall_ms() / 1000.0;
  // Joined mid-way, the episode has no starting observation.
  reset_episode_state(std::nullopt);
  (void)recorder_->start_episode("", id, std::nullopt, now);
  util::json::Map fields = util::json::Map::object();
  fields["episode_id"] = id;
  // The late-adopted episode starts with an empty task and no start observation, and this event
  // records which id was taken over.
  recorder_->event("episode_adopted_late", fields, now);
}

// episode_next_oid_ = 0 marks "no row written yet" for account_episode_row().
void RecorderPeer::reset_episode_state(std::optional<std::uint64_t> start_oid) {
  start_oid_ = start_oid;
  end_oid_.reset();
  episode_frames_ = 0;
  episode_interp_sum_ms_ = 0.0;
  episode_skew_max_ms_ = 0.0;
  episode_next_oid_ = 0;
  episode_lost_in_transit_ = 0;
  episode_dropped_behind_ = 0;
  episode_before_open_ = 0;
}

// Consecutive ids with the same reason extend the last run: Behind drops 5, 6 and 7 make one run
// 5..7, and a drop of 9 starts a new run.
void RecorderPeer::note_row_drop(std::uint64_t oid, RowDrop why) {
  if (why == RowDrop::Behind) ++counters_.obs_dropped_behind;
  if (!row_drops_.empty()) {
    DropRun& last = row_drops_.back();
    if (last.why == why && oid == last.last + 1) {
      last.last = oid;
      return;
    }
  }
  // Only the newest kDropRunBound runs are kept; drops in evicted runs later count as lost in
  // transit.
  row_drops_.push_back(DropRun{oid, oid, why});
  while (row_drops_.size() > kDropRunBound) row_drops_.pop_front();
}

// The gap is the half-open range [from, to). With runs Behind 5..7 and the other reason 9..9, the
// gap [4, 11) gives behind 3, outside 1, and lost 7 - 3 - 1 = 3 (ids 4, 8 and 10).
void RecorderPeer::count_episode_gap(std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  std::uint64_t behind = 0;
  std::uint64_t outside = 0;
  for (const DropRun& run : row_drops_) {
    const std::uint64_t lo = std::max(run.first, from);
    const std::uint64_t hi = std::min(run.last + 1, to);
    // A run that does not overlap the gap adds nothing.
    if (hi <= lo) continue;
    (run.why == RowDrop::Behind ? behind : outside) += hi - lo;
  }
  // Runs may overlap when an id was dropped twice (a repeat of a frame):
  // never count more than the gap holds.
  const std::uint64_t gap = to - from;
  behind = std::min(behind, gap);
  outside = std::min(outside, gap - behind);
  episode_dropped_behind_ += behind;
  episode_before_open_ += outside;
  episode_lost_in_transit_ += gap - behind - outside;
}

void RecorderPeer::account_episode_row(std::uint64_t oid) {
  // No row has been written in this episode yet.
  if (episode_next_oid_ == 0) {
    // The first row: the episode began at its start observation, or, adopted
    // without one, here.
    count_episode_gap(start_oid_.value_or(oid), oid);
  } else if (oid >= episode_next_oid_) {
    count_episode_gap(episode_next_oid_, oid);
  } else if (episode_lost_in_transit_ > 0) {
    // A row counted lost has turned up late and was written after all.
    --episode_lost_in_transit_;
  }
  // A late row never moves the next expected id backwards.
  episode_next_oid_ = std::max(episode_next_oid_, oid + 1);
}

// Without announced labels, the sink's tracked labels are used; if those cannot be read, the
// joiner gets an empty list.
void RecorderPeer::ensure_joiner() {
  std::vector<std::string> labels = camera_labels_;
  if (labels.empty()) {
    auto tracked = sink_->track_labels();
    if (!tracked) {
      util::log::error(util::log::kTeleop, "{}", tracked.error().message);
    } else {
      labels = std::move(*tracked);
    }
  }
  // An existing joiner is kept and given the labels through add_camera rather than being rebuilt.
  if (joiner_) {
    for (const auto& l : labels) joiner_->add_camera(l);
    return;
  }
  joiner_ = RowJoiner::create(std::move(labels), cfg_.tol_ms, cfg_.max_wait_ms);
}

// ---- Record events ---------------------------------------------------------

void RecorderPeer::on_record_event(const nlohmann::json& event) {
  // Any "ev" message refreshes the arrival time, even one whose kind is not recorded.
  const std::string* op = text_member(event, "op");
  if (op == nullptr || *op != "ev") return;
  last_arrival_ = clock_->mono_s();
  const std::string* kind = text_member(event, "kind");
  // Kinds outside kRecordedKinds are dropped without being counted.
  if (kind == nullptr || std::find(kRecordedKinds.begin(), kRecordedKinds.end(), *kind) == kRecordedKinds.end()) return;
  // A repeat of a remembered event is counted and dropped; only new events are remembered.
  if (recent_events_.contains(event)) {
    ++counters_.rec_duplicates;
    return;
  }
  recent_events_.remember(event);
  // A numeric "s" means the event is timed and waits for its row; anything else is applied now.
  if (const nlohmann::json* s = member(event, "s"); s != nullptr && s->is_number()) {
    hold_event(event);
    return;
  }
  apply_event(event);
  ++counters_.events_immediate;
}

void RecorderPeer::hold_event(const nlohmann::json& event) {
  // When the queue is full, the oldest held event, the earliest in "s", is dropped and counted.
  if (pending_events_.size() >= kPendingEventBound) {
    pending_events_.pop_front();
    ++counters_.dropped;
  }
  // Held events are sorted by "s"; a new one goes after every event with an
  // equal time, so arrival order holds among equal instants.
  const double s = event["s"].get<double>();
  auto at = std::upper_bound(pending_events_.begin(), pending_events_.end(), s,
                             [](double t, const nlohmann::json& e) {
                               const nlohmann::json* es = member(e, "s");
                               const double et = es != nullptr && es->is_number() ? es->get<double>() : 0.0;
                               // strong_order keeps the search a total order even when an "s" is
                               // NaN.
                               return std::strong_order(t, et) < 0;
                             });
  pending_events_.insert(at, event);
}

// ---- Session and episodes --------------------------------------------------

std::optional<std::string> RecorderPeer::root_problem(const std::filesystem::path& configured) {
  // An empty root puts sessions in the working folder.
  const std::filesystem::path root = configured.empty() ? std::filesystem::path(".") : configured;
  // Checks are made in order: the folder can be created, it is a directory, and it allows writing
  // and entering; the first failure gives the reason.
  std::string reason;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    reason = ec.message();
  } else if (!std::filesystem::is_directory(root, ec)) {
    // The path exists but is not a directory, reported with the standard ENOTDIR text.
    reason = std::generic_category().message(ENOTDIR);
  } else if (::access(root.c_str(), W_OK | X_OK) != 0) {
    reason = std::generic_category().message(errno);
  }
  // No reason means the root is usable.
  if (reason.empty()) return std::nullopt;
  return fmt::format("no session can be recorded under {}: {}", util::lossy_utf8(root.string()), reason);
}

// Opened at most once, and only after a descriptor has been adopted; callers retry on every
// announce and every applied event.
void RecorderPeer::open_session() {
  if (recorder_ || !descriptor_) return;
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = cfg_.root;
  // The fps in effect at opening is used; a later "obs_hz" does not reach an open recorder.
  rc.dataset_fps = dataset_fps_;
  auto opened =
      SessionRecorder::open(std::move(rc), *descriptor_, safety_, session_id_, clock_->wall_ms() / 1000.0, cfg_.files);
  // The first failure is logged as an error and kept in root_failure_ for the host; repeats are
  // logged only at debug level.
  if (!opened) {
    if (root_failure_logged_) {
      util::log::debug(util::log::kTeleop, "session folder still not created ({})", opened.error().message);
      return;
    }
    root_failure_logged_ = true;
    root_failure_ = fmt::format("this session is not being recorded: its folder could not be created ({})",
                                opened.error().message);
    util::log::error(util::log::kTeleop, "{}", *root_failure_);
    return;
  }
  recorder_.emplace(std::move(*opened));
  // The recorder's id may be its own, when the robot's was refused or missing.
  session_id_ = recorder_->session_id();
  session_dir_ = recorder_->session_dir().string();
  if (root_failure_logged_) {
    util::log::info(util::log::kTeleop, "this session is now being recorded in {}", *session_dir_);
    root_failure_.reset();
    root_failure_logged_ = false;  // a later failure (a full disk) is told again
  }
}

// Tries to open the session first, so the first boundary can also create the folder.
void RecorderPeer::apply_event(const nlohmann::json& event) {
  open_session();
  // Counted even when no folder could be made, so that the host sees events
  // arriving while nothing is being recorded.
  ++counters_.events_applied;
  if (!recorder_) return;
  // The event is late when rows past its boundary have already been written; this only applies
  // once a row has been written.
  if (last_written_oid_ != 0 && oid_of(event) && recorder::event_due(event, last_written_oid_)) {
    ++counters_.boundaries_late;
  }
  const double now = clock_->wall_ms() / 1000.0;
  const std::string* kind = text_member(event, "kind");
  if (kind == nullptr) return;

  // An unsafe "episode_id" leaves id empty, and the recorder picks one.
  if (*kind == "episode_start") {
    const std::string* task = text_member(event, "task");
    std::optional<std::string> id;
    if (const std::string* eid = text_member(event, "episode_id")) {
      if (session_dir::is_safe_path_component(*eid)) {
        id = *eid;
      } else {
        // Refused by the writer, the start would lose the whole episode.
        util::log::warn(util::log::kTeleop, "episode id {} is not a safe folder name; the episode starts under an id of its own",
                  util::quoted(*eid));
      }
    }
    // The episode's gap accounting starts at the event's oid, or at its first row when there is
    // none.
    reset_episode_state(oid_of(event));
    util::log::debug(util::log::kTeleop, "recorder: episode {} started", id ? *id : std::string("(own id)"));
    (void)recorder_->start_episode(task != nullptr ? *task : std::string(), std::move(id), start_oid_, now);
    return;
  }
  if (*kind == "episode_end") {
    util::log::debug(util::log::kTeleop, "recorder: episode ended");
    // The end oid is kept before closing so that finish_episode() can count the rows up to it.
    end_oid_ = oid_of(event);
    close_episode(event);
    return;
  }
  // Any other recorded kind is written with all its members except "op" and "kind".
  util::json::Map fields = util::json::Map::object();
  if (event.is_object()) {
    for (auto it = event.begin(); it != event.end(); ++it) {
      if (it.key() != "op" && it.key() != "kind") fields[it.key()] = it.value();
    }
  }
  recorder_->event(*kind, fields, now);
}

// boundaries_late is the peer-wide counter, not reset per episode; the mean interpolation divides
// by at least 1, so an episode with no frames reports 0.
util::json::Map RecorderPeer::quality_json(const nlohmann::json& end_event) const {
  util::json::Map q = util::json::Map::object();
  q["boundaries_late"] = counters_.boundaries_late;
  q["camera_skew_ms_max"] = util::round_to(episode_skew_max_ms_, 3);
  q["end_oid"] = optional_json(oid_of(end_event));
  q["frames"] = episode_frames_;
  q["interp_ms_mean"] =
      util::round_to(episode_interp_sum_ms_ / static_cast<double>(std::max<std::uint64_t>(episode_frames_, 1)), 3);
  const nlohmann::json* counts = member(end_event, "counts");
  q["robot_counts"] = counts != nullptr ? *counts : util::json::Map(nullptr);
  q["rows_before_open"] = episode_before_open_;
  q["rows_dropped_behind"] = episode_dropped_behind_;
  q["rows_lost_in_transit"] = episode_lost_in_transit_;
  q["start_oid"] = optional_json(start_oid_);
  return q;
}

// After handing the new episode on, this also releases any earlier ones whose summaries have since
// been written.
void RecorderPeer::close_episode(const nlohmann::json& event) {
  if (auto episode = finish_episode(event)) hand_off(std::move(*episode), *recorder_);
  send_written_episodes();
}

// Without an open episode, an end does nothing and nothing is handed on.
std::optional<RecorderPeer::EpisodeHandOff> RecorderPeer::finish_episode(const nlohmann::json& event) {
  if (!recorder_ || !recorder_->episode_id()) return std::nullopt;
  // The rows after the last one written, up to the end the robot named.
  if (const std::optional<std::uint64_t> end = oid_of(event); end && *end != std::numeric_limits<std::uint64_t>::max()) {
    // With next expected 50 and end 52, ids 50 to 52 are counted; with no row and no start oid,
    // from = end + 1 gives an empty gap.
    const std::uint64_t from = episode_next_oid_ != 0 ? episode_next_oid_ : start_oid_.value_or(*end + 1);
    count_episode_gap(from, *end + 1);
    episode_next_oid_ = std::max(episode_next_oid_, *end + 1);
  }
  EpisodeHandOff out;
  out.quality = quality_json(event);
  start_oid_.reset();
  const double now = clock_->wall_ms() / 1000.0;
  // "success" is taken only when it is a boolean; otherwise it stays unset.
  if (const nlohmann::json* s = member(event, "success"); s != nullptr && s->is_boolean()) out.success = s->get<bool>();
  recorder_->set_end_oid(oid_of(event));
  recorder_->event("sync_quality", out.quality, now);
  out.episode_id = *recorder_->episode_id();
  out.task = recorder_->task();
  out.dir = recorder_->session_dir() / "episodes" / out.episode_id;
  // Returns the ticket that send_written_episodes() later checks; 0 means the summary never
  // reached the queue.
  out.summary = recorder_->end_episode(out.success, now);
  // Only the last kEndedEpisodesKept ids are remembered against late announces.
  ended_episodes_.push_back(out.episode_id);
  while (ended_episodes_.size() > kEndedEpisodesKept) ended_episodes_.pop_front();
  out.counts = recorder_->counts();
  return out;
}

void RecorderPeer::hand_off(EpisodeHandOff episode, const SessionRecorder& writer) {
  // Without a sink, closed episodes are not queued at all.
  if (!closed_episode_sink_) return;
  util::json::Map meta = util::json::Map::object();
  util::json::Map counts = util::json::Map::object();
  for (const auto& [name, n] : episode.counts) counts[name] = n;
  util::json::Map dropped = util::json::Map::object();
  // A failure to read drop counts is logged, and the meta then has an empty "dropped" object.
  if (auto d = writer.reported_dropped()) {
    for (const auto& [name, n] : *d) dropped[name] = n;
  } else {
    util::log::error(util::log::kTeleop, "{}", d.error().message);
  }
  meta["counts"] = std::move(counts);
  meta["dropped"] = std::move(dropped);
  meta["episode_id"] = episode.episode_id;
  meta["quality"] = std::move(episode.quality);
  meta["success"] = episode.success ? util::json::Map(*episode.success) : util::json::Map(nullptr);
  meta["task"] = episode.task;
  // Queued with the summary ticket; it is handed on only after the writer confirms the summary.
  unsent_episodes_.push_back({episode.summary, ClosedEpisode{std::move(episode.dir), util::json::dump(meta)}});
}

// Episodes are handed on in closing order: an unfinished head blocks the ones behind it.
void RecorderPeer::send_written_episodes(const SessionRecorder* writer, bool stopped) {
  // Defaults to the open recorder; with no writer at all, nonzero tickets are handed on unchecked.
  if (writer == nullptr && recorder_) writer = &*recorder_;
  while (!unsent_episodes_.empty()) {
    const std::uint64_t ticket = unsent_episodes_.front().summary;
    // Ticket 0: the summary never reached the writer's queue.
    bool lost = ticket == 0;
    if (writer != nullptr && !lost) {
      auto written = writer->summary_written(ticket);
      // Not yet written: wait for a later call, unless the writer has stopped, in which case the
      // still-true failed marks it lost.
      if (written && !*written && !stopped) return;
      session_dir::IoResult<bool> failed = true;
      if (!written) {
        failed = std::unexpected(written.error());
      } else if (*written) {
        failed = writer->summary_lost(ticket);
      }
      // A query error leaves the head queued and stops this pass.
      if (!failed) {
        util::log::error(util::log::kTeleop, "{}", failed.error().message);
        return;
      }
      lost = *failed;
    }
    ClosedEpisode episode = std::move(unsent_episodes_.front().episode);
    unsent_episodes_.pop_front();
    if (lost) {
      // An uploader takes a handed-on folder as complete.
      util::log::warn(util::log::kTeleop,
                      "recorder: episode {} is not handed on: its episode.json could not be written, so {} stays "
                      "incomplete",
                      util::lossy_utf8(episode.dir.filename().string()), util::lossy_utf8(episode.dir.string()));
      continue;
    }
    if (closed_episode_sink_) closed_episode_sink_(std::move(episode));
  }
}

// Only the head is examined, so events are released in queue order and one not yet due holds back
// all the others.
void RecorderPeer::release_events(const ReleaseBound& bound) {
  while (!pending_events_.empty()) {
    const nlohmann::json& head = pending_events_.front();
    bool release = bound.kind == ReleaseBound::Kind::Everything;
    if (!release) {
      // Events with an oid are released only by an observation bound, never by time alone.
      if (oid_of(head)) {
        release = bound.kind == ReleaseBound::Kind::Observation && recorder::event_due(head, bound.oid);
      } else {
        // Events without an oid are released once their "s" is at or before the bound's time.
        const nlohmann::json* s = member(head, "s");
        release = s != nullptr && s->is_number() && s->get<double>() <= bound.time_s;
      }
    }
    if (!release) return;
    nlohmann::json event = std::move(pending_events_.front());
    pending_events_.pop_front();
    apply_event(event);
  }
}

// Events are released before last_written_oid_ moves, so apply_event() judges lateness against the
// rows written before this one.
void RecorderPeer::release_before_row(std::uint64_t oid, std::uint64_t t_us) {
  release_events(ReleaseBound::observation(oid, static_cast<double>(t_us) / 1e6));
  last_written_oid_ = oid;
}

// ---- Status and statistics -------------------------------------------------

void RecorderPeer::send_status() {
  util::json::Map status = util::json::Map::object();
  status["op"] = "status";
  status["recording_id"] = cfg_.recording_id ? util::json::Map(*cfg_.recording_id) : util::json::Map(nullptr);
  status["state"] = word(state_);
  (void)transport_->publish_record(status);
}

// If the sink's levels cannot be read, zeroed default levels are reported and the error is logged.
util::json::Map RecorderPeer::stats_json() {
  InboxLevels levels;
  if (auto l = sink_->levels()) {
    levels = *l;
  } else {
    util::log::error(util::log::kTeleop, "{}", l.error().message);
  }
  util::json::Map out = util::json::Map::object();
  out["state"] = word(state_);
  out["sessionId"] = session_id_ ? util::json::Map(*session_id_) : util::json::Map(nullptr);
  out["observationsWritten"] = counters_.observations_written;
  out["eventsApplied"] = counters_.events_applied;
  out["eventsPending"] = static_cast<std::uint64_t>(pending_events_.size());
  out["eventsImmediate"] = counters_.events_immediate;
  out["boundariesLate"] = counters_.boundaries_late;
  out["recDuplicates"] = counters_.rec_duplicates;
  out["obsDroppedNoTime"] = counters_.obs_dropped_no_time;
  out["obsDroppedBetweenEpisodes"] = counters_.obs_dropped_between_episodes;
  out["stateUndecodable"] = counters_.state_undecodable;
  out["shadowRows"] = counters_.shadow_rows;
  out["shadowUndecodable"] = counters_.shadow_undecodable;
  out["shadowUnlabelled"] = counters_.shadow_unlabelled;
  out["obsDroppedBehind"] = counters_.obs_dropped_behind;
  out["framesLate"] = counters_.frames_late;
  out["framesLostIn"] = state_seq_.lost;
  out["framesRecvIn"] = state_seq_.received;
  util::json::Map inbox = util::json::Map::object();
  inbox["held"] = static_cast<std::uint64_t>(levels.held);
  inbox["frames"] = static_cast<std::uint64_t>(levels.video);
  // Combines the held events this peer dropped with the sink's own drops.
  inbox["dropped"] = counters_.dropped + levels.dropped;
  out["inbox"] = std::move(inbox);
  out["labels"] = camera_labels_;
  // null until a joiner exists.
  out["sync"] = joiner_ ? joiner_->sync_json() : util::json::Map(nullptr);
  return out;
}

}  // namespace teleop::recorder
