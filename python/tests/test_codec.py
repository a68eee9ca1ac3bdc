"""The Python host's codec and import checks, against the cases the C++
tests share and against the real library."""

import copy
import ctypes
import importlib
import math
import struct

import pytest

import tarnwick_teleop as tt
from tarnwick_teleop import _codec, _lib


# ---- the shared cases' JSON values as Python values and back ----

def from_json(t, v, codec=tt.codec):
    if isinstance(t, tuple):
        if t[0] == "optional":
            return None if v is None else from_json(t[1], v)
        if t[0] == "sequence":
            return [from_json(t[1], x) for x in v]
        if t[0] == "map":
            return {k: from_json(t[2], x) for k, x in v.items()}
    if t == "f64":
        return {"NaN": math.nan, "inf": math.inf, "-inf": -math.inf}.get(v, v) if isinstance(v, str) else float(v)
    if t == "bytes":
        return bytes.fromhex(v)
    if t in codec.enums:
        return codec.enums[t][v]
    if t == "TeleopError":
        return tt.TeleopError(v["kind"], v["msg"])
    if t in codec.records:
        fields = codec._fields[t]
        return codec.records[t](**{name: from_json(ft, v[name]) for name, ft in fields})
    return v


def same(a, b):
    """Equality that holds NaN equal to itself and tells -0.0 from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack(">d", a) == struct.pack(">d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def test_shared_cases_encode_and_decode_to_exactly_their_bytes(cases):
    for c in cases["encode"]:
        t = _codec.parse_type(c["type"])
        value = from_json(t, c["value"])
        assert tt.codec.encode(c["type"], value).hex() == c["hex"], c
        assert same(tt.codec.decode(c["type"], bytes.fromhex(c["hex"])), value), c
    for c in cases["decode"]:
        value = from_json(_codec.parse_type(c["type"]), c["value"])
        assert same(tt.codec.decode(c["type"], bytes.fromhex(c["hex"])), value), c


def test_shared_failures_carry_the_librarys_exact_text(cases):
    for c in cases["failures"]:
        with pytest.raises(tt.DecodeError) as e:
            tt.codec.decode(c["type"], bytes.fromhex(c["hex"]))
        assert str(e.value) == c["error"], c


def test_records_and_enums_come_from_the_manifest_with_only_declared_defaults():
    assert [f.name for f in tt.SessionConfig.__dataclass_fields__.values()] == [
        "meeting_id", "token", "name", "signaling_base_url", "robot_id", "loopback"]
    with pytest.raises(TypeError):
        tt.SessionConfig(meeting_id="m")  # no invented defaults
    assert tt.PixelFormat.Jpeg == 1 and tt.SafeStateFfi.TorqueOff == 5
    # The three declared defaults, and only those.
    defaults = {(r.__name__, f.name): f.default
                for r in tt.codec.records.values() for f in r.__dataclass_fields__.values()
                if f.default is not tt._codec.dataclasses.MISSING}
    assert defaults == {("FollowerSettings", "video_bitrate"): None,
                        ("FollowerSettings", "keyframe_interval_s"): 2.0,
                        ("LeaderSettings", "robot_id"): None}
    assert str(tt.TeleopError("Driver", "m")) == "driver: m" and str(tt.TeleopError("Api", "x")) == "x"


def test_a_too_long_sequence_is_refused_not_wrapped():
    class Huge(list):
        def __len__(self):
            return 2 ** 31

    with pytest.raises(OverflowError):
        tt.codec.encode("sequence<bool>", Huge())


# ---- buffers through the library ----

def test_buffers_round_trip_through_the_library_and_are_freed_once_read():
    lib = tt.library
    for data in (b"", b"\x00\xff", bytes(range(256)) * 3):
        buf = lib.buffer(data)
        assert buf.length == len(data) and buf.capacity == len(data)
        assert lib.take(buf) == data


def test_the_library_refuses_a_bad_view_with_a_status():
    st = _lib.CallStatus()
    buf = tt.library.lib.tarnwick_teleop_ffi_buffer_from_bytes(_lib.ByteView(-1, None), ctypes.byref(st))
    assert st.code == 2 and buf.capacity == 0
    with pytest.raises(tt.InternalError, match="negative view length -1"):
        tt.library.check(st)


def test_free_functions_are_built_from_the_manifest():
    assert tt.wire_version() == 2
    assert tt.wire_version.__doc__ == "func wire_version()->u32"
    with pytest.raises(TypeError):
        tt.wire_version(1)


# ---- the import checks ----

@pytest.fixture
def reimport(monkeypatch):
    """Re-runs the package's import with patched data; restores it after."""
    def run():
        importlib.reload(tt)

    yield run
    monkeypatch.undo()
    importlib.reload(tt)


def test_an_altered_checksum_in_the_manifest_fails_the_import_naming_the_item(monkeypatch, reimport):
    altered = copy.deepcopy(_lib.load_manifest())
    item = altered["functions"][0]
    item["checksum"] ^= 1
    monkeypatch.setattr(_lib, "load_manifest", lambda: altered)
    with pytest.raises(ImportError, match="checksum mismatch for func wire_version"):
        reimport()


def test_a_changed_signature_text_fails_the_import(monkeypatch, reimport):
    altered = copy.deepcopy(_lib.load_manifest())
    item = altered["functions"][0]
    item["signature"] = item["signature"].replace("u32", "u64")
    item["checksum"] = _codec.fnv1a16(item["signature"])
    monkeypatch.setattr(_lib, "load_manifest", lambda: altered)
    with pytest.raises(ImportError, match="the library has"):
        reimport()


def test_a_missing_export_fails_the_import_naming_the_item(monkeypatch, reimport):
    altered = copy.deepcopy(_lib.load_manifest())
    altered["functions"][0]["checksum_symbol"] = "tarnwick_teleop_ffi_checksum_func_nothing"
    monkeypatch.setattr(_lib, "load_manifest", lambda: altered)
    with pytest.raises(ImportError, match="tarnwick_teleop_ffi_checksum_func_nothing .*wire_version"):
        reimport()


def test_another_contract_version_fails_the_import_naming_both(monkeypatch, reimport):
    monkeypatch.setattr(_lib, "contract_version", lambda lib: 29)
    with pytest.raises(ImportError, match="contract version is 29, this package was built for 30"):
        reimport()
