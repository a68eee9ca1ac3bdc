"""The library's objects and free functions as Python callables, generated
from the manifest with the exports' own argument names.

An object holds one reference (its handle). Every method call clones it and
hands the clone in, since a method export consumes the reference it is
given; the object's own reference goes with `close()` or, at the latest,
when the object is collected, through one `weakref.finalize`.

The recorder's export `close(reason)` ends its recording session; in Python
it is `close_session(reason)`, because `close()` is the object's own,
idempotent release, as for files and sockets."""

import asyncio
import ctypes
import inspect
import itertools
import logging
import threading
import weakref

from . import _codec, _lib
from ._purposes import PURPOSES

_log = logging.getLogger(__name__)

# Manifest method names that a Python object keeps for itself, and the name
# each export goes by instead.
RENAMED = {"close": "close_session"}


def _signature(item, receiver):
    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)] if receiver else []
    params += [inspect.Parameter(a["name"], inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in item["args"]]
    return inspect.Signature(params)


_SCALAR_WORDS = {"string": "str", "bool": "bool", "f64": "float", "bytes": "bytes",
                 **{t: "int" for t in ("u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64")}}


def python_type(type_text):
    """A manifest type as Python spells it: 'optional<map<string,f64>>' ->
    'dict[str, float] | None'."""
    if type_text.startswith("callback "):  # a host object: the class that documents it
        return type_text[len("callback "):]
    return _spelled(_codec.parse_type(type_text))


def _spelled(t):
    if isinstance(t, tuple):
        inner = [_spelled(x) for x in t[1:]]
        if t[0] == "optional":
            return f"{inner[0]} | None"
        return f"{'list' if t[0] == 'sequence' else 'dict'}[{', '.join(inner)}]"
    return _SCALAR_WORDS.get(t, t)


# The handles whose methods need a session share one not-connected text.
# These make or end the session instead, or (request_episode) fail only on
# their arguments and do nothing without a session.
_SESSION_OWNERS = ("FollowerHandle", "LeaderHandle")
_SESSIONLESS = ("new", "connect", "connect_async", "disconnect", "disconnect_async", "request_episode")


def describe(item, owner=None, name=None):
    """The docstring of one export: its call with Python types, what it
    does, whether it waits and what it raises."""
    args = ", ".join(f"{a['name']}: {python_type(a['type'])}" for a in item["args"])
    if item["kind"] == "constructor":
        head = f"{owner}({args}) -> {owner}"
    else:
        result = "None" if item["result"] is None else python_type(item["result"])
        head = f"{owner + '.' if owner else ''}{name or item['name']}({args}) -> {result}"
    raises = []
    if item.get("async"):
        raises.append("A coroutine: the call runs on the library's own threads while the event loop polls it; "
                      "cancelled, it is cancelled in the library too.")
    if item["error"]:
        raises.append("Raises TeleopError when it fails; its `kind` says how (Transport, Config, Driver, Io, State, "
                      "NotAligned or Api) and str() gives its text.")
        if owner in _SESSION_OWNERS and item["name"] not in _SESSIONLESS:
            # One text for every method that needs the session, whatever the method is called.
            raises.append("Before connect() and after disconnect() it raises State \"call connect() before "
                          "tick()\", whatever the method.")
    if item["args"]:
        raises.append("Raises TypeError or ValueError, naming the argument, for a value of the wrong type or range.")
    if item["kind"] == "constructor":
        raises.append("Any method raises InternalError for a failure inside the library, or of a host object it "
                      "called (the text names the host's method).")
        raises += [f"`{a['name']}` is described by help(tarnwick_teleop.{a['type'][len('callback '):]})."
                   for a in item["args"] if a["type"].startswith("callback ")]
    return "\n\n".join(p for p in (head, PURPOSES.get((owner, item["name"])), "\n".join(raises)) if p)


def _bound_args(sig, item, args, kwargs):
    try:
        bound = sig.bind(*args, **kwargs)
    except TypeError as e:
        raise TypeError(f"{item['name']}: {e}") from None
    return bound.args


def free_function(library, item):
    sig = _signature(item, receiver=False)

    def call(*args, **kwargs):
        return library.call(item, *_bound_args(sig, item, args, kwargs))

    call.__name__ = call.__qualname__ = item["name"]
    call.__doc__ = describe(item)
    call.__signature__ = sig
    return call


def _release(library, free, handle, kind):
    st = _lib.CallStatus()
    try:
        free(handle, ctypes.byref(st))
        library.check(st)
    except Exception:  # noqa: BLE001 - a finalizer has nobody to raise to
        _log.exception("release of %s %d failed", kind, handle)


# Every object not yet collected, closed together as the interpreter exits.
_live = weakref.WeakSet()


def close_all():
    """Releases the reference of every object still open, on this thread
    while the interpreter still runs host code (an arm's disconnect, say)."""
    for obj in list(_live):
        try:
            obj.close()
        except Exception:  # noqa: BLE001 - at exit there is nobody to raise to
            _log.exception("close of %r at exit failed", obj)


class LibraryObject:
    """One reference to a library object. Subclasses are generated per object."""

    _name = None

    def _construct(self, *args, **kwargs):
        cls = type(self)
        handle = cls._library.call(cls._constructor, *_bound_args(cls._new_sig, cls._constructor, args, kwargs))
        self._handle = handle
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, _release, cls._library, cls._free, handle, cls._name)
        _live.add(self)

    def _reference(self):
        """A new reference for one call; refused once the object is closed."""
        with self._lock:
            if not self._finalizer.alive:
                raise ValueError(f"{self._name} is closed")
            st, ref = _status()
            handle = self._clone(self._handle, ref)
            if st.code:
                _fail(self._library, st)
            return handle

    def close(self):
        """Releases this object's reference; later calls raise ValueError. The
        library object goes with its last reference, a call still running on
        another thread keeping its own. Idempotent."""
        with self._lock:
            detached = self._finalizer.detach()
        if detached is not None:
            _, fn, args, _ = detached
            fn(*args)

    @property
    def closed(self):
        return not self._finalizer.alive

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<{self._name} {'closed' if self.closed else hex(self._handle)}>"


# One CallStatus per thread, reused by the calls on the hot path; a failure
# moves its error buffer out and clears it before raising.
_local = threading.local()


def _status():
    try:
        return _local.status
    except AttributeError:
        st = _lib.CallStatus()
        _local.status = (st, ctypes.byref(st))
        return _local.status


def _fail(library, st):
    failed = _lib.CallStatus(st.code, st.error_buf)
    st.code = 0
    st.error_buf = _lib.ByteBuffer()
    library.check(failed)


def _fast_tick(library, item):
    """FollowerHandle.tick, the call a host makes hundreds of times a second:
    positional argument, the thread's CallStatus, a plan with no target and
    no events (the common period) built without the codec, and any other plan,
    target and events together, read from its one buffer by the codec's
    compiled reader."""
    fn = getattr(library.lib, item["symbol"])
    free = library.lib.tarnwick_teleop_ffi_buffer_free
    string_at = ctypes.string_at
    plan = library.codec.records["TickPlan"]
    decode = library.codec.decoder("TickPlan")
    empty_tail = b"\0\0\0\0"  # no target (tag 0) ... an event count of 0
    lower = _lib.scalar_lowering(item["args"][0]["type"])

    def tick(self, now_us):
        try:
            now_us = lower(now_us)
        except _lib.WRONG_VALUE:
            # Refused before a reference is taken for the call.
            raise library.argument_error(item, 0, now_us) or TypeError(f"tick: now_us {now_us!r}") from None
        st, ref = _status()
        raw = fn(self._reference(), now_us, ref)
        n = raw.length
        data = string_at(raw.data, n) if n else b""
        if raw.capacity:
            free(raw, ref)
        if st.code:
            _fail(library, st)
        if n == 7 and data[0] == 0 and data[3:] == empty_tail:
            return plan(target=None, write_ok=data[1] == 1, observed=data[2] == 1, events=[])
        return decode(data)

    return tick


_FAST = {("FollowerHandle", "tick"): _fast_tick}


def _owner(library, lower):
    return next((o for o in library.object_names if o.lower() == lower), lower)


def _method(library, item):
    owner = item["signature"].split(" ", 1)[1].split(".", 1)[0]
    fast = next((make for (o, name), make in _FAST.items() if o.lower() == owner and name == item["name"]), None)
    if fast is not None:
        method = fast(library, item)
        method.__name__ = method.__qualname__ = item["name"]
        method.__doc__ = describe(item, owner=_owner(library, owner))
        method.__signature__ = _signature(item, receiver=True)
        return method
    sig = _signature(item, receiver=True)

    def method(self, *args, **kwargs):
        values = _bound_args(sig, item, (self, *args), kwargs)[1:]
        return library.call(item, *values, receiver=self._reference())

    method.__name__ = method.__qualname__ = RENAMED.get(item["name"], item["name"])
    method.__doc__ = describe(item, _owner(library, owner), method.__name__)
    method.__signature__ = sig
    return method


# Polls waiting for their continuation: data value -> (loop, asyncio future).
# The continuation runs on whichever thread wakes the call (a pool thread of
# the library, or the loop's own inside poll) and only hands the code over
# to the loop's thread.
_pending = {}
_pending_lock = threading.Lock()
_poll_ids = itertools.count(1)


def _deliver(fut, code):
    if not fut.done():
        fut.set_result(code)


@_lib.CONTINUATION
def _continuation(data, code):
    try:
        with _pending_lock:
            entry = _pending.pop(data, None)
        if entry is not None:
            loop, fut = entry
            loop.call_soon_threadsafe(_deliver, fut, code)
    except BaseException:  # noqa: BLE001 - nothing may unwind into the library
        _log.exception("continuation of poll %d failed", data)


async def _drive(library, future):
    """Polls a pending call from the loop's thread until it is ready, then
    collects its outcome; cancelled, it cancels the call and collects code 3.
    The call's handle is freed exactly once, whatever happens."""
    lib = library.lib
    loop = asyncio.get_running_loop()
    try:
        while True:
            fut = loop.create_future()
            key = next(_poll_ids)
            with _pending_lock:
                _pending[key] = (loop, fut)
            lib.tarnwick_teleop_ffi_future_poll_void(future, _continuation, key)
            try:
                code = await fut
            except asyncio.CancelledError:
                lib.tarnwick_teleop_ffi_future_cancel_void(future)
                st = _lib.CallStatus()
                lib.tarnwick_teleop_ffi_future_complete_void(future, ctypes.byref(st))
                if st.code != 0:
                    library.take(st.error_buf)
                raise
            finally:
                with _pending_lock:
                    _pending.pop(key, None)
            if code == 0:
                break
        st = _lib.CallStatus()
        lib.tarnwick_teleop_ffi_future_complete_void(future, ctypes.byref(st))
        library.check(st)
    finally:
        lib.tarnwick_teleop_ffi_future_free_void(future)


def _async_method(library, item):
    start = getattr(library.lib, item["symbol"])

    async def method(self):
        future = start(self._reference())  # the reference passes to the call
        await _drive(library, future)

    method.__name__ = method.__qualname__ = item["name"]
    method.__doc__ = describe(item, owner=_owner(library, item["signature"].split(" ", 1)[1].split(".", 1)[0]))
    return method


def object_class(library, spec):
    """The Python class of one manifest object: its constructor (`new`) as
    the class call, its methods, and its asynchronous methods as coroutines."""
    lower = spec["name"].lower()
    lib = library.lib
    clone = getattr(lib, f"tarnwick_teleop_ffi_fn_clone_{lower}")
    free = getattr(lib, f"tarnwick_teleop_ffi_fn_free_{lower}")
    status = ctypes.POINTER(_lib.CallStatus)
    clone.argtypes, clone.restype = [ctypes.c_uint64, status], ctypes.c_uint64
    free.argtypes, free.restype = [ctypes.c_uint64, status], None
    constructor = next(c for c in spec["constructors"] if c["name"] == "new")
    members = {
        "__doc__": describe(constructor, owner=spec["name"]),
        "_name": spec["name"],
        "_library": library,
        "_constructor": constructor,
        "_new_sig": _signature(constructor, receiver=False),
        "_clone": staticmethod(clone),
        "_free": staticmethod(free),
    }
    new_sig = _signature(constructor, receiver=True)

    def __init__(self, *args, **kwargs):
        self._construct(*args, **kwargs)

    __init__.__signature__ = new_sig
    members["__init__"] = __init__
    for m in spec.get("methods", []):
        fn = _async_method(library, m) if m.get("async") else _method(library, m)
        members[fn.__name__] = fn
    return type(spec["name"], (LibraryObject,), members)


def object_classes(library, manifest):
    return {o["name"]: object_class(library, o) for o in manifest["objects"] if o.get("constructors")}
