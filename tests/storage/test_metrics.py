"""Metrics records, the buffer, the background Parquet writer and the asynchronous logger."""

import asyncio
import dataclasses
import os
import subprocess
import threading
import time

import pandas as pd
import pytest

import fresh_python
from kill_child import kill_at_hold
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


def test_unstorable_row_set_aside(tmp_path, capsys):
    path = tmp_path / "m.parquet"
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=6)
    rows = _rows(6)
    rows[3]["backend"] = 5  # an int among strings: the column cannot be stored
    writer.start()
    for row in rows:
        buffer.push(row)
    _wait(lambda: writer.rows_written == 5)
    for row in _rows(2, start=10):  # later writes are not blocked by the bad row
        buffer.push(row)
    writer.stop()
    assert list(pd.read_parquet(path)["step"]) == [0, 1, 2, 4, 5, 10, 11]
    assert writer.errors == 1 and writer.rejected_rows == [rows[3]] and writer.stats()["pending_rows"] == 0
    lines = [line for line in capsys.readouterr().out.splitlines() if "Error writing metrics" in line]
    assert len(lines) == 1 and lines[0].startswith("⚠️  Error writing metrics: row 3 (epoch=1, step=3) cannot be stored")


def test_failure_no_row_causes_keeps_rows_pending(tmp_path, capsys):
    path = tmp_path / "m.parquet"
    path.write_bytes(b"not parquet")
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2)
    writer.start()
    for row in _rows(2):
        buffer.push(row)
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
import pandas as pd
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

def half_written(self, path, *args, **kwargs):
    with open(path, "wb") as handle:
        handle.write(b"PAR1 half a file")
    print("HOLD", flush=True)
    time.sleep(60)

pd.DataFrame.to_parquet = half_written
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
import pandas as pd
from tarnvale.storage.background_sink import AsyncMetricsWriter
from tarnvale.storage.telemetry_records import AsyncMetricsLogger

path, how = sys.argv[1], sys.argv[2]
logger = AsyncMetricsLogger(path)

async def log():
    for step in range(5):
        await logger.log_step(1, step, 0.5)

asyncio.run(log())
if how == "stopped mid-write":
    real = pd.DataFrame.to_parquet

    def slow(self, target, *args, **kwargs):
        real(self, target, *args, **kwargs)
        time.sleep(1.0)  # five times the wait of stop set below

    pd.DataFrame.to_parquet = slow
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


def test_one_mistyped_row_costs_only_itself(tmp_path, capsys):
    # Each row stores alone; the first would fix the column's type if rows were taken in order.
    path = tmp_path / "m.parquet"
    logger = AsyncMetricsLogger(path, flush_interval=1000)  # one batch, whenever the writer gets the rows

    async def log():
        await logger.log_step(1, 0, 0.5, queue_time_ms="n/a")
        for step in range(1, 200):
            await logger.log_step(1, step, 0.5, queue_time_ms=12.5)

    asyncio.run(log())
    logger.stop()
    table = pd.read_parquet(path)
    assert list(table["step"]) == list(range(1, 200)) and set(table["queue_time_ms"]) == {12.5}
    writer = logger.writer
    assert [row["step"] for row in writer.rejected_rows] == [0] and writer.errors == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if "Error writing metrics" in line]
    assert line == ("⚠️  Error writing metrics: row 0 (epoch=1, step=0) cannot be stored: column 'queue_time_ms' "
                    "holds str here and number in 199 other rows")


@pytest.mark.parametrize("values, rejected", [
    (["x", 1.5, 2, 3.5], [0]),  # ints and floats share a column
    ([1.5, "x", "y", "z"], [0]),  # the kind most rows hold wins wherever it stands
    ([True, 1.5, 2.5, None], [0]),
    (["x", 1.5], [1]),  # a tie keeps the first kind
])
def test_rows_outvoted_in_a_column(tmp_path, values, rejected):
    path = tmp_path / "m.parquet"
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=len(values))
    rows = [{"step": step, "value": value} for step, value in enumerate(values)]
    writer.start()
    for row in rows:
        buffer.push(row)
    writer.stop()
    assert writer.rejected_rows == [rows[i] for i in rejected]
    assert list(pd.read_parquet(path)["step"]) == [i for i in range(len(values)) if i not in rejected]


def test_an_odd_row_already_in_the_file_costs_only_itself(tmp_path, capsys):
    # A slow first step: the odd row is written alone before any good row arrives, so the file's
    # column has its kind and each good row, tried with the file's rows, clashes.
    path = tmp_path / "m.parquet"
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=1000, flush_seconds=0.1)
    writer.start()
    buffer.push({"step": 0, "queue_time_ms": "n/a"})
    deadline = time.monotonic() + 10
    while writer.flushes == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert list(pd.read_parquet(path)["queue_time_ms"]) == ["n/a"]
    writer.flush_seconds = 60.0  # the good rows go in one batch, written at stop
    good = [{"step": step, "queue_time_ms": 12.5} for step in range(1, 200)]
    for row in good:
        buffer.push(row)
    writer.stop()
    table = pd.read_parquet(path)
    assert list(table["step"]) == list(range(1, 200)) and set(table["queue_time_ms"]) == {12.5}
    assert writer.rejected_rows == [{"step": 0, "queue_time_ms": "n/a"}] and writer.errors == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if "Error writing metrics" in line]
    assert line == ("⚠️  Error writing metrics: row 0 (epoch=None, step=0) of the file is set aside: "
                    "column 'queue_time_ms' holds str here and number in 199 other rows")
