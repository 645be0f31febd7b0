"""How metrics rows become the columns of a Parquet file: the type a column's values share, or
text in each value's exact form where they share none (see the metrics writer)."""

from __future__ import annotations

import datetime
import math
import re
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

# pyarrow takes an integer into a float column only within this range, where every one is exact.
_EXACT_INT = 2 ** 53
_INT64 = (-2 ** 63, 2 ** 63 - 1)
# Kinds that pyarrow types as a whole (lists, structs, dates, times): their type is inferred.
_INFERRED = ("time", "time+tz", "other")
# The column pandas writes for an index without a name.
_UNNAMED_INDEX = re.compile(r"__index_level_\d+__")


def _plain(value: Any) -> Any:
    """A numpy number, bool or string as the Python value it holds; anything else as it is (a
    numpy time's Python value would lose its nanoseconds)."""
    return value.item() if isinstance(value, (np.bool_, np.number, np.str_)) else value


def _is_null(value: Any) -> bool:
    return value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value))


def _kind(value: Any) -> str:
    """What a (plain, non-null) value stores as: "bool", "int", "float", "text", a point in time
    without ("time") or with a time zone ("time+tz"), or "other" (lists, dicts, dates, ...)."""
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
    if isinstance(value, np.datetime64):
        return "time"
    return "other"


def _file_kind(kind: pa.DataType) -> Optional[str]:
    """The kind of the values of a file column of arrow type `kind` (None for a column of nulls)."""
    if pa.types.is_dictionary(kind):  # a pandas categorical
        return _file_kind(kind.value_type)
    if pa.types.is_null(kind):
        return None
    if pa.types.is_boolean(kind):
        return "bool"
    if pa.types.is_integer(kind):
        return "int"
    if pa.types.is_floating(kind):
        return "float"
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return "text"
    if pa.types.is_timestamp(kind):
        return "time" if kind.tz is None else "time+tz"
    return "other"


def _text(value: Any) -> Optional[str]:
    """A value's exact text form, null for a null. It depends on the value alone, not on the type
    a column held it in before it went to text: a number reads the same as an integer or as a
    float (3 and 3.0 both "3"), a list of numbers the same however pyarrow typed it."""
    return None if _is_null(value) else _form(value, nested=False)


def _form(value: Any, nested: bool) -> str:
    value = _plain(value)
    if _is_null(value):
        return "None"
    if isinstance(value, float):
        if value == 0 and math.copysign(1.0, value) < 0:
            return "-0"
        # Any other float in its shortest form that reads back to the same float.
        return str(int(value)) if value.is_integer() else repr(value)
    if isinstance(value, str):
        return repr(value) if nested else value
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_form(item, True) for item in value) + "]"
    if isinstance(value, dict):  # a struct gives every dict the keys of all: a null member is left out
        items = sorted((str(key), item) for key, item in value.items() if not _is_null(item))
        return "{" + ", ".join(f"{key!r}: {_form(item, True)}" for key, item in items) + "}"
    if isinstance(value, (np.datetime64, datetime.datetime)):
        return str(pd.Timestamp(value))
    if isinstance(value, (np.timedelta64, datetime.timedelta)):
        return str(pd.Timedelta(value))
    return str(value)


def _inferred(values: List[Any]) -> pa.Array:
    """The array pyarrow makes of `values` as pandas holds them (times keep their nanoseconds)."""
    return pa.Array.from_pandas(pd.Series(values, dtype=object).infer_objects())


def _writable(array: pa.Array) -> None:
    """Raises if Parquet cannot store `array` (a struct without fields, for one)."""
    pq.write_table(pa.table({"v": array}), pa.BufferOutputStream())


class _Column:
    """One column of a write: the file's values (an arrow array, or None when there is no file)
    and the pending rows' values (plain Python), stored together in the type they all share."""

    def __init__(self, stored: Optional[pa.Array], values: List[Any]) -> None:
        self.stored = stored
        self.values = values
        self.kinds = {_kind(value) for value in values if not _is_null(value)}
        self.ints = [value for value in values if _kind(value) == "int"]  # their range decides int64 or float
        file_kind = None if stored is None else _file_kind(stored.type)
        self.together = self.kinds | ({file_kind} if file_kind else set())

    def arrays(self) -> Tuple[Optional[pa.Array], pa.Array, bool]:
        """The file's column and the pending one, in one type, and whether they are stored as
        text because their values share no other type."""
        try:
            shared = self._shared()
            if shared is not None:
                return shared + (False,)
        except (pa.ArrowException, OverflowError, ValueError, TypeError):
            pass  # pyarrow cannot hold them in one type; text can
        return self._file_as_text(), self._as_text(self.values), self.together != {"text"}

    def _shared(self) -> Optional[Tuple[Optional[pa.Array], pa.Array]]:
        """The file's column and the pending one in the type that holds every value exactly, or
        None where there is none."""
        if not self.kinds:  # only nulls arrive: the file's column stays as it is
            kind = pa.null() if self.stored is None else self.stored.type
            return self.stored, pa.nulls(len(self.values), kind)
        if len(self.together) > 1 and not self.together <= {"int", "float"}:
            return None
        if self.together & set(_INFERRED):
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
        return self._stored_as(kind), pa.array(self.values, type=kind, from_pandas=True)

    def _inferred_arrays(self) -> Tuple[Optional[pa.Array], pa.Array]:
        new = _inferred(self.values)
        if self.stored is None or pa.types.is_null(self.stored.type) or self.stored.type == new.type:
            _writable(new)
            return self._stored_as(new.type), new
        # Another type than the file's: pyarrow types the file's values and these together.
        both = _inferred(self.stored.to_pylist() + self.values)
        _writable(both)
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
        return self._as_text(self.stored.to_pylist())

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


def combined_table(existing: Optional[pa.Table], rows: List[Dict[str, Any]]) -> Tuple[pa.Table, List[str]]:
    """The file's rows followed by `rows`, each column in the type all its values share, and the
    columns stored as text because their values share no other type."""
    names: Dict[str, None] = dict.fromkeys(existing.column_names if existing is not None else [])
    for row in rows:
        names.update(dict.fromkeys(row))
    old, new, widened = [], [], []
    for name in names:
        stored = None
        if existing is not None:
            stored = (existing.column(name).combine_chunks() if name in existing.column_names
                      else pa.nulls(existing.num_rows))
        file_array, new_array, to_text = _Column(stored, [_plain(row.get(name)) for row in rows]).arrays()
        old.append(file_array)
        new.append(new_array)
        if to_text:
            widened.append(name)
    table = pa.Table.from_arrays(new, names=list(names))
    if existing is not None:
        table = pa.concat_tables([pa.Table.from_arrays(old, names=list(names)), table])
    return table, widened


def write_table(table: pa.Table, path: str) -> None:
    pq.write_table(table, path, compression="gzip")
