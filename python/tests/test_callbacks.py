"""Python host objects called by the library through the registered tables,
and the library's objects and free functions from Python."""

import threading

import pytest

import tarnwick_teleop as tt
from tarnwick_teleop import _callbacks


def _item(symbol):
    for group in ("callback_interfaces", "objects"):
        for g in tt.manifest[group]:
            for key in ("methods", "constructors"):
                for m in g.get(key, []):
                    if m["symbol"] == "tarnwick_teleop_ffi_fn_" + symbol:
                        return m
    for f in tt.manifest["functions"]:
        if f["symbol"] == "tarnwick_teleop_ffi_fn_" + symbol:
            return f
    raise KeyError(symbol)


class Arm:
    def read_joints(self):
        raise tt.TeleopError("Driver", "m")

    def descriptor(self):
        raise ValueError("no descriptor here")

    def write_joints(self, joints):
        self.written = joints


def test_a_declared_error_comes_back_as_teleop_error_and_the_handle_is_released():
    before = len(_callbacks.registry)
    h = _callbacks.registry.add(Arm())
    with pytest.raises(tt.TeleopError) as e:
        tt.library.call(_item("method_armcallbacks_read_joints"), receiver=h)
    assert e.value == tt.TeleopError("Driver", "m") and str(e.value) == "driver: m"
    assert len(_callbacks.registry) == before  # slot 0 ran once for the handle


def test_any_other_exception_is_an_internal_error_with_its_repr():
    arm = Arm()
    h = _callbacks.registry.add(arm)
    with pytest.raises(tt.InternalError) as e:
        tt.library.call(_item("method_armcallbacks_descriptor"), receiver=h)
    assert str(e.value) == "Callback interface failure: ValueError('no descriptor here')"
    # Arguments reach the host decoded.
    tt.library.call(_item("method_armcallbacks_write_joints"), {"a": 0.5}, receiver=_callbacks.registry.add(arm))
    assert arm.written == {"a": 0.5}


def test_recorder_before_connect_and_its_handle_freed_from_another_thread():
    config = tt.SessionConfig(meeting_id="py-rec", token="", name="rec", signaling_base_url="", robot_id="r",
                              loopback=True)
    settings = tt.RecorderSettings(root="/tmp/py-rec", recording_id=None, tol_ms=20.0, max_wait_ms=100.0,
                                   obs_hold_s=1.0, status_period_s=1.0)
    h = tt.library.call(_item("constructor_recorderhandle_new"), config, settings)
    assert h != 0
    lib = tt.library.lib

    def method(name, *args):
        clone = lib.tarnwick_teleop_ffi_fn_clone_recorderhandle(h, None)
        return tt.library.call(_item("method_recorderhandle_" + name), *args, receiver=clone)

    lib.tarnwick_teleop_ffi_fn_clone_recorderhandle.restype = tt._lib.ctypes.c_uint64
    lib.tarnwick_teleop_ffi_fn_clone_recorderhandle.argtypes = [tt._lib.ctypes.c_uint64, tt._lib.ctypes.c_void_p]
    lib.tarnwick_teleop_ffi_fn_free_recorderhandle.restype = None
    lib.tarnwick_teleop_ffi_fn_free_recorderhandle.argtypes = [tt._lib.ctypes.c_uint64, tt._lib.ctypes.c_void_p]
    assert method("state") == tt.RecorderStateFfi.Idle
    assert method("stats") == "{}"
    assert method("session_id") is None
    assert method("take_closed_episodes") == []
    with pytest.raises(tt.TeleopError) as e:
        method("pump")
    assert str(e.value) == "call connect() before pump()"

    # Calls on one thread while another frees its own reference.
    extra = lib.tarnwick_teleop_ffi_fn_clone_recorderhandle(h, None)
    t = threading.Thread(target=lib.tarnwick_teleop_ffi_fn_free_recorderhandle, args=(extra, None))
    t.start()
    for _ in range(50):
        assert method("idle_seconds") == 0.0
    t.join()
    lib.tarnwick_teleop_ffi_fn_free_recorderhandle(h, None)


def test_free_functions():
    assert tt.wire_version() == 2
    tt.damage_loopback("py-net", 0, 0, 0)
    tt.reset_loopback("py-net")
    with pytest.raises(tt.TeleopError) as e:
        tt.start_conversion("t", "http://127.0.0.1:9", "rec", "{}", 1.0)
    assert e.value.kind == "Config"
