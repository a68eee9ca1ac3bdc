#pragma once
// The data-lane frame codec: every frame is one kind byte followed by either a
// fixed little-endian binary layout or a compact JSON text.
//
// Decoded frames carry optional fields as std::optional (never the wire's
// absent codes: 0 for 32/64-bit fields, 0xFFFF for 16-bit fields), joint
// vectors as std::vector<float>, and no kind byte or schema fingerprint.
//
// Encoders write the vectors they are given at their own lengths; callers hand
// them exactly `joint_count` values. The decoder reads every joint vector with
// the receiver's own `joint_count` and refuses a foreign fingerprint on the
// schema-checked kinds (command, state, action chunk, label).
//
// Decoding never reads outside the given bytes and never trusts a count
// before checking it against what is left, for any input at all: every byte
// string yields a Frame or a WireError.
#include <nlohmann/json.hpp>  // full type: frames hold their bodies by value

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/types.hpp"
#include "protocol/wire_schema.hpp"

namespace teleop::protocol::wire {

// ---------------------------------------------------------------- frames

// Kind 1: one joint target from the leader.
struct Command {
  std::uint32_t seq = 0;
  std::uint64_t sent_us = 0;
  std::optional<std::uint64_t> observation_id;  // the observation this answers
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint32_t> lease;
  std::optional<std::uint16_t> lead_us;  // producers saturate at 65534
  std::optional<std::uint16_t> send_us;
  std::vector<float> joints;
  friend bool operator==(const Command&, const Command&) = default;
};

struct CameraStamp {
  std::uint8_t camera = 0;  // position in the follower's announced camera list
  std::uint32_t frame_id = 0;
  std::uint64_t capture_us = 0;
  friend bool operator==(const CameraStamp&, const CameraStamp&) = default;
};

struct Telemetry {
  std::vector<float> load;
  std::vector<float> temp_c;
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// Milliseconds, from the follower's control glass-to-glass statistics.
struct Glass {
  float control_g2g_ms = 0;
  float teleop_latency_ms = 0;
  float wire_ms = 0;
  friend bool operator==(const Glass&, const Glass&) = default;
};

struct LimitEntry {
  std::uint8_t joint = 0;  // wire position of the joint
  float amount = 0;        // |requested - applied|
  LimitRule rule = LimitRule::Position;
  friend bool operator==(const LimitEntry&, const LimitEntry&) = default;
};

struct AppliedBlock {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  // Tenths of a millisecond; see obs_to_applied_tenths() for the producer side.
  std::optional<std::uint16_t> obs_to_applied;
  std::vector<float> action;     // post-clamp target that was written
  std::vector<float> requested;  // target before the clamps
  std::vector<LimitEntry> limits;
  friend bool operator==(const AppliedBlock&, const AppliedBlock&) = default;
};

// Kind 2: one follower observation. The encoder derives the flags byte from
// which blocks are present; an empty camera list is still present.
struct StateFrame {
  std::uint32_t seq = 0;
  std::uint64_t t_capture_us = 0;
  std::optional<std::uint64_t> observation_id;
  SafeState safe_state = SafeState::Disconnected;
  std::uint32_t applied_seq = 0;
  std::optional<std::uint64_t> applied_command_id;
  std::vector<float> joints;
  std::optional<std::vector<CameraStamp>> cameras;  // at most 255 are written
  std::optional<Telemetry> telemetry;
  std::optional<Glass> glass;
  std::optional<AppliedBlock> applied;  // at most 255 limit entries are written
  friend bool operator==(const StateFrame&, const StateFrame&) = default;
};

// Kind 3: the leader's keep-alive. Any nonzero deadman byte reads as held.
struct Heartbeat {
  std::optional<std::uint32_t> lease;
  bool deadman = false;
  std::uint64_t sent_us = 0;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// Kinds 4, 5 and 6: one JSON value, neither checked nor interpreted here.
struct Descriptor {
  nlohmann::json value;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
struct Event {
  nlohmann::json value;
  friend bool operator==(const Event&, const Event&) = default;
};
struct Stats {
  nlohmann::json value;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// Kind 7.
struct Ping {
  std::uint64_t sent_us = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Kind 8. `hold_us` is saturated by the producer at 4294967295.
struct Pong {
  std::uint64_t echoed_us = 0;
  std::uint32_t hold_us = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Kind 9: a horizon of targets `row_dt_us` apart. A decoded chunk has at
// least one row; the encoder writes at most 65535 rows.
struct ActionChunk {
  std::uint32_t seq = 0;
  std::uint64_t sent_us = 0;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint32_t> lease;
  std::uint32_t row_dt_us = 0;
  std::vector<std::vector<float>> rows;
  friend bool operator==(const ActionChunk&, const ActionChunk&) = default;
};

// Label kinds: 0 none, 1 interpolated, 2 held.
inline constexpr std::uint8_t kLabelNone = 0;
inline constexpr std::uint8_t kLabelInterpolated = 1;
inline constexpr std::uint8_t kLabelHeld = 2;

// Kind 10: the action that followed one observation. The action travels only
// when `label_kind` is not 0, and decodes empty for kind 0.
struct Label {
  std::uint64_t observation_id = 0;
  std::uint8_t label_kind = kLabelNone;
  float dt_ms = 0;
  std::vector<float> action;
  friend bool operator==(const Label&, const Label&) = default;
};

// One alternative per kind, in kind order: index() + 1 is the kind byte.
using Frame = std::variant<Command, StateFrame, Heartbeat, Descriptor, Event, Stats, Ping, Pong, ActionChunk, Label>;

constexpr FrameKind kind_of(const Frame& f) { return static_cast<FrameKind>(f.index() + 1); }

// ---------------------------------------------------------------- errors

// The fixed texts of Malformed. Malformed holds a view of one of these.
namespace text {
inline constexpr std::string_view kEmptyFrame = "empty frame";
inline constexpr std::string_view kLengthOverflow = "length overflow";
inline constexpr std::string_view kTruncated = "frame truncated";
inline constexpr std::string_view kTrailing = "trailing bytes";
inline constexpr std::string_view kNonFinite = "non-finite field";
inline constexpr std::string_view kChunkNoRows = "chunk with no rows";
inline constexpr std::string_view kChunkShort = "chunk shorter than its horizon";
inline constexpr std::string_view kUnknownLabelKind = "unknown label kind";
inline constexpr std::string_view kUnknownLimitRule = "unknown limit rule";
inline constexpr std::string_view kUnknownSafeState = "unknown safe state";
inline constexpr std::string_view kBodyNotJson = "frame body is not JSON";
}  // namespace text

struct SchemaMismatch {
  std::uint32_t expected = 0;  // the receiver's schema_fp
  std::uint32_t got = 0;       // the frame's
  friend bool operator==(const SchemaMismatch&, const SchemaMismatch&) = default;
};
struct Malformed {
  std::string_view text;  // one of wire::text::*, a static string
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct UnknownKind {
  std::uint8_t byte = 0;
  friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};

struct WireError {
  std::variant<SchemaMismatch, Malformed, UnknownKind> value;

  const SchemaMismatch* schema_mismatch() const { return std::get_if<SchemaMismatch>(&value); }
  const Malformed* malformed() const { return std::get_if<Malformed>(&value); }
  const UnknownKind* unknown_kind() const { return std::get_if<UnknownKind>(&value); }

  // Human-readable: the Malformed text itself; "schema mismatch: expected
  // 0a0b0c0d, got 01020304"; "unknown frame kind 11".
  std::string message() const;

  friend bool operator==(const WireError&, const WireError&) = default;
};

// ---------------------------------------------------------------- encoding

// Each append_* form appends the frame to `out` and grows it at most once, so
// a caller that clears and reuses one buffer allocates nothing per frame.
// The encode_* forms return a fresh string sized exactly.

void append_command(std::string& out, const WireSchema& schema, const Command& cmd);
std::string encode_command(const WireSchema& schema, const Command& cmd);

void append_chunk(std::string& out, const WireSchema& schema, const ActionChunk& chunk);
std::string encode_chunk(const WireSchema& schema, const ActionChunk& chunk);

// Flags bit 0 cameras, bit 1 applied, bit 2 telemetry, bit 3 glass; blocks are
// written in the order cameras, telemetry, glass, applied.
void append_state(std::string& out, const WireSchema& schema, const StateFrame& state);
std::string encode_state(const WireSchema& schema, const StateFrame& state);

void append_label(std::string& out, const WireSchema& schema, const Label& label);
std::string encode_label(const WireSchema& schema, const Label& label);

// The deadman is written as 1 when held.
void append_heartbeat(std::string& out, const Heartbeat& hb);
std::string encode_heartbeat(const Heartbeat& hb);
void append_ping(std::string& out, const Ping& ping);
std::string encode_ping(const Ping& ping);
void append_pong(std::string& out, const Pong& pong);
std::string encode_pong(const Pong& pong);

// `kind` must be Descriptor, Event or Stats; the body is compact JSON with
// object keys in ascending byte order.
std::string encode_json(FrameKind kind, const nlohmann::json& value);

// Any decoded frame back to bytes, with the encoder of its kind.
std::string encode(const WireSchema& schema, const Frame& frame);

// The applied block's observation-to-applied field from milliseconds:
// floor(ms x 10) clamped below at 0, absent when that reaches 65535 or when
// `ms` is NaN (an unusable measurement must not read as 0 ms).
std::optional<std::uint16_t> obs_to_applied_tenths(double ms);

// ---------------------------------------------------------------- decoding

// A read position over a frame's bytes. Positions are frame offsets (the kind
// byte is at 0), so decoding starts at pos 1.
struct Cursor {
  std::string_view bytes;
  std::size_t pos = 0;
  std::size_t remaining() const { return pos <= bytes.size() ? bytes.size() - pos : 0; }
};

// The next f32, advancing by 4: "length overflow", "frame truncated" or
// "non-finite field". On failure the cursor does not move.
[[nodiscard]] std::expected<float, WireError> read_f32(Cursor& c);
// The next n f32, advancing by 4n: "length overflow" (4n or the end position
// does not fit a size_t), "frame truncated", or "non-finite field" at the
// first non-finite value. On failure the cursor does not move.
[[nodiscard]] std::expected<std::vector<float>, WireError> read_f32s(Cursor& c, std::size_t n);

[[nodiscard]] std::expected<Frame, WireError> decode(const WireSchema& schema, std::string_view bytes);

// decode() into a frame the caller keeps across calls: when `out` already
// holds the alternative of the frame's kind, its vectors are overwritten in
// place (their capacity reused), so a receiver that decodes one kind into one
// `out` allocates nothing per frame once warmed up. A different kind replaces
// the alternative. Same checks, order and errors as decode(); on failure
// `out` holds a valid frame of unspecified kind and content.
[[nodiscard]] std::expected<void, WireError> decode_into(const WireSchema& schema, std::string_view bytes, Frame& out);

}  // namespace teleop::protocol::wire
