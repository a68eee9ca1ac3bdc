"""Host objects the library calls back: one table of C function pointers per
callback interface, registered once per process, and a registry of the odd
handles that name Python objects. Nothing raised here reaches ctypes."""

import ctypes
import itertools
import logging
import threading

from . import _lib
from ._codec import TeleopError

_log = logging.getLogger(__name__)

_STATUS = ctypes.POINTER(_lib.CallStatus)
_RESULT = ctypes.POINTER(_lib.ByteBuffer)
_FREE = ctypes.CFUNCTYPE(None, ctypes.c_uint64)
_CLONE = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)


class Registry:
    """Odd handles (2n + 1) to objects; each handle is one reference."""

    def __init__(self):
        self._lock = threading.Lock()
        self._objects = {}
        self._next = itertools.count()

    def add(self, obj):
        with self._lock:
            handle = 2 * next(self._next) + 1
            self._objects[handle] = obj
            return handle

    def get(self, handle):
        # One read of the dict is atomic; the lock orders the changes.
        return self._objects[handle]

    def clone(self, handle):
        return self.add(self.get(handle))

    def free(self, handle):
        with self._lock:
            return self._objects.pop(handle, None) is not None

    def __len__(self):
        with self._lock:
            return len(self._objects)


registry = Registry()


def _arg_type(type_text):
    return ctypes.c_int8 if type_text == "bool" else _lib.ByteBuffer


def _free(handle):
    try:
        if not registry.free(handle):
            _log.error("free of unknown host handle %d", handle)
    except BaseException:  # noqa: BLE001 - nothing may unwind into the library
        _log.exception("free of host handle %d failed", handle)


def _clone(handle):
    try:
        return registry.clone(handle)
    except BaseException:  # noqa: BLE001
        _log.exception("clone of host handle %d failed", handle)
        return 0


class _Tables:
    """The four tables and every CFUNCTYPE object behind them, kept for the
    process's life: the library holds their addresses."""

    def __init__(self, library, manifest):
        self.library = library
        self.keep = []
        for interface in manifest["callback_interfaces"]:
            methods = sorted(interface["methods"], key=lambda m: m["slot"])
            fields = [("free", _FREE), ("clone", _CLONE)]
            slots = [_FREE(_free), _CLONE(_clone)]
            for m in methods:
                proto = ctypes.CFUNCTYPE(None, ctypes.c_uint64, *[_arg_type(a["type"]) for a in m["args"]],
                                         _RESULT, _STATUS)
                fields.append((m["name"], proto))
                slots.append(proto(self._wrapper(interface["name"], m)))
            table_type = type(interface["name"] + "Table", (ctypes.Structure,), {"_fields_": fields})
            table = table_type(*slots)
            register = getattr(library.lib, "tarnwick_teleop_ffi_fn_init_callback_vtable_" + interface["name"].lower())
            register.argtypes = [ctypes.c_void_p]
            register.restype = None
            register(ctypes.addressof(table))
            self.keep.append((table, slots, register))

    def unregister(self):
        """Registers no table at all: the library then refuses every host
        call ("the host's callback table pointer is not set") and skips
        every release, instead of entering an interpreter that is going."""
        for _, _, register in self.keep:
            register(None)

    def _wrapper(self, interface, method):
        library = self.library
        name = method["name"]
        label = f"{interface}.{name}"
        declared = method["error"] is not None
        lifts = [_lift(library, a["type"]) for a in method["args"]]
        result = method["result"]
        lower = None if result is None else _lower(library, result)
        get = registry.get

        def store(value, result_ptr, status_ptr):
            if lower is None:
                return
            try:
                result_ptr[0] = lower(value)
            except BaseException as e:  # noqa: BLE001 - nothing may unwind into the library
                _failed(library, status_ptr, _result_error(library, label, result, value, e), label, False)

        # The library calls these on every period: one per arity, so that no
        # argument list is built for the common ones.
        if not lifts:
            def slot(handle, result_ptr, status_ptr):
                try:
                    value = getattr(get(handle), name)()
                except BaseException as e:  # noqa: BLE001
                    return _failed(library, status_ptr, e, label, declared)
                store(value, result_ptr, status_ptr)
        elif len(lifts) == 1:
            lift = lifts[0]

            def slot(handle, arg, result_ptr, status_ptr):
                try:
                    arg = lift(arg)  # first: it takes the buffer over
                    value = getattr(get(handle), name)(arg)
                except BaseException as e:  # noqa: BLE001
                    return _failed(library, status_ptr, e, label, declared)
                store(value, result_ptr, status_ptr)
        else:
            def slot(handle, *rest):
                *raw, result_ptr, status_ptr = rest
                try:
                    values = [lift(v) for lift, v in zip(lifts, raw)]  # first: each takes its buffer over
                    value = getattr(get(handle), name)(*values)
                except BaseException as e:  # noqa: BLE001
                    return _failed(library, status_ptr, e, label, declared)
                store(value, result_ptr, status_ptr)

        return slot


def _lift(library, type_text):
    """What a callback receives for an argument of this type."""
    if type_text == "bool":
        return lambda v: v == 1
    take = library.take
    if type_text == "string":
        return lambda v: take(v).decode("utf-8", "replace")
    decode = library.codec.decoder(type_text)
    return lambda v: decode(take(v))


def _lower(library, type_text):
    """The library buffer a callback's result of this type goes back in."""
    buffer = library.buffer
    if type_text == "string":
        return lambda value: buffer(value.encode("utf-8"))
    encode = library.codec.encoder(type_text)
    return lambda value: buffer(encode(value))


class _ResultError(Exception):
    """A callback's result the library cannot take; its text says whose and why."""


def _result_error(library, label, type_text, value, e):
    try:
        found = library.codec.problem(type_text, value)
    except Exception:  # noqa: BLE001 - the value's own failure is the one to tell
        found = None
    if found is None:
        return _ResultError(f"{label} returned a result the library cannot take: {e}")
    _, where, text = found
    return _ResultError(f"{label} returned a result the library cannot take: {where.lstrip('.') or 'the result'} {text}")


def _failed(library, status_ptr, e, label, declared):
    """Reports a callback's failure: a TeleopError from a method that declares
    it as the error value it is; anything else as the host's failure, in a
    text that names the method, since the library's own words cannot."""
    if declared and isinstance(e, TeleopError):
        _fail(library, status_ptr, 1, lambda: library.codec.encode("TeleopError", e))
    elif isinstance(e, _ResultError):
        _fail(library, status_ptr, 2, lambda: str(e).encode("utf-8", "replace"))
    else:
        _fail(library, status_ptr, 2, lambda: f"{label} raised {e!r}".encode("utf-8", "replace"))


def _fail(library, status_ptr, code, payload):
    try:
        status_ptr[0].error_buf = library.buffer(payload())
    except BaseException:  # noqa: BLE001
        _log.exception("cannot report a callback failure")
        code = 2
    status_ptr[0].code = code


_tables = None
_tables_lock = threading.Lock()


def register(library, manifest):
    """Registers the four tables once per process; every Library passes its
    host objects through the one registry."""
    global _tables
    with _tables_lock:
        if _tables is None:
            _tables = _Tables(library, manifest)
            # The tables and their functions outlive the interpreter's own
            # teardown: a library thread that read a table just before
            # `host_gone` must find its functions still there.
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(_tables))
    library.adopt = registry.add
    library.disown = registry.free


def host_gone():
    """As the interpreter exits: no host call or release from now on."""
    with _tables_lock:
        if _tables is not None:
            _tables.unregister()
