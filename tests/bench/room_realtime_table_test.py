"""The room benchmark's table read from a recorded folder whose every instant
is known: the figures it quotes must be those of the runs, not of a misread
byte, a clock offset of the wrong sign or another receiver's copy."""
import importlib.util
import json
import pathlib
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("room_realtime_table", HERE.parents[1] / "bench" / "room_realtime_table.py")
table = importlib.util.module_from_spec(spec)
spec.loader.exec_module(table)

LEADER_WALL = 1_700_000_000_000.0    # the leader's session clock origin on the wall clock, ms
FOLLOWER_WALL = 1_700_000_000_500.0  # the follower's
FOLLOWER, LEADER, RECORDER = "p-follower", "p-leader", "p-recorder"

LOOPBACK = """loopback room: follower 1 kHz, leader 200 Hz, recorder 50 Hz, 1.0 s of streaming

  commands sent           200
  commands applied        190 (distinct commands; the follower applies each over several of its 1 kHz periods: 963 periods applied one)
  commands lost           2 (sequence gaps at the follower: frames the net never delivered)
  commands stale          1 (older than the staleness limit when they arrived)
  command to applied      p50 0.837 ms p99 3.626 ms (the leader's tick that sent a command to the first follower period that applied it; budget 1.050 ms: one follower period plus 50 us)
  glass to glass          p50 11.528 ms p95 36.539 ms (bound 133.333 ms: one camera period plus the joiner's wait)
  recorder episode        b0c9edc7: 100 rows, 61 images written, 0 dropped by its writer
  dropped                 3 by the peers: follower queue 0, leader queue 3, leader row triggers 0, recorder inbox 0
exit=0
"""

HOSTED = """== follower (exit 0)
  goal                    active under a leader's lease
  commands applied        3 (distinct commands; 1752 periods applied one)
  commands lost           1 (sequence gaps at the follower)
  dropped                 4 (follower queue)
== recorder (exit 0)
  goal                    closed an episode
  recorder episode        7eb33ff4: 203 rows, 121 images written, 0 dropped by its writer, 5 missing
  dropped                 recorder inbox 2
== leader (exit 0)
  goal                    granted control
  commands sent           4
  glass to glass          p50 54.380 ms p95 107.892 ms
  dropped                 leader queue 0, row triggers 7
"""


def command_head(seq, sent_ms):
    b = bytes([1, 0xAA, 0xBB, 0xCC, 0xDD]) + seq.to_bytes(4, "little") + int(sent_ms * 1000).to_bytes(8, "little")
    return b.hex()


def write_jsonl(path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(json.dumps(r) + "\n" for r in rows), encoding="utf-8")


def ntp_hex(wall_ms):
    secs, rest = divmod(wall_ms, 1000)
    return f"{int(secs) + 2208988800:08x}{int(rest / 1000 * 2**32):08x}"


class Fixture:
    """One load's folder: commands 1-3 applied, 4 reached the stand-in but
    was never applied; one picture of three packets."""

    # seq: (leader clock ms, excess over the fastest on the way to the stand-in)
    SENT = {1: (1000.0, 0.0), 2: (1005.0, 5.0), 3: (1010.0, 1.0), 4: (1015.0, 2.0)}

    def __init__(self, root):
        d = root / "load-0"
        d.mkdir(parents=True)
        (root / "run.txt").write_text("date=2026-12-15T06:00Z\ncores=8\nloadavg=1.0 2.0 3.0\nseconds=1\nclk_tck=100\n")
        (d / "loopback.txt").write_text(LOOPBACK)
        (d / "hosted.txt").write_text(HOSTED)
        (d / "standin-cpu.txt").write_text("standin_cpu_ticks=250 standin_wall_s=10\n")
        (d / "peers.txt").write_text(f"{FOLLOWER} follower\n{LEADER} leader\n{RECORDER} recorder\n")
        stamps, commands, applied = [], [], []
        for seq, (sent, excess) in self.SENT.items():
            t_in = LEADER_WALL + sent + excess
            # The recorder's copy comes first, far later: it must not be taken for the follower's.
            stamps.append({"d": 1, "from": LEADER, "to": RECORDER, "kind": 1, "len": 41, "head": command_head(seq, sent),
                           "q": 9, "in": t_in + 900, "out": t_in + 950, "done": t_in + 951})
            stamps.append({"d": 1, "from": LEADER, "to": FOLLOWER, "kind": 1, "len": 41, "head": command_head(seq, sent),
                           "q": seq, "in": t_in, "out": t_in + 0.5, "done": t_in + 0.7})
            if seq == 4:
                continue
            recv = t_in + 0.5 + 2.0
            commands.append({"command_id": 100 + seq, "seq": seq, "recv_mono": (recv - FOLLOWER_WALL) / 1000})
            for later in (3.0, 1.0):  # the first period that applied it is the earliest, whatever the order
                at = recv + later
                applied.append({"applied_seq": seq, "applied_mono": (at - FOLLOWER_WALL) / 1000, "applied_ts": at,
                                "command_id": 100 + seq})
        self.capture = 1_700_000_002_000.0
        for i, (t_in, t_out) in enumerate(((10.0, 11.0), (12.0, 13.0), (11.0, 12.5))):
            stamps.append({"r": 1, "from": FOLLOWER, "to": LEADER, "ssrc": 7, "seq": i, "ts": 90000, "m": int(i == 1),
                           "abs": ntp_hex(self.capture), "in": self.capture + t_in, "out": self.capture + t_out})
        stamps.append({"loop": 1, "at": 1.0, "p50": 0.1, "p99": 4.0, "max": 9.0})
        stamps.append({"loop": 1, "at": 2.0, "p50": 0.1, "p99": 6.0, "max": 7.0})
        write_jsonl(d / "standin-stamps.jsonl", stamps)
        ep = d / "hosted" / "follower" / "20261215-060000" / "episodes" / "e1"
        write_jsonl(ep / "commands.jsonl", commands)
        write_jsonl(ep / "applied.jsonl", applied)
        (ep / "episode.json").write_text(json.dumps({"counts": {"states": 208},
                                                     "dropped": {"unlabeled": 4, "states": 1}}))
        self.dir = d


class TableTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fx = Fixture(pathlib.Path(self.tmp.name))

    def tearDown(self):
        self.tmp.cleanup()

    def test_command_stages_from_the_stamps_and_the_follower_files(self):
        f = table.hosted_figures(self.fx.dir)
        st = f["cmd_stages"]
        self.assertEqual(len(st["total"]), 3, "the command never applied is left out")
        for got, want in ((st["send_in"], [0.0, 5.0, 1.0]), (st["in_out"], [0.5] * 3), (st["out_recv"], [2.0] * 3),
                          (st["recv_applied"], [1.0] * 3), (st["total"], [3.5, 8.5, 4.5])):
            self.assertEqual(len(got), len(want))
            for g, w in zip(got, want):
                self.assertAlmostEqual(g, w, places=3)
        self.assertAlmostEqual(f["c50"], 4.5, places=3)
        self.assertAlmostEqual(f["c99"], 8.5, places=3)

    def test_picture_stages_stand_in_and_summaries(self):
        f = table.hosted_figures(self.fx.dir)
        self.assertEqual([round(v, 3) for v in f["pic_cap_in"]], [10.0])
        self.assertEqual([round(v, 3) for v in f["pic_in_out"]], [3.0])
        self.assertEqual([round(v, 3) for v in f["pic_cap_out"]], [13.0])
        self.assertEqual((f["sent"], f["applied"], f["lost"]), (4, 3, 1))
        self.assertEqual((f["g50"], f["g95"]), (54.38, 107.892))
        self.assertEqual(f["rec"], {"rows": 203, "writer_dropped": 0, "missing": 5})
        self.assertEqual(f["robot_rows"], 208)
        self.assertEqual(f["losses"], sorted(["commands lost 1", "follower follower queue 4", "leader row triggers 7",
                                              "recorder recorder inbox 2", "follower writer states 1"]))
        self.assertAlmostEqual(f["standin_cpu"], 25.0)
        self.assertEqual((f["loop_p99"], f["loop_max"]), (5.0, 9.0))
        self.assertIn("to the follower 4 / 4, 0.5 ms", f["queues"])
        self.assertIn("to the recorder 9 / 9, 50.0 ms", f["queues"])

    def test_a_failed_role_says_why(self):
        text = HOSTED.replace("== recorder (exit 0)", "== recorder (exit 1)").replace(
            "== leader (exit 0)", "incomplete:\n  recorder connect: join failed\n-- the end of its standard error:\n"
            "== leader (exit 0)")
        (self.fx.dir / "hosted.txt").write_text(text)
        f = table.hosted_figures(self.fx.dir)
        self.assertFalse(f["ok"])
        self.assertEqual(f["why"], ["recorder exit 1: recorder connect: join failed"])
        self.assertIn("**a role failed** (recorder exit 1: recorder connect: join failed)", table.cell(f))

    def test_loopback_summary(self):
        f = table.loopback_figures(self.fx.dir)
        self.assertEqual((f["sent"], f["applied"], f["lost"]), (200, 190, 2))
        self.assertEqual((f["c50"], f["c99"], f["g50"], f["g95"]), (0.837, 3.626, 11.528, 36.539))
        self.assertEqual(f["rec"]["rows"], 100)
        self.assertEqual(f["losses"], ["commands lost 2", "commands stale 1",
                                       "dropped follower queue 0, leader queue 3, leader row triggers 0, recorder inbox 0"])
        self.assertTrue(f["ok"])
        self.assertIn("95 % (190 / 200)", table.cell(f))


if __name__ == "__main__":
    sys.exit(unittest.main())
