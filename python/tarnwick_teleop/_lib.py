"""Loading the library and calling its binding exports through ctypes.

The library comes from TARNWICK_TELEOP_LIB, else from the source tree's
build, the folder pkg-config names, or the linker's search. ctypes.CDLL
releases the interpreter lock for the length of every call. Each export's
argtypes and restype are set once, here. Every buffer the library returns is
freed with tarnwick_teleop_ffi_buffer_free once read; every buffer sent comes
from tarnwick_teleop_ffi_buffer_from_bytes, so no Python memory crosses.
"""

import ctypes
import functools
import json
import os
import pathlib
import struct
import subprocess
from importlib import resources

from . import _codec, _protocols

CONTRACT_VERSION = 30


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("length", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class ByteView(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


class BytesView(ctypes.Structure):
    """A ByteView over a bytes object's own storage, taken without a copy:
    buffer_from_bytes copies it during the call and keeps no pointer."""

    _fields_ = [("length", ctypes.c_int32), ("data", ctypes.c_char_p)]


assert ctypes.sizeof(ByteBuffer) == 24 and ctypes.sizeof(ByteView) == 16 and ctypes.sizeof(CallStatus) == 32
assert ctypes.sizeof(BytesView) == 16 and BytesView.data.offset == ByteView.data.offset
assert CallStatus.error_buf.offset == 8

_MAX_VIEW = 2147483647

# The native form of each scalar type at the boundary; every other type
# travels in a ByteBuffer.
SCALARS = {
    "bool": ctypes.c_int8,
    "u8": ctypes.c_uint8,
    "u32": ctypes.c_uint32,
    "i32": ctypes.c_int32,
    "u64": ctypes.c_uint64,
    "i64": ctypes.c_int64,
    "f64": ctypes.c_double,
}


# The continuation a pending call is polled with: its data value and 0
# (ready) or 1 (poll again).
CONTINUATION = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_int8)


class InternalError(RuntimeError):
    """An unexpected failure inside the library (status 2); the text is the library's."""


def load_manifest():
    """The interface this package was built against."""
    return json.loads(resources.files(__package__).joinpath("interface.json").read_text(encoding="utf-8"))


LIBRARY_FILE = "libtarnwick_teleop.so"
_HINT = (f"Set TARNWICK_TELEOP_LIB to the built {LIBRARY_FILE} (after `cmake --build build --target tarnwick_teleop` "
         f"it is build/{LIBRARY_FILE}), or install the library so that `pkg-config --variable=libdir "
         f"tarnwick-teleop` names its folder.")


def _pkg_config_libdir():
    """The installed library's folder as pkg-config has it; None without
    pkg-config or an installed tarnwick-teleop.pc."""
    try:
        done = subprocess.run(["pkg-config", "--variable=libdir", "tarnwick-teleop"], capture_output=True, text=True,
                              timeout=10, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = done.stdout.strip()
    return libdir if done.returncode == 0 and libdir else None


def library_candidates():
    """Where the library is looked for, in order: the in-tree build when the
    package is used from its source tree, the folder pkg-config names, and
    last the dynamic linker's own search by name. pkg-config runs only when
    the in-tree build is not there to load."""
    tree = pathlib.Path(__file__).resolve().parents[2]
    if (tree / "CMakeLists.txt").is_file():
        yield str(tree / "build" / LIBRARY_FILE)
    libdir = _pkg_config_libdir()
    if libdir:
        yield os.path.join(libdir, LIBRARY_FILE)
    yield LIBRARY_FILE


def load_library():
    """The library: TARNWICK_TELEOP_LIB when set (and only that), else the
    first of `library_candidates()` that loads. A failure names every path
    tried and says how to point the package at the library."""
    chosen = os.environ.get("TARNWICK_TELEOP_LIB")
    if chosen:
        try:
            return ctypes.CDLL(chosen)
        except OSError as e:
            if os.sep not in chosen:
                where = " (searched by name)"
            else:
                where = "" if os.path.isabs(chosen) else f" ({os.path.abspath(chosen)})"
            raise ImportError(f"cannot load the teleop library from TARNWICK_TELEOP_LIB={chosen}{where}: {e}. "
                              + _HINT) from None
    tried = []
    for path in library_candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} (no such file)")
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})" if os.sep in path else f"{path} by name ({e})")
    raise ImportError("cannot load the teleop library; tried " + "; ".join(tried) + ". " + _HINT)


def contract_version(lib):
    return lib.tarnwick_teleop_ffi_contract_version()


def boundary_type(type_text):
    if type_text is None:
        return None
    if type_text.startswith("callback "):  # a host object crosses as its handle
        return ctypes.c_uint64
    return SCALARS.get(type_text, ByteBuffer)


def callables(manifest):
    """Every callable of the manifest with the receiver type its export takes first, if any."""
    for f in manifest["functions"]:
        yield f, None
    for o in manifest["objects"]:
        for c in o.get("constructors", []):
            yield c, None
        for m in o.get("methods", []):
            yield m, ctypes.c_uint64
    for i in manifest["callback_interfaces"]:
        for m in i["methods"]:
            yield m, ctypes.c_uint64


def _function(lib, symbol, item):
    try:
        return getattr(lib, symbol)
    except AttributeError:
        raise ImportError(f"the library has no {symbol} ({item})") from None


def bind(lib, manifest):
    """Sets argtypes and restype of every export once, then checks the library
    against the manifest: the contract version, and per callable the checksum
    recomputed from its canonical text, the manifest's and the library's."""
    lib.tarnwick_teleop_ffi_contract_version.argtypes = []
    lib.tarnwick_teleop_ffi_contract_version.restype = ctypes.c_uint32
    status = ctypes.POINTER(CallStatus)
    for name, args, res in (
        ("alloc", [ctypes.c_uint64, status], ByteBuffer),
        ("from_bytes", [ByteView, status], ByteBuffer),
        ("free", [ByteBuffer, status], None),
        ("reserve", [ByteBuffer, ctypes.c_uint64, status], ByteBuffer),
    ):
        fn = _function(lib, f"tarnwick_teleop_ffi_buffer_{name}", f"buffer_{name}")
        fn.argtypes = args
        fn.restype = res

    reported = contract_version(lib)
    if reported != CONTRACT_VERSION:
        raise ImportError(
            f"the library's contract version is {reported}, this package was built for {CONTRACT_VERSION}")
    if manifest["contract_version"] != CONTRACT_VERSION:
        raise ImportError(
            f"interface.json describes contract version {manifest['contract_version']}, "
            f"this package was built for {CONTRACT_VERSION}")

    for c, receiver in callables(manifest):
        item = c["signature"]
        recomputed = _codec.fnv1a16(c["signature"])
        if recomputed != c["checksum"]:
            raise ImportError(f"checksum mismatch for {item}: interface.json says {c['checksum']}, "
                              f"its text gives {recomputed}")
        check = _function(lib, c["checksum_symbol"], item)
        check.argtypes = []
        check.restype = ctypes.c_uint16
        if check() != c["checksum"]:
            raise ImportError(f"checksum mismatch for {item}: the library has {check()}, "
                              f"interface.json {c['checksum']}")
        fn = _function(lib, c["symbol"], item)
        if c.get("async"):
            # A starter takes the receiver alone and returns the pending call's handle.
            fn.argtypes = [receiver]
            fn.restype = ctypes.c_uint64
            continue
        fn.argtypes = ([receiver] if receiver else []) + [boundary_type(a["type"]) for a in c["args"]] + [status]
        # A constructor returns the new object's handle.
        fn.restype = ctypes.c_uint64 if c["kind"] == "constructor" else boundary_type(c["result"])

    for name, args, res in (
        ("poll_void", [ctypes.c_uint64, CONTINUATION, ctypes.c_uint64], None),
        ("complete_void", [ctypes.c_uint64, status], None),
        ("cancel_void", [ctypes.c_uint64], None),
        ("free_void", [ctypes.c_uint64], None),
    ):
        fn = _function(lib, f"tarnwick_teleop_ffi_future_{name}", f"future_{name}")
        fn.argtypes = args
        fn.restype = res


class Library:
    """The loaded library with the buffer discipline and the call status."""

    def __init__(self, lib, codec):
        self.lib = lib
        self.codec = codec
        # Host objects passed as arguments become host handles here; set by
        # the callback registry (adopt takes a reference, disown drops one).
        self.adopt = None
        self.disown = None
        # The same export as buffer_from_bytes, through its own function
        # object so that it can take a BytesView.
        _function(lib, "tarnwick_teleop_ffi_buffer_from_bytes", "buffer_from_bytes")
        self._from_bytes = lib["tarnwick_teleop_ffi_buffer_from_bytes"]
        self._from_bytes.argtypes = [BytesView, ctypes.POINTER(CallStatus)]
        self._from_bytes.restype = ByteBuffer
        self._free = _function(lib, "tarnwick_teleop_ffi_buffer_free", "buffer_free")
        self._plans = {}
        # The manifest's object names as the classes spell them, for errors.
        self.object_names = ()
        # Per callback interface, the methods the library may call, in slot order.
        self.interfaces = {}

    def take(self, buf):
        """The bytes of a buffer the library handed over; the buffer is freed."""
        try:
            return ctypes.string_at(buf.data, buf.length) if buf.length else b""
        finally:
            if buf.capacity:
                self._free(buf, ctypes.byref(CallStatus()))

    def buffer(self, data):
        """A library buffer holding a copy of `data`, to hand to an export."""
        if type(data) is not bytes:
            data = bytes(data)
        if len(data) > _MAX_VIEW:  # the view's length is 32 bits and would wrap
            raise OverflowError(f"{len(data)} bytes exceed the interface's limit of {_MAX_VIEW}")
        st = CallStatus()
        buf = self._from_bytes(BytesView(len(data), data or None), ctypes.byref(st))
        if st.code:
            self.check(st)
        return buf

    def check(self, st):
        if st.code == 0:
            return
        payload = self.take(st.error_buf)
        if st.code == 1:
            raise self.codec.decode("TeleopError", payload)
        if st.code == 2:
            raise InternalError(payload.decode("utf-8", "replace"))
        raise InternalError(f"call status {st.code}")

    def release(self, item, handle):
        """Drops the receiver reference of a method call that never ran: a host
        handle (odd) from the registry, a library object's through its free."""
        if handle & 1:
            self.disown(handle)
            return
        owner = item["signature"].split(" ", 1)[1].split(".", 1)[0]
        getattr(self.lib, f"tarnwick_teleop_ffi_fn_free_{owner}")(handle, ctypes.byref(CallStatus()))

    # ---- top-level values ----

    def missing_methods(self, type_text, value):
        """The methods of a callback interface that `value` does not offer as
        callables, in the interface's order: the library calls each of them
        sooner or later, and one missing surfaced only at that call."""
        missing = []
        interface = type_text[len("callback "):]
        protocol = _protocols.PROTOCOLS.get(interface)
        for name in self.interfaces.get(interface, ()):
            try:
                found = getattr(value, name)
                # A subclass of the documenting class inherits its methods,
                # which only document: one not defined again is missing. What
                # the object holds itself is what the library calls.
                ok = callable(found) and getattr(found, "__func__", found) is not getattr(protocol, name, object())
            except Exception:  # noqa: BLE001 - a property that raises offers nothing callable
                ok = False
            if not ok:
                missing.append(name)
        return missing

    def lower_arg(self, type_text, value):
        if type_text.startswith("callback "):
            missing = self.missing_methods(type_text, value)
            if missing:
                raise TypeError(_lacks(type_text, value, missing))
            return self.adopt(value)
        if type_text in SCALARS:
            return scalar_lowering(type_text)(value)
        if type_text == "string":
            return self.buffer(_text(value).encode("utf-8"))
        return self.buffer(self.codec.encode(type_text, value))

    def argument_error(self, item, index, value):
        """The error for argument `index` of a call refused before the
        library saw it: TypeError or ValueError, with the callable, the
        argument (and the field inside it) and what it takes. None when the
        value has the right types (a list too long for the interface, say):
        the first error then stands."""
        arg = item["args"][index]
        if arg["type"].startswith("callback "):
            missing = self.missing_methods(arg["type"], value)
            if not missing:
                return None
            found = (TypeError, "", _lacks(arg["type"], value, missing))
        else:
            found = self.codec.problem(arg["type"], value)
        if found is None:
            return None
        owner, _, name = item["signature"].split(" ", 1)[1].split("(", 1)[0].rpartition(".")
        owner = next((o for o in self.object_names if o.lower() == owner), owner)
        label = f"{owner}.{name}" if owner else name
        kind, where, text = found
        return kind(f"{label}: argument {arg['name'] + where!r} {text}")

    def lift_result(self, type_text, raw):
        if type_text is None:
            return None
        if type_text == "bool":
            return raw != 0
        if type_text in SCALARS:
            return raw
        data = self.take(raw)
        if type_text == "string":
            return data.decode("utf-8", "replace")
        return self.codec.decode(type_text, data)

    def call(self, item, *args, receiver=None):
        """Calls the export of a manifest callable with Python values."""
        plan = self._plans.get(item["symbol"])
        if plan is None or plan[0] is not item:
            plan = self._plan(item)
        _, fn, lowers, lift, returns_buffer = plan
        lowered = []
        st = CallStatus()
        try:
            for lower, v in zip(lowers, args):
                lowered.append(lower(v))
            if receiver is None:
                raw = fn(*lowered, ctypes.byref(st))
            else:
                raw = fn(receiver, *lowered, ctypes.byref(st))
        except BaseException as e:
            # The export never ran: what was already handed over comes back.
            for a, v in zip(item["args"], lowered):
                if a["type"].startswith("callback "):
                    self.disown(v)
                elif isinstance(v, ByteBuffer):
                    self.take(v)
            if receiver is not None:
                self.release(item, receiver)
            failed = len(lowered)
            if failed < len(args) and isinstance(e, WRONG_VALUE):
                named = self.argument_error(item, failed, args[failed])
                if named is not None:
                    raise named from None
            raise
        if st.code != 0:
            if returns_buffer:
                self.take(raw)  # empty on failure; freed all the same
            self.check(st)
        return lift(raw)

    def _plan(self, item):
        """What `call` needs of one callable, worked out on its first call:
        its export, how each argument is lowered and how the result is lifted."""
        fn = getattr(self.lib, item["symbol"])
        lowers = [self._lowering(a["type"]) for a in item["args"]]
        result = item["result"]
        plan = (item, fn, lowers, self._lifting(item["kind"], result),
                result is not None and boundary_type(result) is ByteBuffer)
        self._plans[item["symbol"]] = plan
        return plan

    def _lowering(self, type_text):
        if type_text in SCALARS:
            return scalar_lowering(type_text)
        if type_text.startswith("callback "):
            return functools.partial(self.lower_arg, type_text)
        buffer = self.buffer
        if type_text == "string":
            return lambda v: buffer(_text(v).encode("utf-8"))
        encode = self.codec.encoder(type_text)
        return lambda v: buffer(encode(v))

    def _lifting(self, kind, type_text):
        if kind == "constructor":  # the new object's handle
            return _same
        if type_text is None or type_text in SCALARS or type_text == "string":
            return functools.partial(self.lift_result, type_text)
        decode, take = self.codec.decoder(type_text), self.take
        return lambda raw: decode(take(raw))


def _same(raw):
    return raw


def _lacks(type_text, value, missing):
    interface = type_text[len("callback "):]
    return (f"({type(value).__name__}) lacks the {interface} method{'s' if len(missing) > 1 else ''} "
            f"{', '.join(missing)}: the library calls every one of them, so define each as "
            f"{'; '.join(_protocols.outline(interface, m) for m in missing)} (help(tarnwick_teleop.{interface}) "
            f"says what each does)")


# What lowering an argument raises for a value of the wrong type or range;
# `Library.call` turns it into an error that names the argument.
WRONG_VALUE = (TypeError, ValueError, AttributeError, OverflowError, struct.error)


def _text(v):
    if not isinstance(v, str):
        raise TypeError(f"expected a str, got {type(v).__name__}")
    return v


def _as_bool(v):
    # A text or any other object is refused rather than taken for its truth:
    # hold_deadman("no") must not squeeze the deadman.
    if v is True or v is False or (type(v) is int and v in (0, 1)):
        return 1 if v else 0
    raise TypeError(f"expected a bool, got {type(v).__name__}")


def _as_float(v):
    if type(v) is float:
        return v
    if isinstance(v, (str, bytes)) or not hasattr(v, "__float__"):
        raise TypeError(f"expected a float, got {type(v).__name__}")
    return float(v)


@functools.lru_cache(maxsize=None)
def scalar_lowering(type_text):
    """A scalar argument as ctypes takes it, checked first: ctypes would
    refuse a wrong type without naming the argument, and wrap an integer
    out of its type's range without a word."""
    if type_text == "bool":
        return _as_bool
    if type_text == "f64":
        return _as_float
    lo, hi = _codec.RANGES[type_text]

    def as_int(v):
        if type(v) is not int:
            if isinstance(v, (float, str, bytes)) or not hasattr(v, "__index__"):
                raise TypeError(f"expected an int, got {type(v).__name__}")
            v = v.__index__()
        if not lo <= v <= hi:
            raise ValueError(f"{v} is out of the range {lo} to {hi}")
        return v

    return as_int
