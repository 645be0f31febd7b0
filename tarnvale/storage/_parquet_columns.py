"""How metrics rows become the columns of a Parquet file: the type a column's values share, or
text in each value's exact form where they share none (see the metrics writer)."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

# Integers beyond this magnitude may not be exact as floats.
_EXACT_INT = 2 ** 53
_INT64 = (-2 ** 63, 2 ** 63 - 1)


def _plain(value: Any) -> Any:
    """A numpy scalar as the Python value it holds; anything else as it is."""
    return value.item() if isinstance(value, np.generic) else value


def _is_null(value: Any) -> bool:
    return value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value))


def _kind(value: Any) -> str:
    """What a (plain, non-null) value stores as: "bool", "int", "float", "text", or "other" (lists,
    timestamps, ...: pyarrow infers their type)."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        return "text"
    return "other"


def _text(value: Any) -> Optional[str]:
    """A value's exact text form. A number's depends on its value alone (3 and 3.0 both read "3"),
    as an integer may have been widened to a float before its column went to text; any other
    float is in its shortest form that reads back to the same float."""
    if _is_null(value):
        return None
    if isinstance(value, str):
        return value
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() else repr(value)
    return str(value)


def _file_kind(kind: pa.DataType) -> Optional[str]:
    """The kind of the values of a file column of arrow type `kind` (None for a column of nulls)."""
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
    return "other"


def _exact_as_floats(ints: Iterable[int]) -> bool:
    return all(-_EXACT_INT <= i <= _EXACT_INT or int(float(i)) == i for i in ints)


class _Column:
    """One column of a write: the file's values (an arrow array, or None when there is no file)
    and the pending rows' values (plain Python), stored together in the type they all share."""

    def __init__(self, stored: Optional[pa.Array], values: List[Any]) -> None:
        self.stored = stored
        self.values = values
        self.kinds: Dict[str, List[Any]] = {}
        for value in values:
            if not _is_null(value):
                self.kinds.setdefault(_kind(value), []).append(value)
        file_kind = None if stored is None else _file_kind(stored.type)
        self.together = set(self.kinds) | ({file_kind} if file_kind else set())

    def arrays(self) -> Tuple[pa.Array, pa.Array, bool]:
        """The file's column and the pending one, in one type, and whether they are stored as
        text because their values share no other type."""
        try:
            kind = self._shared_type()
            if kind is not None:
                return self._stored_as(kind), pa.array(self.values, type=kind, from_pandas=True), False
        except (pa.ArrowException, OverflowError, ValueError, TypeError):
            pass  # pyarrow cannot hold them in one type; text can
        return self._file_as_text(), self._as_text(self.values), self.together != {"text"}

    def _file_as_text(self) -> pa.Array:
        if self.stored is not None and _file_kind(self.stored.type) in ("text", None):
            return self.stored.cast(pa.large_string())  # text already, or nulls: no value to convert
        return self._as_text(self._file_values())

    def _file_values(self) -> List[Any]:
        return [] if self.stored is None else self.stored.to_pylist()

    def _shared_type(self) -> Optional[pa.DataType]:
        """The arrow type that holds every value of the column exactly, or None."""
        if not self.kinds:  # only nulls arrive: the file's column stays as it is
            return pa.null() if self.stored is None else self.stored.type
        if self.together == {"bool"}:
            return pa.bool_()
        if self.together == {"text"}:
            return pa.large_string()
        if self.together == {"int"}:
            return pa.int64() if all(_INT64[0] <= i <= _INT64[1] for i in self.kinds["int"]) else None
        if self.together == {"int", "float"} or self.together == {"float"}:
            exact = _exact_as_floats(self.kinds.get("int", [])) and self._stored_ints_exact()
            return pa.float64() if exact else None
        if len(self.together) > 1:
            return None
        # Lists, timestamps and the like: the type pyarrow infers for all the values, if any.
        inferred = pa.array(self.values, from_pandas=True).type
        if self.stored is None or pa.types.is_null(self.stored.type) or self.stored.type == inferred:
            return inferred
        return pa.array(self._file_values() + self.values, from_pandas=True).type

    def _stored_ints_exact(self) -> bool:
        if self.stored is None or not pa.types.is_integer(self.stored.type):
            return True
        bounds = pc.min_max(self.stored).as_py()
        if bounds["min"] is None or _exact_as_floats([bounds["min"], bounds["max"]]):
            return True
        return _exact_as_floats(v for v in self._file_values() if v is not None)

    def _stored_as(self, kind: pa.DataType) -> Optional[pa.Array]:
        if self.stored is None or self.stored.type == kind:
            return self.stored
        if pa.types.is_null(self.stored.type):
            return pa.nulls(len(self.stored), kind)
        if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_large_string(kind):
            return self.stored.cast(kind)  # a safe cast: one that would change a value raises
        return pa.array(self._file_values(), type=kind, from_pandas=True)

    @staticmethod
    def _as_text(values: List[Any]) -> pa.Array:
        return pa.array([_text(value) for value in values], type=pa.large_string())


def read_table(path: Path) -> pa.Table:
    """The file's rows as stored, without an index that pandas wrote as a column and without the
    stored pandas schema, which would no longer match once a column is widened."""
    table = pq.read_table(path)
    index = [name for name in (table.schema.pandas_metadata or {}).get("index_columns", [])
             if isinstance(name, str)]
    return table.drop_columns([name for name in index if name in table.column_names]).replace_schema_metadata(None)


def combined_table(existing: Optional[pa.Table], rows: List[Dict[str, Any]]) -> Tuple[pa.Table, List[str]]:
    """The file's rows followed by `rows`, each column in the type all its values share, and the
    columns stored as text because their values share no other type."""
    names: Dict[str, None] = dict.fromkeys(existing.column_names if existing is not None else [])
    for row in rows:
        names.update(dict.fromkeys(row))
    old, new, widened = [], [], []
    n_old = 0 if existing is None else existing.num_rows
    for name in names:
        stored = None
        if existing is not None:
            stored = (existing.column(name).combine_chunks() if name in existing.column_names
                      else pa.nulls(n_old))
        column = _Column(stored, [_plain(row.get(name)) for row in rows])
        file_array, new_array, to_text = column.arrays()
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
