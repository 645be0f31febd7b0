"""How metrics rows become the columns of a Parquet file: the type a column's values share where
every value reads back as what was logged, or text in each value's exact form where they share
none (see the metrics writer).

Values are read by the library's one exact reader: a tensor or a numpy array as its numbers (a
0-d one as its number, so a loss tensor is a float like any other), the containers around them
item by item. The type and the text of a column follow from its values alone, so the file does
not depend on how the rows fell into writes or runs.
"""

from __future__ import annotations

import collections.abc as abc
import datetime
import decimal
import math
import re
import uuid
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from tarnvale import _exact

# pyarrow takes an integer into a float column only within this range, where every one is exact.
_EXACT_INT = 2 ** 53
_INT64 = (-2 ** 63, 2 ** 63 - 1)
# Kinds that pyarrow stores as they are; others (times, lists, ...) it types by inference, which
# is kept only where every value reads back as logged.
_SIMPLE = {"bool", "int", "float", "text"}
# The column pandas writes for an index without a name.
_UNNAMED_INDEX = re.compile(r"__index_level_\d+__")
_NANOSECONDS_PER_DAY = 86_400 * 10 ** 9


def _is_null(value: Any) -> bool:
    return value is None or value is pd.NA or value is pd.NaT


class _Cycle:
    """Where a value met again inside itself stands in its plain form: pyarrow has no type for it
    (given the value itself, it recurses without end), so the column goes to text, where it reads
    as Python prints such a value."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text


class _Plain(_exact.Reader):
    """A value as pyarrow should see it: numbers, text, times, and lists and dicts of them, each
    exactly what was logged. What pyarrow has no exact type for stays as it is: a set, a record,
    an object of another kind (it then goes to text)."""

    def scalar(self, value: Any) -> Any:
        return None if _is_null(value) else value

    def array(self, value: Any, kind: str, array: Any) -> Any:
        return _exact.numbers(array)

    def sequence(self, value: Any, kind: str, items: List[Any]) -> Any:
        return items

    def mapping(self, value: Any, kind: str, pairs: List[Tuple[Any, Any]]) -> Any:
        plain = dict(pairs)
        return plain if len(plain) == len(pairs) else value

    def unordered(self, value: Any, kind: str, items: List[Any]) -> Any:
        return value

    def record(self, value: Any, kind: str, fields: List[Tuple[str, Any]]) -> Any:
        return value

    def other(self, value: Any) -> Any:
        return value

    def unreadable(self, value: Any) -> Any:
        return value

    def cycle(self, value: Any, depth: int) -> Any:
        return _Cycle(_TEXT.cycle(value, depth))


class _Text(_exact.Reader):
    """A value's exact text form, which depends on the value alone: a number reads the same as an
    integer or as a float (3 and 3.0 both "3"), a list of numbers the same however pyarrow typed
    it, a tensor as its numbers. Nested text is quoted, a dict's members are in the order of their
    keys. (A struct column, which gives every dict the keys of all, is kept only where the dicts
    have the same keys: a dict then reads back with its own members.)"""

    def scalar(self, value: Any) -> str:
        if _is_null(value):
            return "None"
        if isinstance(value, float):
            return _float_text(value)
        if type(value) is int:
            return _exact.int_text(value)
        if isinstance(value, (str, bytes)):
            return repr(value)
        if isinstance(value, datetime.timedelta):
            return _duration_text(value)
        return _exact.safe_text(value)  # bools, Decimals, dates and times, numpy's long doubles

    def array(self, value: Any, kind: str, array: Any) -> str:
        return self.read(_exact.numbers(array))

    def sequence(self, value: Any, kind: str, items: List[str]) -> str:
        return "[" + ", ".join(items) + "]"

    def unordered(self, value: Any, kind: str, items: List[str]) -> str:
        return "{" + ", ".join(sorted(items)) + "}" if items else "set()"

    def mapping(self, value: Any, kind: str, pairs: List[Tuple[str, str]]) -> str:
        return "{" + ", ".join(sorted(f"{key}: {text}" for key, text in pairs)) + "}"

    def record(self, value: Any, kind: str, fields: List[Tuple[str, str]]) -> str:
        kind, bracket, dtype = kind.partition("[")  # the type's name without its module, then its dtype
        return (f"{kind.rpartition('.')[2]}{bracket}{dtype}("
                + ", ".join(f"{name}={text}" for name, text in fields) + ")")

    def other(self, value: Any) -> str:
        return _exact.safe_text(value)

    def unreadable(self, value: Any) -> str:
        return _exact.safe_text(value)

    def cycle(self, value: Any, depth: int) -> str:
        if isinstance(value, (dict, abc.Mapping)):
            return "{...}"
        return "[...]" if isinstance(value, (list, tuple, abc.Sequence)) else "..."


_PLAIN, _TEXT = _Plain(), _Text()
_AS_IS = (type(None), bool, int, float, str)


def _plain(value: Any) -> Any:
    return value if type(value) in _AS_IS else _PLAIN.read(value)


def _float_text(value: float) -> str:
    if value == 0 and math.copysign(1.0, value) < 0:
        return "-0"
    # Any other float in its shortest form that reads back to the same float.
    return _exact.int_text(int(value)) if value.is_integer() else repr(value)


def _duration_text(value: datetime.timedelta) -> str:
    """A duration as pandas writes one ("-1 days +23:59:59.999999999"), to the nanosecond, for
    every duration (pandas' own stops at 292 years)."""
    nanoseconds = (((value.days * 86_400 + value.seconds) * 10 ** 6 + value.microseconds) * 1000
                   + getattr(value, "nanoseconds", 0))
    days, rest = divmod(nanoseconds, _NANOSECONDS_PER_DAY)
    seconds, fraction = divmod(rest, 10 ** 9)
    text = f"{days} days {'+' if days < 0 else ''}{seconds // 3600:02}:{seconds // 60 % 60:02}:{seconds % 60:02}"
    if fraction:
        text += f".{fraction:09}" if fraction % 1000 else f".{fraction // 1000:06}"
    return text


def _kind(value: Any) -> str:
    """What a (plain, non-null) value stores as: "bool", "int", "float", "text", a point in time
    without ("time") or with a time zone ("time+tz"), a "uuid", a "date", a "clock" time, a
    "duration", a "decimal", "bytes", a "list", a "dict", or an object of another type."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        return "text"
    if isinstance(value, datetime.datetime):
        return "time" if value.tzinfo is None else "time+tz"
    for kind, name in ((uuid.UUID, "uuid"), (datetime.date, "date"), (datetime.time, "clock"),
                       (datetime.timedelta, "duration"), (decimal.Decimal, "decimal"), ((bytes, bytearray), "bytes"),
                       (list, "list"), (dict, "dict")):
        if isinstance(value, kind):
            return name
    return "object " + _exact.qualified(type(value))


def _file_kind(kind: pa.DataType) -> Optional[str]:
    """The kind of the values of a file column of arrow type `kind` (None for a column of nulls)."""
    if pa.types.is_dictionary(kind):  # a pandas categorical
        return _file_kind(kind.value_type)
    if pa.types.is_null(kind):
        return None
    if pa.types.is_timestamp(kind):
        return "time" if kind.tz is None else "time+tz"
    for test, name in ((pa.types.is_boolean, "bool"), (pa.types.is_integer, "int"), (pa.types.is_floating, "float"),
                       (pa.types.is_string, "text"), (pa.types.is_large_string, "text"), (pa.types.is_date, "date"),
                       (pa.types.is_time, "clock"), (pa.types.is_duration, "duration"),
                       (pa.types.is_decimal, "decimal"), (pa.types.is_binary, "bytes"),
                       (pa.types.is_large_binary, "bytes"), (pa.types.is_list, "list"),
                       (pa.types.is_large_list, "list"), (pa.types.is_struct, "dict"),
                       (lambda kind: isinstance(kind, pa.UuidType), "uuid")):
        if test(kind):
            return name
    return f"arrow {kind}"


def _text(value: Any) -> Optional[str]:
    """A value's exact text form, null for a null. It cannot raise: a value that has no exact
    form is written as its own str() (with any character text cannot hold escaped)."""
    if _is_null(value):
        return None
    if isinstance(value, str):
        return str.__str__(value)
    text = _TEXT.read(value)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def _in_nanoseconds(kind: pa.DataType) -> pa.DataType:
    """`kind` with its times and durations, however deep in lists and structs, to the nanosecond
    (pyarrow infers microseconds, which would cut a pandas time's nanoseconds)."""
    if pa.types.is_timestamp(kind):
        return pa.timestamp("ns", kind.tz)
    if pa.types.is_duration(kind):
        return pa.duration("ns")
    if pa.types.is_list(kind) or pa.types.is_large_list(kind):
        return (pa.list_ if pa.types.is_list(kind) else pa.large_list)(_in_nanoseconds(kind.value_type))
    if pa.types.is_struct(kind):
        return pa.struct([pa.field(field.name, _in_nanoseconds(field.type)) for field in kind])
    return kind


def _reads_back(values: List[Any], array: pa.Array) -> bool:
    """Whether each value of `array` reads back as the one logged: the same, or its number."""
    return all((logged is None and back is None) or
               (logged is not None and back is not None and _text(logged) == _text(back))
               for logged, back in zip(values, array.to_pylist()))


def _exact_array(values: List[Any]) -> pa.Array:
    """The array pyarrow infers for `values`, each reading back as logged; raises otherwise."""
    array = pa.array(values)
    if not _reads_back(values, array):
        array = pa.array(values, type=_in_nanoseconds(array.type))
        if not _reads_back(values, array):
            raise ValueError(f"pyarrow's {array.type} does not hold these values exactly")
    _writable(array)
    return array


def _writable(array: pa.Array) -> None:
    """Raises if Parquet cannot store `array` (a struct without fields, for one) or read back what
    it stored (a list nested 50 deep, a dict 99 deep: pyarrow writes schemas deeper than it reads)."""
    sink = pa.BufferOutputStream()
    pq.write_table(pa.table({"v": array}), sink)
    pq.read_table(pa.BufferReader(sink.getvalue()))


class _Column:
    """One column of a write: the file's values (an arrow array, or None when there is no file)
    and the pending rows' values (plain Python), stored together in the type they all share."""

    def __init__(self, stored: Optional[pa.Array], values: List[Any]) -> None:
        self.stored = stored
        self.values = values
        self.kinds = {_kind(value) for value in values if value is not None}
        self.ints = [value for value in values if _kind(value) == "int"] if "int" in self.kinds else []
        file_kind = None if stored is None else _file_kind(stored.type)
        self.together = self.kinds | ({file_kind} if file_kind else set())

    def arrays(self) -> Tuple[Optional[pa.Array], pa.Array, Optional[str]]:
        """The file's column and the pending one, in one type, and why they are stored as text
        (None when they are not, or were text already)."""
        try:
            shared = self._shared()
            if shared is not None:
                return shared + (None,)
        except Exception:  # noqa: BLE001 - pyarrow cannot hold them in one type, exactly; text can
            pass
        why = None if self.together == {"text"} else self._why_text()
        return self._file_as_text(), self._as_text(self.values), why

    def _why_text(self) -> str:
        """Why these values share no type but text (the writer says it), from their kinds alone."""
        objects = sorted({kind.removeprefix("object ").rpartition(".")[2] for kind in self.together
                          if kind.startswith("object ")})
        if objects:
            return f"holds objects of a type that Parquet has no column for ({', '.join(objects)})"
        if len(self.together) > 1 and not self.together <= {"int", "float"}:
            return "holds values of kinds that share no type"
        if self.together == {"int"}:
            return "holds an integer beyond the range of a signed 64-bit integer (int64)"
        if self.together == {"int", "float"}:
            return "holds integers beside floats, one beyond ±2^53, which a float would round"
        return "holds values that no Parquet type stores and reads back exactly"

    def _shared(self) -> Optional[Tuple[Optional[pa.Array], pa.Array]]:
        """The file's column and the pending one in the type that holds every value exactly, or
        None where there is none."""
        if not self.kinds:  # only nulls arrive: the file's column stays as it is
            kind = pa.null() if self.stored is None else self.stored.type
            return self.stored, pa.nulls(len(self.values), kind)
        if len(self.together) > 1 and not self.together <= {"int", "float"}:
            return None
        if not self.together <= _SIMPLE:
            return self._inferred_arrays()
        if self.together == {"int"}:
            if not all(_INT64[0] <= i <= _INT64[1] for i in self.ints):
                return None
            kind = pa.int64()
        elif "float" in self.together:  # integers among floats: each must be exact as a float
            if not all(-_EXACT_INT <= i <= _EXACT_INT for i in self.ints):
                return None
            kind = pa.float64()
        else:
            kind = pa.bool_() if self.together == {"bool"} else pa.large_string()
        return self._stored_as(kind), pa.array(self.values, type=kind)

    def _inferred_arrays(self) -> Tuple[Optional[pa.Array], pa.Array]:
        new = _exact_array(self.values)
        if self.stored is None or pa.types.is_null(self.stored.type) or self.stored.type == new.type:
            return self._stored_as(new.type), new
        # Another type than the file's: pyarrow types the file's values and these together.
        both = _exact_array(self.stored.to_pylist() + self.values)
        return both.slice(0, len(self.stored)), both.slice(len(self.stored))

    def _stored_as(self, kind: pa.DataType) -> Optional[pa.Array]:
        if self.stored is None or self.stored.type == kind:
            return self.stored
        if pa.types.is_null(self.stored.type):
            return pa.nulls(len(self.stored), kind)
        return self.stored.cast(kind)  # a safe cast: one that would change a value raises

    def _file_as_text(self) -> Optional[pa.Array]:
        if self.stored is None:
            return None
        if _file_kind(self.stored.type) in ("text", None):
            return self.stored.cast(pa.large_string())  # text already, or nulls: no value to convert
        values = self.stored.to_pylist()
        if isinstance(self.stored.type, pa.ExtensionType):  # pandas' own (a period): stored as its parts
            values = [None if value is None else item
                      for value, item in zip(values, self.stored.to_pandas().tolist())]
        return self._as_text(values)

    @staticmethod
    def _as_text(values: List[Any]) -> pa.Array:
        return pa.array([_text(value) for value in values], type=pa.large_string())


def read_table(path: Path) -> pa.Table:
    """The file's rows as stored, without the stored pandas schema, which would no longer match
    once a column is widened. An index pandas wrote with a name becomes a column like the others
    (one of consecutive numbers is stored as its range only); one without a name is left out, as
    the rows appended have none."""
    table = pq.read_table(path)
    for index in (table.schema.pandas_metadata or {}).get("index_columns", []):
        if isinstance(index, dict) and index.get("kind") == "range" and index.get("name") is not None \
                and index["name"] not in table.column_names:
            values = pa.array(range(index["start"], index["stop"], index["step"]), type=pa.int64())
            table = table.append_column(str(index["name"]), values)
    unnamed = [name for name in table.column_names if _UNNAMED_INDEX.fullmatch(name)]
    return table.drop_columns(unnamed).replace_schema_metadata(None)


def combined_table(existing: Optional[pa.Table], rows: List[Dict[str, Any]]) -> Tuple[pa.Table, Dict[str, str]]:
    """The file's rows followed by `rows`, each column in the type all its values share, and the
    columns stored as text whose values are not all text, each with why they share no other type."""
    names: Dict[str, None] = dict.fromkeys(existing.column_names if existing is not None else [])
    for row in rows:
        names.update(dict.fromkeys(row))
    old, new, widened = [], [], {}
    for name in names:
        stored = None
        if existing is not None:
            stored = (existing.column(name).combine_chunks() if name in existing.column_names
                      else pa.nulls(existing.num_rows))
        file_array, new_array, why = _Column(stored, [_plain(row.get(name)) for row in rows]).arrays()
        old.append(file_array)
        new.append(new_array)
        if why:
            widened[name] = why
    table = pa.Table.from_arrays(new, names=list(names))
    if existing is not None:
        table = pa.concat_tables([pa.Table.from_arrays(old, names=list(names)), table])
    return table, widened


def write_table(table: pa.Table, path: str) -> None:
    """Writes `table` to `path` and reads it back: raises, so that the file is not put in place,
    where Parquet wrote what it cannot read."""
    pq.write_table(table, path, compression="gzip")
    if pq.read_table(path).num_rows != table.num_rows:
        raise ValueError(f"{path} does not read back the {table.num_rows} rows written")
