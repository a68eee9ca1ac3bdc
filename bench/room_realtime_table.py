#!/usr/bin/env python3
"""The table of bench/room_realtime.sh, from the folder it recorded into.

usage: room_realtime_table.py OUT

Figures come from the roles' own summaries (what a user of the demo sees);
the stages of the hosted room come from the follower's session files and the
stand-in's per-packet stamps:

  a command: leader send -> stand-in in -> stand-in out -> follower receive
             -> first follower period that applied it
  a picture: capture -> stand-in in (first packet) -> stand-in out (last
             packet) -> synced at the leader (its glass to glass)

Every instant is the wall clock of this one machine, except the leader's
send: a command carries it on the leader's session clock, whose offset is
taken from the command that reached the stand-in fastest (its leader to
stand-in time counts as zero, so every command's is the excess over that
one's). The follower's receive instants are on its session clock, placed on
the wall clock by its applied rows, which carry both.
"""
import json
import math
import pathlib
import re
import statistics
import sys

NTP_UNIX_OFFSET_S = 2208988800
NOT_LOST = {"unlabeled"}


def pct(values, p):
    """The nearest-rank percentile, None of nothing."""
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, max(0, math.ceil(p / 100 * len(v)) - 1))]


def ms(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def jsonl(path):
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        rows.append(json.loads(line))
                    except json.JSONDecodeError:
                        pass  # a line cut by a killed writer
    except OSError:
        pass
    return rows


def read_text(path):
    try:
        return pathlib.Path(path).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return ""


def kv_file(path):
    out = {}
    for tok in read_text(path).split():
        if "=" in tok:
            k, v = tok.split("=", 1)
            out[k] = v
    return out


def summary_line(text, label):
    """The value of a summary's line "  <label>   <value>", first one."""
    m = re.search(r"^  " + re.escape(label) + r"\s+(.*)$", text, re.M)
    return m.group(1) if m else None


def first_int(text):
    m = re.match(r"\s*(\d+)", text or "")
    return int(m.group(1)) if m else None


def pair(text, a, b):
    """("p50 1.0 ms p99 2.0 ms", "p50", "p99") -> (1.0, 2.0)."""
    def one(k):
        m = re.search(k + r" ([0-9.]+) ms", text or "")
        return float(m.group(1)) if m else None
    return one(a), one(b)


def sections(text):
    """A hosted run's summaries by role: "== follower (exit 0)" heads each."""
    out = {}
    for m in re.finditer(r"^== (\w+) \(exit ([^)]*)\)\n(.*?)(?=^== |\Z)", text, re.M | re.S):
        out[m.group(1)] = {"exit": m.group(2), "text": m.group(3)}
    return out


def recorder_line(text):
    """Rows and losses from "recorder episode  id: R rows, I images written, D dropped by its writer[, M missing]"."""
    line = summary_line(text, "recorder episode")
    if line is None:
        return None
    rows = re.search(r"(\d+) rows", line)
    dropped = re.search(r"(\d+) dropped by its writer", line)
    missing = re.search(r"(\d+) missing", line)
    return {"rows": int(rows.group(1)) if rows else None,
            "writer_dropped": int(dropped.group(1)) if dropped else 0,
            "missing": int(missing.group(1)) if missing else None}


def episodes(session_root):
    """Every episode folder under a role's output folder."""
    return sorted(pathlib.Path(session_root).glob("*/episodes/*"))


def episode_counts(session_root):
    """Summed counts and non-zero drops of a role's closed episodes."""
    counts, dropped = {}, {}
    for ep in episodes(session_root):
        try:
            e = json.loads((ep / "episode.json").read_text(encoding="utf-8"))
        except (OSError, json.JSONDecodeError):
            continue
        for k, v in (e.get("counts") or {}).items():
            counts[k] = counts.get(k, 0) + v
        for k, v in (e.get("dropped") or {}).items():
            if v:
                dropped[k] = dropped.get(k, 0) + v
    return counts, dropped


# ------------------------------------------------------------------ loopback

def loopback_figures(d):
    text = read_text(d / "loopback.txt")
    sent = first_int(summary_line(text, "commands sent"))
    applied = first_int(summary_line(text, "commands applied"))
    c50, c99 = pair(summary_line(text, "command to applied"), "p50", "p99")
    g50, g95 = pair(summary_line(text, "glass to glass"), "p50", "p95")
    rec = recorder_line(text)
    robot, _ = episode_counts(d / "loopback" / "follower")
    losses = []
    for label in ("commands lost", "commands stale"):
        n = first_int(summary_line(text, label))
        if n:
            losses.append(f"{label} {n}")
    drops = summary_line(text, "dropped") or ""
    if drops and not drops.startswith("none"):
        losses.append("dropped " + drops.split(":", 1)[-1].strip())
    return {"ok": "exit=0" in text, "sent": sent, "applied": applied,
            "lost": first_int(summary_line(text, "commands lost")), "c50": c50, "c99": c99, "g50": g50, "g95": g95,
            "rec": rec, "robot_rows": robot.get("states"), "losses": losses}


# ------------------------------------------------------------------ hosted

def wall_offset_ms(applied_rows):
    """The follower's wall clock minus its session clock, in ms."""
    d = [r["applied_ts"] - r["applied_mono"] * 1000.0 for r in applied_rows
         if isinstance(r.get("applied_ts"), (int, float)) and isinstance(r.get("applied_mono"), (int, float))]
    return statistics.median(d) if d else None


def ntp_ms(hexstamp):
    if not hexstamp or len(hexstamp) < 16:
        return None
    secs = int(hexstamp[:8], 16)
    frac = int(hexstamp[8:16], 16)
    return (secs - NTP_UNIX_OFFSET_S) * 1000.0 + frac * 1000.0 / 2**32


def hosted_figures(d):
    text = read_text(d / "hosted.txt")
    roles = sections(text)
    fol = roles.get("follower", {}).get("text", "")
    lea = roles.get("leader", {}).get("text", "")
    rec_text = roles.get("recorder", {}).get("text", "")
    f = {"ok": bool(roles) and all(r["exit"] == "0" for r in roles.values()),
         "sent": first_int(summary_line(lea, "commands sent")),
         "applied": first_int(summary_line(fol, "commands applied")),
         "lost": first_int(summary_line(fol, "commands lost"))}
    f["g50"], f["g95"] = pair(summary_line(lea, "glass to glass"), "p50", "p95")
    f["rec"] = recorder_line(rec_text)
    robot, robot_dropped = episode_counts(d / "hosted" / "follower")
    _, rec_dropped = episode_counts(d / "hosted" / "recorder")
    f["robot_rows"] = robot.get("states")
    losses = []
    if f["lost"]:
        losses.append(f"commands lost {f['lost']}")
    for who, t in (("follower", fol), ("leader", lea), ("recorder", rec_text)):
        line = summary_line(t, "dropped") or ""
        for name, n in re.findall(r"([a-z][a-z ]*?) (\d+)", line.replace("(", " ").replace(")", " ")):
            if int(n):
                losses.append(f"{who} {name.strip()} {n}")
        m = re.match(r"\s*(\d+) \(([^)]*)\)", line)
        if m and int(m.group(1)):
            losses.append(f"{who} {m.group(2)} {m.group(1)}")
    for who, dropped in (("follower", robot_dropped), ("recorder", rec_dropped)):
        for k, v in sorted(dropped.items()):
            # Rows no action was paired with are written, not lost.
            if k not in NOT_LOST:
                losses.append(f"{who} writer {k} {v}")
    f["losses"] = sorted(set(losses))
    # Why a role failed, in its own words: the first of its unmet goals.
    f["why"] = []
    for who, r in roles.items():
        if r["exit"] != "0":
            m = re.search(r"^incomplete:\n\s*(.*)$", r["text"], re.M)
            f["why"].append(f"{who} exit {r['exit']}" + (f": {m.group(1).strip()}" if m else ""))

    # Stand-in CPU over the roles' whole run, joins and leaves included.
    cpu = kv_file(d / "standin-cpu.txt")
    tck = float(kv_file(d.parent / "run.txt").get("clk_tck", 100))
    try:
        f["standin_cpu"] = 100.0 * int(cpu["standin_cpu_ticks"]) / tck / float(cpu["standin_wall_s"])
    except (KeyError, ValueError, ZeroDivisionError):
        f["standin_cpu"] = None

    stamps = jsonl(d / "standin-stamps.jsonl")
    data = [s for s in stamps if s.get("d")]
    rtp = [s for s in stamps if s.get("r")]
    loop = [s for s in stamps if s.get("loop")]
    # How late the stand-in's event loop ran: the median over its write
    # intervals (a fifth of a second at most) of each one's p99, and the
    # longest stall of the run.
    f["loop_p99"] = statistics.median([s["p99"] for s in loop]) if loop else None
    f["loop_max"] = max((s["max"] for s in loop), default=None)
    role_of = {}
    for line in read_text(d / "peers.txt").splitlines():
        parts = line.split()
        if len(parts) == 2:
            role_of[parts[0]] = parts[1]
    peer_of = {r: p for p, r in role_of.items()}
    # Without the join lines: the follower sends the state frames (kind 2),
    # the leader the commands (kind 1).
    follower = peer_of.get("follower") or next((s["from"] for s in data if s.get("kind") == 2), None)
    leader = peer_of.get("leader") or next((s["from"] for s in data if s.get("kind") == 1), None)
    # The stand-in's queue to each receiver: depth p99 / max, wait p99.
    queues = []
    for role in ("follower", "leader", "recorder"):
        to = [s for s in data if s.get("to") == peer_of.get(role)]
        if to:
            queues.append(f"to the {role} {pct([s['q'] for s in to], 99)} / {max(s['q'] for s in to)}, "
                          f"{ms(pct([s['out'] - s['in'] for s in to], 99), 1)} ms")
    f["queues"] = "; ".join(queues) if queues else "-"

    # ---- a command's stages
    cmds = {}
    for s in data:
        if s.get("kind") != 1 or s.get("to") != follower or len(s.get("head", "")) < 34:
            continue
        b = bytes.fromhex(s["head"])
        seq = int.from_bytes(b[5:9], "little")
        sent_ms = int.from_bytes(b[9:17], "little") / 1000.0
        cmds.setdefault(seq, {"sent": sent_ms, "in": s["in"], "out": s["out"]})
    recv, cid_of, applied_at = {}, {}, {}
    offset = None
    for ep in episodes(d / "hosted" / "follower"):
        applied_rows = jsonl(ep / "applied.jsonl")
        off = wall_offset_ms(applied_rows)
        offset = off if off is not None else offset
        for r in jsonl(ep / "commands.jsonl"):
            if off is not None and isinstance(r.get("recv_mono"), (int, float)):
                recv.setdefault(r["seq"], r["recv_mono"] * 1000.0 + off)
            cid_of.setdefault(r["seq"], r.get("command_id"))
        for r in applied_rows:
            cid = r.get("command_id")
            if cid is not None and isinstance(r.get("applied_ts"), (int, float)):
                applied_at[cid] = min(applied_at.get(cid, math.inf), r["applied_ts"])
    stages = {k: [] for k in ("send_in", "in_out", "out_recv", "recv_applied", "total")}
    if cmds:
        lead_off = min(c["in"] - c["sent"] for c in cmds.values())
        for seq, c in cmds.items():
            cid = cid_of.get(seq)
            if seq not in recv or cid not in applied_at:
                continue
            send = c["sent"] + lead_off
            stages["send_in"].append(c["in"] - send)
            stages["in_out"].append(c["out"] - c["in"])
            stages["out_recv"].append(recv[seq] - c["out"])
            stages["recv_applied"].append(applied_at[cid] - recv[seq])
            stages["total"].append(applied_at[cid] - send)
    f["cmd_stages"] = stages
    f["c50"], f["c99"] = pct(stages["total"], 50), pct(stages["total"], 99)

    # ---- a picture's stages, to the leader
    frames = {}
    for s in rtp:
        if s.get("from") != follower or s.get("to") != leader:
            continue
        fr = frames.setdefault((s["ssrc"], s["ts"]), {"cap": None, "in": math.inf, "out": -math.inf})
        if fr["cap"] is None:
            fr["cap"] = ntp_ms(s.get("abs"))
        fr["in"] = min(fr["in"], s["in"])
        fr["out"] = max(fr["out"], s["out"])
    f["pic_cap_in"] = [fr["in"] - fr["cap"] for fr in frames.values() if fr["cap"] is not None]
    f["pic_in_out"] = [fr["out"] - fr["in"] for fr in frames.values()]
    f["pic_cap_out"] = [fr["out"] - fr["cap"] for fr in frames.values() if fr["cap"] is not None]
    return f


# ------------------------------------------------------------------ table

def commands_cell(f):
    if f["sent"] is None or f["applied"] is None:
        return "-"
    share = 100.0 * f["applied"] / f["sent"] if f["sent"] else 0.0
    return f"{share:.0f} % ({f['applied']} / {f['sent']})"


def recorder_cell(f):
    r = f["rec"]
    if r is None:
        return "no episode"
    text = f"{r['rows']} rows of {f['robot_rows'] if f['robot_rows'] is not None else '?'}"
    if r["missing"] is not None:
        text += f", {r['missing']} missing"
    return text


def cell(f):
    if f is None:
        return "not run"
    if "failed" in f:
        return f"**{f['failed']}**"
    parts = [commands_cell(f), f"lost {f['lost'] if f['lost'] is not None else '-'}",
             f"cmd→applied {ms(f['c50'])} / {ms(f['c99'])} ms",
             f"glass {ms(f['g50'], 0)} / {ms(f['g95'], 0)} ms", recorder_cell(f),
             "counted: " + (", ".join(f["losses"]) if f["losses"] else "none")]
    if not f["ok"]:
        parts.append("**a role failed**" + (" (" + "; ".join(f["why"]) + ")" if f.get("why") else ""))
    return "; ".join(parts)


def stage(values, total_mean):
    if not values:
        return "-"
    share = f" ({100.0 * statistics.fmean(values) / total_mean:.0f} %)" if total_mean else ""
    return f"{ms(pct(values, 50), 2)} / {ms(pct(values, 99), 2)}{share}"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1])
    run = kv_file(out / "run.txt")
    loads = sorted((p for p in out.glob("load-*") if p.is_dir()), key=lambda p: int(p.name.split("-")[1]))
    print(f"{run.get('date', '?')}, {run.get('cores', '?')} cores, load average at the start "
          f"{run.get('loadavg', '?').replace('=', ' ')}, {run.get('seconds', '?')} s of streaming per room\n")
    print(f"| {run.get('seconds', '?')} s of streaming | loopback | hosted |")
    print("|---|---|---|")
    hosted = {}
    for d in loads:
        n = int(d.name.split("-")[1])
        label = "background load only" if n == 0 else f"{n} spinning thread{'s' if n > 1 else ''} a core"
        lb = loopback_figures(d) if (d / "loopback.txt").exists() else None
        h = hosted_figures(d) if (d / "hosted.txt").exists() else None
        if h is None and (d / "hosted-failed.txt").exists():
            print_failed = read_text(d / "hosted-failed.txt").strip()
            h = {"failed": print_failed}
        hosted[label] = h
        print(f"| {label} | {cell(lb)} | {cell(h)} |")
    print("\nCommand to applied, hosted, by stage: p50 / p99 ms (share of the mean total)\n")
    print("| load | leader send → stand-in in (the leader's queues, the net, the stand-in's receive) "
          "| stand-in queue | stand-in out → follower receive "
          "| receive → applied | total |")
    print("|---|---|---|---|---|---|")
    for label, h in hosted.items():
        if h is None or "failed" in h:
            continue
        st = h["cmd_stages"]
        tm = statistics.fmean(st["total"]) if st["total"] else None
        print(f"| {label} | {stage(st['send_in'], tm)} | {stage(st['in_out'], tm)} | {stage(st['out_recv'], tm)} "
              f"| {stage(st['recv_applied'], tm)} | {stage(st['total'], tm)} |")
    print("\nA picture to the leader, hosted, by stage: p50 / p99 ms (share of the mean capture → stand-in out); "
          "its way on from the stand-in (receive, decode, sync) has no stamps of its own: glass to glass beside it\n")
    print("| load | capture → stand-in in (encode, send, the stand-in's receive) | through the stand-in "
          "| capture → stand-in out | glass to glass p50 / p95 | the stand-in: CPU; event loop late p99 (median interval) / max; "
          "its data queues: depth p99 / max, wait p99 |")
    print("|---|---|---|---|---|---|")
    for label, h in hosted.items():
        if h is None or "failed" in h:
            continue
        cap_in, in_out, cap_out = h["pic_cap_in"], h["pic_in_out"], h["pic_cap_out"]
        tm = statistics.fmean(cap_out) if cap_out else None
        print(f"| {label} | {stage(cap_in, tm)} | {stage(in_out, tm)} | {stage(cap_out, tm)} "
              f"| {ms(h['g50'])} / {ms(h['g95'])} "
              f"| {ms(h['standin_cpu'], 0)} % of a core; {ms(h['loop_p99'])} / {ms(h['loop_max'])} ms; "
              f"{h['queues']} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
