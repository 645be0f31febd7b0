"""A daemon thread that takes metrics rows from a buffer and appends them, in batches, to one
gzip-compressed Parquet file.

Each write builds the whole table (the file's rows, then the pending ones) and replaces the file
through a temporary file in the same folder, so a crash mid-write leaves the previous file whole.

Every row taken is stored with its values, and a row once in the file is never removed and keeps
its values (an item that is not a dict of text-named columns has nothing to store: it is reported
and counted, and blocks no write; so is a row that cannot be stored even alone, such as one holding
text that is not valid Unicode, while the others are written). A column takes the type its values
share where every value reads back as it was logged: booleans, integers, floats (integers within
2^53 among floats widen to floats), text, or the type pyarrow infers for other values (times,
durations, lists). A column whose values share no such type is stored as text, each value in its
exact text form (a number by its value, a float in its shortest round-trip form, so no digit is
lost; a tensor by its numbers; nulls stay null), and a later write widens the file's column the
same way, keeping its values; the widening is printed once per column. The type follows from the
values alone, so the file does not depend on how rows fell into batches nor on which of two writers
of one file wrote first.

Writers of files in one folder, in any thread or process, take turns under an advisory lock on
the folder for each read-append-replace, so two writers of one file lose none of each other's
rows; as temporary files exist only inside a turn, a writer removes those a killed one left.
`stop` returns once every row taken is written or has failed, and at interpreter exit every
writer still running is stopped that way.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import threading
import time
import weakref
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

import pandas  # noqa: F401 - the writes need pandas: without it the module does not load

from tarnvale._args import check_float, check_int
from tarnvale._atomic import atomic_path, folder_turn, temporaries_of

# Writers started in this process and not yet ended.
_running: "weakref.WeakSet[AsyncMetricsWriter]" = weakref.WeakSet()


@atexit.register
def _stop_running_writers() -> None:
    # Daemon threads die with the interpreter: rows an owner never stopped for are written now.
    for writer in list(_running):
        if writer._pid == os.getpid() and writer.is_alive():
            writer.stop()


def _row_label(index: int, row: Any) -> str:
    if isinstance(row, dict) and ("epoch" in row or "step" in row):
        return f"row {index} (epoch={row.get('epoch')!r}, step={row.get('step')!r})"
    return f"row {index}"


def _not_a_row(row: Any) -> Optional[str]:
    """Why `row` cannot be a row of the file (None when it can): rows are dicts of named columns."""
    if not isinstance(row, dict):
        return f"it is a {type(row).__name__}, not a dict of columns"
    if not row:
        return "it has no columns"
    names = [key for key in row if not isinstance(key, str)]
    return f"its column name {names[0]!r} is not text" if names else None


class AsyncMetricsWriter(threading.Thread):
    # How long `stop` waits before saying that it goes on waiting for rows still being written.
    stop_wait = 5.0

    def __init__(self, buffer: Any, output_path: Union[str, Path], flush_interval: int = 100,
                 flush_seconds: float = 10.0) -> None:
        flush_interval = check_int(flush_interval, "flush_interval")
        flush_seconds = check_float(flush_seconds, "flush_seconds")
        super().__init__(daemon=True, name="AsyncMetricsWriter")
        self.buffer = buffer
        self.output_path = Path(output_path)
        self.flush_interval = flush_interval
        self.flush_seconds = flush_seconds
        self.output_path.parent.mkdir(parents=True, exist_ok=True)
        self.rows: List[Any] = []
        self._stop_event = threading.Event()
        self._last_flush = time.time()
        self.rows_written = 0
        self.flushes = 0
        self.errors = 0
        # Columns whose widening to text this writer has reported.
        self._widened: set = set()
        self._pid = os.getpid()

    def start(self) -> None:
        _running.add(self)
        super().start()

    def run(self) -> None:
        print(f"📝 AsyncMetricsWriter started: {self.output_path}")
        try:
            with folder_turn(self.output_path.parent):
                # Temporary files exist only inside a turn: any found now were left by a killed writer.
                for path in temporaries_of(self.output_path, suffix=".parquet"):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(path)
        except Exception as exc:
            print(f"⚠️  AsyncMetricsWriter error: {exc}")
            self.errors += 1
        while not self._stop_event.is_set():
            try:
                item = self.buffer.pop(timeout=0.5)
                if item is not None:
                    self.rows.append(item)
                due = len(self.rows) >= self.flush_interval or time.time() - self._last_flush >= self.flush_seconds
                if due and self.rows:
                    self._flush()
            except Exception as exc:
                print(f"⚠️  AsyncMetricsWriter error: {exc}")
                self.errors += 1
                time.sleep(0.1)
        # Rows still in the buffer were accepted by the logger: take them too before the last write.
        try:
            while (item := self.buffer.pop(timeout=0)) is not None:
                self.rows.append(item)
        except Exception as exc:
            print(f"⚠️  AsyncMetricsWriter error: {exc}")
            self.errors += 1
        if self.rows:
            self._flush()
        if self.rows:  # the last write failed too: say so rather than let the stopped line read as success
            print(f"⚠️  AsyncMetricsWriter could not write {len(self.rows)} rows to {self.output_path}")
        print(f"✓ AsyncMetricsWriter stopped: {self.rows_written} rows written, {self.flushes} flushes")

    def _write(self) -> None:
        """Appends the pending rows to the file (read again in this turn: another writer may have
        grown it). A row that cannot be stored with the file's columns is refused on its own."""
        from tarnvale.storage import _parquet_columns as columns  # pyarrow: only once rows are written

        existing = columns.read_table(self.output_path) if self.output_path.exists() else None
        try:
            table, widened = columns.combined_table(existing, self.rows)
        except Exception:
            if not self._refuse_rows_that_fail_alone(existing):
                raise  # no row is at fault: they stay pending
            if not self.rows:
                return
            table, widened = columns.combined_table(existing, self.rows)
        with atomic_path(str(self.output_path), suffix=".parquet") as tmp:
            columns.write_table(table, tmp)
        for name, why in widened.items():
            if name not in self._widened:
                self._widened.add(name)
                print(f"⚠️  Metrics column {name!r} of {self.output_path} {why}: stored as text, each value in its "
                      "exact text form")
        self.rows_written += len(self.rows)
        self.flushes += 1
        self._last_flush = time.time()
        self.rows = []

    def _refuse_rows_that_fail_alone(self, existing: Any) -> bool:
        from tarnvale.storage import _parquet_columns as columns

        kept = []
        for index, row in enumerate(self.rows):
            try:
                columns.combined_table(existing, [row])
            except Exception as exc:  # noqa: BLE001 - whatever this row meets, the others are written
                print(f"⚠️  Error writing metrics: {_row_label(index, row)} cannot be stored: {exc}")
                self.errors += 1
            else:
                kept.append(row)
        refused = len(kept) < len(self.rows)
        self.rows = kept
        return refused

    def _flush(self) -> None:
        if not self.rows:
            return
        rows = []
        for index, row in enumerate(self.rows):
            reason = _not_a_row(row)
            if reason is None:
                rows.append(row)
            else:  # it has no columns to store: kept out so that it blocks no later write
                print(f"⚠️  Error writing metrics: {_row_label(index, row)} cannot be stored: {reason}")
                self.errors += 1
        self.rows = rows
        if not rows:
            return
        try:
            with folder_turn(self.output_path.parent):
                self._write()
        except Exception as exc:  # an unreadable file, a full disk: the rows stay pending
            print(f"⚠️  Error writing metrics: {exc}")
            self.errors += 1

    def stop(self) -> None:
        self._stop_event.set()
        self.join(timeout=self.stop_wait)
        if self.is_alive():
            pending = len(self.rows) + (len(self.buffer) if hasattr(self.buffer, "__len__") else 0)
            print(f"⚠️  AsyncMetricsWriter still writing {pending} rows after {self.stop_wait} s; "
                  "waiting until they are written")
            self.join()

    def stats(self) -> Dict[str, Any]:
        return {"rows_written": self.rows_written, "flushes": self.flushes, "errors": self.errors,
                "pending_rows": len(self.rows), "output_path": str(self.output_path)}
