"""The serialised form of the binding interface's values.

Big-endian numbers, an f64 as its bit pattern, strings and counts behind a
signed 32-bit length, optionals behind a tag byte, records as their fields in
declared order, enumerations and the error as an index counted from 1. The
record and enumeration classes are built from the manifest (interface.json),
never written by hand, so they follow the library's declaration table.
"""

import dataclasses
import enum
import functools
import struct

_INT = {
    "u8": struct.Struct(">B"),
    "u32": struct.Struct(">I"),
    "i32": struct.Struct(">i"),
    "u64": struct.Struct(">Q"),
    "i64": struct.Struct(">q"),
    "f64": struct.Struct(">d"),
}
_MAX_COUNT = 2147483647
_PACKAGE = __name__.rpartition(".")[0]


class DecodeError(ValueError):
    """Bytes that do not read as the expected value; the text says why."""


class TeleopError(Exception):
    """The library's one error: `kind` is the variant's name, `msg` its text."""

    _PREFIX = {"Transport": "transport: ", "Config": "config: ", "Driver": "driver: ", "Io": "io: "}

    def __init__(self, kind, msg):
        super().__init__(kind, msg)
        self.kind = kind
        self.msg = msg

    def __str__(self):
        return self._PREFIX.get(self.kind, "") + self.msg

    def __eq__(self, other):
        return isinstance(other, TeleopError) and (self.kind, self.msg) == (other.kind, other.msg)

    def __hash__(self):
        return hash((self.kind, self.msg))


@functools.lru_cache(maxsize=None)
def parse_type(text):
    """'optional<map<string,f64>>' -> ('optional', ('map', 'string', 'f64'))."""
    node, rest = _parse(text.replace(" ", ""))
    if rest:
        raise ValueError(f"trailing text in type {text!r}")
    return node


def _parse(s):
    i = 0
    while i < len(s) and (s[i].isalnum() or s[i] == "_"):
        i += 1
    name, rest = s[:i], s[i:]
    if not name:
        raise ValueError(f"no type name at {s!r}")
    if not rest.startswith("<"):
        return name, rest
    args = []
    rest = rest[1:]
    while True:
        arg, rest = _parse(rest)
        args.append(arg)
        if rest.startswith(","):
            rest = rest[1:]
            continue
        if not rest.startswith(">"):
            raise ValueError(f"unclosed type arguments at {rest!r}")
        return (name, *args), rest[1:]


class Reader:
    """A cursor over bytes that checks what is left before every read."""

    def __init__(self, data):
        self.data = memoryview(data)
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def need(self, n):
        if self.left() < n:
            raise DecodeError(f"not enough bytes remaining in buffer ({self.left()} < {n})")

    def number(self, kind):
        s = _INT[kind]
        self.need(s.size)
        (v,) = s.unpack_from(self.data, self.pos)
        self.pos += s.size
        return v

    def count(self):
        n = self.number("i32")
        if n < 0:
            raise DecodeError(f"negative count or length in buffer ({n})")
        return n

    def take(self, n):
        self.need(n)
        b = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return b


class Codec:
    """Reads and writes every type the manifest declares."""

    def __init__(self, manifest):
        self.records = {}
        self.enums = {}
        self._fields = {}
        self._error_variants = []
        for e in manifest["enums"]:
            cls = enum.IntEnum(e["name"], [(v, i + 1) for i, v in enumerate(e["variants"])], module=_PACKAGE)
            self.enums[e["name"]] = cls
        for err in manifest["errors"]:
            if err["name"] != "TeleopError":
                raise ValueError(f"unknown error type {err['name']}")
            self._error_variants = [v["name"] for v in err["variants"]]
        for r in manifest["records"]:
            self._fields[r["name"]] = [(f["name"], parse_type(f["type"])) for f in r["fields"]]
            members = []
            for f in r["fields"]:
                if "default" in f:
                    members.append((f["name"], object, dataclasses.field(default=self._default(f))))
                else:
                    members.append((f["name"], object))
            cls = dataclasses.make_dataclass(r["name"], members, kw_only=True)
            cls.__module__ = _PACKAGE
            self.records[r["name"]] = cls

    def _default(self, field):
        value = field["default"]
        kind = parse_type(field["type"])
        if kind == "f64" and value is not None:
            return float(value)
        return value

    # ---- whole values ----

    def encode(self, type_text, value):
        out = bytearray()
        self.write(out, parse_type(type_text), value)
        return bytes(out)

    def decode(self, type_text, data):
        r = Reader(data)
        v = self.read(r, parse_type(type_text))
        if r.left():
            raise DecodeError(f"junk data left in buffer after lifting (count: {r.left()})")
        return v

    # ---- one value ----

    def write(self, out, t, v):
        if isinstance(t, tuple):
            kind = t[0]
            if kind == "optional":
                if v is None:
                    out.append(0)
                else:
                    out.append(1)
                    self.write(out, t[1], v)
            elif kind == "sequence":
                out += _count(len(v))
                for x in v:
                    self.write(out, t[1], x)
            elif kind == "map":
                out += _count(len(v))
                for k, x in v.items():
                    self.write(out, t[1], k)
                    self.write(out, t[2], x)
            else:
                raise ValueError(f"unknown type {t!r}")
        elif t == "bool":
            if not isinstance(v, bool):
                raise TypeError(f"expected bool, got {v!r}")
            out.append(1 if v else 0)
        elif t in _INT:
            out += _INT[t].pack(v)
        elif t == "string":
            b = v.encode("utf-8")
            out += _count(len(b))
            out += b
        elif t == "bytes":
            out += _count(len(v))
            out += bytes(v)
        elif t in self.enums:
            out += _INT["i32"].pack(int(self.enums[t](v)))
        elif t in self._fields:
            for name, ft in self._fields[t]:
                self.write(out, ft, getattr(v, name))
        elif t == "TeleopError":
            out += _INT["i32"].pack(self._error_variants.index(v.kind) + 1)
            self.write(out, "string", v.msg)
        else:
            raise ValueError(f"unknown type {t!r}")

    def read(self, r, t):
        if isinstance(t, tuple):
            kind = t[0]
            if kind == "optional":
                tag = r.number("u8")
                if tag == 0:
                    return None
                if tag != 1:
                    raise DecodeError("unexpected tag byte for Option")
                return self.read(r, t[1])
            if kind == "sequence":
                return [self.read(r, t[1]) for _ in range(r.count())]
            if kind == "map":
                m = {}
                for _ in range(r.count()):
                    k = self.read(r, t[1])
                    m[k] = self.read(r, t[2])  # a repeated key keeps the later value
                return m
            raise ValueError(f"unknown type {t!r}")
        if t == "bool":
            b = r.number("u8")
            if b > 1:
                raise DecodeError("unexpected byte for Boolean")
            return b == 1
        if t in _INT:
            return r.number(t)
        if t == "string":
            raw = r.take(r.count())
            try:
                return raw.decode("utf-8")
            except UnicodeDecodeError as e:
                raise DecodeError(f"invalid UTF-8 in string at byte {e.start}") from None
        if t == "bytes":
            return r.take(r.count())
        if t in self.enums:
            cls = self.enums[t]
            i = r.number("i32")
            if not 1 <= i <= len(cls):
                raise DecodeError(f"Invalid {t} enum value: {i}")
            return cls(i)
        if t in self._fields:
            return self.records[t](**{name: self.read(r, ft) for name, ft in self._fields[t]})
        if t == "TeleopError":
            i = r.number("i32")
            if not 1 <= i <= len(self._error_variants):
                raise DecodeError(f"Invalid TeleopError enum value: {i}")
            return TeleopError(self._error_variants[i - 1], self.read(r, "string"))
        raise ValueError(f"unknown type {t!r}")


def _count(n):
    if n > _MAX_COUNT:
        raise OverflowError(f"{n} items or bytes exceed the interface's limit of {_MAX_COUNT}")
    return _INT["i32"].pack(n)


def fnv1a16(text):
    """FNV-1a 32 over the UTF-8 bytes of `text`, folded to 16 bits."""
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return (h >> 16) ^ (h & 0xFFFF)
