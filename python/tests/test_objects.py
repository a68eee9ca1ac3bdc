"""The library's objects and free functions as the generated Python API."""

import gc
import http.server
import inspect
import json
import logging
import pydoc
import threading
import time
import uuid

import pytest

import tarnwick_teleop as tt
from tarnwick_teleop import _callbacks, _codec, _fields, _purposes


def config(meeting, name="rec"):
    return tt.SessionConfig(meeting_id=meeting, token="", name=name, signaling_base_url="", robot_id=name,
                            loopback=True)


def recorder_settings(root):
    return tt.RecorderSettings(root=str(root), recording_id=None, tol_ms=20.0, max_wait_ms=100.0, obs_hold_s=1.0,
                               status_period_s=1.0)


def follower_settings():
    safety = tt.SafetyFfi(watchdog_timeout_s=0.5, max_staleness_ms=100.0, slew=0.0, slew_per_joint={},
                          require_deadman=False, on_starvation=tt.FailsafeActionFfi.Hold,
                          resume_requires_reclaim=False)
    return tt.FollowerSettings(control_hz=100, observation_hz=10.0, telemetry_hz=0.0, announce_hz=1.0, stats_hz=0.0,
                               torque_control=False, cloud_recording=False, cloud_recording_timeout_s=1.0,
                               auto_episode=False, host_clock=True, cameras=[], safety=safety)


def leader_settings():
    return tt.LeaderSettings(publish_hz=100, heartbeat_hz=10, stats_hz=0.0, max_misalignment=None, tol_ms=20.0,
                             max_wait_ms=400.0, hold_ms=250.0, sync_video=False, host_clock=True)


def meeting():
    return "py-" + uuid.uuid4().hex[:8]


class Arm:
    """Every method of ArmCallbacks and OperatorCallbacks; these tests never
    connect, so none of them is called."""

    def descriptor(self): ...
    def limits(self): ...
    def read_joints(self): ...
    def read_images(self): ...
    def write_joints(self, joints): ...
    def telemetry(self): ...
    def torque_enable(self, on): ...
    def connect(self): ...
    def disconnect(self): ...


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger="tarnwick_teleop")
    yield caplog
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []


def test_a_python_arm_is_released_once_when_its_follower_is_freed(errors):
    before = len(_callbacks.registry)
    follower = tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Arm())
    assert len(_callbacks.registry) == before + 1
    follower.close()
    assert len(_callbacks.registry) == before and follower.closed
    follower.close()  # idempotent: no second free reaches the library
    with tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), driver=Arm()):
        assert len(_callbacks.registry) == before + 1
    assert len(_callbacks.registry) == before
    # Collected without close(): the finalizer frees it.
    tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Arm())
    gc.collect()
    assert len(_callbacks.registry) == before
    # The operator's device goes the same way with its leader.
    leader = tt.LeaderHandle(config(meeting(), "operator"), leader_settings(), source=Arm())
    assert len(_callbacks.registry) == before + 1
    leader.close()
    assert len(_callbacks.registry) == before


def test_a_constructor_that_fails_keeps_nothing(errors):
    before = len(_callbacks.registry)
    # No settings record: the library is never called.
    with pytest.raises(TypeError, match="argument 'settings' expects a FollowerSettings, got str"):
        tt.FollowerHandle(config(meeting(), "robot"), "not settings", Arm())
    with pytest.raises(TypeError, match="driver"):
        tt.FollowerHandle(config(meeting(), "robot"), follower_settings())
    assert len(_callbacks.registry) == before


def test_a_host_object_is_refused_at_hand_over_naming_every_method_it_lacks(errors):
    class Partial:
        limits = []  # not callable: no method either

        def descriptor(self): ...
        def read_joints(self): ...
        def write_joints(self, joints): ...

    def handler(method, payload):
        return "{}"

    before = len(_callbacks.registry)
    follower = tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Arm())
    cases = [
        (lambda: tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Partial()),
         "FollowerHandle.new: argument 'driver' (Partial) lacks the ArmCallbacks methods "
         "limits, read_images, telemetry, torque_enable, connect, disconnect: "),
        (lambda: tt.LeaderHandle(config(meeting(), "operator"), leader_settings(), source=object()),
         "LeaderHandle.new: argument 'source' (object) lacks the OperatorCallbacks methods descriptor, read_joints: "),
        (lambda: follower.register_rpc("echo", handler),
         "FollowerHandle.register_rpc: argument 'handler' (function) lacks the RpcCallback method call: "),
        (lambda: follower.set_cloud_hooks(Partial()),
         "FollowerHandle.set_cloud_hooks: argument 'hooks' (Partial) lacks the CloudHooks methods start, stop: "),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith(message), str(e.value)
    follower.close()
    assert len(_callbacks.registry) == before  # nothing refused was kept


def test_the_host_interfaces_are_documented_as_the_library_calls_them():
    documented = {"ArmCallbacks": tt.ArmCallbacks, "OperatorCallbacks": tt.OperatorCallbacks,
                  "RpcCallback": tt.RpcCallback, "CloudHooks": tt.CloudHooks}
    assert set(documented) == {i["name"] for i in tt.manifest["callback_interfaces"]}
    for interface in tt.manifest["callback_interfaces"]:
        cls = documented[interface["name"]]
        for m in interface["methods"]:
            fn = getattr(cls, m["name"])
            assert list(inspect.signature(fn).parameters)[1:] == [a["name"] for a in m["args"]], m["signature"]
            doc = inspect.getdoc(fn)
            assert "Returns" in doc and "Called" in doc, m["signature"]
            # Whoever may raise the error value says so; the others say what raising does.
            assert ("Raise `TeleopError`" in doc) == (m["error"] is not None), m["signature"]
        assert interface["name"] in pydoc.render_doc(cls, renderer=pydoc.plaintext)


def test_a_host_object_is_told_what_each_missing_method_returns(errors):
    class Partial(tt.ArmCallbacks):
        def descriptor(self): ...
        def read_joints(self): ...
        def write_joints(self, joints): ...
        def telemetry(self): ...
        def torque_enable(self, on): ...
        def connect(self): ...

    # What the documenting class defines only documents: not defined again, it is missing.
    with pytest.raises(TypeError) as e:
        tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Partial())
    assert str(e.value) == (
        "FollowerHandle.new: argument 'driver' (Partial) lacks the ArmCallbacks methods limits, read_images, "
        "disconnect: the library calls every one of them, so define each as limits() -> list[JointLimit], [] for "
        "none; read_images() -> list[PushedFrame], [] for none; disconnect() -> None "
        "(help(tarnwick_teleop.ArmCallbacks) says what each does)")

    class Whole(Partial, Arm):
        limits = Arm.limits
        read_images = Arm.read_images
        disconnect = Arm.disconnect

    tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Whole()).close()

    # A method the object holds itself (a camera's own grab, say) is what
    # the library calls, whatever the class inherits.
    class Assigned(Partial):
        def __init__(self):
            self.limits = list
            self.read_images = lambda: []
            self.disconnect = Arm().disconnect

    tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Assigned()).close()


def test_record_classes_say_what_each_field_holds():
    records = {r["name"]: [f["name"] for f in r["fields"]] for r in tt.manifest["records"]}
    # Nothing is said of a record or a field the interface does not have.
    for name, (summary, fields) in _fields.FIELDS.items():
        assert name in records, name
        assert summary and set(fields) <= set(records[name]), (name, set(fields) - set(records[name]))
    # The records a host builds or reads most say something of every field.
    for name in ("PushedFrame", "CameraSpecFfi", "TeleopEvent", "TickPlan", "SyncedObservation",
                 "FollowerSettings", "LeaderSettings", "RecorderSettings", "SafetyFfi"):
        assert list(_fields.FIELDS[name][1]) == records[name], name
    doc = inspect.getdoc(tt.PushedFrame)
    assert doc.startswith("PushedFrame(*, label")  # the generated signature stays first
    fields = doc.split("Fields:\n", 1)[1]
    for field in records["PushedFrame"]:
        assert f"\n    {field}: " in "\n" + fields, field
    assert "ceil(width/2)*ceil(height/2)" in " ".join(fields.split())
    # A record left undescribed keeps the generated signature alone.
    assert _codec.record_doc("NoSuchRecord", "generated") == "generated"


def test_generated_docstrings_read_as_python_calls_and_say_what_each_does():
    assert inspect.getdoc(tt.LeaderHandle.alignment) == (
        "LeaderHandle.alignment() -> dict[str, float] | None\n\n"
        "Per joint both know, the operator's pose minus the robot's; None until the robot's pose is known, or "
        "when the operator's device cannot be read.")
    # Every export says what it does, and nothing is said of one that is not there.
    exports = {(None, f["name"]) for f in tt.manifest["functions"]}
    exports |= {(o["name"], m["name"]) for o in tt.manifest["objects"] if o.get("constructors")
                for m in o.get("methods", []) + [c for c in o["constructors"] if c["name"] == "new"]}
    assert set(_purposes.PURPOSES) == exports
    assert inspect.getdoc(tt.RecorderHandle.close_session).startswith(
        "RecorderHandle.close_session(reason: str) -> None\n")
    assert "help(tarnwick_teleop.ArmCallbacks)" in inspect.getdoc(tt.FollowerHandle)
    connect = inspect.getdoc(tt.FollowerHandle.connect_async)
    assert connect.startswith(
        "FollowerHandle.connect_async() -> None\n\nconnect(), off the calling thread.\n\nA coroutine")
    assert "TeleopError" in connect
    for cls in (tt.FollowerHandle, tt.LeaderHandle, tt.RecorderHandle):
        for name, fn in vars(cls).items():
            if callable(fn) and not name.startswith("_") and fn.__module__ == "tarnwick_teleop._objects":
                first = inspect.getdoc(fn).splitlines()[0]
                assert first.startswith(f"{cls.__name__}.{name}(") and "<" not in first, first


def test_settings_a_follower_cannot_run_are_refused_by_its_constructor(errors):
    before = len(_callbacks.registry)

    def camera(label, width, height):
        return tt.CameraSpecFfi(label=label, width=width, height=height, fps=30, pushed=True, device="", fourcc="")

    def settings(**fields):
        s = follower_settings()
        for name, value in fields.items():
            setattr(s, name, value)
        return s

    cases = [
        (settings(control_hz=0), "control_hz is 0"),
        (settings(cameras=[camera("wrist", 0, 0)]), "camera wrist is 0x0"),
        (settings(cameras=[camera("wrist", 64, 48), camera("wrist", 32, 24)]), "camera label wrist is declared twice"),
    ]
    for refused, message in cases:
        with pytest.raises(tt.TeleopError) as e:
            tt.FollowerHandle(config(meeting(), "robot"), refused, Arm())
        assert e.value.kind == "Config" and str(e.value).startswith("config: " + message), str(e.value)
    assert len(_callbacks.registry) == before  # each refused arm went back
    with tt.FollowerHandle(config(meeting(), "robot"), settings(cameras=[camera("wrist", 64, 48)]), Arm()):
        pass


def test_every_handle_method_that_needs_a_session_says_so_in_one_text_and_in_its_help(tmp_path, errors):
    # The one not-connected text names tick() whatever the method called
    # (peek(), hold_deadman(), ...): help() must say so, or the text reads
    # as a wrong answer to a call that never mentioned tick(). Every method
    # whose help says so fails so before connect(), and those that do not
    # say so do not.
    samples = {"string": "{}", "f64": 0.05, "u64": 1, "u32": 1, "bool": True, "optional<bool>": None,
               "optional<u64>": None, "optional<string>": None, "sequence<map<string,f64>>": [{"j1": 0.0}]}
    handles = {"FollowerHandle": tt.FollowerHandle(config(meeting(), "robot"), follower_settings(), Arm()),
               "LeaderHandle": tt.LeaderHandle(config(meeting(), "operator"), leader_settings(), source=Arm())}
    text = "call connect() before tick()"
    said = []
    try:
        for o in tt.manifest["objects"]:
            if o["name"] not in handles:
                continue
            for m in o["methods"]:
                if m.get("async") or m["name"] in ("connect", "disconnect"):
                    continue
                method = getattr(handles[o["name"]], m["name"])
                if f'State "{text}", whatever the method' not in " ".join(inspect.getdoc(method).split()):
                    continue
                # Arguments checked before the session is looked for are given sound values.
                named = {"root": str(tmp_path), "action": "start"}
                args = [named.get(a["name"], samples.get(a["type"])) for a in m["args"]]
                with pytest.raises(tt.TeleopError) as e:
                    method(*args)
                assert (e.value.kind, str(e.value)) == ("State", text), m["signature"]
                said.append((o["name"], m["name"]))
    finally:
        for h in handles.values():
            h.close()
    leader = {"peek", "observation", "hold_deadman", "tick", "ticks", "start_recording", "start_episode",
              "send_action_chunk", "perform_rpc"}
    follower = {"tick", "ticks", "start_recording", "perform_rpc"}
    assert set(said) == {("LeaderHandle", n) for n in leader} | {("FollowerHandle", n) for n in follower}


def test_recorder_before_and_after_connect(tmp_path, errors):
    rec = tt.RecorderHandle(config(meeting()), recorder_settings(tmp_path))
    assert rec.state() == tt.RecorderStateFfi.Idle
    assert rec.stats() == "{}"
    assert rec.idle_seconds() == 0.0
    assert rec.take_closed_episodes() == []
    for getter in (rec.session_id, rec.session_dir, rec.descriptor_json, rec.safety_json):
        assert getter() is None
    for call, text in ((rec.pump, "call connect() before pump()"), (lambda: rec.run(10, 1), "call connect() before run()")):
        with pytest.raises(tt.TeleopError) as e:
            call()
        assert (e.value.kind, str(e.value)) == ("State", text)
    rec.close_session("not yet")  # no effect before connect

    rec.connect()
    rec.pump()
    started = time.monotonic()
    rec.run(hz=20, n=2)
    assert time.monotonic() - started >= 0.09
    assert rec.take_closed_episodes() == []
    assert isinstance(rec.idle_seconds(), float)
    rec.close_session("done")
    assert isinstance(rec.state(), tt.RecorderStateFfi)  # the peer stays and answers
    assert rec.stats() != ""
    rec.close()
    with pytest.raises(ValueError, match="RecorderHandle is closed"):
        rec.state()
    with pytest.raises(TypeError, match="run"):
        tt.RecorderHandle.run(tt.RecorderHandle(config(meeting()), recorder_settings(tmp_path)), 1)


def test_a_call_refused_before_the_library_keeps_no_reference(tmp_path, errors, monkeypatch):
    rec = tt.RecorderHandle(config(meeting()), recorder_settings(tmp_path))
    released = []
    original = tt.library.release
    monkeypatch.setattr(tt.library, "release", lambda item, h: (released.append(item["name"]), original(item, h)))
    with pytest.raises(TypeError, match="RecorderHandle.run: argument 'hz' expects an int"):
        rec.run("fast", 1)  # refused before the call: the clone made for it goes back
    assert released == ["run"]
    assert rec.state() == tt.RecorderStateFfi.Idle
    rec.close()


def test_a_handle_closed_on_another_thread_while_a_call_runs(tmp_path, errors):
    rec = tt.RecorderHandle(config(meeting()), recorder_settings(tmp_path))
    rec.connect()
    outcome = []

    def run():
        try:
            rec.run(100, 30)  # about 0.3 s, on a reference of its own
            outcome.append("ran")
        except Exception as e:  # noqa: BLE001
            outcome.append(e)

    # The close waits until the call holds its own reference, however late
    # the call's thread starts.
    cloned = threading.Event()
    clone = rec._clone
    rec._clone = lambda handle, ref: (clone(handle, ref), cloned.set())[0]
    t = threading.Thread(target=run)
    t.start()
    assert cloned.wait(10)
    closer = threading.Thread(target=rec.close)
    closer.start()
    closer.join()
    assert rec.closed
    t.join()
    assert outcome == ["ran"]
    with pytest.raises(ValueError):
        rec.pump()


# ---- free functions against a local HTTP server

class _Service(http.server.BaseHTTPRequestHandler):
    answers = []
    seen = []

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        type(self).seen.append((self.command, self.path, self.headers.get("Authorization"), body))
        status, payload = type(self).answers.pop(0)
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


@pytest.fixture
def service():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Service)
    _Service.answers, _Service.seen = [], []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}", _Service
    server.shutdown()
    server.server_close()
    thread.join()


def test_free_functions(service, monkeypatch):
    base, svc = service
    monkeypatch.delenv("TARNWICK_TOKEN", raising=False)
    svc.answers += [(200, {"roomId": "r1"}), (401, {"message": "unauthorized"}), (200, {"recordingId": "c1"}),
                    (200, {"id": "v1", "format": ["lerobot"]}), (200, {"conversions": [{"id": "v1"}]})]
    assert tt.create_room("tok", base, 5.0) == "r1"
    with pytest.raises(tt.TeleopError) as e:
        tt.create_room(token="tok", base=base, timeout_s=5.0)
    assert e.value.kind == "Api" and e.value.msg.endswith(" -- the API token is invalid or expired")
    assert tt.start_cloud_recording("tok", base, "r1", "", 5.0) == "c1"
    assert json.loads(tt.start_conversion("tok", base, "c1", '{"format":["lerobot"]}', 5.0)) == {
        "id": "v1", "format": ["lerobot"]}
    assert tt.list_conversions("tok", base, "c1", 5.0) == '[{"id":"v1"}]'
    assert [s[:3] for s in svc.seen] == [
        ("POST", "/v2/rooms", "tok"), ("POST", "/v2/rooms", "tok"),
        ("POST", "/ai/v1/teleop-recordings/start", "tok"), ("POST", "/ai/v1/teleop-recordings/c1/convert", "tok"),
        ("GET", "/ai/v1/teleop-recordings/c1/conversions", "tok")]
    assert json.loads(svc.seen[2][3]) == {"roomId": "r1"}

    # Checked before any request.
    for dataset in ("", "[]", "{}"):
        with pytest.raises(tt.TeleopError) as e:
            tt.start_conversion("tok", base, "c1", dataset, 5.0)
        assert e.value.kind == "Config"
    with pytest.raises(tt.TeleopError) as e:
        tt.start_cloud_recording("", base, "r1", "not json", 5.0)
    assert e.value.kind == "Api"
    assert len(svc.seen) == 5

    assert tt.wire_version() == 2
    tt.damage_loopback("py-net", 0, 0, 0)
    tt.reset_loopback(meeting_id="py-net")
    with pytest.raises(TypeError, match="reset_loopback"):
        tt.reset_loopback()
