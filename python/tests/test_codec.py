"""The Python host's codec and import checks, against the cases the C++
tests share and against the real library."""

import copy
import ctypes
import importlib
import math
import struct
import types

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
    assert tt.wire_version.__doc__ == "wire_version() -> int\n\nThe teleoperation wire protocol's version."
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


# ---- the compiled codec against the walk ----
#
# The compiled readers and writers must give exactly the walk's bytes and
# values, and refuse what the walk refuses with its text. The values are made
# from the manifest, so a record added to the interface is covered as well.

_EDGE = {
    "bool": [True, False],
    "u8": [0, 255],
    "u32": [0, 2 ** 32 - 1],
    "i32": [-2 ** 31, 2 ** 31 - 1],
    "u64": [0, 2 ** 64 - 1],
    "i64": [-2 ** 63, 2 ** 63 - 1],
    "f64": [math.nan, math.inf, -math.inf, -0.0, 5e-324, 1.7976931348623157e308],
    "string": ["", "joint_\u00e9\u4e2d\U0001d11e", "a\x00b"],
    "bytes": [b"", b"\x00\xff" * 3],
}


def edge_values(t, codec=None):
    """Two or more values of type t that between them reach every edge above."""
    codec = codec or tt.codec  # looked up now: the import checks reload the package
    if isinstance(t, tuple):
        if t[0] == "optional":
            return [None, *edge_values(t[1], codec)]
        if t[0] == "sequence":
            items = edge_values(t[1], codec)
            return [[], items]
        if t[0] == "map":
            keys, vals = edge_values(t[1], codec), edge_values(t[2], codec)
            return [{}, {k: vals[i % len(vals)] for i, k in enumerate(keys)}]
    if t in _EDGE:
        return _EDGE[t]
    if t in codec.enums:
        members = list(codec.enums[t])
        return [members[0], members[-1]]
    if t == "TeleopError":
        return [tt.TeleopError(kind, msg) for kind, msg in zip(codec._error_variants, ["", "\u00fc \u2713"] * 4)]
    fields = codec._fields[t]
    per_field = {name: edge_values(ft, codec) for name, ft in fields}
    widest = max(len(v) for v in per_field.values())
    return [codec.records[t](**{name: vals[i % len(vals)] for name, vals in per_field.items()})
            for i in range(widest)]


def every_type():
    """Every record, enumeration and the error, and the containers the interface uses."""
    codec = tt.codec
    types = [*codec.records, *codec.enums, "TeleopError"]
    for group in ("functions", "objects", "callback_interfaces"):
        for owner in tt.manifest[group]:
            for c in [owner] if group == "functions" else owner.get("methods", []) + owner.get("constructors", []):
                types += [a["type"] for a in c["args"] if not a["type"].startswith("callback ")]
                types += [c["result"]] if c["result"] else []
    return sorted(set(types), key=str)


def test_every_type_encodes_and_decodes_as_the_walk_does_edge_values_included():
    codec = _codec.Codec(tt.manifest)
    # The compiled codec hands a value to the walk only when it refuses it;
    # none of these values may take that way.
    handed_over = []
    encode_walk, decode_walk = codec.encode_walk, codec.decode_walk
    codec.encode_walk = lambda t, v: handed_over.append(t) or encode_walk(t, v)
    codec.decode_walk = lambda t, d: handed_over.append(t) or decode_walk(t, d)
    covered = set()
    for type_text in every_type():
        t = _codec.parse_type(type_text)
        covered.add(type_text)
        for value in edge_values(t, codec):
            data = encode_walk(type_text, value)
            assert codec.encode(type_text, value) == data, (type_text, value)
            assert codec.encode(type_text, value) == data, (type_text, value)  # again, as remembered
            back = codec.decode(type_text, data)
            assert same_value(back, decode_walk(type_text, data)), (type_text, value)
            assert same_value(back, value), (type_text, value)
            assert same_value(codec.decode(type_text, data), value), (type_text, value)
    assert set(codec.records) <= covered and set(codec.enums) <= covered
    assert handed_over == []


def same_value(a, b):
    if dataclasses_is_record(a) and type(a) is type(b):
        return all(same_value(getattr(a, f), getattr(b, f)) for f in a.__dataclass_fields__)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, tt.TeleopError) or isinstance(a, bytes) or isinstance(a, str):
        return type(a) is type(b) and a == b
    return same(a, b)


def dataclasses_is_record(v):
    return hasattr(v, "__dataclass_fields__")


def test_cut_or_padded_bytes_are_refused_with_the_walks_exact_text():
    for type_text in ("TickPlan", "FollowerSettings", "DescriptorFfi", "map<string,f64>", "sequence<PushedFrame>",
                      "optional<Telemetry>", "TeleopError", "SyncedObservation"):
        for value in edge_values(_codec.parse_type(type_text)):
            data = tt.codec.encode(type_text, value)
            tt.codec.decode(type_text, data)  # a map's layout is now the remembered one
            for bad in [data[:n] for n in range(len(data))] + [data + b"\x00"]:
                with pytest.raises(tt.DecodeError) as walk:
                    tt.codec.decode_walk(type_text, bad)
                with pytest.raises(tt.DecodeError) as compiled:
                    tt.codec.decode(type_text, bad)
                assert str(compiled.value) == str(walk.value), (type_text, bad.hex())


def test_a_remembered_map_layout_never_lends_its_keys_or_counts_to_another_map():
    joints = {"shoulder": 0.5, "elbow": -1.0, "wrist": math.inf}
    cases = [
        {"shoulder": 0.5, "elbow": -1.0, "wrist": math.inf},  # the layout itself
        {"shoulder": 1.0, "elbow": 2.0, "wrisT": 3.0},  # the same lengths, another name
        {"shoulder": 1.0, "elbow": 2.0},  # one entry fewer
        {"shoulder": 1.0, "elbow": 2.0, "wrist": 3.0, "grip": 4.0},  # one more
        {"shoulders": 1.0, "elbo": 2.0, "wrist": 3.0},  # lengths moved, total the same
        {"\u00e9lbow": 1.0, "shoulder": 2.0, "wrist": 3.0},  # the same bytes in another order
        {},
    ]
    remembered = tt.codec.encode_walk("map<string,f64>", joints)
    # At the top level and inside a list, where the bytes after a map are another map's.
    for type_text, wrap in (("map<string,f64>", lambda m: m), ("sequence<map<string,f64>>", lambda m: [m, joints])):
        for value in cases:
            data = tt.codec.encode_walk(type_text, wrap(value))
            tt.codec.decode("map<string,f64>", remembered)
            assert same_value(tt.codec.decode(type_text, data), wrap(value)), value
            tt.codec.decode("map<string,f64>", remembered)
            assert tt.codec.encode(type_text, wrap(value)) == data, value
    # Bytes carrying a name twice: the later value, as the walk reads them.
    twice = bytes.fromhex("00000002" "00000001" "61" "3ff0000000000000" "00000001" "61" "4000000000000000")
    tt.codec.decode("map<string,f64>", tt.codec.encode("map<string,f64>", {"a": 0.0, "b": 0.0}))
    assert tt.codec.decode("map<string,f64>", twice) == {"a": 2.0}
    # A mapping that is not a dict goes entry by entry, in its own order.
    proxy = types.MappingProxyType({"wrist": 1.0, "shoulder": 2.0, "elbow": 3.0})
    assert tt.codec.encode("map<string,f64>", proxy) == tt.codec.encode_walk("map<string,f64>", proxy)


@pytest.mark.parametrize("type_text, value", [
    ("SessionConfig", tt.SessionConfig(meeting_id="m", token="", name="n", signaling_base_url="", robot_id="r",
                                       loopback=1)),  # a bool must be a bool
    ("JointLimit", tt.JointLimit(joint="j", min="0", max=1.0)),  # not a number
    ("PushedFrame", tt.PushedFrame(label="c", data=b"", width=-1, height=1, format=tt.PixelFormat.I420,
                                   captured_us_ago=0)),  # out of the u32 range
    ("PushedFrame", tt.PushedFrame(label="c", data=b"", width=1, height=1, format=9, captured_us_ago=0)),
    ("map<string,f64>", {"a": 1.0, 2: 2.0}),  # a key that is not a text
    ("map<string,f64>", {"a": None}),
    ("sequence<string>", ["a", None]),
    ("TeleopError", tt.TeleopError("Nonsense", "m")),
])
def test_a_value_the_interface_cannot_carry_is_refused_as_the_walk_refuses_it(type_text, value):
    with pytest.raises(Exception) as walk:
        tt.codec.encode_walk(type_text, value)
    with pytest.raises(Exception) as compiled:
        tt.codec.encode(type_text, value)
    assert (type(compiled.value), str(compiled.value)) == (type(walk.value), str(walk.value))


def test_a_buffer_longer_than_the_views_length_is_refused_before_it_wraps(monkeypatch):
    monkeypatch.setattr(_lib, "_MAX_VIEW", 4)
    assert tt.library.take(tt.library.buffer(b"1234")) == b"1234"
    with pytest.raises(OverflowError):
        tt.library.buffer(b"12345")
