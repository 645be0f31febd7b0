"""A daemon thread that takes metrics rows from a buffer and appends them, in batches, to one
gzip-compressed Parquet file.

Each write builds the whole table (the file's rows, then the pending ones) and replaces the file
through a temporary file in the same folder, so a crash mid-write leaves the previous file whole.
A row that cannot be stored with the others (one whose value is of another kind than most rows
hold in that column) is set aside, reported and counted, instead of blocking every later write,
even one already in the file (written alone before the rows that outvote it arrived); a failure
no single row causes keeps all rows pending for the next attempt.

Writers of files in one folder, in any thread or process, take turns under an advisory lock on
the folder for each read-append-replace, so two writers of one file lose none of each other's
rows; as temporary files exist only inside a turn, a writer removes those a killed one left.
`stop` returns once every row taken is written or has failed, and at interpreter exit every
writer still running is stopped that way.
"""

from __future__ import annotations

import atexit
import contextlib
import io
import math
import numbers
import os
import threading
import time
import weakref
from pathlib import Path
from typing import Any, Dict, List, Tuple, Union

import numpy as np
import pandas as pd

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


def _table_error(frames: List[pd.DataFrame]) -> Exception | None:
    """The error that storing the concatenated `frames` would raise, found in memory."""
    try:
        frame = pd.concat(frames, ignore_index=True) if len(frames) > 1 else frames[0]
        frame.to_parquet(io.BytesIO(), compression=None, index=False, engine="pyarrow")
    except Exception as exc:  # noqa: BLE001 - any failure marks the candidate unstorable
        return exc
    return None


def _kind(value: Any) -> str:
    """What a value stores as: numbers of any type share a column, booleans and text do not."""
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, numbers.Real):
        return "number"
    return type(value).__name__


def _outvoted(pending: List[Any], positions: List[int]) -> Dict[int, Exception]:
    """The rows among `positions` whose value in a column that cannot be stored is of another
    kind than the one most of these rows hold there (the first such kind on a tie), each with
    the reason."""
    frame = pd.DataFrame([pending[i] for i in positions])
    outvoted: Dict[int, Exception] = {}
    for column in frame.columns:
        if _table_error([frame[[column]]]) is None:
            continue
        kinds: Dict[str, List[int]] = {}
        for index, value in zip(positions, frame[column]):
            if value is not None and not (isinstance(value, float) and math.isnan(value)):
                kinds.setdefault(_kind(value), []).append(index)
        if not kinds:
            continue
        kept = max(kinds, key=lambda kind: len(kinds[kind]))
        for kind, indices in kinds.items():
            for index in indices if kind != kept else ():
                outvoted.setdefault(index, TypeError(
                    f"column {column!r} holds {kind} here and {kept} in {len(kinds[kept])} other rows"))
    return outvoted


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
        # Rows that could not be stored with the file's rows, kept here rather than retried forever.
        self.rejected_rows: List[Any] = []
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
        print(f"✓ AsyncMetricsWriter stopped: {self.rows_written} rows written, {self.flushes} flushes")

    def _existing(self) -> pd.DataFrame | None:
        return pd.read_parquet(self.output_path) if self.output_path.exists() else None

    def _write(self, existing: pd.DataFrame | None, rows: List[Any]) -> None:
        table = pd.DataFrame(rows)
        if existing is not None:
            table = pd.concat([existing, table], ignore_index=True)
        with atomic_path(str(self.output_path), suffix=".parquet") as tmp:
            table.to_parquet(tmp, compression="gzip", index=False, engine="pyarrow")
        self.rows_written += len(rows)
        self.flushes += 1
        self._last_flush = time.time()

    def _flush(self) -> None:
        if not self.rows:
            return
        try:
            with folder_turn(self.output_path.parent):
                self._flush_in_turn()
        except Exception as exc:  # the folder cannot be locked: no row is to blame
            print(f"⚠️  Error writing metrics: {exc}")
            self.errors += 1

    def _flush_in_turn(self) -> None:
        pending = list(self.rows)
        try:
            existing = self._existing()
        except Exception as exc:  # an unreadable file: no row is to blame
            print(f"⚠️  Error writing metrics: {exc}")
            self.errors += 1
            return
        try:
            self._write(existing, pending)
            self.rows = self.rows[len(pending):]
            return
        except Exception as exc:
            failure = exc
        try:
            existing, outvoted = self._outvoted_file_rows(existing, pending)
        except Exception:
            outvoted = []
        try:
            rejected = self._unstorable(existing, pending)
        except Exception:
            rejected = {}
        if not rejected and not outvoted:
            print(f"⚠️  Error writing metrics: {failure}")
            self.errors += 1
            return
        for index, reason in rejected.items():
            print(f"⚠️  Error writing metrics: {_row_label(index, pending[index])} cannot be stored: {reason}")
            self.errors += 1
            self.rejected_rows.append(pending[index])
        kept = [row for index, row in enumerate(pending) if index not in rejected]
        self.rows = kept + self.rows[len(pending):]
        if kept:
            try:
                self._write(existing, kept)
                self.rows = self.rows[len(kept):]
                for index, row, reason in outvoted:  # out of the file only now that it is rewritten
                    print(f"⚠️  Error writing metrics: {_row_label(index, row)} of the file is set aside: {reason}")
                    self.errors += 1
                    self.rejected_rows.append(row)
            except Exception as exc:
                print(f"⚠️  Error writing metrics: {exc}")
                self.errors += 1

    @staticmethod
    def _outvoted_file_rows(existing: pd.DataFrame | None,
                            pending: List[Any]) -> Tuple[pd.DataFrame | None, List[Tuple[int, Any, Exception]]]:
        """The file's rows without those outvoted by the file's and the pending rows together, and
        the outvoted ones (position, row, reason): an odd row written alone, before any row that
        agrees with the many arrived, would otherwise cost every later row."""
        if existing is None or existing.empty:
            return existing, []
        rows = existing.to_dict("records") + list(pending)
        outvoted = _outvoted(rows, list(range(len(rows))))
        mine = [(index, rows[index], reason) for index, reason in sorted(outvoted.items()) if index < len(existing)]
        if not mine:
            return existing, []
        return existing.drop(index=existing.index[[index for index, _, _ in mine]]).reset_index(drop=True), mine

    def _unstorable(self, existing: pd.DataFrame | None, pending: List[Any]) -> Dict[int, Exception]:
        """Positions of the pending rows that cannot be stored with the file's rows, with the reason.

        Each row is first tried alone with the file's rows. Where the survivors' values in a column
        are of kinds that cannot share it, the rows holding the kind most rows hold are kept and
        the others set aside, so one odd row never costs the many that agree. Whatever still
        clashes is found by adding the remaining rows one at a time.
        """
        base = [] if existing is None else [existing]
        rejected: Dict[int, Exception] = {}
        for index, row in enumerate(pending):
            error = _table_error(base + [pd.DataFrame([row])])
            if error is not None:
                rejected[index] = error
        survivors = [index for index in range(len(pending)) if index not in rejected]
        if not survivors or _table_error(base + [pd.DataFrame([pending[i] for i in survivors])]) is None:
            return rejected
        rejected.update(_outvoted(pending, survivors))
        survivors = [index for index in survivors if index not in rejected]
        if _table_error(base + [pd.DataFrame([pending[i] for i in survivors])]) is None:
            return dict(sorted(rejected.items()))
        accepted: List[Any] = []
        for index in survivors:
            error = _table_error(base + [pd.DataFrame(accepted + [pending[index]])])
            if error is None:
                accepted.append(pending[index])
            else:
                rejected[index] = error
        return dict(sorted(rejected.items()))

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
