/*
 * Encodes and decodes the binary frames of the data lanes. Each frame starts with its FrameKind
 * byte; schema-bound kinds then carry a 4-byte schema fingerprint, fixed little-endian fields, and
 * f32 arrays sized by the schema's joint count. The append_* writers work out the exact frame size
 * first, grow the output once, and write through a raw pointer with put. The decoders check the
 * length before every read and reject non-finite floats, unknown codes and trailing bytes.
 * decode_into dispatches on the kind byte and reuses the Frame's current alternative so its
 * vectors keep their capacity, while decode builds a fresh Frame; absent optionals travel as
 * sentinels, 0 for ids and leases and 0xFFFF for 16-bit fields.
 */
#include "protocol/wire.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::protocol::wire {
namespace {

// A command header is kind 1, fingerprint 4, seq 4, sent_us 8, observation and command ids 8 each,
// lease 4, and lead and send 2 each, giving 41 bytes before its joints.
constexpr std::size_t kCommandHeader = 41;
// A state header ends with the 8-byte applied command id at offset 31, so it is 39 bytes long.
constexpr std::size_t kStateHeader = 39;
// A chunk header adds a 2-byte row count at offset 37 and a 4-byte row interval at 39, giving 43.
constexpr std::size_t kChunkHeader = 43;
// A label is kind, fingerprint, an 8-byte observation id, a label-kind byte and a 4-byte dt,
// giving 18 before any action.
constexpr std::size_t kLabelHeader = 18;
// A heartbeat is kind, a 4-byte lease, a deadman byte and an 8-byte send time, 14 bytes in all; a
// ping is kind plus an 8-byte time (9), and a pong adds a 4-byte hold time (13).
constexpr std::size_t kHeartbeatSize = 14;
constexpr std::size_t kPingSize = 9;
constexpr std::size_t kPongSize = 13;
// A camera stamp is a camera byte, a 4-byte frame id and an 8-byte capture time (13); a limit
// entry is a joint byte, an f32 amount and a rule byte (6).
constexpr std::size_t kCameraEntry = 13;
constexpr std::size_t kLimitEntry = 6;
// These caps match the width of the count fields: camera and limit counts take one byte and chunk
// row counts take two, and the encoders drop entries past them.
constexpr std::size_t kMaxCount8 = 255;
constexpr std::size_t kMaxRows = 65535;
// Marks an absent 16-bit field, so a present value of 0xFFFF cannot be sent.
constexpr std::uint16_t kAbsent16 = 0xFFFF;

// Bits of the state frame's flags byte. The optional blocks follow the joints in the order
// cameras, telemetry, glass, applied, which is not bit order.
constexpr std::uint8_t kFlagCameras = 1u << 0;
constexpr std::uint8_t kFlagApplied = 1u << 1;
constexpr std::uint8_t kFlagTelemetry = 1u << 2;
constexpr std::uint8_t kFlagGlass = 1u << 3;

// ---- writing: callers size the buffer first, so these never bounds-check.

template <class T>
char* put(char* p, T v) {
  // The wire is little-endian, so a big-endian host swaps each multi-byte value; memcpy lets p be
  // unaligned.
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
char* put_f32(char* p, float f) { return put(p, std::bit_cast<std::uint32_t>(f)); }
char* put_f32s(char* p, const std::vector<float>& v) {
  if (v.empty()) return p;  // data() may be null; memcpy must not see it
  // On a little-endian host the floats already have wire layout, so the whole array is copied in
  // one step.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, v.data(), v.size() * 4);
    return p + v.size() * 4;
  } else {
    for (float f : v) p = put_f32(p, f);
    return p;
  }
}
// Replaces an absent optional with its wire sentinel.
template <class T>
T opt(const std::optional<T>& v, T absent) {
  return v ? *v : absent;
}

// Grows `out` by `n` bytes in one step and returns where they start.
char* grow(std::string& out, std::size_t n) {
  const std::size_t old = out.size();
  // resize zero-fills the new bytes, and each writer then overwrites all n of them, so the size
  // passed in must equal exactly what the writer emits.
  out.resize(old + n);
  return out.data() + old;
}

// ---- reading: every read is preceded by a length check against the frame.

template <class T>
T get(const char* p) {
  // Mirrors put: it copies from a possibly unaligned p, then swaps on a big-endian host.
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}
template <class T>
std::optional<T> get_opt(const char* p, T absent) {
  T v = get<T>(p);
  // A field holding its sentinel reads back as absent, so a present 0 id or lease, or a 0xFFFF
  // 16-bit value, decodes as nullopt.
  if (v == absent) return std::nullopt;
  return v;
}

// Wraps one of the fixed message texts as a Malformed error.
std::unexpected<WireError> fail(std::string_view text) { return std::unexpected(WireError{Malformed{text}}); }

// Returns false only when the exponent bits are all ones, which rejects infinities and NaNs but
// accepts zeros and subnormals.
bool finite_bits(std::uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

// Reads n f32 into `out` (resized to n). The cursor moves only on success.
[[nodiscard]] std::expected<void, WireError> read_f32s_into(Cursor& c, std::size_t n, std::vector<float>& out) {
  std::size_t len = 0;
  std::size_t end = 0;
  // The overflow checks keep a huge n from wrapping past the bounds test; for example, n = 6 at
  // pos 41 gives len 24 and end 65.
  if (__builtin_mul_overflow(n, std::size_t{4}, &len) || __builtin_add_overflow(c.pos, len, &end))
    return fail(text::kLengthOverflow);
  if (end > c.bytes.size()) return fail(text::kTruncated);
  const char* p = c.bytes.data() + c.pos;
  bool bad = false;
  // All n values are checked before any is stored, so on failure neither out nor the cursor
  // changes.
  for (std::size_t i = 0; i < n; ++i) bad |= !finite_bits(get<std::uint32_t>(p + 4 * i));
  if (bad) return fail(text::kNonFinite);
  out.resize(n);
  if (n != 0) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out.data(), p, len);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(get<std::uint32_t>(p + 4 * i));
    }
  }
  c.pos = end;
  return {};
}

// The n f32 at `p` (4n readable bytes) into `out`, checked and copied in one
// pass; false at a non-finite value, with `out` holding what was read.
[[gnu::noinline]] void resize_to(std::vector<float>& out, std::size_t n) { out.resize(n); }
[[nodiscard]] bool copy_finite(const char* __restrict p, std::size_t n, std::vector<float>& out) {
  // The vector is resized only when its length differs, so a reused vector of the right size needs
  // no allocation.
  if (out.size() != n) [[unlikely]] resize_to(out, n);
  float* __restrict o = out.data();
  // An all-ones exponent carries into bit 31; any other stays below it.
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto bits = get<std::uint32_t>(p + 4 * i);
    // For example, exponent 0xFF gives 0x7F800000 + 0x00800000 = 0x80000000, which sets bit 31,
    // while exponent 0xFE gives 0x7F800000, still below it. OR-ing every value lets a single test
    // after the loop catch any bad one.
    carry |= (bits & 0x7F800000u) + 0x00800000u;
    o[i] = std::bit_cast<float>(bits);
  }
  return (carry & 0x80000000u) == 0;
}

// One byte at the cursor, or "frame truncated".
[[nodiscard]] std::expected<std::uint8_t, WireError> read_u8(Cursor& c) {
  if (c.remaining() < 1) return fail(text::kTruncated);
  // The cursor advances only when a byte is there to read.
  return static_cast<std::uint8_t>(c.bytes[c.pos++]);
}

[[nodiscard]] std::expected<void, WireError> check_fp(const WireSchema& schema, std::string_view b) {
  // The fingerprint occupies offsets 1 to 4 after the kind byte; every caller checks for at least
  // 5 bytes first.
  const auto got = get<std::uint32_t>(b.data() + 1);
  // A mismatch reports both fingerprints and takes precedence over any later length error.
  if (got != schema.schema_fp) return std::unexpected(WireError{SchemaMismatch{schema.schema_fp, got}});
  return {};
}

// The joints of a command whose length does not fit its joint count: the
// error the cursor finds first. Out of line, to keep the common case lean.
[[gnu::noinline]] std::expected<void, WireError> command_joints_misfit(const WireSchema& schema, std::string_view b,
                                                                       Command& cmd) {
  // Rereads the joints through the cursor. With 6 joints, a 20-byte body reports truncated; a
  // 28-byte body checks the six values and then reports non-finite or trailing.
  Cursor c{b, kCommandHeader};
  if (auto ok = read_f32s_into(c, schema.joint_count, cmd.joints); !ok) return ok;
  if (c.remaining() != 0) return fail(text::kTrailing);
  return {};
}

[[nodiscard]] std::expected<void, WireError> decode_command(const WireSchema& schema, std::string_view b, Command& cmd) {
  // The fingerprint is checked as soon as 5 bytes exist, so a short frame from another schema is
  // reported as a mismatch rather than as truncated.
  if (b.size() < 5) return fail(text::kTruncated);
  if (auto ok = check_fp(schema, b); !ok) return std::unexpected(ok.error());
  if (b.size() < kCommandHeader) return fail(text::kTruncated);
  const char* p = b.data();
  // The header fields are stored before the joints are checked, so after a later error cmd holds
  // this frame's header with either its earlier joints or this frame's copied ones.
  cmd.seq = get<std::uint32_t>(p + 5);
  cmd.sent_us = get<std::uint64_t>(p + 9);
  cmd.observation_id = get_opt<std::uint64_t>(p + 17, 0);
  cmd.command_id = get_opt<std::uint64_t>(p + 25, 0);
  cmd.lease = get_opt<std::uint32_t>(p + 33, 0);
  cmd.lead_us = get_opt<std::uint16_t>(p + 37, kAbsent16);
  cmd.send_us = get_opt<std::uint16_t>(p + 39, kAbsent16);
  // Commands arrive every control period: a well-formed one (exactly its
  // joints after the header) is copied in one pass; anything else goes
  // through the cursor, for the same checks in the same order.
  const std::size_t body = b.size() - kCommandHeader;
  // Example: with 6 joints, a 65-byte frame has a body of 24, and 24 / 4 = 6, so it takes this
  // path; frames of 61 or 69 bytes go to command_joints_misfit.
  if (body % 4 == 0 && body / 4 == schema.joint_count) [[likely]] {
    if (copy_finite(p + kCommandHeader, schema.joint_count, cmd.joints)) [[likely]] return {};
    return fail(text::kNonFinite);
  }
  return command_joints_misfit(schema, b, cmd);
}

[[nodiscard]] std::expected<void, WireError> decode_applied(const WireSchema& schema, Cursor& c, AppliedBlock& a) {
  // The fixed part of the applied block is the command id (8), the observation id (8) and
  // obs_to_applied (2).
  if (c.remaining() < 18) return fail(text::kTruncated);
  const char* p = c.bytes.data() + c.pos;
  a.command_id = get_opt<std::uint64_t>(p, 0);
  a.observation_id = get_opt<std::uint64_t>(p + 8, 0);
  a.obs_to_applied = get_opt<std::uint16_t>(p + 16, kAbsent16);
  c.pos += 18;
  if (auto ok = read_f32s_into(c, schema.joint_count, a.action); !ok) return ok;
  if (auto ok = read_f32s_into(c, schema.joint_count, a.requested); !ok) return ok;
  auto count = read_u8(c);
  if (!count) return std::unexpected(count.error());
  a.limits.clear();
  // The reserve is capped by what the remaining bytes could hold, so a count larger than the frame
  // can carry costs no more than the frame's own size.
  a.limits.reserve(std::min<std::size_t>(*count, c.remaining() / kLimitEntry));
  for (std::size_t i = 0; i < *count; ++i) {
    LimitEntry e;
    auto joint = read_u8(c);
    if (!joint) return std::unexpected(joint.error());
    e.joint = *joint;
    auto amount = read_f32(c);
    if (!amount) return std::unexpected(amount.error());
    e.amount = *amount;
    auto rule = read_u8(c);
    if (!rule) return std::unexpected(rule.error());
    // Rule codes above Slew are rejected rather than cast.
    if (*rule > 1) return fail(text::kUnknownLimitRule);
    e.rule = static_cast<LimitRule>(*rule);
    a.limits.push_back(e);
  }
  return {};
}

// An optional block of a frame decoded in place: present keeps what it holds.
template <class T>
T& reuse(std::optional<T>& o) {
  // emplace runs only when the block is absent; a present block keeps its vectors' capacity.
  return o ? *o : o.emplace();
}

[[nodiscard]] std::expected<void, WireError> decode_state(const WireSchema& schema, std::string_view b, StateFrame& s) {
  if (b.size() < 5) return fail(text::kTruncated);
  if (auto ok = check_fp(schema, b); !ok) return std::unexpected(ok.error());
  if (b.size() < 26) return fail(text::kTruncated);
  // The safe state is judged before the rest of the header's length.
  const auto safe = safe_state_from_code(static_cast<std::uint8_t>(b[25]));
  // For example, a 26-byte frame with code 7 reports an unknown safe state, not truncated.
  if (!safe) return fail(text::kUnknownSafeState);
  if (b.size() < kStateHeader) return fail(text::kTruncated);
  const char* p = b.data();
  s.seq = get<std::uint32_t>(p + 5);
  s.t_capture_us = get<std::uint64_t>(p + 9);
  s.observation_id = get_opt<std::uint64_t>(p + 17, 0);
  s.safe_state = *safe;
  const auto flags = static_cast<std::uint8_t>(p[26]);  // bits 4-7 ignored
  s.applied_seq = get<std::uint32_t>(p + 27);
  s.applied_command_id = get_opt<std::uint64_t>(p + 31, 0);
  Cursor c{b, kStateHeader};
  // The joints are mandatory and come before every optional block.
  if (auto ok = read_f32s_into(c, schema.joint_count, s.joints); !ok) return ok;
  // Blocks whose flag is clear are dropped first, so a reused frame cannot carry a block over from
  // an earlier decode.
  if (!(flags & kFlagCameras)) s.cameras.reset();
  if (!(flags & kFlagTelemetry)) s.telemetry.reset();
  if (!(flags & kFlagGlass)) s.glass.reset();
  if (!(flags & kFlagApplied)) s.applied.reset();

  if (flags & kFlagCameras) {
    auto count = read_u8(c);
    if (!count) return std::unexpected(count.error());
    // The whole camera list is bounds-checked once (3 cameras need 39 bytes), so the reads in the
    // loop need no checks of their own.
    if (c.remaining() < std::size_t{*count} * kCameraEntry) return fail(text::kTruncated);
    auto& cams = reuse(s.cameras);
    cams.resize(*count);
    for (auto& cam : cams) {
      const char* q = c.bytes.data() + c.pos;
      cam.camera = static_cast<std::uint8_t>(q[0]);
      cam.frame_id = get<std::uint32_t>(q + 1);
      cam.capture_us = get<std::uint64_t>(q + 5);
      c.pos += kCameraEntry;
    }
  }
  if (flags & kFlagTelemetry) {
    auto& t = reuse(s.telemetry);
    if (auto ok = read_f32s_into(c, schema.joint_count, t.load); !ok) return ok;
    if (auto ok = read_f32s_into(c, schema.joint_count, t.temp_c); !ok) return ok;
  }
  if (flags & kFlagGlass) {
    // The three glass values are read one at a time so each is checked for finiteness, then
    // assigned as a whole.
    float v[3];
    for (float& x : v) {
      auto r = read_f32(c);
      if (!r) return std::unexpected(r.error());
      x = *r;
    }
    s.glass = Glass{v[0], v[1], v[2]};
  }
  if (flags & kFlagApplied) {
    if (auto ok = decode_applied(schema, c, reuse(s.applied)); !ok) return ok;
  }
  // Any byte left after the last flagged block makes the frame malformed.
  if (c.remaining() != 0) return fail(text::kTrailing);
  return {};
}

[[nodiscard]] std::expected<void, WireError> decode_chunk(const WireSchema& schema, std::string_view b, ActionChunk& ch) {
  if (b.size() < 5) return fail(text::kTruncated);
  if (auto ok = check_fp(schema, b); !ok) return std::unexpected(ok.error());
  // 39 bytes are enough to reach the row count at offset 37, so a zero count is rejected before
  // the full header length is required.
  if (b.size() < 39) return fail(text::kTruncated);
  const char* p = b.data();
  const auto rows = get<std::uint16_t>(p + 37);
  if (rows == 0) return fail(text::kChunkNoRows);
  if (b.size() < kChunkHeader) return fail(text::kTruncated);
  std::size_t row_bytes = 0;
  std::size_t total = 0;
  // Example: 6 joints and 10 rows give row_bytes 24 and total 240, so the frame needs at least 283
  // bytes. Fewer gives chunk-short; more is caught as trailing after the rows.
  if (__builtin_mul_overflow(schema.joint_count, std::size_t{4}, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, std::size_t{rows}, &total) || total > b.size() - kChunkHeader)
    return fail(text::kChunkShort);
  ch.seq = get<std::uint32_t>(p + 5);
  ch.sent_us = get<std::uint64_t>(p + 9);
  ch.observation_id = get_opt<std::uint64_t>(p + 17, 0);
  ch.command_id = get_opt<std::uint64_t>(p + 25, 0);
  ch.lease = get_opt<std::uint32_t>(p + 33, 0);
  ch.row_dt_us = get<std::uint32_t>(p + 39);
  // Resizing keeps existing row vectors, and read_f32s_into reuses their storage.
  ch.rows.resize(rows);
  Cursor c{b, kChunkHeader};
  for (auto& row : ch.rows) {
    if (auto ok = read_f32s_into(c, schema.joint_count, row); !ok) return ok;
  }
  if (c.remaining() != 0) return fail(text::kTrailing);
  return {};
}

[[nodiscard]] std::expected<void, WireError> decode_label(const WireSchema& schema, std::string_view b, Label& l) {
  if (b.size() < 5) return fail(text::kTruncated);
  if (auto ok = check_fp(schema, b); !ok) return std::unexpected(ok.error());
  // The label kind at offset 13 is judged once 14 bytes exist, before the full 18-byte header is
  // required.
  if (b.size() < 14) return fail(text::kTruncated);
  const auto kind = static_cast<std::uint8_t>(b[13]);
  if (kind > kLabelHeld) return fail(text::kUnknownLabelKind);
  if (b.size() < kLabelHeader) return fail(text::kTruncated);
  l.observation_id = get<std::uint64_t>(b.data() + 5);
  l.label_kind = kind;
  Cursor c{b, 14};
  auto dt = read_f32(c);
  if (!dt) return std::unexpected(dt.error());
  l.dt_ms = *dt;
  // Only kLabelNone carries no action; any other accepted kind must carry exactly joint_count
  // floats.
  if (kind != kLabelNone) {
    if (auto ok = read_f32s_into(c, schema.joint_count, l.action); !ok) return ok;
  } else {
    l.action.clear();
  }
  if (c.remaining() != 0) return fail(text::kTrailing);
  return {};
}

// A short frame is truncated and a long one trailing; the fixed-size kinds use this check.
[[nodiscard]] std::expected<void, WireError> exact_size(std::string_view b, std::size_t n) {
  if (b.size() < n) return fail(text::kTruncated);
  if (b.size() > n) return fail(text::kTrailing);
  return {};
}

template <class T>
[[nodiscard]] std::expected<void, WireError> decode_json(std::string_view b, Frame& out) {
  // The body is everything after the kind byte. On success the variant switches to T holding the
  // parsed value, discarding out's previous alternative.
  auto v = util::json::parse(b.substr(1));
  if (!v) return fail(text::kBodyNotJson);
  out.emplace<T>(T{std::move(*v)});
  return {};
}

template <class T>
[[nodiscard]] std::expected<Frame, WireError> fresh(std::expected<void, WireError> (*decode_kind)(const WireSchema&, std::string_view,
                                                                                     T&),
                                      const WireSchema& schema, std::string_view b) {
  // Decodes into a local T and moves it into a Frame only on success.
  T v;
  if (auto ok = decode_kind(schema, b, v); !ok) return std::unexpected(ok.error());
  return Frame{std::in_place_type<T>, std::move(v)};
}

// The alternative T of `f`, kept when already held so its buffers are reused.
template <class T>
T& hold(Frame& f) {
  // When out already holds T, it is returned with its old contents, which the decoder then
  // overwrites field by field.
  if (auto* p = std::get_if<T>(&f)) return *p;
  return f.emplace<T>();
}

}  // namespace

// ---------------------------------------------------------------- errors

std::string WireError::message() const {
  // There are three error shapes: malformed text, a schema mismatch with both fingerprints in hex,
  // and otherwise an unknown kind byte.
  if (const auto* m = malformed()) return std::string(m->text);
  if (const auto* s = schema_mismatch())
    return "schema mismatch: expected " + util::hex8(s->expected) + ", got " + util::hex8(s->got);
  return "unknown frame kind " + std::to_string(unknown_kind()->byte);
}

// ---------------------------------------------------------------- encoding

void append_command(std::string& out, const WireSchema& schema, const Command& cmd) {
  // The size follows cmd.joints.size(), not schema.joint_count; a command with a different count
  // still encodes, but decoding against the schema rejects it.
  char* p = grow(out, kCommandHeader + 4 * cmd.joints.size());
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::Command));
  p = put(p, schema.schema_fp);
  p = put(p, cmd.seq);
  p = put(p, cmd.sent_us);
  p = put(p, opt<std::uint64_t>(cmd.observation_id, 0));
  p = put(p, opt<std::uint64_t>(cmd.command_id, 0));
  p = put(p, opt<std::uint32_t>(cmd.lease, 0));
  p = put(p, opt<std::uint16_t>(cmd.lead_us, kAbsent16));
  p = put(p, opt<std::uint16_t>(cmd.send_us, kAbsent16));
  put_f32s(p, cmd.joints);
}

std::string encode_command(const WireSchema& schema, const Command& cmd) {
  std::string out;
  append_command(out, schema, cmd);
  return out;
}

void append_chunk(std::string& out, const WireSchema& schema, const ActionChunk& chunk) {
  // Rows past 65535 are dropped, so the row count written always matches the rows written.
  const std::size_t rows = std::min(chunk.rows.size(), kMaxRows);
  std::size_t size = kChunkHeader;
  // Each row adds its own length; no row is padded or checked against the schema here.
  for (std::size_t i = 0; i < rows; ++i) size += 4 * chunk.rows[i].size();
  char* p = grow(out, size);
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::ActionChunk));
  p = put(p, schema.schema_fp);
  p = put(p, chunk.seq);
  p = put(p, chunk.sent_us);
  p = put(p, opt<std::uint64_t>(chunk.observation_id, 0));
  p = put(p, opt<std::uint64_t>(chunk.command_id, 0));
  p = put(p, opt<std::uint32_t>(chunk.lease, 0));
  p = put(p, static_cast<std::uint16_t>(rows));
  p = put(p, chunk.row_dt_us);
  for (std::size_t i = 0; i < rows; ++i) p = put_f32s(p, chunk.rows[i]);
}

std::string encode_chunk(const WireSchema& schema, const ActionChunk& chunk) {
  std::string out;
  append_chunk(out, schema, chunk);
  return out;
}

void append_state(std::string& out, const WireSchema& schema, const StateFrame& s) {
  // Counts are capped to fit their one-byte fields, and the same capped counts drive both the size
  // and the write loops.
  const std::size_t n_cams = s.cameras ? std::min(s.cameras->size(), kMaxCount8) : 0;
  const std::size_t n_limits = s.applied ? std::min(s.applied->limits.size(), kMaxCount8) : 0;
  // The size sums the same parts, in the same order, as the writes below. For example, 6 joints
  // with only glass give 39 + 24 + 12 = 75 bytes.
  std::size_t size = kStateHeader + 4 * s.joints.size();
  std::uint8_t flags = 0;
  if (s.cameras) {
    flags |= kFlagCameras;
    size += 1 + kCameraEntry * n_cams;
  }
  if (s.telemetry) {
    flags |= kFlagTelemetry;
    size += 4 * (s.telemetry->load.size() + s.telemetry->temp_c.size());
  }
  if (s.glass) {
    flags |= kFlagGlass;
    size += 12;
  }
  if (s.applied) {
    flags |= kFlagApplied;
    // The applied block is 18 fixed bytes, the two arrays, a count byte, and 6 bytes per limit.
    size += 18 + 4 * (s.applied->action.size() + s.applied->requested.size()) + 1 + kLimitEntry * n_limits;
  }

  char* p = grow(out, size);
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::StateFrame));
  p = put(p, schema.schema_fp);
  p = put(p, s.seq);
  p = put(p, s.t_capture_us);
  p = put(p, opt<std::uint64_t>(s.observation_id, 0));
  // The safe-state code goes at offset 25 and the flags at 26, where decode_state reads them.
  p = put(p, static_cast<std::uint8_t>(s.safe_state));
  p = put(p, flags);
  p = put(p, s.applied_seq);
  p = put(p, opt<std::uint64_t>(s.applied_command_id, 0));
  p = put_f32s(p, s.joints);
  // The block order must match decode_state: cameras, telemetry, glass, applied.
  if (s.cameras) {
    p = put(p, static_cast<std::uint8_t>(n_cams));
    for (std::size_t i = 0; i < n_cams; ++i) {
      const CameraStamp& cam = (*s.cameras)[i];
      p = put(p, cam.camera);
      p = put(p, cam.frame_id);
      p = put(p, cam.capture_us);
    }
  }
  if (s.telemetry) {
    p = put_f32s(p, s.telemetry->load);
    p = put_f32s(p, s.telemetry->temp_c);
  }
  if (s.glass) {
    p = put_f32(p, s.glass->control_g2g_ms);
    p = put_f32(p, s.glass->teleop_latency_ms);
    p = put_f32(p, s.glass->wire_ms);
  }
  if (s.applied) {
    const AppliedBlock& a = *s.applied;
    p = put(p, opt<std::uint64_t>(a.command_id, 0));
    p = put(p, opt<std::uint64_t>(a.observation_id, 0));
    p = put(p, opt<std::uint16_t>(a.obs_to_applied, kAbsent16));
    p = put_f32s(p, a.action);
    p = put_f32s(p, a.requested);
    p = put(p, static_cast<std::uint8_t>(n_limits));
    for (std::size_t i = 0; i < n_limits; ++i) {
      const LimitEntry& e = a.limits[i];
      p = put(p, e.joint);
      p = put_f32(p, e.amount);
      p = put(p, static_cast<std::uint8_t>(e.rule));
    }
  }
}

std::string encode_state(const WireSchema& schema, const StateFrame& state) {
  std::string out;
  append_state(out, schema, state);
  return out;
}

void append_label(std::string& out, const WireSchema& schema, const Label& label) {
  // Matches decode_label: kLabelNone writes no action bytes, and every other kind writes the whole
  // action.
  const bool with_action = label.label_kind != kLabelNone;
  char* p = grow(out, kLabelHeader + (with_action ? 4 * label.action.size() : 0));
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::Label));
  p = put(p, schema.schema_fp);
  p = put(p, label.observation_id);
  p = put(p, label.label_kind);
  p = put_f32(p, label.dt_ms);
  if (with_action) put_f32s(p, label.action);
}

std::string encode_label(const WireSchema& schema, const Label& label) {
  std::string out;
  append_label(out, schema, label);
  return out;
}

void append_heartbeat(std::string& out, const Heartbeat& hb) {
  char* p = grow(out, kHeartbeatSize);
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::Heartbeat));
  p = put(p, opt<std::uint32_t>(hb.lease, 0));
  // Deadman is written as 0 or 1, and the decoder treats any nonzero byte as set.
  p = put<std::uint8_t>(p, hb.deadman ? 1 : 0);
  put(p, hb.sent_us);
}

std::string encode_heartbeat(const Heartbeat& hb) {
  std::string out;
  append_heartbeat(out, hb);
  return out;
}

void append_ping(std::string& out, const Ping& ping) {
  char* p = grow(out, kPingSize);
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::Ping));
  put(p, ping.sent_us);
}

std::string encode_ping(const Ping& ping) {
  std::string out;
  append_ping(out, ping);
  return out;
}

void append_pong(std::string& out, const Pong& pong) {
  char* p = grow(out, kPongSize);
  p = put<std::uint8_t>(p, static_cast<std::uint8_t>(FrameKind::Pong));
  p = put(p, pong.echoed_us);
  put(p, pong.hold_us);
}

std::string encode_pong(const Pong& pong) {
  std::string out;
  append_pong(out, pong);
  return out;
}

std::string encode_json(FrameKind kind, const nlohmann::json& value) {
  // The kind byte comes first, then the JSON text, which decode_json parses from offset 1.
  std::string out(1, static_cast<char>(kind));
  util::json::append(out, value);
  return out;
}

std::optional<std::uint16_t> obs_to_applied_tenths(double ms) {
  // NaN becomes absent, negative times clamp to 0, and tenths are floored.
  if (std::isnan(ms)) return std::nullopt;
  const double tenths = std::floor(std::max(ms * 10.0, 0.0));
  // 65535 is the absent sentinel, so 6553.5 ms and above, including +inf, become absent; 12.37 ms
  // gives 123.
  if (tenths >= 65535.0) return std::nullopt;
  return static_cast<std::uint16_t>(tenths);
}

// ---------------------------------------------------------------- decoding

[[nodiscard]] std::expected<float, WireError> read_f32(Cursor& c) {
  std::size_t end = 0;
  // The value is rejected if non-finite, and the cursor moves only on success.
  if (__builtin_add_overflow(c.pos, std::size_t{4}, &end)) return fail(text::kLengthOverflow);
  if (end > c.bytes.size()) return fail(text::kTruncated);
  const auto bits = get<std::uint32_t>(c.bytes.data() + c.pos);
  if (!finite_bits(bits)) return fail(text::kNonFinite);
  c.pos = end;
  return std::bit_cast<float>(bits);
}

[[nodiscard]] std::expected<std::vector<float>, WireError> read_f32s(Cursor& c, std::size_t n) {
  // Allocates a new vector on each call; read_f32s_into is the variant that reuses a caller's
  // vector.
  std::vector<float> out;
  if (auto ok = read_f32s_into(c, n, out); !ok) return std::unexpected(ok.error());
  return out;
}

namespace {

// decode_into by the kind byte (commands take a shorter way there).
[[gnu::noinline]] std::expected<void, WireError> decode_other_into(const WireSchema& schema, std::string_view bytes,
                                                                   Frame& out) {
  if (bytes.empty()) return fail(text::kEmptyFrame);
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  switch (kind) {
    case static_cast<std::uint8_t>(FrameKind::Command): return decode_command(schema, bytes, hold<Command>(out));
    case static_cast<std::uint8_t>(FrameKind::StateFrame): return decode_state(schema, bytes, hold<StateFrame>(out));
    case static_cast<std::uint8_t>(FrameKind::Heartbeat): {
      // Fixed-size kinds must match their length exactly; a heartbeat lease of 0 reads as absent.
      if (auto ok = exact_size(bytes, kHeartbeatSize); !ok) return ok;
      Heartbeat& hb = hold<Heartbeat>(out);
      hb.lease = get_opt<std::uint32_t>(bytes.data() + 1, 0);
      hb.deadman = bytes[5] != 0;
      hb.sent_us = get<std::uint64_t>(bytes.data() + 6);
      return {};
    }
    case static_cast<std::uint8_t>(FrameKind::Descriptor): return decode_json<Descriptor>(bytes, out);
    case static_cast<std::uint8_t>(FrameKind::Event): return decode_json<Event>(bytes, out);
    case static_cast<std::uint8_t>(FrameKind::Stats): return decode_json<Stats>(bytes, out);
    case static_cast<std::uint8_t>(FrameKind::Ping): {
      if (auto ok = exact_size(bytes, kPingSize); !ok) return ok;
      hold<Ping>(out) = Ping{get<std::uint64_t>(bytes.data() + 1)};
      return {};
    }
    case static_cast<std::uint8_t>(FrameKind::Pong): {
      if (auto ok = exact_size(bytes, kPongSize); !ok) return ok;
      hold<Pong>(out) = Pong{get<std::uint64_t>(bytes.data() + 1), get<std::uint32_t>(bytes.data() + 9)};
      return {};
    }
    case static_cast<std::uint8_t>(FrameKind::ActionChunk): return decode_chunk(schema, bytes, hold<ActionChunk>(out));
    case static_cast<std::uint8_t>(FrameKind::Label): return decode_label(schema, bytes, hold<Label>(out));
    // Any other kind byte, including 0 and anything past Label, becomes UnknownKind carrying that
    // byte.
    default: return std::unexpected(WireError{UnknownKind{kind}});
  }
}

// Kept out of line so decode_into's common path stays short; it switches out to a default Command.
[[gnu::noinline]] Command& become_command(Frame& f) { return f.emplace<Command>(); }

}  // namespace

[[nodiscard]] std::expected<void, WireError> decode_into(const WireSchema& schema, std::string_view bytes, Frame& out) {
  // Commands come every control period; they skip the kind switch.
  if (!bytes.empty() && bytes[0] == static_cast<char>(FrameKind::Command)) [[likely]] {
    auto* cmd = std::get_if<Command>(&out);
    // An existing Command is reused so its joints vector keeps its capacity; after an error, out
    // already holds a Command that may be partly overwritten.
    return decode_command(schema, bytes, cmd != nullptr ? *cmd : become_command(out));
  }
  // Empty frames and every other kind go through the switch.
  return decode_other_into(schema, bytes, out);
}

[[nodiscard]] std::expected<Frame, WireError> decode(const WireSchema& schema, std::string_view bytes) {
  // Each kind decodes into a fresh value that is then moved into place once;
  // going through decode_into with a default frame would cost an extra
  // alternative switch and frame move on every call.
  if (bytes.empty()) return fail(text::kEmptyFrame);
  // The four kinds that carry vectors each decode into a fresh value.
  switch (static_cast<std::uint8_t>(bytes[0])) {
    case static_cast<std::uint8_t>(FrameKind::Command): return fresh<Command>(decode_command, schema, bytes);
    case static_cast<std::uint8_t>(FrameKind::StateFrame): return fresh<StateFrame>(decode_state, schema, bytes);
    case static_cast<std::uint8_t>(FrameKind::ActionChunk): return fresh<ActionChunk>(decode_chunk, schema, bytes);
    case static_cast<std::uint8_t>(FrameKind::Label): return fresh<Label>(decode_label, schema, bytes);
    default: {
      // The small and the JSON kinds have nothing worth reusing.
      Frame frame{std::in_place_type<Ping>};
      // Errors pass through unchanged, including UnknownKind.
      if (auto ok = decode_into(schema, bytes, frame); !ok) return std::unexpected(ok.error());
      return frame;
    }
  }
}

std::string encode(const WireSchema& schema, const Frame& frame) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each binary alternative goes to its own encoder; the rest are encoded as JSON, using
        // kind_of(frame) for the kind byte and their value member for the body.
        if constexpr (std::is_same_v<T, Command>) return encode_command(schema, v);
        else if constexpr (std::is_same_v<T, StateFrame>) return encode_state(schema, v);
        else if constexpr (std::is_same_v<T, Heartbeat>) return encode_heartbeat(v);
        else if constexpr (std::is_same_v<T, Ping>) return encode_ping(v);
        else if constexpr (std::is_same_v<T, Pong>) return encode_pong(v);
        else if constexpr (std::is_same_v<T, ActionChunk>) return encode_chunk(schema, v);
        else if constexpr (std::is_same_v<T, Label>) return encode_label(schema, v);
        else return encode_json(kind_of(frame), v.value);
      },
      frame);
}

}  // namespace teleop::protocol::wire
