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


def test_any_other_exception_is_an_internal_error_with_its_repr():
    arm = Arm()
    h = _callbacks.registry.add(arm)
    with pytest.raises(tt.InternalError) as e:
        tt.library.call(_item("method_armcallbacks_descriptor"), receiver=h)
    assert str(e.value) == "Callback interface failure: ValueError('no descriptor here')"
    # Arguments reach the host decoded.
    tt.library.call(_item("method_armcallbacks_write_joints"), {"a": 0.5}, receiver=_callbacks.registry.add(arm))
    assert arm.written == {"a": 0.5}
