#pragma once
// An in-process room keyed (by the binding layer's registry) by meeting id.
// Every member is a Transport whose payloads and topic messages go straight
// into the other members' sinks, synchronously, on the sending thread, with no
// loopback lock held while a sink runs.
//
// Damage. On demand every link (ordered pair sender -> recipient) drops,
// holds back or duplicates every n-th data-lane payload, counted from 1 per
// link over both data lanes together, so a failing test reproduces exactly.
// For payload number n the tests run in the order drop, hold, duplicate:
//   - drop (n % drop_every == 0): the payload is discarded and counted under
//     its kind byte, and every payload held on the link is released, kinds in
//     ascending byte order, FIFO within a kind;
//   - hold (n % reorder_every == 0): the payload waits under its kind byte;
//     a link holds at most kHeldPerLink payloads, and beyond that its oldest
//     held payload (of any kind) is dropped and counted under its kind byte,
//     so a link that never releases cannot grow without bound;
//   - otherwise it is delivered (preceded by its copy when n % dup_every ==
//     0), followed by every payload held under its own kind byte.
// The kind byte is a payload's first byte, 0 for an empty payload. Topic
// messages and video are never damaged. A released payload is delivered with
// the lane it was sent on.
//
// Lifetimes. The net is shared by the registry, its members and their camera
// sinks. A member holds its attached sink in the net until `leave`; a member
// destroyed without `leave` takes its sink and its tracks out of the net (no
// "_left" is announced then), so no sink outlives its owner's transport
// except for the deliveries already under way, which hold their own
// reference. A sink must therefore not own its transport (hold it weakly),
// or neither is ever freed.
//
// Locks: "loopback" (the net's members, tracks, links and damage), "loopback
// keyframe requests" and "loopback stats log" (the net's two lists), and, one
// per member, "loopback stats" and "loopback bitrates". No operation holds two
// of them at once. A lock found broken is reported as an internal
// TransportError "<name> poisoned" (TransportError::internal set).
#include <nlohmann/json.hpp>  // full type: queued messages are held by value

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/transport.hpp"
#include "util/named_mutex.hpp"

namespace teleop::transport {

class LoopbackMember;
class LoopbackCameraSink;

class LoopbackNet : public std::enable_shared_from_this<LoopbackNet> {
 public:
  struct Damage {
    std::uint32_t drop_every = 0;  // 0: off
    std::uint32_t dup_every = 0;
    std::uint32_t reorder_every = 0;
    friend bool operator==(const Damage&, const Damage&) = default;
  };
  struct StatsLogEntry {
    std::string from;
    std::string to;
    nlohmann::json message;
  };
  // The keyframe-request list and the statistics log keep only their newest
  // entries, so a long loopback session does not grow without bound. Each
  // log entry is a parsed copy of a statistics envelope (some kilobytes) and
  // a three-role room logs a few a second: 256 fill within the first minute,
  // where 4096 kept a session's memory growing for a quarter of an hour.
  static constexpr std::size_t kLogCapacity = 256;
  // Payloads one link holds back at most.
  static constexpr std::size_t kHeldPerLink = 4096;

  // An empty, undamaged net.
  static std::shared_ptr<LoopbackNet> create();

  // Gives `name` a slot with no sink (an existing slot of that name loses its
  // sink, its left mark and its tracks' owner; the earlier member of that name
  // no longer touches the slot) and returns a new member of that name.
  [[nodiscard]] std::expected<std::shared_ptr<LoopbackMember>, TransportError> join(std::string name);

  // Replaces the damage settings for every payload sent from now on; link
  // counts, held payloads and drop counts stay as they are.
  [[nodiscard]] TransportResult set_damage(std::uint32_t drop_every, std::uint32_t dup_every, std::uint32_t reorder_every);

  // (name, sink) of every member other than `name` that has a sink and has
  // not left, in name order.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::shared_ptr<TransportSink>>>, TransportError> snapshot(
      std::string_view name);

  // Inspection, for tests and diagnostics; empty when the lock is broken.
  Damage damage();
  std::vector<std::string> keyframe_requests();
  std::vector<StatsLogEntry> stats_log();
  std::map<std::uint8_t, std::uint64_t> dropped(std::string_view from, std::string_view to);
  std::size_t held_count(std::string_view from, std::string_view to);
  std::vector<RemoteTrack> tracks();

  LoopbackNet(const LoopbackNet&) = delete;
  LoopbackNet& operator=(const LoopbackNet&) = delete;

 private:
  friend class LoopbackMember;
  friend class LoopbackCameraSink;
  struct Private {};

 public:
  explicit LoopbackNet(Private) {}

 private:
  struct Slot {
    std::shared_ptr<TransportSink> sink;
    bool left = false;
    std::uint64_t epoch = 0;  // which join owns the slot
  };
  struct HeldPayload {
    protocol::Lane lane;
    std::string bytes;
    std::uint64_t number = 0;  // its count on the link: the smallest is the oldest
  };
  struct LinkState {
    std::uint64_t count = 0;
    std::map<std::uint8_t, std::deque<HeldPayload>> held;
    std::size_t held_total = 0;  // payloads in `held`, all kinds
    std::map<std::uint8_t, std::uint64_t> dropped;
  };
  struct Recipient {
    std::string name;
    std::shared_ptr<TransportSink> sink;
  };
  // Immutable once built; rebuilt whenever a sink comes or goes, so a send
  // takes it with one reference count and no allocation.
  using Live = std::shared_ptr<const std::vector<Recipient>>;
  using Links = std::map<std::string, std::map<std::string, LinkState, std::less<>>, std::less<>>;
  struct State {
    std::vector<RemoteTrack> tracks;
    std::map<std::string, Slot, std::less<>> members;
    Links links;
    Damage damage;
    Live live = std::make_shared<const std::vector<Recipient>>();
    std::uint64_t next_epoch = 0;
  };
  // What one send hands one recipient: `copies` times the payload itself
  // (0, 1 or 2), then the released held payloads in order.
  struct Deliveries {
    int copies = 0;
    std::vector<HeldPayload> released;
  };

  static void rebuild_live(State& s);
  [[nodiscard]] std::expected<Live, TransportError> live();
  // Drops the link's oldest held payload and counts it under its kind.
  static void drop_oldest_held(LinkState& link);
  // The damage decision for one payload on the link from -> to.
  [[nodiscard]] TransportResult route_payload(std::string_view from, std::string_view to, protocol::Lane lane, std::string_view bytes,
                                Deliveries& out);
  [[nodiscard]] std::expected<std::vector<RemoteTrack>, TransportError> attach_slot(std::string_view name, std::uint64_t epoch,
                                                                      std::shared_ptr<TransportSink> sink);
  void release_slot(std::string_view name, std::uint64_t epoch);
  [[nodiscard]] TransportResult add_track(const RemoteTrack& track);
  [[nodiscard]] TransportResult log_stats(std::string_view from, std::string_view to, const nlohmann::json& message);
  void add_keyframe_request(std::string_view track_id);

  util::NamedMutex<State> state_{"loopback"};
  util::NamedMutex<std::deque<std::string>> keyframe_requests_{"loopback keyframe requests"};
  util::NamedMutex<std::deque<StatsLogEntry>> stats_log_{"loopback stats log"};
};

// One peer's Transport on a LoopbackNet. Its peer id is its name.
class LoopbackMember final : public Transport {
 public:
  ~LoopbackMember() override;
  LoopbackMember(const LoopbackMember&) = delete;
  LoopbackMember& operator=(const LoopbackMember&) = delete;

  std::string peer_id() const override { return name_; }
  // After leave, attach stores nothing: a left member never receives again.
  void attach(std::shared_ptr<TransportSink> sink) override;
  [[nodiscard]] TransportResult send(protocol::Lane lane, std::string_view bytes) override;
  [[nodiscard]] TransportResult publish_control(const nlohmann::json& message,
                                  const std::optional<std::vector<std::string>>& targets) override;
  [[nodiscard]] TransportResult publish_record(const nlohmann::json& message) override;
  [[nodiscard]] TransportResult publish_stats(const nlohmann::json& message) override;
  [[nodiscard]] std::expected<std::shared_ptr<CameraSink>, TransportError> publish_camera(std::string_view label,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            std::uint32_t fps) override;
  [[nodiscard]] TransportResult set_bitrate(std::string_view label, std::uint32_t kbps) override;
  // "pid-{name}-{label}", whether or not that camera was published.
  std::optional<std::string> producer_id(std::string_view label) const override;
  // Only noted in the net's keyframe-request list.
  void request_keyframe(std::string_view track_id) override;
  LinkStats stats() const override;
  void leave() override;

  // Inspection.
  std::optional<std::uint32_t> bitrate(std::string_view label) const;
  std::uint64_t bitrate_changes() const { return bitrate_changes_.load(); }
  const std::shared_ptr<LoopbackNet>& net() const { return net_; }

 private:
  friend class LoopbackNet;
  LoopbackMember(std::shared_ptr<LoopbackNet> net, std::string name, std::uint64_t epoch)
      : name_(std::move(name)), net_(std::move(net)), epoch_(epoch) {}

  const std::string name_;
  const std::shared_ptr<LoopbackNet> net_;
  const std::uint64_t epoch_;
  mutable util::NamedMutex<LinkStats> stats_{"loopback stats"};
  mutable util::NamedMutex<std::map<std::string, std::uint32_t, std::less<>>> bitrates_{"loopback bitrates"};
  std::atomic<std::uint64_t> bitrate_changes_{0};
  std::atomic<std::uint64_t> cameras_published_{0};
  std::atomic<bool> left_{false};
};

// The CameraSink of one camera a loopback member published: every pushed
// frame goes, unchanged and uncopied, to every other member whose sink wants
// the track (asked again for every frame). No pacing, encoding, size check or
// drop; the owner's left flag is not consulted.
class LoopbackCameraSink final : public CameraSink {
 public:
  std::string label() const override { return label_; }
  [[nodiscard]] TransportResult push(const PublishFrame& frame) override;
  double encode_ms() const override { return 0.0; }

  const RemoteTrack& track() const { return track_; }
  std::uint64_t pushed() const { return pushed_.load(); }
  // As published; kept, not enforced.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }

 private:
  friend class LoopbackMember;
  struct Private {};

 public:
  LoopbackCameraSink(Private, std::string owner, RemoteTrack track, std::string label, std::shared_ptr<LoopbackNet> net,
                     std::uint32_t width, std::uint32_t height, std::uint32_t fps)
      : owner_(std::move(owner)),
        track_(std::move(track)),
        label_(std::move(label)),
        net_(std::move(net)),
        width_(width),
        height_(height),
        fps_(fps) {}

 private:
  const std::string owner_;
  const RemoteTrack track_;
  const std::string label_;
  const std::shared_ptr<LoopbackNet> net_;
  std::atomic<std::uint64_t> pushed_{0};
  const std::uint32_t width_;
  const std::uint32_t height_;
  const std::uint32_t fps_;
};

}  // namespace teleop::transport
