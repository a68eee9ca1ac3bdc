"""The serialised form of the binding interface's values.

Big-endian numbers, an f64 as its bit pattern, strings and counts behind a
signed 32-bit length, optionals behind a tag byte, records as their fields in
declared order, enumerations and the error as an index counted from 1. The
record and enumeration classes are built from the manifest (interface.json),
never written by hand, so they follow the library's declaration table.

Every type has two readers and two writers. `read` and `write` walk a value
one scalar at a time and carry the exact failure texts the library uses.
`encode` and `decode` run functions compiled once per type, which move each
run of fixed-size scalars with one precompiled `struct` format and keep the
layout of the last string-keyed map they saw; on any failure they hand the
whole value to the walk, so a refusal reads as it always has.
"""

import dataclasses
import enum
import functools
import keyword
import struct
import textwrap

from ._fields import FIELDS

_INT = {
    "u8": struct.Struct(">B"),
    "u32": struct.Struct(">I"),
    "i32": struct.Struct(">i"),
    "u64": struct.Struct(">Q"),
    "i64": struct.Struct(">q"),
    "f64": struct.Struct(">d"),
}
_MAX_COUNT = 2147483647
# The values each integer type holds; ctypes would wrap any other silently.
RANGES = {"u8": (0, 2**8 - 1), "u32": (0, 2**32 - 1), "i32": (-2**31, 2**31 - 1), "u64": (0, 2**64 - 1),
          "i64": (-2**63, 2**63 - 1)}
# Struct codes of the plain numbers; bool and the enumerations are fixed-size
# too but need a check or a conversion beside their code.
_CODES = {"u8": "B", "u32": "I", "i32": "i", "u64": "Q", "i64": "q", "f64": "d"}
_I32 = struct.Struct(">i")
# A string-keyed map of at most this many entries has its layout remembered.
_LAYOUT_ENTRIES = 64
_PACKAGE = __name__.rpartition(".")[0]


def record_doc(name, generated):
    """A record class's docstring: what it is and what each field holds
    (from _fields), after the generated signature; the signature alone for a
    record _fields does not describe."""
    if name not in FIELDS:
        return generated
    summary, fields = FIELDS[name]
    lines = [generated, "", *textwrap.wrap(summary, 80), "", "Fields:"]
    for field, text in fields.items():
        lines.extend(textwrap.wrap(f"{field}: {text}", 76, initial_indent="    ", subsequent_indent="        "))
    return "\n".join(lines)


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
        self._readers = {}
        self._writers = {}
        self._layouts = {}
        self._decoders = {}
        self._encoders = {}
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
            cls.__doc__ = record_doc(r["name"], cls.__doc__)
            self.records[r["name"]] = cls

    def _default(self, field):
        value = field["default"]
        kind = parse_type(field["type"])
        if kind == "f64" and value is not None:
            return float(value)
        return value

    # ---- whole values ----

    def encode(self, type_text, value):
        encode = self._encoders.get(type_text) or self.encoder(type_text)
        return encode(value)

    def decode(self, type_text, data):
        decode = self._decoders.get(type_text) or self.decoder(type_text)
        return decode(data)

    def encoder(self, type_text):
        """The compiled encoding of one type: value -> bytes."""
        write = self._writer(parse_type(type_text))
        walk = self.encode_walk

        def encode(value):
            out = bytearray()
            try:
                write(out, value)
            except Exception:  # noqa: BLE001 - the walk raises what the value deserves
                return walk(type_text, value)
            return bytes(out)

        self._encoders[type_text] = encode
        return encode

    def decoder(self, type_text):
        """The compiled decoding of one type: bytes -> value."""
        read = self._reader(parse_type(type_text))
        walk = self.decode_walk

        def decode(data):
            if type(data) is not bytes:
                data = bytes(data)
            try:
                value, end = read(data, 0)
                if end == len(data):
                    return value
            except Exception:  # noqa: BLE001 - the walk says why the bytes are refused
                pass
            return walk(type_text, data)

        self._decoders[type_text] = decode
        return decode

    # The walk: one value at a time, with the library's own failure texts.

    def encode_walk(self, type_text, value):
        out = bytearray()
        try:
            self.write(out, parse_type(type_text), value)
        except (TypeError, ValueError, AttributeError, struct.error) as e:
            # Which field is wrong and what it takes, rather than the words
            # of whatever step refused it.
            found = self.problem(type_text, value)
            if found is None:
                raise
            kind, where, text = found
            raise kind(f"{where.lstrip('.') or 'value'} {text}") from e
        return bytes(out)

    def decode_walk(self, type_text, data):
        r = Reader(data)
        v = self.read(r, parse_type(type_text))
        if r.left():
            raise DecodeError(f"junk data left in buffer after lifting (count: {r.left()})")
        return v

    # ---- what is wrong with a value ----

    def problem(self, type_text, value):
        """Why `value` cannot be written as `type_text`: (exception class,
        where, text), `where` the path inside the value ("" for the value
        itself, ".safety.slew", "[2]"); None when nothing is found."""
        try:
            self._check(parse_type(type_text), value, "")
        except _Problem as p:
            return p.args
        return None

    def expected(self, t):
        """The Python values a type takes, in words."""
        if isinstance(t, tuple):
            if t[0] == "optional":
                return f"{self.expected(t[1])} or None"
            if t[0] == "sequence":
                return f"a list of {_plural(self.expected(t[1]))}"
            if t[0] == "map":
                return f"a dict of {_plural(self.expected(t[1]))} to {_plural(self.expected(t[2]))}"
            return repr(t)
        if t in RANGES:
            lo, hi = RANGES[t]
            return f"an int from {lo} to {hi}"
        words = {"f64": "a float", "bool": "a bool", "string": "a str", "bytes": "bytes"}
        if t in words:
            return words[t]
        if t in self.enums:
            return f"a {t} ({', '.join(f'{t}.{m.name}' for m in self.enums[t])})"
        return f"a {t}"

    def _check(self, t, v, where):
        def refuse(kind=TypeError):
            raise _Problem(kind, where, f"expects {self.expected(t)}, got {_shown(v)}")

        if isinstance(t, tuple):
            if t[0] == "optional":
                try:
                    if v is not None:
                        self._check(t[1], v, where)
                except _Problem as p:
                    if p.args[1] != where:
                        raise
                    refuse(p.args[0])
            elif t[0] == "sequence":
                if isinstance(v, (str, bytes, bytearray, dict, set, frozenset)) or not hasattr(v, "__len__") \
                        or not hasattr(v, "__iter__"):
                    refuse()
                for i, x in enumerate(v):
                    self._check(t[1], x, f"{where}[{i}]")
            elif t[0] == "map":
                if not hasattr(v, "items"):
                    refuse()
                for k, x in v.items():
                    self._check(t[1], k, f"{where} key {_shown(k)}")
                    self._check(t[2], x, f"{where}[{k!r}]")
        elif t in RANGES:
            if isinstance(v, (float, str, bytes)) or not hasattr(v, "__index__"):
                refuse()
            lo, hi = RANGES[t]
            if not lo <= v.__index__() <= hi:
                refuse(ValueError)
        elif t == "f64":
            if isinstance(v, (str, bytes)) or not hasattr(v, "__float__"):
                refuse()
        elif t == "bool":
            if not isinstance(v, bool):
                refuse()
        elif t == "string":
            if not isinstance(v, str):
                refuse()
        elif t == "bytes":
            if not isinstance(v, (bytes, bytearray, memoryview)):
                refuse()
        elif t in self.enums:
            try:
                self.enums[t](v)
            except (TypeError, ValueError):
                refuse(ValueError if isinstance(v, int) else TypeError)
        elif t in self._fields:
            fields = self._fields[t]
            if not all(hasattr(v, name) for name, _ in fields):
                refuse()
            for name, ft in fields:
                self._check(ft, getattr(v, name), f"{where}.{name}")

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

    # ---- compiled readers and writers ----
    #
    # A reader takes (bytes, offset) and returns (value, offset after it); a
    # writer appends a value to a bytearray. Neither words its failures: a
    # short buffer, a bad tag or a wrong type only has to raise, and the walk
    # then reports it in the library's words.

    def _fixed(self, t):
        """(struct code, read conversion, write conversion) of a fixed-size
        type, the conversions None for plain numbers; None for other types."""
        if t in _CODES:
            return _CODES[t], None, None
        if t == "bool":
            return "B", _read_bool, _write_bool
        if isinstance(t, str) and t in self.enums:
            cls = self.enums[t]
            members = tuple(cls)

            def read_enum(i):
                if 1 <= i <= len(members):
                    return members[i - 1]
                raise _Refused

            return "i", read_enum, lambda v: int(cls(v))
        return None

    def _steps(self, name):
        """A record's fields in order as steps: (Struct, names, read
        conversions, write conversions) for each run of fixed-size fields,
        (None, name, type, None) for every other field."""
        steps = []
        run = None
        for field, ft in self._fields[name]:
            fixed = self._fixed(ft)
            if fixed is None:
                run = None
                steps.append([None, field, ft, None])
                continue
            if run is None:
                run = ["", (), (), ()]
                steps.append(run)
            run[0] += fixed[0]
            run[1] += (field,)
            run[2] += (fixed[1],)
            run[3] += (fixed[2],)
        for step in steps:
            if step[0]:
                step[0] = struct.Struct(">" + step[0])
        return steps

    def _reader(self, t):
        read = self._readers.get(t)
        if read is None:
            read = self._readers[t] = self._build_reader(t)
        return read

    def _writer(self, t):
        write = self._writers.get(t)
        if write is None:
            write = self._writers[t] = self._build_writer(t)
        return write

    def _build_reader(self, t):
        fixed = self._fixed(t)
        if fixed is not None:
            s = struct.Struct(">" + fixed[0])
            unpack, size, conv = s.unpack_from, s.size, fixed[1]
            if conv is None:
                return lambda data, p: (unpack(data, p)[0], p + size)
            return lambda data, p: (conv(unpack(data, p)[0]), p + size)
        if t == "string":
            return _read_string
        if t == "bytes":
            return _read_bytes
        if isinstance(t, tuple) and t[0] == "optional":
            inner = self._reader(t[1])

            def read_optional(data, p):
                tag = data[p]
                if tag == 0:
                    return None, p + 1
                if tag != 1:
                    raise _Refused
                return inner(data, p + 1)

            return read_optional
        if isinstance(t, tuple) and t[0] == "sequence":
            return self._sequence_reader(t[1])
        if isinstance(t, tuple) and t[0] == "map":
            return self._map_reader(t[1], t[2])
        if t in self._fields:
            return self._record_reader(t)
        if t == "TeleopError":
            variants = self._error_variants

            def read_error(data, p):
                (i,) = _I32.unpack_from(data, p)
                if not 1 <= i <= len(variants):
                    raise _Refused
                msg, p = _read_string(data, p + 4)
                return TeleopError(variants[i - 1], msg), p

            return read_error
        raise ValueError(f"unknown type {t!r}")

    def _sequence_reader(self, item):
        fixed = self._fixed(item)
        if fixed is not None and fixed[1] is None:
            code, size = fixed[0], struct.calcsize(">" + fixed[0])

            def read_numbers(data, p):
                (n,) = _I32.unpack_from(data, p)
                p += 4
                if not 0 <= n * size <= len(data) - p:
                    raise _Refused
                return list(struct.unpack_from(f">{n}{code}", data, p)), p + n * size

            return read_numbers
        inner = self._reader(item)

        def read_sequence(data, p):
            (n,) = _I32.unpack_from(data, p)
            p += 4
            if n < 0:
                raise _Refused
            out = []
            for _ in range(n):
                v, p = inner(data, p)
                out.append(v)
            return out, p

        return read_sequence

    def _map_reader(self, key, value):
        read_key, read_value = self._reader(key), self._reader(value)

        def read_map(data, p):
            (n,) = _I32.unpack_from(data, p)
            p += 4
            if n < 0:
                raise _Refused
            m = {}
            for _ in range(n):
                k, p = read_key(data, p)
                m[k], p = read_value(data, p)  # a repeated key keeps the later value
            return m, p

        layout = self._layout(key, value)
        if layout is not None:
            layout.read_map = read_map
            return layout.read
        return read_map

    def _layout(self, key, value):
        """The remembered layout of a string-keyed map of plain numbers, one
        per map type and shared by its reader and writer; None for other maps."""
        fixed = self._fixed(value)
        if key != "string" or fixed is None or fixed[1] is not None:
            return None
        return self._layouts.setdefault((key, value), _KeyedLayout(fixed[0]))

    def _record_reader(self, name):
        """One generated function per record: a run of fixed-size fields is one
        unpack, a text is read in line, any other field by its own reader."""
        env = {"_record": self.records[name], "_Refused": _Refused, "_i32": _I32.unpack_from}
        lines = ["def read_record(data, p):"]
        fields = []
        for i, (s, names, spec, _) in enumerate(self._steps(name)):
            if s is None:
                v = f"v{len(fields)}"
                fields.append((names, v))
                if spec == "string":
                    lines += ["    (n,) = _i32(data, p)",
                              "    p += 4",
                              "    end = p + n",
                              "    if n < 0 or end > len(data):",
                              "        raise _Refused",
                              f"    {v} = data[p:end].decode('utf-8')",
                              "    p = end"]
                else:
                    env[f"_read{i}"] = self._reader(spec)
                    lines.append(f"    {v}, p = _read{i}(data, p)")
                continue
            env[f"_unpack{i}"] = s.unpack_from
            vs = [f"v{len(fields) + k}" for k in range(len(names))]
            lines += [f"    {', '.join(vs)}, = _unpack{i}(data, p)", f"    p += {s.size}"]
            for k, (field, conv, v) in enumerate(zip(names, spec, vs)):
                if conv is _read_bool:
                    lines += [f"    if {v} > 1:", "        raise _Refused", f"    {v} = {v} == 1"]
                elif conv is not None:
                    env[f"_conv{i}_{k}"] = conv
                    lines.append(f"    {v} = _conv{i}_{k}({v})")
                fields.append((field, v))
        lines.append(f"    return _record({_keywords(fields)}), p")
        return _generated(lines, env, name, "read_record")

    def _build_writer(self, t):
        fixed = self._fixed(t)
        if fixed is not None:
            pack, conv = struct.Struct(">" + fixed[0]).pack, fixed[2]
            if conv is None:
                def write_number(out, v):
                    out += pack(v)

                return write_number

            def write_converted(out, v):
                out += pack(conv(v))

            return write_converted
        if t == "string":
            return _write_string
        if t == "bytes":
            return _write_bytes
        if isinstance(t, tuple) and t[0] == "optional":
            inner = self._writer(t[1])

            def write_optional(out, v):
                if v is None:
                    out.append(0)
                else:
                    out.append(1)
                    inner(out, v)

            return write_optional
        if isinstance(t, tuple) and t[0] == "sequence":
            return self._sequence_writer(t[1])
        if isinstance(t, tuple) and t[0] == "map":
            return self._map_writer(t[1], t[2])
        if t in self._fields:
            return self._record_writer(t)
        if t == "TeleopError":
            variants = self._error_variants

            def write_error(out, v):
                out += _I32.pack(variants.index(v.kind) + 1)
                _write_string(out, v.msg)

            return write_error
        raise ValueError(f"unknown type {t!r}")

    def _sequence_writer(self, item):
        fixed = self._fixed(item)
        if fixed is not None and fixed[2] is None:
            code = fixed[0]

            def write_numbers(out, v):
                n = len(v)
                out += _count(n)
                out += struct.pack(f">{n}{code}", *v)

            return write_numbers
        inner = self._writer(item)

        def write_sequence(out, v):
            out += _count(len(v))
            for x in v:
                inner(out, x)

        return write_sequence

    def _map_writer(self, key, value):
        write_key, write_value = self._writer(key), self._writer(value)

        def write_map(out, v):
            out += _count(len(v))
            for k, x in v.items():
                write_key(out, k)
                write_value(out, x)

        layout = self._layout(key, value)
        if layout is not None:
            layout.write_map = write_map
            return layout.write
        return write_map

    def _record_writer(self, name):
        """One generated function per record: a run of fixed-size fields is one
        pack, a text is written in line, any other field by its own writer."""
        env = {"_count": _count}
        lines = ["def write_record(out, v):"]
        for i, (s, names, spec, writes) in enumerate(self._steps(name)):
            if s is None:
                if spec == "string":
                    lines += [f"    b = {_attribute(names)}.encode('utf-8')", "    out += _count(len(b))",
                              "    out += b"]
                else:
                    env[f"_write{i}"] = self._writer(spec)
                    lines.append(f"    _write{i}(out, {_attribute(names)})")
                continue
            env[f"_pack{i}"] = s.pack
            values = []
            for k, (field, conv) in enumerate(zip(names, writes)):
                if conv is None:
                    values.append(_attribute(field))
                else:
                    env[f"_conv{i}_{k}"] = conv
                    values.append(f"_conv{i}_{k}({_attribute(field)})")
            lines.append(f"    out += _pack{i}({', '.join(values)})")
        return _generated(lines, env, name, "write_record")


class _Problem(Exception):
    """What `Codec.problem` found: (exception class, where, text)."""


def _shown(v):
    """A value as an error text names it: its type and a short repr."""
    text = repr(v)
    if len(text) > 60:
        text = text[:57] + "..."
    return f"{type(v).__name__} {text}"


def _plural(words):
    """'an int from 0 to 9' -> 'ints from 0 to 9', for the items of a list or dict."""
    first, _, rest = words.partition(" ")
    if first not in ("a", "an"):
        return words
    noun, _, tail = rest.partition(" ")
    return f"{noun}s {tail}".rstrip() if not noun.endswith("s") else rest


class _Refused(Exception):
    """Bytes a compiled reader does not take; the walk words the refusal."""


class _KeyedLayout:
    """A string-keyed map of plain numbers moved with one Struct while its keys
    are those of the last map seen, as joint maps are period after period.
    Any other map goes entry by entry and becomes the one remembered."""

    def __init__(self, code):
        self.code = code
        self.read_map = None  # entry by entry, set by the codec
        self.write_map = None
        # (Struct, the bytes between the values, keys, pack arguments with
        # the values left out), replaced whole so that a call on another
        # thread sees one layout or the other.
        self.last = None

    def remember(self, keys):
        if len(keys) > _LAYOUT_ENTRIES:
            return
        raw = [k.encode("utf-8") for k in keys]
        # Between the values: the count with the first name, then each further
        # name behind its length. Equal bytes there mean the same layout.
        between = [_I32.pack(len(raw)) + (_I32.pack(len(raw[0])) + raw[0] if raw else b"")]
        between += [_I32.pack(len(b)) + b for b in raw[1:]]
        s = struct.Struct(">" + self.code.join(f"{len(b)}s" for b in between) + (self.code if raw else ""))
        args = []
        for b in between:
            args += (b, None)
        self.last = (s, tuple(between), keys, args if raw else args[:1])

    def read(self, data, p):
        last = self.last
        if last is not None and len(data) - p >= last[0].size:
            s, between, keys, _ = last
            vals = s.unpack_from(data, p)
            if vals[0::2] == between:
                return dict(zip(keys, vals[1::2])), p + s.size
        m, end = self.read_map(data, p)
        self.remember(tuple(m))
        return m, end

    def write(self, out, m):
        if type(m) is not dict:
            self.write_map(out, m)
            return
        last = self.last
        keys = tuple(m)
        if last is not None and keys == last[2]:
            args = last[3].copy()
            args[1::2] = m.values()
            out += last[0].pack(*args)
            return
        self.write_map(out, m)
        self.remember(keys)


def _generated(lines, env, record, function):
    exec(compile("\n".join(lines) + "\n", f"<{function} {record}>", "exec"), env)  # noqa: S102 - our own text
    return env[function]


def _attribute(field):
    if field.isidentifier() and not keyword.iskeyword(field):
        return f"v.{field}"
    return f"getattr(v, {field!r})"


def _keywords(fields):
    plain = [f"{field}={v}" for field, v in fields if field.isidentifier() and not keyword.iskeyword(field)]
    other = [f"{field!r}: {v}" for field, v in fields if not (field.isidentifier() and not keyword.iskeyword(field))]
    return ", ".join(plain + ([f"**{{{', '.join(other)}}}"] if other else []))


def _read_bool(b):
    if b > 1:
        raise _Refused
    return b == 1


def _write_bool(v):
    if not isinstance(v, bool):
        raise TypeError(f"expected bool, got {v!r}")
    return v


def _read_string(data, p):
    (n,) = _I32.unpack_from(data, p)
    p += 4
    end = p + n
    if n < 0 or end > len(data):
        raise _Refused
    return data[p:end].decode("utf-8"), end


def _read_bytes(data, p):
    (n,) = _I32.unpack_from(data, p)
    p += 4
    end = p + n
    if n < 0 or end > len(data):
        raise _Refused
    return data[p:end], end


def _write_string(out, v):
    b = v.encode("utf-8")
    out += _count(len(b))
    out += b


def _write_bytes(out, v):
    out += _count(len(v))
    out += bytes(v)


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
