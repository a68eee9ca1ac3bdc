/*
 * Pins the exact JSON line each session row type produces, and how observation and state rows are
 * built from their sources. The expected strings show the rounding applied to each field, null for
 * absent or non-finite values, map keys in sorted order, and invalid UTF-8 replaced. Most cases
 * check a row with defaults first, then set the optional fields to see them appear.
 */
#include "session_dir/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using teleop::protocol::JointMap;
using teleop::protocol::LimitRule;
using teleop::protocol::SafeState;
using teleop::protocol::SafeStateReason;
using teleop::session_dir::AppliedRow;
using teleop::session_dir::CommandRow;
using teleop::session_dir::LimitRow;
using teleop::session_dir::ObservationRow;
using teleop::session_dir::ObservationSource;
using teleop::session_dir::ShadowRow;
using teleop::session_dir::StateSource;
using teleop::session_dir::camera_skew_ms;
using teleop::session_dir::line_of;
using teleop::session_dir::observation_row;
using teleop::session_dir::state_row;

using namespace teleop;
using namespace teleop::session_dir;

TEST(RecorderRows, ObservationLine) {
  ObservationSource h;
  h.observation_id = 7;
  h.capture_mono = 12.3456789;
  h.capture_ts = 1735732800123.456;
  h.t_capture_us = 12345678;
  h.seq = 3;
  // The cameras are given out of name order, yet the line lists front before wrist. skew_ms comes
  // out as 1.5, the gap between their capture_mono values in ms: 12.3465 - 12.345 = 0.0015 s.
  h.cameras = {{"wrist", {5, 12.3465, 1735732800124.96}}, {"front", {9, 12.345, 1735732800123.46}}};
  // capture_mono is cut to six places (12.345679) and capture_ts to one, so 1735732800124.96
  // becomes ...125.0. joint_s is t_capture_us in seconds, so 12345678 µs gives 12.345678.
  // state_seq is taken from seq.
  EXPECT_EQ(line_of(observation_row(h)),
            R"({"oid":7,"capture_mono":12.345679,"capture_ts":1735732800123.5,"state_seq":3,"video_pts":null,)"
            R"("joint_s":12.345678,"skew_ms":1.5,"frames":{"front":{"frame_id":9,"capture_mono":12.345,)"
            R"("capture_ts":1735732800123.5},"wrist":{"frame_id":5,"capture_mono":12.3465,"capture_ts":1735732800125.0}}})");

  // One camera, or none: no skew.
  h.cameras.erase("wrist");
  // With one camera left there is no pair to compare, so the skew is 0.
  EXPECT_EQ(observation_row(h).skew_ms, 0.0);
  h.cameras.clear();
  EXPECT_EQ(camera_skew_ms(h.cameras), 0.0);
  ObservationRow empty;
  // A default row still writes every key: optionals as null, zeros with a decimal point, and
  // frames as an empty object.
  EXPECT_EQ(line_of(empty),
            R"({"oid":0,"capture_mono":0.0,"capture_ts":0.0,"state_seq":null,"video_pts":null,"joint_s":null,)"
            R"("skew_ms":0.0,"frames":{}})");
}

TEST(RecorderRows, StateLine) {
  StateSource o;
  o.seq = 4;
  o.read_ts = 1000.26;
  o.read_mono = 1.0000004;
  o.state = SafeState::Holding;
  o.joints = {{"b", 1.23456}, {"a", std::nan("")}};
  o.load = {{"a", 0.12345}};
  o.temp_c = {{"a", 36.66}};
  // Each field has its own rounding: ts to one place (1000.26 gives 1000.3), mono to six
  // (1.0000004 gives 1.0), joints to four, load to three and temp_c to one. The NaN joint becomes
  // null, and "a" sorts before "b".
  EXPECT_EQ(line_of(state_row(o)),
            R"({"state_seq":4,"ts":1000.3,"mono":1.0,"safe_state":"holding","reason":null,"lease_holder":null,)"
            R"("applied_seq":-1,"command_id":null,"joints":{"a":null,"b":1.2346},"load":{"a":0.123},)"
            R"("temp_c":{"a":36.7}})");
  o.reason = SafeStateReason::LeaseLost;
  o.lease_holder = "op-1";
  o.applied_seq = 12;
  o.command_id = 99;
  o.state = SafeState::TorqueOff;
  o.joints.clear();
  // Setting reason, lease holder and ids replaces their nulls. Clearing joints leaves an empty
  // object, not a missing key.
  EXPECT_EQ(line_of(state_row(o)),
            R"({"state_seq":4,"ts":1000.3,"mono":1.0,"safe_state":"torque_off","reason":"lease_lost",)"
            R"("lease_holder":"op-1","applied_seq":12,"command_id":99,"joints":{},"load":{"a":0.123},)"
            R"("temp_c":{"a":36.7}})");
}

TEST(RecorderRows, CommandAndShadowLines) {
  CommandRow c;
  c.seq = 8;
  c.sent_ts = 5.5;
  c.recv_mono = 0.25;
  c.staleness_ms = 1.25;
  c.one_way_ms = 0.0;
  EXPECT_EQ(line_of(c),
            R"({"command_id":null,"seq":8,"observation_id":null,"sent_ts":5.5,"recv_mono":0.25,)"
            R"("staleness_ms":1.25,"one_way_ms":0.0,"lease":null})");
  c.command_id = 1;
  c.observation_id = 2;
  c.lease = "0000002a";
  // The lease is written as a string, exactly as given.
  EXPECT_EQ(line_of(c),
            R"({"command_id":1,"seq":8,"observation_id":2,"sent_ts":5.5,"recv_mono":0.25,)"
            R"("staleness_ms":1.25,"one_way_ms":0.0,"lease":"0000002a"})");

  ShadowRow s;
  s.sender = "peer\xff";  // invalid UTF-8 is written as U+FFFD
  s.seq = 1;
  s.sent_ts = 2.0;
  s.recv_mono = 3.0;
  s.target = {0.1f, -2.0f};
  // The float target 0.1f is written at double precision, showing the exact value the float holds.
  EXPECT_EQ(line_of(s),
            "{\"sender\":\"peer\xEF\xBF\xBD\",\"command_id\":null,\"seq\":1,\"observation_id\":null,"
            "\"sent_ts\":2.0,\"recv_mono\":3.0,\"target\":[0.10000000149011612,-2.0]}");
}

TEST(RecorderRows, AppliedLine) {
  AppliedRow a;
  a.applied_mono = 2.5;
  a.applied_ts = 2500.0;
  a.staleness_ms = 0.5;
  a.write_ok = true;
  a.action = {{"j1", 1.0}};
  a.target = {{"j1", 3.0}};
  // Not from a chunk, no clamp, before any command: no "chunk_row", [] and -1.
  EXPECT_EQ(line_of(a),
            R"({"applied_seq":-1,"applied_mono":2.5,"applied_ts":2500.0,"command_id":null,"observation_id":null,)"
            R"("observation_id_local":null,"obs_to_applied_ms":null,"staleness_ms":0.5,"write_ok":true,)"
            R"("action":{"j1":1.0},"target":{"j1":3.0},"limits":[]})");
  // Filling every optional places chunk_row between write_ok and action. The limits are listed in
  // the order given, each with its rule word.
  a.applied_seq = 5;
  a.command_id = 11;
  a.observation_id = 12;
  a.observation_id_local = 13;
  a.obs_to_applied_ms = 4.25;
  a.write_ok = false;
  a.chunk_row = 2;
  a.limits = {LimitRow{"j1", 3.0, 1.0, LimitRule::Slew}, LimitRow{"j2", -9.0, -5.0, LimitRule::Position}};
  EXPECT_EQ(line_of(a),
            R"({"applied_seq":5,"applied_mono":2.5,"applied_ts":2500.0,"command_id":11,"observation_id":12,)"
            R"("observation_id_local":13,"obs_to_applied_ms":4.25,"staleness_ms":0.5,"write_ok":false,"chunk_row":2,)"
            R"("action":{"j1":1.0},"target":{"j1":3.0},"limits":[{"joint":"j1","requested":3.0,"applied":1.0,)"
            R"("rule":"slew"},{"joint":"j2","requested":-9.0,"applied":-5.0,"rule":"position"}]})");
}

TEST(RecorderRows, ActionLine) {
  ActionRow r;
  r.oid = 100;
  r.kind = "next_obs";
  r.dt_ms = 33.333;
  EXPECT_EQ(line_of(r), R"({"oid":100,"kind":"next_obs","dt_ms":33.333})");
  r.action = JointMap{{"a", 1.5}, {"b", INFINITY}};
  // action appears only when set, after dt_ms, and an infinite joint value is written as null.
  EXPECT_EQ(line_of(r), R"({"oid":100,"kind":"next_obs","dt_ms":33.333,"action":{"a":1.5,"b":null}})");
}
