"""The Python host of the tarnwick teleoperation library.

Importing the package loads the library, checks that it speaks the
interface this package was built against (contract version and one
checksum per callable) and builds the record and enumeration classes from
that interface's manifest.

Rates are the host's: a FollowerHandle runs one control period per
`tick()`, and a LeaderHandle sends at most one joint command per `tick()`,
so the rate at which the host ticks a leader is its command rate.
`LeaderSettings.publish_hz` paces only the leader's statistics.

The objects a host hands the handles, its arm and its operator's device,
are described by `ArmCallbacks` and `OperatorCallbacks` (and an RPC handler
and cloud hooks by `RpcCallback` and `CloudHooks`): `help()` on each says
which methods to define, what each takes and returns, and what raising means.
"""

import atexit
import ctypes

from . import _callbacks, _codec, _lib, _objects
from ._codec import DecodeError, TeleopError
from ._lib import InternalError
from ._protocols import ArmCallbacks, CloudHooks, OperatorCallbacks, RpcCallback

manifest = _lib.load_manifest()
codec = _codec.Codec(manifest)
library = _lib.Library(_lib.load_library(), codec)
library.object_names = tuple(o["name"] for o in manifest["objects"])
library.interfaces = {i["name"]: tuple(m["name"] for m in sorted(i["methods"], key=lambda m: m["slot"]))
                      for i in manifest["callback_interfaces"]}
_lib.bind(library.lib, manifest)
_callbacks.register(library, manifest)

globals().update(codec.records)
globals().update(codec.enums)


objects = _objects.object_classes(library, manifest)
globals().update(objects)


@atexit.register
def _exit():
    # Objects still open go first, while their hosts' code can run; then the
    # library is told that no host code runs any more: a call still running
    # on its threads (a connect on the pool) fails and releases nothing,
    # rather than entering an interpreter that is being torn down.
    _objects.close_all()
    _callbacks.host_gone()


# A pending call's continuation, like the callback tables, stays valid past
# the interpreter's teardown.
ctypes.pythonapi.Py_IncRef(ctypes.py_object(_objects._continuation))
for _item in manifest["functions"]:
    globals()[_item["name"]] = _objects.free_function(library, _item)
del _item

# Demo settings; they read the record classes above.
from ._settings import follower_settings, leader_settings, recorder_settings  # noqa: E402
from . import sim  # noqa: E402

__all__ = ["DecodeError", "InternalError", "TeleopError", "codec", "library", "manifest", "sim",
           "ArmCallbacks", "OperatorCallbacks", "RpcCallback", "CloudHooks",
           "follower_settings", "leader_settings", "recorder_settings",
           *codec.records, *codec.enums, *objects, *(f["name"] for f in manifest["functions"])]
