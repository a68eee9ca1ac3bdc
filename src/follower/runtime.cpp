// The follower runtime on the host's thread: construction, the dispatch of
// core output, and the event list.
#include "follower/runtime.hpp"

#include <cmath>
#include <exception>
#include <random>

#include "follower/recorder_rows.hpp"
#include "image/image.hpp"
#include "protocol/rpc.hpp"
#include "protocol/wire.hpp"
#include "session_dir/jpeg_encoder.hpp"
#include "util/forced_unwind.hpp"
#include "util/json_size.hpp"
#include "util/log.hpp"
#include "util/picture_limit.hpp"
#include "util/text.hpp"

namespace teleop::follower {

using control::FollowerCfgError;
using control::FollowerCore;
using control::FollowerEvent;
using control::FollowerOutput;
using control::JointLimits;
using protocol::CoreOutput;
using protocol::FrameKind;
using protocol::LabelRow;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::RpcOutcome;
using session_dir::SessionRecorder;
using transport::Transport;

namespace {

// Combines two random_device draws into 64 bits, the first shifted to the high half; this seeds
// both the lease and the episode ids.
std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
}

}  // namespace

// The cameras are checked and the core is built before any runtime exists, so an error leaves
// nothing half constructed.
std::expected<std::unique_ptr<FollowerRuntime>, FollowerCfgError> FollowerRuntime::create(
    FollowerCfg cfg, std::shared_ptr<Transport> transport, std::shared_ptr<RobotDriver> driver,
    std::shared_ptr<util::SessionClock> clock) {
  // No receiver decodes a picture past the limit, and a camera that size
  // would cost gigabytes of frames here and keep disconnect waiting on them.
  for (const CameraSpec& camera : cfg.cameras) {
    // Cameras within the picture limit pass; the first one that does not ends creation with a
    // CameraSize error naming it.
    if (util::kPictureLimit.fits(camera.width, camera.height)) continue;
    return std::unexpected(FollowerCfgError{
        FollowerCfgError::Kind::CameraSize,
        {},
        fmt::format("camera \"{}\" is {}x{}, larger than the {}x{} a receiver decodes", util::lossy_utf8(camera.label),
                    camera.width, camera.height, util::kPictureLimit.long_side, util::kPictureLimit.short_side)});
  }
  // Normalized once, so the core and the runtime's stored cfg hold the same safety values.
  cfg.safety = cfg.safety.normalized();
  RobotDescriptor descriptor = driver->descriptor();
  JointLimits limits = driver->limits();
  auto core = FollowerCore::create(std::move(descriptor), std::move(limits), cfg.safety, cfg.core_cfg());
  // The core's configuration error is passed to the caller unchanged.
  if (!core) return std::unexpected(core.error());
  core->set_lease_seed(random_u64());
  return std::unique_ptr<FollowerRuntime>(new FollowerRuntime(std::move(cfg), std::move(transport),
                                                              std::move(driver), std::move(clock), std::move(*core)));
}

FollowerRuntime::FollowerRuntime(FollowerCfg cfg, std::shared_ptr<Transport> transport,
                                 std::shared_ptr<RobotDriver> driver, std::shared_ptr<util::SessionClock> clock,
                                 FollowerCore core)
    : cfg_(std::move(cfg)),
      gate_(cfg_.cloud_recording, cfg_.cloud_recording_timeout_s),
      clock_(std::move(clock)),
      transport_(std::move(transport)),
      driver_(std::make_shared<DriverCell>(std::move(driver))) {
  // Joint names are copied into owned strings because the core is moved into shared_ below.
  for (std::string_view name : core.descriptor().joint_names()) joint_names_.emplace_back(name);
  start_mono_s_ = clock_->mono_s();
  start_wall_ms_ = clock_->wall_ms();
  // Event times count from the same instant the camera bank starts from.
  event_origin_mono_s_ = start_mono_s_;
  origin_wall_ms_ = start_wall_ms_;
  bank_ = std::make_shared<CameraBank>(cfg_.cameras, start_mono_s_, start_wall_ms_);
  shared_ = std::make_shared<FollowerShared>(clock_, std::move(core));
  episode_seed_ = random_u64();
  // One slot over the cap, so the push that overflows does not reallocate before the trim.
  events_.reserve(kEventsMax + 1);
  interval_scratch_.reserve(kIntervalsKept);
  jpeg_encoder_ = session_dir::jpeg_encoder(image::i420_to_jpeg, image_faults_);
}

double FollowerRuntime::session_seconds() const {
  // Truncated to whole microseconds, for example 12.3456789 becomes 12.345678; a negative result
  // (a clock that went back) and NaN both give 0.
  const double s = std::trunc((clock_->mono_s() - event_origin_mono_s_) * 1e6) / 1e6;
  return s > 0.0 ? s : 0.0;  // NaN too
}

// ------------------------------------------------------------ events

void FollowerRuntime::push_event(RuntimeEvent event) {
  events_.push_back(std::move(event));
  // Once past kEventsMax, the oldest kEventsTrim events are dropped together, so trimming happens
  // in batches rather than on every push.
  if (events_.size() > kEventsMax) {
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(kEventsTrim));
  }
}

void FollowerRuntime::take_events_into(std::vector<RuntimeEvent>& out) {
  // The caller's old events are dropped and its buffer is swapped into events_, so a caller that
  // reuses one vector recycles two buffers without allocating.
  out.clear();
  out.swap(events_);
  // The swapped-in buffer is grown to full capacity if it was smaller.
  if (events_.capacity() < kEventsMax + 1) events_.reserve(kEventsMax + 1);
}

std::vector<RuntimeEvent> FollowerRuntime::take_events() {
  // The new buffer with full capacity is what events_ keeps after the swap.
  std::vector<RuntimeEvent> out;
  out.reserve(kEventsMax + 1);
  std::swap(out, events_);
  return out;
}

CloudEventSink FollowerRuntime::cloud_event_sink(std::vector<RuntimeEvent>& list) {
  // The sink holds a reference to the list, so it must not outlive that list.
  return [&list](CloudRecordingState state, std::optional<std::string> detail) {
    list.push_back(RuntimeEvent{RuntimeEvent::CloudRecording{state, std::move(detail)}});
  };
}

// Each event goes both to the transport's record path and out as a reliable Event frame; the
// results of both are ignored.
void FollowerRuntime::publish_event(const util::json::Map& message) {
  (void)transport_->publish_record(message);
  (void)transport_->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Event, message));
}

// ------------------------------------------------------------ dispatch

std::expected<void, Internal> FollowerRuntime::handle_core_output(std::vector<FollowerEvent>& events,
                                                                  std::vector<CoreOutput>& frames) {
  // A nested call (an episode opened from inside a dispatch) must not reuse
  // the list the outer call is walking.
  std::vector<InboundItem> nested;
  std::vector<InboundItem>& items = dispatch_depth_ == 0 ? core_items_ : nested;
  items.clear();
  for (FollowerEvent& e : events) items.push_back(InboundItem{std::move(e), std::nullopt});
  events.clear();
  // The items are cleared afterwards, so core_items_ keeps no moved-from events between calls.
  auto r = dispatch(items, frames);
  items.clear();
  return r;
}

RpcOutcome FollowerRuntime::call_handler(const FollowerEvent::RpcRequest& request) {
  auto it = rpc_handlers_.find(request.method);
  // A missing method or an empty handler gives an error reply rather than a throw.
  if (it == rpc_handlers_.end() || !it->second) {
    return std::unexpected(fmt::format("no handler for rpc method {}", util::lossy_utf8(request.method)));
  }
  try {
    RpcOutcome result = it->second(request.method, request.payload);
    // The caller's side drops a larger reply unread; it learns why instead
    // of waiting out its time limit.
    if (result && util::json::encoded_size_within(*result, protocol::rpc::kMaxPayloadBytes) > protocol::rpc::kMaxPayloadBytes) {
      return std::unexpected(fmt::format("the result of rpc method {} is larger than the {} bytes an RPC carries",
                                         util::lossy_utf8(request.method), protocol::rpc::kMaxPayloadBytes));
    }
    return result;
  } catch (const std::exception& e) {
    // The caller gets the handler's words; nothing unwinds through the tick.
    return std::unexpected(util::lossy_utf8(e.what()));
  } catch (...) {
    util::pass_forced_unwind();
    return std::unexpected(std::string("rpc handler failed"));
  }
}

void FollowerRuntime::keep_rpc_reply(std::uint64_t id, RpcOutcome result) {
  // A repeated id overwrites its reply and moves to the newest position, so it is not evicted
  // early.
  auto [it, inserted] = rpc_replies_.insert_or_assign(id, std::move(result));
  (void)it;
  if (!inserted) {
    std::erase(rpc_reply_order_, id);
  }
  rpc_reply_order_.push_back(id);
  // Replies beyond kRpcRepliesKept are evicted oldest first; a later take_rpc_reply for one of
  // them returns none.
  while (rpc_reply_order_.size() > kRpcRepliesKept) {
    rpc_replies_.erase(rpc_reply_order_.front());
    rpc_reply_order_.pop_front();
  }
}

// Each reply can be taken once: it is removed from both the map and the order list.
std::optional<RpcOutcome> FollowerRuntime::take_rpc_reply(std::uint64_t id) {
  auto it = rpc_replies_.find(id);
  if (it == rpc_replies_.end()) return std::nullopt;
  RpcOutcome out = std::move(it->second);
  rpc_replies_.erase(it);
  std::erase(rpc_reply_order_, id);
  return out;
}

std::expected<void, Internal> FollowerRuntime::dispatch(std::vector<InboundItem>& items,
                                                        std::vector<CoreOutput>& frames) {
  // The depth counter lets handle_core_output detect a nested call; the guard undoes the increment
  // on every return, early error returns included.
  ++dispatch_depth_;
  struct Depth {
    int& d;
    ~Depth() { --d; }
  } depth{dispatch_depth_};

  // Frames are routed before the events are handled, so RPC replies produced below go out after
  // them.
  for (const CoreOutput& f : frames) transport::route_output(*transport_, f);
  // One timestamp pair serves the whole batch, so all of its events record the same times.
  const double t = session_seconds();
  const double wall_ms = clock_->wall_ms();

  for (InboundItem& item : items) {
    const FollowerEvent& event = item.event;
    // Who held the arm and why it ended is the first thing asked of a run.
    if (const auto* g = event.get<FollowerEvent::Granted>()) {
      util::log::debug(util::log::kTeleop, "follower: lease granted to {}", util::lossy_utf8(g->holder));
    } else if (const auto* r = event.get<FollowerEvent::Released>()) {
      util::log::debug(util::log::kTeleop, "follower: lease released ({})", util::lossy_utf8(r->why));
    }
    std::optional<util::json::Map> derived;
    const util::json::Map* message = nullptr;
    // An item that carries its own record message uses it as is and does not republish it;
    // otherwise a message is derived from the event, published, then recorded. An event that
    // derives no message is not recorded.
    if (item.rec) {
      message = &*item.rec;
    } else {
      derived = FollowerEvent::to_rec_message(event, true, t);
      if (derived) {
        publish_event(*derived);
        message = &*derived;
      }
    }
    if (recorder_ && message) {
      std::string kind = "event";
      // The kind defaults to event when the message has none as a string; op and kind are stripped
      // because kind is passed separately.
      if (auto k = message->find("kind"); k != message->end() && k->is_string()) kind = k->get<std::string>();
      util::json::Map fields = *message;
      fields.erase("op");
      fields.erase("kind");
      recorder_->event(kind, fields, wall_ms / 1000.0);
    }
    // With auto_episode on, holding the deadman opens an episode and releasing it ends the open
    // one; an error stops the batch.
    if (const auto* d = event.get<FollowerEvent::Deadman>(); d && cfg_.auto_episode && recorder_) {
      if (d->held && !recorder_->episode_id()) {
        if (auto r = start_episode(""); !r) return std::unexpected(r.error());
      } else if (!d->held && recorder_->episode_id()) {
        if (auto r = end_episode(std::nullopt); !r) return std::unexpected(r.error());
      }
    }
    if (const auto* req = event.get<FollowerEvent::RpcRequest>()) {
      const RpcOutcome result = call_handler(*req);
      FollowerOutput reply;
      {
        // The core lock is held only while the reply is built and is released before routing.
        auto core = shared_->core().lock();
        if (!core) return std::unexpected(core.error());
        reply = (*core)->reply_rpc(req->id, req->from, result);
      }
      for (const CoreOutput& f : reply.frames) transport::route_output(*transport_, f);
    }
    // Replies to this runtime's own RPCs are kept for take_rpc_reply.
    if (const auto* rep = event.get<FollowerEvent::RpcReply>()) keep_rpc_reply(rep->id, rep->result);
    // Every event, whatever its kind, ends up in the host's event list.
    push_event(RuntimeEvent{std::move(item.event)});
  }
  return {};
}

// ------------------------------------------------------------ episodes

std::string FollowerRuntime::episode_id(std::uint64_t seed, std::uint64_t n) {
  const auto low = static_cast<std::uint32_t>(seed);
  const auto mixed = static_cast<std::uint32_t>(n * 0x7F4A7C15ULL);
  // The low 32 bits of the seed are XORed with n times the constant, the product cut to 32 bits,
  // and printed as 8 hex digits; for example low 1 and n 1 give "7f4a7c14".
  return fmt::format("{:08x}", low ^ mixed);
}

void FollowerRuntime::set_recorder(std::optional<SessionRecorder> recorder) {
  // Resetting first also clears the recorder when none is passed.
  recorder_.reset();
  if (recorder) recorder_.emplace(std::move(*recorder));
}

std::expected<void, Internal> FollowerRuntime::flush_labels() {
  std::pair<std::vector<LabelRow>, FollowerOutput> flushed;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    // Labels are taken under the lock, then written and dispatched after it is released, since
    // dispatch may take the lock itself.
    flushed = (*core)->flush_labels();
  }
  record_actions(flushed.first);
  return handle_core_output(flushed.second.events, flushed.second.frames);
}

void FollowerRuntime::record_actions(const std::vector<LabelRow>& labels) {
  if (!recorder_) return;
  for (const LabelRow& l : labels) recorder_->action(action_row(l));
}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::start_episode(std::string_view task) {
  auto opened = open_episode(util::lossy_utf8(task));
  if (!opened) return std::unexpected(opened.error());
  // A refused episode gives no id rather than an error; only core failures are errors.
  return std::move(opened->id);
}

std::expected<FollowerRuntime::EpisodeOpening, Internal> FollowerRuntime::open_episode(const std::string& task) {
  // While the pod is being created, the host gets an EpisodeRefused event, peers get an
  // episode_refused message, and the call succeeds with no id.
  if (gate_.refuses_episodes()) {
    const std::string_view state = word(gate_.state());
    util::log::warn(util::log::kTeleop, "the episode did not start: the cloud recorder is {}", state);
    push_event(RuntimeEvent{RuntimeEvent::EpisodeRefused{gate_.state(), std::nullopt}});
    util::json::Map m = util::json::Map::object();
    m["op"] = "ev";
    m["kind"] = "episode_refused";
    m["state"] = std::string(state);
    m["task"] = task;
    publish_event(m);
    return EpisodeOpening{};
  }
  if (recorder_ && recorder_->episode_id()) {
    // An open episode is ended first, so starting twice gives two consecutive episodes.
    if (auto r = end_episode(std::nullopt); !r) return std::unexpected(r.error());
  }
  // Pending labels are flushed so they land in the previous episode, not the new one.
  if (auto r = flush_labels(); !r) return std::unexpected(r.error());
  const double wall_ms = clock_->wall_ms();
  // The count rises even when the episode is then refused, so an id is never reused.
  ++episode_count_;
  std::string id = episode_id(episode_seed_, episode_count_);
  // The episode's first observation is the next one minted: the newest one
  // was made before the episode began, and this recording never holds it.
  // Every copy of the episode (the room's recorder replays this id) and
  // every reader of "start_oid" then count the same rows, start_oid to
  // end_oid inclusive.
  std::uint64_t oid = 0;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    oid = (*core)->next_observation_id();
  }
  // Without a local episode there is nothing to announce: the room's
  // recorder would get an episode whose rows and counts the robot never kept.
  // The host hears why instead of nothing at all.
  std::optional<std::string> refused;
  if (!recorder_) {
    refused = "no local recording is open";
  } else if (auto started = recorder_->start_episode(task, id, oid, wall_ms / 1000.0); !started) {
    // The recorder's own error would otherwise vanish and rows just stop.
    util::log::warn(util::log::kTeleop, "the episode did not start: {}", started.error().message);
    refused = "the local recording could not open the episode: " + util::lossy_utf8(started.error().message);
  }
  // A refusal here is not published; only the host event and the returned reason carry it.
  if (refused) {
    push_event(RuntimeEvent{RuntimeEvent::EpisodeRefused{gate_.state(), refused}});
    return EpisodeOpening{std::nullopt, std::move(refused)};
  }
  util::json::Map m = util::json::Map::object();
  m["op"] = "ev";
  m["kind"] = "episode_start";
  m["episode_id"] = id;
  m["task"] = task;
  m["s"] = session_seconds();
  // The announced oid is the episode's start_oid, the next observation to be minted.
  m["oid"] = oid;
  publish_event(m);
  util::log::debug(util::log::kTeleop, "follower: episode {} started", id);
  push_event(RuntimeEvent{RuntimeEvent::Episode{"start", id, task, std::nullopt}});
  return EpisodeOpening{std::move(id), std::nullopt};
}

std::expected<void, Internal> FollowerRuntime::end_episode(std::optional<bool> success) {
  // Labels are flushed and the current observation read before checking for an open episode; that
  // observation becomes end_oid.
  if (auto r = flush_labels(); !r) return r;
  const double wall_ms = clock_->wall_ms();
  const double s = session_seconds();
  std::optional<std::uint64_t> oid;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    oid = (*core)->current_observation_id();
  }
  // Without an open local episode nothing is announced.
  if (!recorder_ || !recorder_->episode_id()) return {};
  const std::string id = *recorder_->episode_id();
  // end_oid is set and the counts are read before the recorder ends the episode, so both describe
  // the closing episode.
  recorder_->set_end_oid(oid);
  util::json::Map counts = util::json::Map::object();
  for (const auto& [name, n] : recorder_->counts()) counts[name] = n;
  recorder_->end_episode(success, wall_ms / 1000.0);
  util::json::Map m = util::json::Map::object();
  m["op"] = "ev";
  m["kind"] = "episode_end";
  m["episode_id"] = id;
  // success is null when the outcome is not given.
  m["success"] = success ? util::json::Map(*success) : util::json::Map(nullptr);
  m["counts"] = std::move(counts);
  m["s"] = s;
  m["oid"] = oid ? util::json::Map(*oid) : util::json::Map(nullptr);
  publish_event(m);
  util::log::debug(util::log::kTeleop, "follower: episode {} ended", id);
  push_event(RuntimeEvent{RuntimeEvent::Episode{"end", id, "", success}});
  return {};
}

std::expected<void, Internal> FollowerRuntime::stop_recording() {
  // An open episode is ended with no outcome before the gate and the recorder shut down.
  if (recorder_ && recorder_->episode_id()) {
    if (auto r = end_episode(std::nullopt); !r) return r;
  }
  const double wall_ms = clock_->wall_ms();
  // Gate transitions go straight into the host's event list.
  gate_.stop(cloud_event_sink(events_));
  if (recorder_) {
    std::optional<SessionRecorder> rec;
    // The recorder is moved out first, so recorder_ is already empty while the moved copy ends any
    // episode and closes.
    rec.emplace(std::move(*recorder_));
    recorder_.reset();
    rec->end_episode(std::nullopt, wall_ms / 1000.0);
    rec->close(wall_ms / 1000.0);
  }
  return {};
}

}  // namespace teleop::follower
