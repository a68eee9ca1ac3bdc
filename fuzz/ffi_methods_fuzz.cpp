// The FollowerHandle and LeaderHandle method exports driven by the input:
// one unconnected pair and one pair connected in a loopback room, each call
// picking an export and supplying its buffers (well-formed or raw bytes)
// and scalars. Only codes 0, 1 and 2 may come out, every buffer is freed,
// and a connected follower that stays e-stopped across a tick writes nothing.
//
// Input: repeated records of a target byte (bit 0 leader, bit 1 connected
// pair), an export pick, then what that export reads (flag bytes choosing
// raw or well-formed buffers, lengths and scalars).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "binding/session.hpp"
#include "ffi/buffer.hpp"
#include "ffi/codec.hpp"
#include "ffi/enums.hpp"
#include "ffi/future_exports.hpp"
#include "ffi/method_exports.hpp"
#include "ffi/records.hpp"
#include "../tests/ffi/handle_host.hpp"
#include "script_reader.hpp"

using teleop::protocol::JointMap;

namespace {

using namespace teleop;
using namespace teleop::ffi;
using teleop::ffi::testing::HandleHost;
using Rows = std::vector<std::map<std::string, double>>;

struct Pair {
  std::uint64_t follower = 0, leader = 0, arm = 0;
};

struct Room {
  // The room owns its scratch folder's name, made before anything else: as a
  // function-local static made on first use, it was destroyed at exit before
  // the room that removes the folder, and every run ended in a use after free.
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("teleop-ffi-fuzz-" + std::to_string(::getpid()))).string();
  Pair idle, live;
  Room() {
    teleop::ffi::testing::register_handle_host();
    idle = make("fuzz-ffi-idle");
    live = make("fuzz-ffi-room");
    CallStatus st{0, empty_buffer()};
    // The method exports are always given a clone from Room::clone rather than the stored handle,
    // here as in every call below, so the pair's own handles stay valid for the destructor.
    tarnwick_teleop_ffi_fn_method_followerhandle_connect(clone(live.follower, false), &st);
    tarnwick_teleop_ffi_fn_method_leaderhandle_connect(clone(live.leader, true), &st);
    // Only the shared status left after both connects is checked, and a failure ends the process,
    // since every later call on the live pair assumes both sides are connected.
    if (st.code != 0) std::abort();
  }
  // Frees each pair's leader, then its follower, each with a fresh status whose outcome is
  // ignored, before the loopback meetings are reset and the scratch folder is removed.
  ~Room() {
    for (const Pair& p : {idle, live}) {
      CallStatus st{0, empty_buffer()};
      tarnwick_teleop_ffi_fn_free_leaderhandle(p.leader, &st);
      tarnwick_teleop_ffi_fn_free_followerhandle(p.follower, &st);
    }
    binding::reset_loopback("fuzz-ffi-idle");
    binding::reset_loopback("fuzz-ffi-room");
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing during exit, for instance when no
    // recording ever created the folder.
    std::filesystem::remove_all(scratch, ec);
  }
  // Registers a simulated three-joint arm and a simulated operator with the handle host, then
  // builds a follower and a leader in the same loopback meeting, both naming robot "arm-7" and
  // differing only in the participant name; their ids go to the constructors as host handles.
  static Pair make(const std::string& meeting) {
    Pair p;
    p.arm = HandleHost::get().add_arm(std::make_shared<sim::SimHostArm>(sim::three_joint_arm()));
    const std::uint64_t source =
        HandleHost::get().add_operator(std::make_shared<sim::SimOperator>(sim::three_joint_arm(), JointMap{}));
    binding::FollowerSettings fs = sim::follower_settings(100, 10, true);
    binding::LeaderSettings ls;
    ls.publish_hz = 100;
    ls.heartbeat_hz = 10;
    CallStatus st{0, empty_buffer()};
    p.follower = tarnwick_teleop_ffi_fn_constructor_followerhandle_new(
        lower(binding::SessionConfig{meeting, "", "robot", "", "arm-7", true}), lower(fs), p.arm, &st);
    p.leader = tarnwick_teleop_ffi_fn_constructor_leaderhandle_new(
        lower(binding::SessionConfig{meeting, "", "pilot", "", "arm-7", true}), lower(ls), source, &st);
    // A zero handle is treated like a failure code, so a pair always holds two usable handles.
    if (st.code != 0 || !p.follower || !p.leader) std::abort();
    return p;
  }
  // Each clone gets its own status, and its code is not checked.
  static std::uint64_t clone(std::uint64_t h, bool leader) {
    CallStatus st{0, empty_buffer()};
    return leader ? tarnwick_teleop_ffi_fn_clone_leaderhandle(h, &st) : tarnwick_teleop_ffi_fn_clone_followerhandle(h, &st);
  }
};

// One room for the process, destroyed at exit after every static it was
// built before.
Room& room() {
  // The first input pays for building and connecting both pairs; later inputs reuse them, so state
  // left by one input carries into the next.
  static Room r;
  return r;
}

// A buffer argument: raw input bytes, or a well-formed encoding of `value`.
template <class T>
ByteBuffer arg(teleop_fuzz::Reader& r, const T& value) {
  // The low bit of one byte picks raw bytes, whose length is the next byte mod 24 (a byte of 30
  // gives 6 bytes); otherwise the value is lowered as a well-formed argument.
  if (r.byte() & 1) return buffer_of(r.bytes(r.byte() % 24));
  return lower(value);
}
// Up to 7 arbitrary bytes, not necessarily UTF-8.
std::string text(teleop_fuzz::Reader& r) { return r.bytes(r.byte() % 8); }
ByteBuffer string_arg(teleop_fuzz::Reader& r) { return buffer_of(text(r)); }
std::map<std::string, double> joints(teleop_fuzz::Reader& r) {
  static const char* const kJoints[] = {"a", "b", "c", "x"};
  std::map<std::string, double> m;
  // The count is 0 to 3 draws from four names, and a repeated name overwrites, so the map may hold
  // fewer entries; values come from a signed byte over 50, so 0xFF gives -0.02 and the range is
  // -2.56 to 2.54.
  for (int i = 0, n = r.byte() % 4; i < n; ++i) m[kJoints[r.byte() % 4]] = static_cast<std::int8_t>(r.byte()) / 50.0;
  return m;
}
// Roots of recordings stay under this process's scratch folder (one of them
// not UTF-8), or are unusable. An empty or relative root would record into
// the working folder, which the room never removes.
ByteBuffer root_arg(teleop_fuzz::Reader& r) {
  const std::string& scratch = room().scratch;
  // The first two stay under the scratch folder, the second with a name byte that is not UTF-8;
  // the last two point where recording cannot take place.
  const std::string roots[] = {scratch, scratch + "/\xff", "/proc/teleop-none", scratch + "/gone/../deep"};
  return buffer_of(roots[r.byte() % 4]);
}

// Aborts on any code outside 0 to 2, frees the result (empty by default) and, for a nonzero code,
// the error buffer, then resets the status so the caller may reuse it.
void done(CallStatus& st, ByteBuffer result = empty_buffer()) {
  if (st.code < 0 || st.code > 2) std::abort();
  free_buffer(result);
  if (st.code != 0) free_buffer(st.error_buf);
  st = CallStatus{0, empty_buffer()};
}

// Used as an oracle by the tick check, so a failing state call aborts instead of being counted as
// an ordinary outcome.
bool estopped(std::uint64_t follower) {
  CallStatus st{0, empty_buffer()};
  const ByteBuffer b = tarnwick_teleop_ffi_fn_method_followerhandle_state(Room::clone(follower, false), &st);
  if (st.code != 0) std::abort();
  return lift<binding::SafeStateFfi>(b) == binding::SafeStateFfi::Estopped;
}

void follower_call(teleop_fuzz::Reader& r, const Pair& p, bool live) {
  const std::uint64_t s = Room::clone(p.follower, false);
  CallStatus st{0, empty_buffer()};
  // Shared by both follower pairs and across inputs, starting at one second and only ever
  // increased, so tick instants never go backwards.
  static std::uint64_t now_us = 1'000'000;
  switch (r.byte() % 30) {
    case 0: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_active_operator(s, &st)); break;
    case 1: tarnwick_teleop_ffi_fn_method_followerhandle_arm(s, &st); done(st); break;
    case 2: tarnwick_teleop_ffi_fn_method_followerhandle_clear_estop(s, &st); done(st); break;
    case 3: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_cloud_recording_id(s, &st)); break;
    case 4: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_cloud_state(s, &st)); break;
    case 5:
      // The optional flag is either lowered well-formed or replaced by raw bytes, as arg decides.
      tarnwick_teleop_ffi_fn_method_followerhandle_end_episode(s, arg(r, std::optional<bool>(r.byte() & 1)), &st);
      done(st);
      break;
    case 6: tarnwick_teleop_ffi_fn_method_followerhandle_estop(s, string_arg(r), &st); done(st); break;
    case 7: (void)tarnwick_teleop_ffi_fn_method_followerhandle_frame_handle(s, &st); done(st); break;
    case 8: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_last_rows(s, &st)); break;
    case 9: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_lease(s, &st)); break;
    case 10: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_lease_holder(s, &st)); break;
    case 11: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_metrics(s, &st)); break;
    case 12: (void)tarnwick_teleop_ffi_fn_method_followerhandle_now_capture_us(s, &st); done(st); break;
    case 13: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_observation(s, &st)); break;
    case 14: {
      ByteBuffer peer = string_arg(r), method = string_arg(r), payload = string_arg(r);
      done(st, tarnwick_teleop_ffi_fn_method_followerhandle_perform_rpc(s, peer, method, payload,
                                                                         (r.byte() % 3) * 0.01, &st));
      break;
    }
    case 15: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_poll_events(s, &st)); break;
    case 16: {
      const std::string pixels = r.bytes(r.byte() % 32);
      // Width and height are 0 to 8 and need not match the pixel byte count; the pixel format
      // value is 1 to 4.
      binding::PushedFrame f{"cam", std::vector<std::uint8_t>(pixels.begin(), pixels.end()), r.byte() % 9u, r.byte() % 9u,
                             static_cast<binding::PixelFormat>(1 + r.byte() % 4), r.u32()};
      tarnwick_teleop_ffi_fn_method_followerhandle_push_frame(s, arg(r, f), &st);
      done(st);
      break;
    }
    case 17: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_reason(s, &st)); break;
    case 18: {
      // Either a fresh host handle, or an even number from 0 to 510 that may name no registered
      // object.
      const std::uint64_t handler = (r.byte() & 1) ? HandleHost::get().new_handle() : 2 * r.byte();
      tarnwick_teleop_ffi_fn_method_followerhandle_register_rpc(s, string_arg(r), handler, &st);
      done(st);
      break;
    }
    case 19: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_session_id(s, &st)); break;
    case 20: tarnwick_teleop_ffi_fn_method_followerhandle_set_active_operator(s, string_arg(r), &st); done(st); break;
    case 21: {
      const std::uint64_t hooks = (r.byte() & 1) ? HandleHost::get().new_handle() : 2 * r.byte();
      tarnwick_teleop_ffi_fn_method_followerhandle_set_cloud_hooks(s, hooks, &st);
      done(st);
      break;
    }
    case 22: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_start_episode(s, string_arg(r), &st)); break;
    case 23: tarnwick_teleop_ffi_fn_method_followerhandle_start_recording(s, root_arg(r), &st); done(st); break;
    case 24: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_state(s, &st)); break;
    case 25: done(st, tarnwick_teleop_ffi_fn_method_followerhandle_stats(s, &st)); break;
    case 26: tarnwick_teleop_ffi_fn_method_followerhandle_stop_recording(s, &st); done(st); break;
    case 27: {
      // Never moved while e-stopped: a tick that starts and ends in Estopped writes nothing.
      const bool before = live && estopped(p.follower);
      const std::uint64_t writes = HandleHost::get().arm(p.arm)->count(sim::SimHostArm::Call::WriteJoints);
      // Advances 1000 to 26500 microseconds; a byte of 255 gives 1000 + 25500.
      now_us += 1000 + r.byte() * 100;
      const ByteBuffer plan = tarnwick_teleop_ffi_fn_method_followerhandle_tick(s, now_us, &st);
      // The property is only asserted when the tick succeeded and the follower was e-stopped both
      // before and after it; the plan must then carry no target and the arm must have seen no new
      // joint write.
      if (before && st.code == 0 && estopped(p.follower)) {
        const auto decoded = lift_bytes<binding::TickPlan>(plan.data, static_cast<std::size_t>(plan.length));
        if (decoded.target.has_value()) std::abort();
        if (HandleHost::get().arm(p.arm)->count(sim::SimHostArm::Call::WriteJoints) != writes) std::abort();
      }
      done(st, plan);
      break;
    }
    case 28:
      done(st, tarnwick_teleop_ffi_fn_method_followerhandle_ticks(s, 500 + r.byte(), r.byte() % 3, &st));
      break;
    default: {
      // Started and dropped before any poll: nothing runs.
      const std::uint64_t f = (r.byte() & 1) ? tarnwick_teleop_ffi_fn_method_followerhandle_disconnect_async(s)
                                             : tarnwick_teleop_ffi_fn_method_followerhandle_connect_async(s);
      // Only futures of the live pair are cancelled; idle futures are just freed.
      if (live) tarnwick_teleop_ffi_future_cancel_void(f);
      tarnwick_teleop_ffi_future_free_void(f);
      break;
    }
  }
}

void leader_call(teleop_fuzz::Reader& r, const Pair& p) {
  const std::uint64_t s = Room::clone(p.leader, true);
  CallStatus st{0, empty_buffer()};
  // Kept separate from the follower's clock, with the same start and the same step.
  static std::uint64_t now_us = 1'000'000;
  // Byte mod 34, so picks 33 and above are unreachable except 33, which falls to the default ticks
  // call.
  switch (r.byte() % 34) {
    case 0: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_active_operator(s, &st)); break;
    case 1: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_alignment(s, &st)); break;
    case 2: (void)tarnwick_teleop_ffi_fn_method_leaderhandle_applied_seq(s, &st); done(st); break;
    case 3: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_camera_sizes(s, &st)); break;
    case 4: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_cameras(s, &st)); break;
    case 5: tarnwick_teleop_ffi_fn_method_leaderhandle_cancel_chunk(s, &st); done(st); break;
    case 6: tarnwick_teleop_ffi_fn_method_leaderhandle_claim(s, &st); done(st); break;
    case 7: (void)tarnwick_teleop_ffi_fn_method_leaderhandle_claim_control(s, (r.byte() % 3) * 0.01, &st); done(st); break;
    case 8: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_counters(s, &st)); break;
    case 9:
      tarnwick_teleop_ffi_fn_method_leaderhandle_end_episode(s, arg(r, std::optional<bool>(r.byte() & 1)), &st);
      done(st);
      break;
    case 10: tarnwick_teleop_ffi_fn_method_leaderhandle_estop(s, &st); done(st); break;
    case 11: (void)tarnwick_teleop_ffi_fn_method_leaderhandle_frame_handle(s, &st); done(st); break;
    case 12: (void)tarnwick_teleop_ffi_fn_method_leaderhandle_has_control(s, &st); done(st); break;
    case 13:
      // The deadman value is 0, 1 or 2, passed as int8.
      tarnwick_teleop_ffi_fn_method_leaderhandle_hold_deadman(s, static_cast<std::int8_t>(r.byte() % 3), &st);
      done(st);
      break;
    case 14: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_observation(s, &st)); break;
    case 15: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_peek(s, &st)); break;
    case 16: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_peer_id(s, &st)); break;
    case 17: {
      ByteBuffer peer = string_arg(r), method = string_arg(r), payload = string_arg(r);
      done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_perform_rpc(s, peer, method, payload,
                                                                       (r.byte() % 3) * 0.01, &st));
      break;
    }
    case 18: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_poll_events(s, &st)); break;
    case 19: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_quality(s, &st)); break;
    case 20: tarnwick_teleop_ffi_fn_method_leaderhandle_release_control(s, &st); done(st); break;
    case 21: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_remote_stats(s, &st)); break;
    case 22: {
      // The action text is always one of the two well-formed words, while the task is arbitrary
      // bytes.
      ByteBuffer action = buffer_of((r.byte() & 1) ? "start" : "end"), task = string_arg(r);
      tarnwick_teleop_ffi_fn_method_leaderhandle_request_episode(s, action, task,
                                                                 arg(r, std::optional<bool>(r.byte() & 1)), &st);
      done(st);
      break;
    }
    case 23: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_robot_peer(s, &st)); break;
    case 24: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_robot_safe_state(s, &st)); break;
    case 25: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_schema(s, &st)); break;
    case 26: {
      Rows rows;
      for (int i = 0, n = r.byte() % 4; i < n; ++i) rows.push_back(joints(r));
      ByteBuffer rows_arg = arg(r, rows);
      // The row interval is 0, 0.01, 0.02 or 0.03.
      const double dt = (r.byte() % 4) * 0.01;
      tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(
          s, rows_arg, dt, arg(r, std::optional<std::uint64_t>(r.u32())), &st);
      done(st);
      break;
    }
    case 27: tarnwick_teleop_ffi_fn_method_leaderhandle_set_active_operator(s, string_arg(r), &st); done(st); break;
    case 28: {
      ByteBuffer task = string_arg(r);
      tarnwick_teleop_ffi_fn_method_leaderhandle_start_episode(s, task, arg(r, std::optional<std::string>(text(r))), &st);
      done(st);
      break;
    }
    case 29: tarnwick_teleop_ffi_fn_method_leaderhandle_start_recording(s, root_arg(r), &st); done(st); break;
    case 30: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_stats(s, &st)); break;
    case 31: tarnwick_teleop_ffi_fn_method_leaderhandle_stop_recording(s, &st); done(st); break;
    case 32:
      now_us += 1000 + r.byte() * 100;
      done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_tick(s, now_us, &st));
      break;
    default: done(st, tarnwick_teleop_ffi_fn_method_leaderhandle_ticks(s, 500 + r.byte(), r.byte() % 3, &st)); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Room& room = ::room();
  teleop_fuzz::Reader r{data, size};
  // At most 64 records per input, ending early once the reader is exhausted.
  for (int calls = 0; !r.done() && calls < 64; ++calls) {
    const std::uint8_t target = r.byte();
    // Bit 1 of the target byte picks the connected pair and bit 0 picks the leader, so 3 is the
    // live leader and 0 the idle follower.
    const bool live = target & 2;
    const Pair& p = live ? room.live : room.idle;
    if (target & 1) {
      leader_call(r, p);
    } else {
      follower_call(r, p, live);
    }
  }
  return 0;
}
