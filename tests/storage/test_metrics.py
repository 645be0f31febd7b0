"""Metrics records, the buffer, the background Parquet writer and the asynchronous logger."""

import asyncio
import collections
import dataclasses
import datetime
import decimal
import functools
import math
import os
import re
import subprocess
import tempfile
import threading
import time
import types
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st

import fresh_python
from kill_child import kill_at_hold
from odd_values import Count, Level, Loss, Plain, holding_itself
from tarnvale.storage import _parquet_columns
from tarnvale.storage.async_buffer import AsyncBuffer, BufferFullError
from tarnvale.storage.background_sink import AsyncMetricsWriter
from tarnvale.storage.telemetry_records import AsyncMetricsLogger, QuantumMetrics, TrainingMetrics


def _wait(predicate, timeout=10.0):
    deadline = time.time() + timeout
    while not predicate():
        assert time.time() < deadline, "condition not reached"
        time.sleep(0.02)


# -- records ---------------------------------------------------------------------------------

def test_record_defaults_and_dicts():
    row = TrainingMetrics(1, 2, 3.0, 0.5).to_dict()
    assert len(row) == 18 and list(row)[:4] == ["epoch", "step", "timestamp", "train_loss"]
    assert [row[k] for k in ("val_loss", "queue_time_ms", "cost_usd", "credits_used")] == [None] * 4
    assert row["shots_per_circuit"] == 1024 and row["backend"] == "simulator" and row["grad_norm"] == 0.0
    quantum = QuantumMetrics(1, 2, 3.0, 0.5)
    assert quantum.measurement_bases_used == 1 and quantum.measurement_efficiency == 1.0
    assert [f.name for f in dataclasses.fields(QuantumMetrics)][20:23] == ["qubits_used", "backend", "queue_time_ms"]
    assert len(quantum.to_dict()) == 29 and quantum.to_dict() is not quantum.to_dict()
    assert TrainingMetrics("e", 1, 1.0, 1.0).epoch == "e"
    with pytest.raises(TypeError):
        TrainingMetrics(1, 2, 3.0, 0.5, nope=1)


@pytest.mark.parametrize("cost, estimated, expected", [(None, 0.025, 0.025), (0.0, 0.025, 0.025), (None, 0.0, 0.0),
                                                        (0.3, 0.025, 0.3)])
def test_narrowing_cost_fallback(cost, estimated, expected):
    quantum = QuantumMetrics(1, 2, 3.0, 0.5, cost_usd=cost, estimated_cost_usd=estimated, backend="qpu",
                             queue_time_ms=4.0, credits_used=2.0, circuit_depth=9)
    narrowed = quantum.to_training_metrics()
    assert type(narrowed) is TrainingMetrics and narrowed.cost_usd == expected
    assert (narrowed.backend, narrowed.queue_time_ms, narrowed.credits_used, narrowed.val_loss) == ("qpu", 4.0, 2.0, None)


# -- buffer ----------------------------------------------------------------------------------

def test_buffer_fifo_bound_and_timeouts():
    buffer = AsyncBuffer(maxsize=2, name="metrics")
    buffer.push({"a": 1})
    buffer.push({"a": 2})
    with pytest.raises(BufferFullError, match="'metrics' is full"):
        buffer.push({"a": 3})
    assert buffer.pop(0) == {"a": 1} and buffer.pop(timeout=0) == {"a": 2}
    start = time.perf_counter()
    assert buffer.pop(0) is None and time.perf_counter() - start < 0.05
    start = time.perf_counter()
    assert buffer.pop(timeout=0.2) is None and time.perf_counter() - start >= 0.19
    threading.Timer(0.1, buffer.push, args=({"late": True},)).start()
    assert buffer.pop(timeout=5) == {"late": True}
    assert buffer.stats() == {"name": "metrics", "size": 0, "maxsize": 2, "pushed": 3, "popped": 3}


# -- writer ----------------------------------------------------------------------------------

def _rows(n, start=0):
    return [TrainingMetrics(1, step, float(step), 0.1 * step).to_dict() for step in range(start, start + n)]


def test_writer_batches_and_appends(tmp_path, capsys):
    path = tmp_path / "sub" / "metrics.parquet"
    path.parent.mkdir()
    pd.DataFrame(_rows(2, start=-2)).to_parquet(path, index=False)  # rows from before the writer
    buffer = AsyncBuffer(maxsize=0)
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2.7)
    assert writer.flush_interval == 2 and writer.name == "AsyncMetricsWriter" and writer.daemon
    writer.start()
    for row in _rows(5):
        buffer.push(row)
    _wait(lambda: writer.rows_written == 4)
    writer.stop()
    table = pd.read_parquet(path)
    assert list(table["step"]) == [-2, -1, 0, 1, 2, 3, 4]
    assert writer.stats() == {"rows_written": 5, "flushes": 3, "errors": 0, "pending_rows": 0,
                              "output_path": str(path)}
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"📝 AsyncMetricsWriter started: {path}"
    assert out[-1] == "✓ AsyncMetricsWriter stopped: 5 rows written, 3 flushes"
    assert sorted(os.listdir(path.parent)) == ["metrics.parquet"]


def test_writer_writes_by_time_and_nothing_when_idle(tmp_path):
    path = tmp_path / "m.parquet"
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=100, flush_seconds=0.3)
    writer.start()
    for row in _rows(3):
        buffer.push(row)
    _wait(lambda: writer.flushes == 1)
    assert len(pd.read_parquet(path)) == 3
    writer.stop()
    idle = AsyncMetricsWriter(AsyncBuffer(), tmp_path / "idle" / "m.parquet")
    idle.start()
    idle.stop()
    assert (tmp_path / "idle").is_dir() and not (tmp_path / "idle" / "m.parquet").exists()
    assert idle.stats()["flushes"] == 0 and idle.stats()["errors"] == 0


def _writing_to_an_unreadable_file(tmp_path, rows, flush_interval):
    path = tmp_path / "m.parquet"
    path.write_bytes(b"not parquet")
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=flush_interval)
    writer.start()
    for row in _rows(rows):
        buffer.push(row)
    return path, buffer, writer


def test_failure_no_row_causes_keeps_rows_pending(tmp_path, capsys):
    path, buffer, writer = _writing_to_an_unreadable_file(tmp_path, 2, flush_interval=2)
    _wait(lambda: writer.errors >= 1)
    assert writer.stats()["pending_rows"] == 2 and writer.rows_written == 0
    path.unlink()
    buffer.push(_rows(1, start=2)[0])
    _wait(lambda: writer.rows_written == 3)
    writer.stop()
    assert list(pd.read_parquet(path)["step"]) == [0, 1, 2]
    assert "⚠️  Error writing metrics: " in capsys.readouterr().out


_KILL_WRITER = """
import sys, time
import pyarrow.parquet as pq
from tarnvale.storage.async_buffer import AsyncBuffer
from tarnvale.storage.background_sink import AsyncMetricsWriter
from tarnvale.storage.telemetry_records import TrainingMetrics

buffer = AsyncBuffer()
writer = AsyncMetricsWriter(buffer, sys.argv[1], flush_interval=10)
writer.start()
for step in range(10):
    buffer.push(TrainingMetrics(1, step, 0.0, 0.5).to_dict())
while writer.flushes < 1:
    time.sleep(0.01)

def half_written(table, path, *args, **kwargs):
    with open(path, "wb") as handle:
        handle.write(b"PAR1 half a file")
    print("HOLD", flush=True)
    time.sleep(60)

pq.write_table = half_written
for step in range(10, 20):
    buffer.push(TrainingMetrics(1, step, 0.0, 0.5).to_dict())
time.sleep(60)
"""


def _temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp.parquet")]


def test_killed_rewrite_keeps_earlier_rows(tmp_path):
    path = tmp_path / "metrics.parquet"
    kill_at_hold(_KILL_WRITER, [str(path)])
    assert list(pd.read_parquet(path)["step"]) == list(range(10))
    assert len(_temporaries(tmp_path)) == 1
    # The next writer of the file removes what the killed one left.
    AsyncMetricsLogger(path).stop()
    assert _temporaries(tmp_path) == [] and list(pd.read_parquet(path)["step"]) == list(range(10))


_EXIT_CHILD = """
import asyncio, sys, time
import pyarrow.parquet as pq
from tarnvale.storage.background_sink import AsyncMetricsWriter
from tarnvale.storage.telemetry_records import AsyncMetricsLogger

path, how = sys.argv[1], sys.argv[2]
logger = AsyncMetricsLogger(path)

async def log():
    for step in range(5):
        await logger.log_step(1, step, 0.5)

asyncio.run(log())
if how == "stopped mid-write":
    real = pq.write_table

    def slow(table, target, *args, **kwargs):
        real(table, target, *args, **kwargs)
        time.sleep(1.0)  # five times the wait of stop set below

    pq.write_table = slow
    AsyncMetricsWriter.stop_wait = 0.2
    logger.stop()
    print("rows written at stop:", logger.stats()["writer"]["rows_written"])
"""


@pytest.mark.parametrize("how", ["stopped mid-write", "never stopped"])
def test_accepted_rows_written_before_the_interpreter_exits(tmp_path, how):
    path = tmp_path / "metrics.parquet"
    argv, env = fresh_python.command(_EXIT_CHILD)
    done = subprocess.run(argv + [str(path), how], env=env, capture_output=True, text=True, timeout=60, check=True)
    assert list(pd.read_parquet(path)["step"]) == list(range(5)) and _temporaries(tmp_path) == []
    if how == "stopped mid-write":
        assert "still writing 5 rows" in done.stdout and "rows written at stop: 5" in done.stdout


def test_two_loggers_on_one_file_lose_no_rows(tmp_path):
    path = tmp_path / "metrics.parquet"
    loggers = [AsyncMetricsLogger(path, flush_interval=10) for _ in range(2)]

    async def log():
        for step in range(200):
            for index, logger in enumerate(loggers):
                await logger.log_step(index, step, 0.5)

    asyncio.run(log())
    for logger in loggers:
        logger.stop()
    table = pd.read_parquet(path)
    assert sorted(zip(table["epoch"], table["step"])) == [(index, step) for index in range(2) for step in range(200)]
    assert [logger.stats()["writer"]["rows_written"] for logger in loggers] == [200, 200]


def test_forked_child_refuses_rows(tmp_path):
    logger = AsyncMetricsLogger(tmp_path / "m.parquet")
    pid = os.fork()
    if pid == 0:  # the child reports through its exit code only
        code = 1
        try:
            refused = 0
            calls = (lambda: logger.log_step(1, 1, 0.5), lambda: asyncio.run(logger.log(TrainingMetrics(1, 1, 1.0, 1.0))))
            for call in calls:
                try:
                    call()
                except RuntimeError as exc:
                    refused += "forked child" in str(exc)
            code = 0 if refused == 2 else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    logger.stop()
    assert logger.stats()["buffer"]["pushed"] == 0


# -- logger ----------------------------------------------------------------------------------

def test_logger_rows_in_order_at_stop(tmp_path):
    path = tmp_path / "out" / "metrics.parquet"
    logger = AsyncMetricsLogger(path)
    stats = logger.stats()
    assert stats["writer"] == {"rows_written": 0, "flushes": 0, "errors": 0, "pending_rows": 0,
                               "output_path": str(path)}
    assert stats["buffer"]["name"] == "metrics" and stats["buffer"]["maxsize"] == 1000

    async def steps():
        for step in range(250):
            await logger.log_step(1, step, step / 10)

    before = time.time()
    asyncio.run(steps())
    logger.stop()
    table = pd.read_parquet(path)
    assert list(table["step"]) == list(range(250)) and len(table.columns) == 18
    first = table.iloc[0]
    assert first["train_loss"] == 0.0 and first["grad_norm"] == 0.0 and first["shots_per_circuit"] == 1024
    assert first["backend"] == "simulator" and pd.isna(first["val_loss"]) and first["timestamp"] >= before
    assert logger.stats()["writer"]["rows_written"] == 250


def test_logger_rows_and_checks(tmp_path):
    logger = AsyncMetricsLogger(tmp_path / "m.parquet", buffer_size=50.9, flush_interval=1000)
    assert logger.buffer.maxsize == 50

    async def log_all():
        await logger.log_step(2.9, 7, 1, grad_norm=True, backend="qpu", val_loss=0.25)
        await logger.log_epoch(3, {"loss": 0.4, "circuit_time_ms": 12.5, "circuit_execution_time_ms": 9.0},
                               {"loss": 0.5})
        await logger.log_epoch(4, {}, {})
        await logger.log(QuantumMetrics(5, 1, 1.0, 0.1, circuit_depth=3))
        with pytest.raises(TypeError):
            await logger.log_step(1, 1, 0.5, timestamp=1.0)
        with pytest.raises(TypeError):
            await logger.log_step(1, 1, 0.5, nope=1)

    asyncio.run(log_all())
    with pytest.raises(TypeError, match="'train_loss'"):
        logger.log_step(1, 1, "0.5")
    with pytest.raises(TypeError, match="'train_metrics'"):
        logger.log_epoch(1, None)
    logger.stop()
    table = pd.read_parquet(tmp_path / "m.parquet")
    assert len(table) == 4 and len(table.columns) == 29
    step, epoch3, epoch4, quantum = (table.iloc[i] for i in range(4))
    assert (step["epoch"], step["train_loss"], step["grad_norm"], step["backend"], step["val_loss"]) == \
        (2, 1.0, 1.0, "qpu", 0.25)
    assert (epoch3["step"], epoch3["train_loss"], epoch3["val_loss"], epoch3["circuit_execution_time_ms"]) == \
        (-1, 0.4, 0.5, 12.5)
    assert pd.isna(epoch4["val_loss"]) and epoch4["train_loss"] == 0.0 and pd.isna(step["circuit_depth"])
    assert quantum["circuit_depth"] == 3


def test_logging_after_stop_is_refused(tmp_path):
    logger = AsyncMetricsLogger(tmp_path / "m.parquet")
    logger.stop()
    logger.stop()
    with pytest.raises(RuntimeError, match="stopped"):
        logger.log_step(1, 1, 0.5)
    with pytest.raises(RuntimeError, match="stopped"):
        logger.log_epoch(1, {})
    with pytest.raises(RuntimeError, match="stopped"):
        asyncio.run(logger.log(TrainingMetrics(1, 1, 1.0, 1.0)))
    assert logger.stats()["buffer"]["pushed"] == 0


# -- columns whose values are of several kinds ----------------------------------------------------

def _stored(path, column):
    table = pq.read_table(path)
    return table.column(column).to_pylist(), table.schema.field(column).type


def _write_runs(path, values, runs, flush_interval):
    """Writes rows {"step", "v"} of `values`, split into later runs on the same file at `runs`."""
    bounds = [0, *runs, len(values)]
    for first, end in zip(bounds, bounds[1:]):
        buffer = AsyncBuffer(maxsize=0)
        writer = AsyncMetricsWriter(buffer, path, flush_interval=flush_interval or end - first)
        writer.start()
        for step in range(first, end):
            buffer.push({"step": step, "v": values[step]})
        writer.stop()
        assert writer.errors == 0 and writer.rows_written == end - first


_ODD_FIRST = ["n/a"] + [12.5] * 199
_NOON = datetime.datetime(2024, 1, 1, 12)
_TIMES = [pd.Timestamp("2024-01-02 00:00:00.000000001"), np.datetime64("2024-01-01T00:00:00.123456789"), _NOON]
_NANOSECOND = pd.Timestamp("2024-01-01 00:00:00.000000001")


def _zone(hours):
    return datetime.timezone(datetime.timedelta(hours=hours))


def _nested(depth, wrap, leaf=0.5):
    for _ in range(depth):
        leaf = wrap(leaf)
    return leaf


_LOSS_TENSOR = torch.tensor(0.123456789, dtype=torch.float64)
_THOUSANDS = np.arange(2000.0)

# values logged in column "v", what the file holds, and its type
_KINDS = {
    "text among numbers": (["x", 1.5, 2, 3.5], ["x", "1.5", "2", "3.5"], pa.large_string()),
    "odd row last": ([12.5] * 5 + ["n/a"], ["12.5"] * 5 + ["n/a"], pa.large_string()),
    "one odd row among 199": (_ODD_FIRST, ["n/a"] + ["12.5"] * 199, pa.large_string()),
    "bool with numbers": ([True, 1.5, 2, None], ["True", "1.5", "2", None], pa.large_string()),
    "numbers widen as numbers": ([1, 2.5, None, 3], [1.0, 2.5, None, 3.0], pa.float64()),
    "integers stay integers beside nulls": ([1, None, 2], [1, None, 2], pa.int64()),
    "nulls, then numbers": ([None, None, 1.5], [None, None, 1.5], pa.float64()),
    "a large integer among floats keeps its digits": ([2 ** 60 + 1, 0.5], ["1152921504606846977", "0.5"],
                                                      pa.large_string()),
    "every digit of a float": ([0.1 + 0.2, np.float32(0.1), np.int64(7), -0.0, "x", float("nan")],
                               ["0.30000000000000004", "0.10000000149011612", "7", "-0", "x", "nan"], pa.large_string()),
    "times keep their nanoseconds": (_TIMES, _TIMES, pa.timestamp("ns")),
    "times with and without a zone": ([_NOON.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=2))), _NOON],
                                      ["2024-01-01 12:00:00+02:00", "2024-01-01 12:00:00"], pa.large_string()),
    "lists of numbers": ([[1, 2], [0.5]], [[1.0, 2.0], [0.5]], pa.list_(pa.float64())),
    "lists among text": ([[1, 2], [0.5], np.arange(3), "x"], ["[1, 2]", "[0.5]", "[0, 1, 2]", "x"], pa.large_string()),
    "a value Parquet cannot store": ([{}, None, {}], ["{}", None, "{}"], pa.large_string()),
    "a loss tensor is a float": ([0.25, torch.tensor(0.123456789, dtype=torch.float64)], [0.25, 0.123456789],
                                 pa.float64()),
    "tensors and arrays of any dtype as their numbers": (
        [torch.tensor([0.1], dtype=torch.bfloat16), torch.tensor([1, 2]), np.array([0.1], dtype=np.float32)],
        [[0.10009765625], [1.0, 2.0], [0.10000000149011612]], pa.list_(pa.float64())),
    "a Decimal after a duration": ([datetime.timedelta(seconds=3), decimal.Decimal("1.5")],
                                   ["0 days 00:00:03", "1.5"], pa.large_string()),
    "a Decimal after a date": ([datetime.date(2024, 1, 2), decimal.Decimal("1.5")], ["2024-01-02", "1.5"],
                               pa.large_string()),
    "Decimals of two scales": ([decimal.Decimal("1.5"), decimal.Decimal("1.25")], ["1.5", "1.25"], pa.large_string()),
    "Decimals of one scale stay Decimals": ([decimal.Decimal("1.50"), decimal.Decimal("2.25")],
                                            [decimal.Decimal("1.50"), decimal.Decimal("2.25")], pa.decimal128(3, 2)),
    "times in zones of their own": ([_NOON.replace(tzinfo=_zone(2)), _NOON.replace(tzinfo=_zone(5)), "x"],
                                    ["2024-01-01 12:00:00+02:00", "2024-01-01 12:00:00+05:00", "x"], pa.large_string()),
    "times in one zone stay times": ([_NOON.replace(tzinfo=_zone(2)), _NOON.replace(hour=13, tzinfo=_zone(2))],
                                     [_NOON.replace(tzinfo=_zone(2)), _NOON.replace(hour=13, tzinfo=_zone(2))],
                                     pa.timestamp("us", tz="+02:00")),
    "numpy durations stay durations": ([np.timedelta64(1500, "ns"), datetime.timedelta(seconds=1)],
                                       [pd.Timedelta(1500, "ns"), pd.Timedelta(seconds=1)], pa.duration("ns")),
    "a duration beyond pandas' range": ([datetime.timedelta(seconds=1), datetime.timedelta.max],
                                        ["0 days 00:00:01", "999999999 days 23:59:59.999999"], pa.large_string()),
    "an int of 5,000 digits": ([1, 10 ** 4999], ["1", "1" + "0" * 4999], pa.large_string()),
    "nanoseconds inside lists": ([[_NANOSECOND, _NOON]], [[_NANOSECOND, _NOON]], pa.list_(pa.timestamp("ns"))),
    "nanoseconds inside dicts": ([{"t": _NANOSECOND}, {"t": _NOON}], [{"t": _NANOSECOND}, {"t": _NOON}],
                                 pa.struct([("t", pa.timestamp("ns"))])),
    "dict keys of two kinds": ([{1: 2.0, "1": "x"}, "sim"], ["{'1': 'x', 1: 2}", "sim"], pa.large_string()),
    "sets and tuples": ([{2, 1}, (1, 2)], ["{1, 2}", "[1, 2]"], pa.large_string()),
    "memoryviews as their items": ([memoryview(b"ab"), memoryview(bytes(8)).cast("d")], [[97.0, 98.0], [0.0]],
                                   pa.list_(pa.float64())),
    "a sparse tensor by its parts": ([torch.tensor([[0.0, 0.5]]).to_sparse()],
                                     ["Tensor[torch.float32, torch.sparse_coo](shape=[1, 2], indices=[[0], [1]], "
                                      "values=[0.5])"], pa.large_string()),
    "a torch shape as its numbers": ([torch.Size([2, 3])], [[2, 3]], pa.list_(pa.int64())),
    "lists nested deeper than Parquet reads": ([None, _nested(50, lambda x: [x]), None],
                                                [None, "[" * 50 + "0.5" + "]" * 50, None], pa.large_string()),
    "dicts nested deeper than Parquet reads": ([_nested(99, lambda x: {"a": x}), None],
                                                ["{'a': " * 99 + "0.5" + "}" * 99, None], pa.large_string()),
    "number subclasses by their numbers": (["x", Loss(0.123456789), Count(5), Level.HIGH],
                                           ["x", "0.123456789", "5", "7"], pa.large_string()),
    "a float subclass alone is a float": ([Loss(0.123456789), 0.5], [0.123456789, 0.5], pa.float64()),
    "sequences item by item": ([collections.deque([_LOSS_TENSOR]), collections.UserList([0.5])],
                               [[0.123456789], [0.5]], pa.list_(pa.float64())),
    "mappings as dicts": ([collections.UserDict(w=_LOSS_TENSOR), types.MappingProxyType({"w": 0.5})],
                          [{"w": 0.123456789}, {"w": 0.5}], pa.struct([("w", pa.float64())])),
    "objects by their fields": ([types.SimpleNamespace(w=_LOSS_TENSOR), Plain(w=0.5)],
                                ["SimpleNamespace(w=0.123456789)", "Plain(w=0.5)"], pa.large_string()),
    "a deque of 2,000 entries, every one": ([collections.deque([_THOUSANDS])], [[_THOUSANDS.tolist()]],
                                            pa.list_(pa.list_(pa.float64()))),
    "UUIDs": ([uuid.UUID(int=1), uuid.UUID(int=2)], [uuid.UUID(int=1), uuid.UUID(int=2)], pa.uuid()),
    "a dict that holds itself, as Python prints it": ([holding_itself({"a": 0.5}), None],
                                                      ["{'a': 0.5, 'me': {...}}", None], pa.large_string()),
    "a list and an object that hold themselves": ([holding_itself([0.5]), holding_itself(Plain(w=0.5))],
                                                  ["[0.5, [...]]", "Plain(w=0.5, me=...)"], pa.large_string()),
}
# Why a column of these values is stored as text, as the writer's line says it (else: their kinds clash).
_CLASH = "holds values of kinds that share no type"
_OBJECTS = "holds objects of a type that Parquet has no column for"
_NO_TYPE = "holds values that no Parquet type stores and reads back exactly"
_WHY = {
    "a large integer among floats keeps its digits": "holds integers beside floats, one beyond ±2^53, which a float "
                                                     "would round",
    "an int of 5,000 digits": "holds an integer beyond the range of a signed 64-bit integer (int64)",
    "sets and tuples": f"{_OBJECTS} (set)",
    "a sparse tensor by its parts": f"{_OBJECTS} (Tensor)",
    "objects by their fields": f"{_OBJECTS} (Plain, SimpleNamespace)",
    "a list and an object that hold themselves": f"{_OBJECTS} (Plain)",
    **dict.fromkeys(["a value Parquet cannot store", "Decimals of two scales", "a duration beyond pandas' range",
                     "lists nested deeper than Parquet reads", "dicts nested deeper than Parquet reads",
                     "a dict that holds itself, as Python prints it"], _NO_TYPE),
}
# How the rows fall into writes: (later runs start at these rows, flush_interval; 0 is one write per run)
_SPLITS = {
    "one batch": ((), 0),
    "one row per write": ((), 1),
    "first row in an earlier run": ((1,), 0),
    "last row in a later run": ((-1,), 0),
}


@pytest.mark.parametrize("split", _SPLITS)
@pytest.mark.parametrize("case", _KINDS)
def test_every_row_stored_however_the_rows_fall_into_writes(tmp_path, capsys, case, split):
    values, stored, kind = _KINDS[case]
    runs, flush_interval = _SPLITS[split]
    path = tmp_path / "m.parquet"
    _write_runs(path, values, [len(values) + r if r < 0 else r for r in runs], flush_interval)
    assert _stored(path, "v") == (stored, kind)
    assert _stored(path, "step")[0] == list(range(len(values)))
    widenings = [line for line in capsys.readouterr().out.splitlines() if "Metrics column" in line]
    if kind == pa.large_string():  # once per writer that met the clash
        assert 1 <= len(widenings) <= 1 + len(runs)
        head, tail = f"⚠️  Metrics column 'v' of {path} ", ": stored as text, each value in its exact text form"
        assert widenings[0].startswith(head) and widenings[0].endswith(tail), widenings[0]
        why = widenings[0][len(head):-len(tail)]
        if split == "one batch":
            assert why == _WHY.get(case, _CLASH)
        else:  # the reason of the values that met in the write that widened the column
            assert why.partition(" (")[0] in {_CLASH, *(reason.partition(" (")[0] for reason in _WHY.values())}
    else:
        assert widenings == []


def test_a_file_that_does_not_read_back_never_replaces_the_last_good_one(tmp_path, capsys, monkeypatch):
    path = tmp_path / "m.parquet"
    _write_runs(path, [0.5], [], 0)
    monkeypatch.setattr(_parquet_columns, "_writable", lambda array: None)  # a column check that misses one
    writer = AsyncMetricsWriter(AsyncBuffer(), path)
    writer.rows = [{"step": 1, "shape": _nested(50, lambda x: [x])}]
    writer._flush()
    assert writer.errors == 1 and len(writer.rows) == 1  # pending, not written
    assert "too deeply nested" in capsys.readouterr().out
    assert pq.read_table(path).to_pylist() == [{"step": 0, "v": 0.5}] and _temporaries(tmp_path) == []


def test_text_for_ten_rows_then_numbers_for_a_thousand(tmp_path, capsys):
    values = [f"q{s}" for s in range(10)] + [s + 0.5 for s in range(1000)]
    for runs in ([], [10]):
        path = tmp_path / f"m{len(runs)}.parquet"
        _write_runs(path, values, runs, 0)
        assert _stored(path, "v") == ([str(v) for v in values], pa.large_string())
        assert len(pd.read_parquet(path)) == 1010


_LOGGER_RUNS = """
import asyncio, sys
from tarnvale.storage.telemetry_records import AsyncMetricsLogger

async def main(path, tag, queue_times):
    logger = AsyncMetricsLogger(path, flush_interval=1)  # every row written alone
    for step, queue_time in enumerate(queue_times):
        await logger.log_step(0, step, 0.5, backend=tag, queue_time_ms=queue_time)
    logger.stop()

{calls}
"""


def _log_runs(*calls):
    code = _LOGGER_RUNS.replace("{calls}", "\n".join(f"asyncio.run(main(*{call!r}))" for call in calls))
    fresh_python.run(code, check=True)


def test_the_reported_runs_store_every_row(tmp_path):
    # An odd first row already in the file when the good ones come.
    path = str(tmp_path / "r.parquet")
    _log_runs((path, "run", ["pending", 1.0, 2.0, 3.0, 4.0, 5.0]))
    assert list(pd.read_parquet(path).queue_time_ms) == ["pending", "1", "2", "3", "4", "5"]
    # A run of text values, then a later run of numbers on the same file.
    path = str(tmp_path / "two.parquet")
    _log_runs((path, "runA", [f"q{s}" for s in range(5)]), (path, "runB", [float(s) for s in range(20)]))
    table = pd.read_parquet(path)
    assert table.backend.value_counts().to_dict() == {"runB": 20, "runA": 5}
    assert list(table.queue_time_ms) == [f"q{s}" for s in range(5)] + [str(s) for s in range(20)]


def test_two_processes_writing_different_kinds_to_one_file(tmp_path):
    path = str(tmp_path / "m.parquet")
    argv, env = fresh_python.command(_LOGGER_RUNS.replace(
        "{calls}", "tag = sys.argv[2]\n"
        "asyncio.run(main(sys.argv[1], tag, [f'q{s}' if tag == 'text' else s + 0.25 for s in range(60)]))"))
    children = [subprocess.Popen(argv + [path, tag], env=env, stdout=subprocess.DEVNULL)
                for tag in ("text", "numbers")]
    assert [child.wait(timeout=120) for child in children] == [0, 0]
    table = pq.read_table(path)
    assert table.schema.field("queue_time_ms").type == pa.large_string()
    assert sorted((row["backend"], row["step"], row["queue_time_ms"]) for row in table.to_pylist()) == sorted(
        [("text", s, f"q{s}") for s in range(60)] + [("numbers", s, str(s + 0.25)) for s in range(60)])


@pytest.mark.parametrize("row, reason", [(["x"], "it is a list, not a dict of columns"),
                                         ({1: 2.0}, "its column name 1 is not text"),
                                         ({}, "it has no columns")])
def test_an_item_with_no_columns_to_store(tmp_path, capsys, row, reason):
    class Record:
        def to_dict(self):
            return row

    logger = AsyncMetricsLogger(tmp_path / "m.parquet")
    with pytest.raises(TypeError, match=f"Record.to_dict\\(\\) gave a row that cannot be stored: {reason}"):
        asyncio.run(logger.log(Record()))
    assert logger.stats()["buffer"]["pushed"] == 0
    logger.buffer.push(row)  # pushed past the logger: reported, and no later write waits on it
    asyncio.run(logger.log_step(1, 1, 0.5))
    logger.stop()
    assert list(pd.read_parquet(tmp_path / "m.parquet")["step"]) == [1] and logger.writer.errors == 1
    assert f"⚠️  Error writing metrics: row 0 cannot be stored: {reason}" in capsys.readouterr().out


def test_a_pandas_file_keeps_its_named_index_as_a_column(tmp_path):
    for steps in ([0, 1], [0, 2]):  # a range pandas stores as its bounds only, and a column
        path = tmp_path / f"m{steps[1]}.parquet"
        pd.DataFrame({"step": steps, "loss": [0.5, 0.25]}).set_index("step").to_parquet(path)
        _write_runs(path, [0.125], [], 0)
        assert pq.read_table(path).select(["step", "loss"]).to_pylist() == [
            {"step": steps[0], "loss": 0.5}, {"step": steps[1], "loss": 0.25}, {"step": 0, "loss": None}]
    # An index without a name holds no metrics: it is left out, as appended rows have none.
    path = tmp_path / "unnamed.parquet"
    pd.DataFrame({"loss": [0.5, 0.25]}, index=[10, 11]).to_parquet(path)
    _write_runs(path, [0.125], [], 0)
    assert pq.read_table(path).column_names == ["loss", "step", "v"]


@pytest.mark.parametrize("column, logged, stored", [
    (pd.Series([pd.Period("2024-01", "M")]), pd.Period("2024-02", "M"), ["2024-01", "2024-02"]),
    (pd.Series([pd.Interval(0, 1)]), pd.Interval(1, 2, closed="left"), ["(0, 1]", "[1, 2)"]),
], ids=["periods", "intervals"])
def test_a_pandas_file_keeps_its_values_when_its_column_turns_to_text(tmp_path, column, logged, stored):
    # pandas stores these as types of its own (a period as its count of months); the text is the value's.
    path = tmp_path / "m.parquet"
    pd.DataFrame({"v": column}).to_parquet(path)
    _write_runs(path, [logged], [], 0)
    assert _stored(path, "v") == (stored, pa.large_string())


def test_rows_a_stopped_writer_could_not_write_are_reported(tmp_path, capsys):
    path, _, writer = _writing_to_an_unreadable_file(tmp_path, 3, flush_interval=100)
    writer.stop()
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == [f"⚠️  AsyncMetricsWriter could not write 3 rows to {path}",
                        "✓ AsyncMetricsWriter stopped: 0 rows written, 0 flushes"]
    assert path.read_bytes() == b"not parquet"


# -- one odd value among its rows ------------------------------------------------------------------

# an odd `backend` at step 5 of 20, and what the file holds for it (None: that row alone is refused)
_ODD = {
    "a dict with keys of two kinds": ({1: 2.0, "1": "x"}, "{'1': 'x', 1: 2}"),
    "the largest duration": (datetime.timedelta.max, "999999999 days 23:59:59.999999"),
    "an int of 5,000 digits": (10 ** 4999, "1" + "0" * 4999),
    "a meta tensor": (torch.empty(2, device="meta"), "tensor(..., device='meta', size=(2,))"),
    "text that is not Unicode": ("sim\ud800", None),
    "an object holding a dict that holds itself": (Plain(d=holding_itself({"a": 0.5})),
                                                   "Plain(d={'a': 0.5, 'me': {...}})"),
}


@pytest.mark.parametrize("case", _ODD)
def test_one_odd_value_holds_up_no_row(tmp_path, capsys, case):
    odd, stored = _ODD[case]
    path = tmp_path / "a.parquet"

    async def main():
        logger = AsyncMetricsLogger(path)
        for step in range(20):
            await logger.log_step(0, step, 0.5, backend=odd if step == 5 else "sim")
        logger.stop()

    asyncio.run(main())
    table = pq.read_table(path)
    if stored is None:
        assert table.column("step").to_pylist() == [step for step in range(20) if step != 5]
        assert set(table.column("backend").to_pylist()) == {"sim"}
        assert "⚠️  Error writing metrics: row 5 (epoch=0, step=5) cannot be stored: " in capsys.readouterr().out
    else:
        assert table.column("step").to_pylist() == list(range(20))
        assert table.column("backend").to_pylist() == ["sim"] * 5 + [stored] + ["sim"] * 14


# -- every kind of value, however the rows fall into writes and runs ---------------------------------

_SECOND = 10 ** 9
_TIME_NS = st.integers(-2 ** 62, 2 ** 62)  # within pandas' nanosecond range
_ZONES = st.integers(-23 * 60, 23 * 60).map(lambda minutes: _zone(minutes / 60))
# Each kind of value the metrics may hold, as a strategy.
_VALUE_KINDS = {
    "bool": st.booleans(),
    "int": st.one_of(st.integers(-2 ** 63, 2 ** 63 - 1), st.integers(-2 ** 80, 2 ** 80), st.just(-10 ** 4999)),
    "float": st.floats(),
    "text": st.text(max_size=6),
    "decimal": st.decimals(),
    "date": st.dates(),
    "clock": st.times(),
    "naive time": st.one_of(st.datetimes(), _TIME_NS.map(lambda ns: pd.Timestamp(ns, unit="ns"))),
    "zoned time": st.one_of(st.datetimes(timezones=_ZONES),
                            st.tuples(_TIME_NS, _ZONES).map(lambda t: pd.Timestamp(t[0], unit="ns", tz=t[1]))),
    "duration": st.one_of(st.timedeltas(), st.sampled_from([datetime.timedelta.min, datetime.timedelta.max]),
                          _TIME_NS.map(lambda ns: pd.Timedelta(ns, unit="ns")),
                          _TIME_NS.map(lambda ns: np.timedelta64(ns, "ns"))),
    "numpy": st.one_of(st.floats(width=32).map(np.float32), st.floats().map(np.float64),
                       st.integers(-2 ** 63, 2 ** 63 - 1).map(np.int64), st.booleans().map(np.bool_),
                       st.floats().map(np.array)),
    "tensor": st.tuples(st.sampled_from([torch.float64, torch.float32, torch.bfloat16, torch.int64, torch.bool]),
                        st.lists(st.floats(-1e4, 1e4), max_size=3), st.booleans()).map(
        lambda t: torch.tensor(t[1][0] if t[2] and t[1] else t[1], dtype=t[0])),
    "list": st.lists(st.one_of(st.integers(-2 ** 60, 2 ** 60), st.floats(), st.none()), max_size=3),
    "list of text": st.lists(st.text(max_size=3), max_size=3),
    "dict": st.dictionaries(st.sampled_from("abc"), st.one_of(st.floats(), st.none(), st.text(max_size=2)),
                            max_size=3),
    "dict with keys of two kinds": st.dictionaries(st.one_of(st.integers(0, 3), st.sampled_from("0123")),
                                                   st.one_of(st.integers(0, 3), st.text(max_size=2)), max_size=3),
    "set": st.sets(st.one_of(st.integers(-5, 5), st.text(max_size=2)), max_size=3),
    "bytes": st.binary(max_size=4),
    "number subclass": st.one_of(st.floats().map(Loss), st.integers(-2 ** 70, 2 ** 70).map(Count),
                                 st.sampled_from(Level)),
    "container by protocol": st.tuples(
        st.sampled_from([collections.deque, collections.UserList, collections.UserDict, types.MappingProxyType,
                         lambda d: types.SimpleNamespace(**d), lambda d: Plain(**d)]),
        st.dictionaries(st.sampled_from("ab"), st.one_of(st.floats(), st.floats(-1, 1).map(
            lambda x: torch.tensor(x, dtype=torch.float64))), max_size=2)).map(
        lambda t: t[0](list(t[1].values()) if t[0] in (collections.deque, collections.UserList) else t[1])),
    "deep nesting": st.tuples(st.lists(st.sampled_from([lambda x: [x], lambda x: {"a": x}, lambda x: (x,)]),
                                       min_size=1, max_size=120), st.floats()).map(
        lambda t: functools.reduce(lambda leaf, wrap: wrap(leaf), t[0], t[1])),  # lists, dicts, tuples mixed
    "uuid": st.uuids(),
}
# How an object's fields read back from its text: as a dict, with its type's name under "__kind__".
_OBJECTS = {name: (lambda name: lambda **fields: {"__kind__": name, **fields})(name)
            for name in ("SimpleNamespace", "Plain")}


def _logged(value):
    """What a logged value is, read independently of the writer: a tensor or a numpy value as its
    numbers (bfloat16 widened), a numpy duration as pandas' one, a number subclass as its number,
    other sequences and mappings as lists and dicts, an object as its fields (see _OBJECTS)."""
    if isinstance(value, torch.Tensor):
        return (value.double() if value.is_floating_point() else value).tolist()
    if isinstance(value, np.timedelta64):
        return pd.Timedelta(value)
    if isinstance(value, (np.generic, np.ndarray)):
        return value.item()
    if isinstance(value, (int, float)) and type(value) not in (int, float, bool):
        return (int if isinstance(value, int) else float)(value)
    if isinstance(value, (collections.deque, collections.UserList, list)):
        return [_logged(item) for item in value]
    if isinstance(value, (collections.UserDict, types.MappingProxyType, dict)):
        return {key: _logged(item) for key, item in value.items()}
    if isinstance(value, (types.SimpleNamespace, Plain)):
        return {"__kind__": type(value).__name__, **{key: _logged(item) for key, item in vars(value).items()}}
    return value


def _nanoseconds(value):
    return pd.Timedelta(value).value if abs(value) < datetime.timedelta(days=106_000) else (
        (value.days * 86_400 + value.seconds) * 10 ** 6 + value.microseconds) * 1000


def _duration_from_text(text):
    match = re.fullmatch(r"(-?\d+) days \+?(\d\d):(\d\d):(\d\d)(?:\.(\d+))?", text)
    days, hours, minutes, seconds, fraction = match.groups()
    return ((int(days) * 24 + int(hours)) * 60 + int(minutes)) * 60 * _SECOND + int(seconds) * _SECOND + int(
        (fraction or "").ljust(9, "0"))


def _same(logged, back, nested=False):
    """Whether `back` is `logged` itself, or its number (an int read back as a float)."""
    if logged is None or back is None:
        return logged is None and back is None
    if isinstance(logged, bool) or isinstance(back, bool):
        return type(logged) is type(back) and logged == back
    if isinstance(logged, (int, float)):
        if not isinstance(back, (int, float)) or (not nested and isinstance(logged, float) and type(back) is int):
            return False
        if logged != logged:
            return back != back
        return logged == back and (nested or type(logged) is int or math.copysign(1, logged) == math.copysign(1, back))
    if isinstance(logged, decimal.Decimal):
        return isinstance(back, decimal.Decimal) and back.as_tuple() == logged.as_tuple()
    if isinstance(logged, datetime.datetime):
        return isinstance(back, datetime.datetime) and back == logged and back.utcoffset() == logged.utcoffset()
    if isinstance(logged, (list, tuple)):
        return isinstance(back, list) and len(back) == len(logged) and all(
            _same(a, b, nested=True) for a, b in zip(logged, back))
    if isinstance(logged, dict):
        return isinstance(back, dict) and set(logged) == set(back) and all(
            _same(logged[key], item, nested=True) for key, item in back.items())
    if isinstance(logged, datetime.timedelta):  # pandas' or Python's, to the nanosecond
        return isinstance(back, datetime.timedelta) and back == logged
    return type(back) is type(logged) and back == logged


def _from_text(text, logged):
    """The value `text` says, read as text of the logged value's kind."""
    if isinstance(logged, bool):
        return {"True": True, "False": False}[text]
    if isinstance(logged, int):
        assert re.fullmatch(r"-?\d+", text)
        return int(decimal.Decimal(text))
    if isinstance(logged, float):
        return float(text)
    if isinstance(logged, decimal.Decimal):
        return decimal.Decimal(text)
    if isinstance(logged, datetime.datetime):
        try:
            return pd.Timestamp(text)  # to the nanosecond
        except (ValueError, OverflowError):
            return datetime.datetime.fromisoformat(text)  # beyond pandas' range
    if isinstance(logged, (datetime.date, datetime.time)):
        return type(logged).fromisoformat(text)
    if isinstance(logged, datetime.timedelta):
        return pd.Timedelta(_duration_from_text(text), unit="ns") if abs(logged) < datetime.timedelta(
            days=106_000) else datetime.timedelta(microseconds=_duration_from_text(text) // 1000)
    if isinstance(logged, uuid.UUID):
        return uuid.UUID(text)
    # Lists, dicts, sets, bytes, objects: nested text is Python's, numbers by their value.
    return eval(text, {"__builtins__": {}}, {"nan": math.nan, "inf": math.inf, "set": set, **_OBJECTS})  # noqa: S307


def _reads_back(logged, back):
    """`back` is `logged` itself, its number, or its exact text."""
    logged = _logged(logged)
    if isinstance(back, str) and not isinstance(logged, str):
        value = _from_text(back, logged)
        if isinstance(logged, (set, dict, list, tuple, bytes)):
            return type(value) is (list if isinstance(logged, tuple) else type(logged)) and _same(
                list(sorted(logged, key=repr)) if isinstance(logged, set) else logged,
                list(sorted(value, key=repr)) if isinstance(value, set) else value, nested=True)
        return _same(logged, value)
    return _same(logged, back)


@st.composite
def _rows_and_splits(draw):
    """Rows of two columns, each holding one or two kinds of value (or nulls, or no value), and
    two ways to cut them into runs of writes."""
    kinds = {column: draw(st.lists(st.sampled_from(sorted(_VALUE_KINDS)), min_size=1, max_size=2, unique=True))
             for column in ("a", "b")}
    rows = []
    for step in range(draw(st.integers(1, 8))):
        row = {"step": step}
        for column, names in kinds.items():
            choice = draw(st.integers(0, len(names) + 1))
            if choice < len(names):
                row[column] = draw(_VALUE_KINDS[names[choice]])
            elif choice == len(names):
                row[column] = None
        rows.append(row)
    splits = []
    for _ in range(2):
        cuts = sorted(draw(st.sets(st.integers(1, len(rows) - 1), max_size=3))) if len(rows) > 1 else []
        batches = [rows[a:b] for a, b in zip([0, *cuts], [*cuts, len(rows)])]
        new_run = [True] + [draw(st.booleans()) for _ in batches[1:]]  # a later writer, or the same one
        splits.append(list(zip(new_run, batches)))
    return rows, splits


def _write_split(path, split):
    writer = None
    for new_run, batch in split:
        if new_run:
            writer = AsyncMetricsWriter(AsyncBuffer(), path)  # the writes alone, without the thread
        writer.rows = list(batch)
        writer._flush()
        assert writer.rows == [] and writer.errors == 0
    return pq.read_table(path)


@settings(max_examples=100)
@given(_rows_and_splits())
def test_every_value_reads_back_exactly_however_the_rows_fall(rows_and_splits):
    rows, splits = rows_and_splits
    with tempfile.TemporaryDirectory() as folder:
        tables = [_write_split(Path(folder) / f"m{i}.parquet", split) for i, split in enumerate(splits)]
    first = tables[0]
    assert first.column("step").to_pylist() == list(range(len(rows)))
    for column in ("a", "b"):
        if column in first.column_names:
            for row, back in zip(rows, first.column(column).to_pylist()):
                assert _reads_back(row.get(column), back), (row.get(column), back)
    # The same file for every split: types, values, and the text of each value.
    assert all(table.schema == first.schema for table in tables)
    assert all(repr(table.to_pylist()) == repr(first.to_pylist()) for table in tables)
