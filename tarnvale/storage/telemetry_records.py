"""Training metrics rows and the logger that hands them to the background Parquet writer.

`log_step`, `log_epoch` and `log` build a record, turn it into a row dict and push it into an
`AsyncBuffer` without suspending; the writer thread stores the rows. `log_step` and `log_epoch`
check their arguments when called, before a coroutine exists.
"""

from __future__ import annotations

import os
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any, Coroutine, Dict, Optional, Union

from tarnvale._args import check_float, check_int, check_type
from tarnvale.storage.async_buffer import AsyncBuffer
from tarnvale.storage.background_sink import AsyncMetricsWriter, _not_a_row


@dataclass
class _Row:
    """A record whose dict of fields is one metrics row; every row starts with these fields."""

    epoch: int
    step: int
    timestamp: float
    train_loss: float
    val_loss: Optional[float] = None
    grad_norm: float = 0.0

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)


@dataclass
class TrainingMetrics(_Row):
    grad_max: float = 0.0
    grad_min: float = 0.0
    circuit_execution_time_ms: float = 0.0
    circuits_executed: int = 0
    qubits_used: int = 0
    shots_per_circuit: int = 1024
    backend: str = "simulator"
    queue_time_ms: Optional[float] = None
    cost_usd: Optional[float] = None
    credits_used: Optional[float] = None
    batch_time_ms: float = 0.0
    throughput_samples_per_sec: float = 0.0


@dataclass
class QuantumMetrics(_Row):
    gradient_variance: float = 0.0
    gradient_snr: float = 0.0
    circuit_depth: int = 0
    entangling_gates: int = 0
    measurement_bases_used: int = 1
    shots_per_circuit: int = 1024
    expressibility_score: Optional[float] = None
    entanglement_entropy: Optional[float] = None
    circuit_execution_time_ms: float = 0.0
    measurement_efficiency: float = 1.0
    cache_hit_rate: float = 0.0
    shots_used: int = 0
    estimated_cost_usd: float = 0.0
    circuits_executed: int = 0
    qubits_used: int = 0
    backend: str = "simulator"
    queue_time_ms: Optional[float] = None
    grad_max: float = 0.0
    grad_min: float = 0.0
    cost_usd: Optional[float] = None
    credits_used: Optional[float] = None
    batch_time_ms: float = 0.0
    throughput_samples_per_sec: float = 0.0

    def to_training_metrics(self) -> TrainingMetrics:
        return TrainingMetrics(
            epoch=self.epoch, step=self.step, timestamp=self.timestamp, train_loss=self.train_loss,
            val_loss=self.val_loss, grad_norm=self.grad_norm, grad_max=self.grad_max, grad_min=self.grad_min,
            circuit_execution_time_ms=self.circuit_execution_time_ms, circuits_executed=self.circuits_executed,
            qubits_used=self.qubits_used, shots_per_circuit=self.shots_per_circuit, backend=self.backend,
            queue_time_ms=self.queue_time_ms, cost_usd=self.cost_usd if self.cost_usd else self.estimated_cost_usd,
            credits_used=self.credits_used, batch_time_ms=self.batch_time_ms,
            throughput_samples_per_sec=self.throughput_samples_per_sec)


# Forks this process has gone through as a child: a logger made before one has no writer thread.
_forks = 0


def _count_fork() -> None:
    global _forks
    _forks += 1


os.register_at_fork(after_in_child=_count_fork)


class AsyncMetricsLogger:
    """Records metrics rows from training code; a background thread writes them to Parquet."""

    def __init__(self, output_path: Union[str, Path], buffer_size: int = 1000, flush_interval: int = 100) -> None:
        buffer_size = check_int(buffer_size, "buffer_size")
        flush_interval = check_int(flush_interval, "flush_interval")
        self.output_path = Path(output_path)
        self.buffer = AsyncBuffer(maxsize=buffer_size, name="metrics")
        self.writer = AsyncMetricsWriter(buffer=self.buffer, output_path=self.output_path,
                                         flush_interval=flush_interval)
        self._stopped = False
        self._pid = os.getpid()
        self._forks = _forks
        self.writer.start()

    def _refuse_when_stopped(self) -> None:
        # After stop nothing takes rows out of the buffer: refuse rather than lose them quietly.
        if self._stopped:
            raise RuntimeError("AsyncMetricsLogger is stopped: the row would never be written")
        # A forked child has the buffer but not the writer thread.
        if self._forks != _forks:
            raise RuntimeError(f"AsyncMetricsLogger belongs to process {self._pid}; in a forked child "
                               "the row would never be written")

    def _push(self, row: Dict[str, Any]) -> None:
        self._refuse_when_stopped()
        self.buffer.push(row)

    def log_step(self, epoch: int, step: int, train_loss: float, grad_norm: float = 0.0,
                 **kwargs: Any) -> Coroutine[Any, Any, None]:
        epoch = check_int(epoch, "epoch")
        step = check_int(step, "step")
        train_loss = check_float(train_loss, "train_loss")
        grad_norm = check_float(grad_norm, "grad_norm")
        self._refuse_when_stopped()
        return self._log_step(epoch, step, train_loss, grad_norm, kwargs)

    async def _log_step(self, epoch: int, step: int, train_loss: float, grad_norm: float,
                        kwargs: Dict[str, Any]) -> None:
        record = TrainingMetrics(epoch=epoch, step=step, timestamp=time.time(), train_loss=train_loss,
                                 grad_norm=grad_norm, **kwargs)
        self._push(record.to_dict())

    def log_epoch(self, epoch: int, train_metrics: Dict[str, Any],
                  val_metrics: Optional[Dict[str, Any]] = None) -> Coroutine[Any, Any, None]:
        epoch = check_int(epoch, "epoch")
        check_type(train_metrics, "train_metrics", dict)
        check_type(val_metrics, "val_metrics", dict, optional=True)
        self._refuse_when_stopped()
        return self._log_epoch(epoch, train_metrics, val_metrics)

    async def _log_epoch(self, epoch: int, train_metrics: Dict[str, Any],
                         val_metrics: Optional[Dict[str, Any]]) -> None:
        record = TrainingMetrics(
            epoch=epoch, step=-1, timestamp=time.time(), train_loss=train_metrics.get("loss", 0.0),
            val_loss=val_metrics.get("loss") if val_metrics else None,
            grad_norm=train_metrics.get("grad_norm", 0.0),
            circuit_execution_time_ms=train_metrics.get("circuit_time_ms", 0.0),
            circuits_executed=train_metrics.get("circuits_executed", 0),
            qubits_used=train_metrics.get("qubits_used", 0), backend=train_metrics.get("backend", "simulator"))
        self._push(record.to_dict())

    async def log(self, metrics: Any) -> None:
        row = metrics.to_dict()
        # The writer can store only a dict of named columns: anything else is refused here, not lost there.
        reason = _not_a_row(row)
        if reason is not None:
            raise TypeError(f"{type(metrics).__name__}.to_dict() gave a row that cannot be stored: {reason}")
        self._push(row)

    def stop(self) -> None:
        self._stopped = True
        self.writer.stop()

    def stats(self) -> Dict[str, Any]:
        return {"buffer": self.buffer.stats(), "writer": self.writer.stats()}
