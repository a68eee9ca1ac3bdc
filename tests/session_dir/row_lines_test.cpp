// The row writers format by hand for speed; these tests hold them to the
// general JSON writer: every number as json::append_double writes it, every
// row as the declared-order record the general writer makes of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "session_dir/rows.hpp"
#include "util/json_write.hpp"
#include "util/round.hpp"

using teleop::protocol::JointMap;
using teleop::protocol::LimitRule;
using teleop::protocol::SafeState;
using teleop::protocol::SafeStateReason;
using teleop::util::round_to;
using teleop::protocol::word;
using teleop::session_dir::CommandRow;
using teleop::session_dir::ObservationRow;
using teleop::session_dir::StateRow;
using teleop::session_dir::append_number;

using namespace teleop;
using namespace teleop::session_dir;

namespace {

// Formats v through the fast writer. The "x" prefix shows that append_number adds to the string;
// substr(1) strips the prefix before the comparison.
std::string fast(double v, unsigned places) {
  std::string s = "x";  // appends, never replaces
  append_number(s, v, places);
  return s.substr(1);
}

TEST(RecorderNumbers, EdgeCasesMatchTheGeneralWriter) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases sit at the edges of number formatting: signed zero, small values around 1e-5 and
  // 1e-6, large integers and near-integers, 1e21 and beyond, the smallest subnormal, values whose
  // decimals round awkwardly, neighbours of 1.0 and 0.001, and the non-finite values.
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.5,
                          12.3456,
                          -12.3456,
                          1735732800123.4,
                          1735732800123.0,
                          1e-5,
                          -1e-5,
                          1.5e-5,
                          9e-6,
                          1e-6,
                          1.2e-6,
                          0.000123,
                          1e15,
                          1e14,
                          123456789012345.6,
                          281474976710655.0,
                          281474976710656.0,
                          2.8147497671065596e13,
                          4503599627370496.5,
                          9007199254740993.0,
                          1e21,
                          1e300,
                          5e-324,
                          0.1 + 0.2,
                          1.0 / 3.0,
                          2.675,
                          std::nextafter(1.0, 2.0),
                          std::nextafter(0.001, 0.0),
                          std::nan(""),
                          inf,
                          -inf};
  for (double v : cases) {
    // places is only a hint to the fast writer. Each value is checked both raw and after round_to,
    // so the output must match the general writer whether or not the value really has that many
    // places.
    for (unsigned places = 0; places <= 12; ++places) {
      // format_double is the reference. The fast writer must produce exactly its text, including
      // its form for NaN and the infinities.
      EXPECT_EQ(fast(v, places), util::json::format_double(v)) << v << " with " << places << " places";
      const double r = round_to(v, places);
      EXPECT_EQ(fast(r, places), util::json::format_double(r)) << "round_to(" << v << ", " << places << ")";
    }
  }
}

TEST(RecorderNumbers, RandomValuesMatchTheGeneralWriter) {
  // A fixed seed gives the same 60000 cases on every run, so a failure can be replayed.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-9, 17);
  std::uniform_int_distribution<unsigned> places(0, 10);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 60000; ++i) {
    // The values run from about 1e-9 to 1e18 in size: a mantissa below 10 in magnitude, times ten
    // to a power from -9 to 17.
    const double raw = mantissa(rng) * std::pow(10.0, exponent(rng));
    const unsigned p = places(rng);
    const double rounded = round_to(raw, p);
    ASSERT_EQ(fast(rounded, p), util::json::format_double(rounded)) << "round_to(" << raw << ", " << p << ")";
    // ASSERT stops at the first mismatch instead of logging thousands of them.
    ASSERT_EQ(fast(raw, p), util::json::format_double(raw)) << raw << " with " << p << " places";
    // Values rounded to fewer places than the writer assumes, and to more.
    ASSERT_EQ(fast(rounded, p + 2), util::json::format_double(rounded));
    if (p > 0) {
      ASSERT_EQ(fast(rounded, p - 1), util::json::format_double(rounded));
    }
    // Random bit patterns reach NaN payloads, subnormals and extreme exponents that the scaled
    // values never produce. memcpy is the defined way to reinterpret the bits as a double.
    double any;
    const std::uint64_t b = bits(rng);
    std::memcpy(&any, &b, sizeof any);
    ASSERT_EQ(fast(any, p), util::json::format_double(any));
  }
}

// ---- Whole rows against declared-order records ------------------------------

template <class T>
util::json::Record opt(const std::optional<T>& v) {
  // An absent optional becomes JSON null, so its key is still written.
  return v ? util::json::Record(*v) : util::json::Record(nullptr);
}

// Builds an object with the same keys and values as the JointMap.
util::json::Record joints(const JointMap& m) {
  util::json::Record o = util::json::Record::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Each reference record adds its keys in the row's declared order. The dumped text is compared
// byte for byte, so a key out of place here or in the row writer fails the test.
util::json::Record record(const ObservationRow& r) {
  util::json::Record o = util::json::Record::object();
  o["oid"] = r.oid;
  o["capture_mono"] = r.capture_mono;
  o["capture_ts"] = r.capture_ts;
  o["state_seq"] = opt(r.state_seq);
  o["video_pts"] = opt(r.video_pts);
  o["joint_s"] = opt(r.joint_s);
  o["skew_ms"] = r.skew_ms;
  util::json::Record frames = util::json::Record::object();
  for (const auto& [label, cam] : r.frames) {
    util::json::Record c = util::json::Record::object();
    c["frame_id"] = cam.frame_id;
    c["capture_mono"] = cam.capture_mono;
    c["capture_ts"] = cam.capture_ts;
    frames[label] = c;
  }
  o["frames"] = frames;
  return o;
}

util::json::Record record(const StateRow& r) {
  util::json::Record o = util::json::Record::object();
  o["state_seq"] = r.state_seq;
  o["ts"] = r.ts;
  o["mono"] = r.mono;
  // Enum fields are written as their word text.
  o["safe_state"] = std::string(word(r.safe_state));
  o["reason"] = r.reason ? util::json::Record(std::string(word(*r.reason))) : util::json::Record(nullptr);
  o["lease_holder"] = opt(r.lease_holder);
  // The cast to a signed 32-bit value produces the -1 that rows_test expects for a row whose
  // applied_seq was never set.
  o["applied_seq"] = static_cast<std::int32_t>(r.applied_seq);
  o["command_id"] = opt(r.command_id);
  o["joints"] = joints(r.joints);
  o["load"] = joints(r.load);
  o["temp_c"] = joints(r.temp_c);
  return o;
}

util::json::Record record(const CommandRow& r) {
  util::json::Record o = util::json::Record::object();
  o["command_id"] = opt(r.command_id);
  o["seq"] = r.seq;
  o["observation_id"] = opt(r.observation_id);
  o["sent_ts"] = r.sent_ts;
  o["recv_mono"] = r.recv_mono;
  o["staleness_ms"] = r.staleness_ms;
  o["one_way_ms"] = r.one_way_ms;
  o["lease"] = opt(r.lease);
  return o;
}

util::json::Record record(const AppliedRow& r) {
  util::json::Record o = util::json::Record::object();
  o["applied_seq"] = static_cast<std::int32_t>(r.applied_seq);
  o["applied_mono"] = r.applied_mono;
  o["applied_ts"] = r.applied_ts;
  o["command_id"] = opt(r.command_id);
  o["observation_id"] = opt(r.observation_id);
  o["observation_id_local"] = opt(r.observation_id_local);
  o["obs_to_applied_ms"] = opt(r.obs_to_applied_ms);
  o["staleness_ms"] = r.staleness_ms;
  o["write_ok"] = r.write_ok;
  // chunk_row is left out entirely when absent rather than written as null. ActionRow treats its
  // action the same way.
  if (r.chunk_row) o["chunk_row"] = *r.chunk_row;
  o["action"] = joints(r.action);
  o["target"] = joints(r.target);
  util::json::Record limits = util::json::Record::array();
  for (const auto& l : r.limits) {
    util::json::Record x = util::json::Record::object();
    x["joint"] = l.joint;
    x["requested"] = l.requested;
    x["applied"] = l.applied;
    x["rule"] = std::string(word(l.rule));
    limits.push_back(x);
  }
  o["limits"] = limits;
  return o;
}

util::json::Record record(const ActionRow& r) {
  util::json::Record o = util::json::Record::object();
  o["oid"] = r.oid;
  o["kind"] = r.kind;
  o["dt_ms"] = r.dt_ms;
  if (r.action) o["action"] = joints(*r.action);
  return o;
}

util::json::Record record(const ShadowRow& r) {
  util::json::Record o = util::json::Record::object();
  o["sender"] = r.sender;
  o["command_id"] = opt(r.command_id);
  o["seq"] = r.seq;
  o["observation_id"] = opt(r.observation_id);
  o["sent_ts"] = r.sent_ts;
  o["recv_mono"] = r.recv_mono;
  util::json::Record target = util::json::Record::array();
  // Each float target is widened to double, so 0.1f appears with all its double digits, as in
  // rows_test.
  for (float v : r.target) target.push_back(static_cast<double>(v));
  o["target"] = target;
  return o;
}

// Rows with the awkward values a network peer or a failing sensor can bring:
// names needing escapes or UTF-8 repair, non-finite and unrounded numbers.
class RowMaker {
 public:
  // All randomness comes from one seeded engine, so a given seed always yields the same sequence
  // of rows.
  explicit RowMaker(std::uint64_t seed) : rng_(seed) {}

  // One draw in eight each gives NaN, an infinity, negative zero, an unrounded value up to 1e18,
  // or a tiny rounded value. The remaining three in eight give rounded values scaled by ten to a
  // power from 0 to 13.
  double number(unsigned places) {
    switch (pick(8)) {
      case 0: return std::nan("");
      case 1: return pick(2) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 2: return -0.0;
      case 3: return real(-1e18, 1e18);  // unrounded, often huge
      case 4: return round_to(real(-1e-4, 1e-4), places);
      default: return round_to(real(-2e3, 2e3) * std::pow(10.0, static_cast<double>(pick(14))), places);
    }
  }
  std::string text() {
    // The names mix plain ASCII, non-ASCII bytes, a quote, a backslash, control characters and the
    // empty name.
    static const char* const kTexts[] = {"j1",      "shoulder_pan", "caf\xC3\xA9", "bad\xFF",    "q\"uote",
                                         "back\\s", "ctl\x01",      "del\x7F",     "tab\there", ""};
    return kTexts[pick(std::size(kTexts))];
  }
  JointMap joints(unsigned places) {
    JointMap m;
    // Makes up to four entries. A name drawn twice overwrites its earlier value, so a map can hold
    // fewer entries than were drawn.
    for (std::size_t i = pick(5); i > 0; --i) m[text()] = number(places);
    return m;
  }
  template <class T>
  std::optional<T> maybe(T v) {
    // About one optional in three is left empty.
    return pick(3) == 0 ? std::nullopt : std::optional<T>(v);
  }
  // Half the ids are small and half lie within three of the largest 64-bit value, to cover the top
  // of the unsigned range.
  std::uint64_t id() { return pick(2) ? pick(1000) : std::numeric_limits<std::uint64_t>::max() - pick(3); }
  // Truncating those ids to 32 bits gives both small values and values just below the 32-bit
  // maximum.
  std::uint32_t seq() { return static_cast<std::uint32_t>(id()); }

  ObservationRow observation() {
    ObservationRow r;
    r.oid = id();
    r.capture_mono = number(6);
    // Each field draws numbers rounded to a fixed count of places: 6 here and 1 for capture_ts.
    // number still returns unrounded and non-finite values part of the time.
    r.capture_ts = number(1);
    r.state_seq = maybe(seq());
    r.video_pts = maybe(id());
    r.joint_s = maybe(number(6));
    r.skew_ms = number(3);
    for (std::size_t i = pick(3); i > 0; --i) r.frames[text()] = CameraStamp{seq(), number(6), number(1)};
    return r;
  }
  StateRow state() {
    StateRow r;
    r.state_seq = seq();
    r.ts = number(1);
    r.mono = number(6);
    // Picks 0 to 4 and 0 to 6 are cast straight into the state and reason enums.
    r.safe_state = static_cast<SafeState>(pick(5));
    if (pick(2)) r.reason = static_cast<SafeStateReason>(pick(7));
    r.lease_holder = maybe(text());
    r.applied_seq = seq();
    r.command_id = maybe(id());
    r.joints = joints(4);
    r.load = joints(3);
    r.temp_c = joints(1);
    return r;
  }
  CommandRow command() {
    CommandRow r;
    r.command_id = maybe(id());
    r.seq = seq();
    r.observation_id = maybe(id());
    r.sent_ts = number(1);
    r.recv_mono = number(6);
    r.staleness_ms = number(3);
    r.one_way_ms = number(3);
    r.lease = maybe(text());
    return r;
  }
  AppliedRow applied() {
    AppliedRow r;
    r.applied_seq = seq();
    r.applied_mono = number(6);
    r.applied_ts = number(1);
    r.command_id = maybe(id());
    r.observation_id = maybe(id());
    r.observation_id_local = maybe(id());
    r.obs_to_applied_ms = maybe(number(3));
    r.staleness_ms = number(3);
    r.write_ok = pick(2) == 0;
    r.chunk_row = maybe(seq());
    r.action = joints(4);
    r.target = joints(4);
    for (std::size_t i = pick(3); i > 0; --i) {
      r.limits.push_back(LimitRow{text(), number(4), number(4), pick(2) ? LimitRule::Slew : LimitRule::Position});
    }
    return r;
  }
  ActionRow action() {
    ActionRow r;
    r.oid = id();
    r.kind = text();
    r.dt_ms = number(3);
    if (pick(2)) r.action = joints(4);
    return r;
  }
  ShadowRow shadow() {
    ShadowRow r;
    r.sender = text();
    r.command_id = maybe(id());
    r.seq = seq();
    r.observation_id = maybe(id());
    r.sent_ts = number(1);
    r.recv_mono = number(6);
    // Targets are drawn rounded to nine places and then narrowed to float, so the written text
    // shows the float's value, not the drawn one.
    for (std::size_t i = pick(4); i > 0; --i) r.target.push_back(static_cast<float>(number(9)));
    return r;
  }

 private:
  // Returns an index in [0, n). n must be at least 1, since n - 1 would wrap around for zero.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  std::mt19937_64 rng_;
};

TEST(RecorderRows, EveryStreamMatchesItsDeclaredRecord) {
  RowMaker make(7);
  // Each round makes one row of every stream and requires the hand-written line to equal the
  // general writer's dump of the declared record, byte for byte.
  for (int i = 0; i < 1500; ++i) {
    const ObservationRow o = make.observation();
    ASSERT_EQ(line_of(o), util::json::dump(record(o)));
    const StateRow s = make.state();
    ASSERT_EQ(line_of(s), util::json::dump(record(s)));
    const CommandRow c = make.command();
    ASSERT_EQ(line_of(c), util::json::dump(record(c)));
    const AppliedRow a = make.applied();
    ASSERT_EQ(line_of(a), util::json::dump(record(a)));
    const ActionRow x = make.action();
    ASSERT_EQ(line_of(x), util::json::dump(record(x)));
    const ShadowRow h = make.shadow();
    ASSERT_EQ(line_of(h), util::json::dump(record(h)));
  }
}

}  // namespace
