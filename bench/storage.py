"""Checkpoints and metrics against the libraries underneath, measured in the same run.

    python -P bench/storage.py [--megabytes 64] [--rows 20000]

Rows: a model state saved and loaded through the keeper / the same arrays through zarr directly
with the same codec; the caller-thread cost of `log_step` / building the same record and dict;
the background writer's batched file (rewritten at every flush, as designed) / one `to_parquet`
of the same rows (reported, no goal).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import io
import logging
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import zarr
from zarr.codecs import BloscCodec
from zarr.storage import LocalStore

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.storage.async_buffer import AsyncBuffer
from tarnvale.storage.background_sink import AsyncMetricsWriter
from tarnvale.storage.snapshot_keeper import SnapshotKeeper
from tarnvale.storage.telemetry_records import AsyncMetricsLogger, TrainingMetrics


def checkpoint_row(folder: Path, megabytes: int) -> tuple:
    rng = np.random.default_rng(0)
    per_array = 1 << 20  # float32 values: 4 MB each
    state = {f"layer{i}.weight": (np.linspace(-1, 1, per_array) + rng.normal(0, 1e-3, per_array)).astype(np.float32)
             for i in range(max(1, megabytes // 4))}

    def ours():
        target = folder / "keeper"
        shutil.rmtree(target, ignore_errors=True)
        keeper = SnapshotKeeper(target, keep_last=0)

        async def run():
            await keeper.save(1, state)
            return await keeper.load(1)

        asyncio.run(run())

    def plain():
        target = folder / "plain"
        shutil.rmtree(target, ignore_errors=True)
        codec = BloscCodec(cname="zstd", clevel=3)
        root = zarr.open_group(store=LocalStore(str(target)), mode="a")
        model = root.create_group("epoch_0001").create_group("model")
        for key, value in state.items():
            model.create_array(name=key, data=value, compressors=[codec], overwrite=True)
        loaded = root["epoch_0001"]["model"]
        {key: loaded[key][:] for key in loaded.keys()}

    return f"checkpoint save+load {megabytes} MB / zarr", best_time(ours, max_runs=5) / best_time(plain, max_runs=5), 1.2


def log_step_row(folder: Path, rows: int) -> tuple:
    # An unbounded buffer and no count-triggered write: the run measures the calls alone.
    logger = AsyncMetricsLogger(folder / "calls.parquet", buffer_size=0, flush_interval=10 * rows)

    async def calls():
        for step in range(rows):
            await logger.log_step(1, step, 0.5, grad_norm=0.1)

    def ours():
        asyncio.run(calls())

    def plain():
        for step in range(rows):
            TrainingMetrics(epoch=1, step=step, timestamp=time.time(), train_loss=0.5, grad_norm=0.1).to_dict()

    # CPU time of the calling thread: the writer thread's popping is not the caller's cost.
    ours_time = best_time(ours, max_runs=3, clock=time.thread_time)
    ratio = ours_time / best_time(plain, max_runs=3, clock=time.thread_time)
    logger.stop()
    return f"log_step caller cost ({rows} calls) / record + dict", ratio, 2


def writer_row(folder: Path, rows: int) -> tuple:
    records = [TrainingMetrics(1, step, float(step), 0.5).to_dict() for step in range(rows)]

    def ours():
        path = folder / "batched.parquet"
        path.unlink(missing_ok=True)
        buffer = AsyncBuffer(maxsize=0)
        writer = AsyncMetricsWriter(buffer, path, flush_interval=100)
        writer.start()
        for record in records:
            buffer.push(record)
        while writer.rows_written < rows:
            time.sleep(0.005)
        writer.stop()

    def plain():
        pd.DataFrame(records).to_parquet(folder / "once.parquet", compression="gzip", index=False)

    return f"{rows} rows in {rows // 100} flushes / one to_parquet", best_time(ours, max_runs=1) / best_time(plain, max_runs=3), None


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=64)
    parser.add_argument("--rows", type=int, default=20_000)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        # The writer threads print their start and stop lines: keep them out of the table.
        with contextlib.redirect_stdout(io.StringIO()):
            table = [checkpoint_row(folder, args.megabytes), log_step_row(folder, args.rows),
                     writer_row(folder, args.rows)]
    print(f"{'label':<50} {'ratio':>7} {'goal':>7}")
    for label, ratio, goal in table:
        print(f"{label:<50} {ratio:7.2f} {('<= ' + str(goal)) if goal else '-':>7}")


if __name__ == "__main__":
    main()
