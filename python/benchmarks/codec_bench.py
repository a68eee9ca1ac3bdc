"""The Python host's codec: encoding and decoding a FollowerSettings with
three cameras and six per-joint slews and a TickPlan with seven joints and
three events of about 200 bytes and a map of seven joints, beside one ctypes
round trip through the library (buffer_from_bytes, then buffer_free) of the
same bytes, the anchor; the compiled codec and the walk it falls back on.

Run after a build:
    PYTHONPATH=python TARNWICK_TELEOP_LIB=build/libtarnwick_teleop.so \
        /usr/bin/python3 python/benchmarks/codec_bench.py
"""

import timeit

import tarnwick_teleop as tt


def settings():
    cams = [tt.CameraSpecFfi(label=l, width=640, height=480, fps=30, pushed=True, device="", fourcc="")
            for l in ("front", "wrist", "overhead")]
    joints = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")
    safety = tt.SafetyFfi(watchdog_timeout_s=0.25, max_staleness_ms=150.0, slew=0.05,
                          slew_per_joint={j: 0.1 for j in joints}, require_deadman=True,
                          on_starvation=tt.FailsafeActionFfi.Hold, resume_requires_reclaim=False)
    return tt.FollowerSettings(control_hz=200, observation_hz=30.0, telemetry_hz=1.0, announce_hz=0.5, stats_hz=0.0,
                               torque_control=True, cloud_recording=False, cloud_recording_timeout_s=10.0,
                               auto_episode=False, host_clock=False, cameras=cams, video_bitrate=3000000,
                               safety=safety)


def plan():
    payload = ('{"joint":"joint_3","requested":0.734,"applied":0.7,"rule":"slew","seq":1000,"t_us":123456789}'
               .ljust(192))
    return tt.TickPlan(target={f"joint_{j}": 0.1 * j for j in range(7)}, write_ok=True, observed=True,
                       events=[tt.TeleopEvent(kind="limited", payload=payload) for _ in range(3)])


def per_call_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def main():
    lib = tt.library
    rows = []
    for name, type_text, value in (("FollowerSettings", "FollowerSettings", settings()),
                                   ("TickPlan", "TickPlan", plan()),
                                   ("joints", "map<string,f64>", {f"joint_{j}": 0.1 * j for j in range(7)})):
        data = tt.codec.encode(type_text, value)
        anchor = per_call_us(lambda: lib.take(lib.buffer(data)), 20000)
        for way, encode, decode in (("compiled", tt.codec.encode, tt.codec.decode),
                                    ("walk", tt.codec.encode_walk, tt.codec.decode_walk)):
            enc = per_call_us(lambda: encode(type_text, value), 5000)
            dec = per_call_us(lambda: decode(type_text, data), 5000)
            rows.append((name, way, len(data), anchor, enc, dec))
    print(f"{'value':<18}{'codec':<10}{'bytes':>7}{'anchor us':>11}{'encode us':>11}{'x':>7}{'decode us':>11}{'x':>7}")
    for name, way, n, anchor, enc, dec in rows:
        print(f"{name:<18}{way:<10}{n:>7}{anchor:>11.2f}{enc:>11.2f}{enc / anchor:>7.1f}{dec:>11.2f}"
              f"{dec / anchor:>7.1f}")


if __name__ == "__main__":
    main()
