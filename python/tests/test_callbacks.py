"""Python host objects called by the library through the registered tables."""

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


def test_any_other_exception_is_an_internal_error_naming_the_method_with_its_repr():
    arm = Arm()
    h = _callbacks.registry.add(arm)
    with pytest.raises(tt.InternalError) as e:
        tt.library.call(_item("method_armcallbacks_descriptor"), receiver=h)
    assert str(e.value) == "Callback interface failure: ArmCallbacks.descriptor raised ValueError('no descriptor here')"
    # Arguments reach the host decoded.
    tt.library.call(_item("method_armcallbacks_write_joints"), {"a": 0.5}, receiver=_callbacks.registry.add(arm))
    assert arm.written == {"a": 0.5}


class Wrong:
    """Results and failures the library cannot take, per method."""

    def limits(self):
        return None

    def read_images(self):
        return []

    def telemetry(self):
        return tt.Telemetry(load={"a": "hot"}, temp_c={})

    def connect(self):
        raise KeyError("port")

    def disconnect(self):
        raise tt.TeleopError("Driver", "already closed")

    def call(self, method, payload):
        return {"not": "text"}

    def start(self):
        raise SystemExit(3)


def test_a_failing_callback_is_named_in_the_failure_the_library_reports():
    before = len(_callbacks.registry)
    cases = [
        # An error value the method does not declare is the host's failure.
        ("method_armcallbacks_disconnect",
         "Callback interface failure: ArmCallbacks.disconnect raised TeleopError('Driver', 'already closed')"),
        ("method_armcallbacks_limits", "Callback interface failure: ArmCallbacks.limits returned a result the library "
         "cannot take: the result expects a list of JointLimits, got NoneType None"),
        ("method_armcallbacks_telemetry", "Callback interface failure: ArmCallbacks.telemetry returned a result the "
         "library cannot take: load['a'] expects a float, got str 'hot'"),
        # A method that declares TeleopError passes any other failure on as is.
        ("method_armcallbacks_connect", "ArmCallbacks.connect raised KeyError('port')"),
        ("method_rpccallback_call", "RpcCallback.call returned a result the library cannot take: the result expects "
         "a str, got dict {'not': 'text'}"),
        ("method_cloudhooks_start", "CloudHooks.start raised SystemExit(3)"),
    ]
    for symbol, text in cases:
        item = _item(symbol)
        args = ["echo", "{}"] if item["args"] else []
        with pytest.raises(tt.InternalError) as e:
            tt.library.call(item, *args, receiver=_callbacks.registry.add(Wrong()))
        assert str(e.value) == text
    assert tt.library.call(_item("method_armcallbacks_read_images"), receiver=_callbacks.registry.add(Wrong())) == []
    assert len(_callbacks.registry) == before
