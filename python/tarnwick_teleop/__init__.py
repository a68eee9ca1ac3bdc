"""The Python host of the tarnwick teleoperation library.

Importing the package loads the library, checks that it speaks the
interface this package was built against (contract version and one
checksum per callable) and builds the record and enumeration classes from
that interface's manifest.
"""

from . import _callbacks, _codec, _lib, _objects
from ._codec import DecodeError, TeleopError
from ._lib import InternalError

manifest = _lib.load_manifest()
codec = _codec.Codec(manifest)
library = _lib.Library(_lib.load_library(), codec)
_lib.bind(library.lib, manifest)
_callbacks.register(library, manifest)

globals().update(codec.records)
globals().update(codec.enums)


objects = _objects.object_classes(library, manifest)
globals().update(objects)
for _item in manifest["functions"]:
    globals()[_item["name"]] = _objects.free_function(library, _item)
del _item

# Demo settings; they read the record classes above.
from ._settings import follower_settings, leader_settings, recorder_settings  # noqa: E402
from . import sim  # noqa: E402

__all__ = ["DecodeError", "InternalError", "TeleopError", "codec", "library", "manifest", "sim",
           "follower_settings", "leader_settings", "recorder_settings",
           *codec.records, *codec.enums, *objects, *(f["name"] for f in manifest["functions"])]
