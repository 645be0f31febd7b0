"""Per-batch and per-epoch performance log of a training run, mirrored in three JSON files."""

from __future__ import annotations

import copy
import json
import logging
import numbers
import time
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_float, check_int, check_type, scalar_number
from tarnvale._atomic import write_text_atomic
from tarnvale._json import json_number

logger = logging.getLogger(__name__)


@dataclass
class BatchMetrics:
    batch_idx: int
    epoch: int
    loss: float
    gradient_norm: float
    n_circuits: int
    time_ms: float
    learning_rate: float
    timestamp: float
    cache_hit_rate: Optional[float] = None
    method_used: Optional[str] = None
    param_variance: Optional[float] = None


@dataclass
class EpochMetrics:
    epoch: int
    avg_loss: float
    min_loss: float
    max_loss: float
    total_time_ms: float
    total_circuits: int
    avg_gradient_norm: float
    timestamp: float
    cache_hit_rate: Optional[float] = None


_PLAIN = (int, float, str, bool, type(None))


def _record_dicts(records: list[Any]) -> list[dict[str, Any]]:
    """Each record as the mapping of its fields in field order, values deep-copied.

    Field values are nearly always plain numbers and strings, which need no copy;
    anything else goes through `copy.deepcopy`.
    """
    if not records:
        return []
    names = [f.name for f in fields(records[0])]
    out = []
    for record in records:
        item = {}
        for name in names:
            value = getattr(record, name)
            item[name] = value if type(value) in _PLAIN else copy.deepcopy(value)
        out.append(item)
    return out


def _hit_rate(value: Any) -> Any:
    """The reported hit rate as a plain number, or None; anything else is refused before the batch
    is recorded, since one text or tensor among the rates breaks every later statistic and save."""
    value = scalar_number(value)
    if value is None:
        return None
    if isinstance(value, numbers.Real):
        try:
            number = float(value)
        except OverflowError:
            raise ValueError("cache_stats['hit_rate'] is beyond the range of a float") from None
        # A Fraction or a long double as its float: JSON cannot write those, nor numpy average them.
        return value if type(value) in (int, float, bool) else number
    raise TypeError(f"cache_stats['hit_rate'] must be a real number or None (expected float, got {type(value).__name__})")


def _json_text(value: Any) -> str:
    return json.dumps(value, indent=2, default=json_number)


def _slowest_first_key(pair: tuple[int, float]) -> float:
    return pair[1]


class SpeedMonitor:
    """Logs batches and epochs, answers performance queries, saves three JSON files."""

    def __init__(self, log_dir: Optional[str] = None, save_interval: int = 10):
        check_type(log_dir, "log_dir", str, optional=True)
        save_interval = check_int(save_interval, "save_interval")
        if save_interval < 1:
            # An interval of 0 would fail every batch after recording it.
            raise ValueError(f"save_interval must be at least 1, got {save_interval}")
        self.log_dir: Optional[Path] = Path(log_dir) if log_dir else None
        self.save_interval = save_interval
        self.batch_metrics: list[BatchMetrics] = []
        self.epoch_metrics: list[EpochMetrics] = []
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0
        self.start_time = time.time()
        self.current_epoch_batches: list[BatchMetrics] = []
        if self.log_dir is not None:
            self.log_dir.mkdir(parents=True, exist_ok=True)
            logger.info(f"Performance metrics will be saved to: {self.log_dir}")

    def log_batch(
        self,
        batch_idx: int,
        epoch: int,
        loss: float,
        gradient_norm: float,
        n_circuits: int,
        time_ms: float,
        learning_rate: float,
        cache_stats: Optional[dict[str, Any]] = None,
        method_used: Optional[str] = None,
    ) -> None:
        # A loss or count handed over as a 0-d tensor or numpy value is stored as its number: the
        # records must stay plain numbers for the statistics and the JSON files.
        batch_idx = check_int(scalar_number(batch_idx), "batch_idx")
        epoch = check_int(scalar_number(epoch), "epoch")
        loss = check_float(scalar_number(loss), "loss")
        gradient_norm = check_float(scalar_number(gradient_norm), "gradient_norm")
        n_circuits = check_int(scalar_number(n_circuits), "n_circuits")
        time_ms = check_float(scalar_number(time_ms), "time_ms")
        learning_rate = check_float(scalar_number(learning_rate), "learning_rate")
        check_type(cache_stats, "cache_stats", dict, optional=True)
        check_type(method_used, "method_used", str, optional=True)

        hit_rate = _hit_rate(cache_stats.get("hit_rate")) if cache_stats else None
        record = BatchMetrics(
            batch_idx=batch_idx,
            epoch=epoch,
            loss=loss,
            gradient_norm=gradient_norm,
            n_circuits=n_circuits,
            time_ms=time_ms,
            learning_rate=learning_rate,
            timestamp=time.time(),
            cache_hit_rate=hit_rate,
            method_used=method_used,
        )
        self.batch_metrics.append(record)
        self.current_epoch_batches.append(record)
        self.total_circuits_executed += n_circuits
        self.total_time_ms += time_ms
        if len(self.batch_metrics) % self.save_interval == 0:
            self._save_metrics()
        logger.debug(
            f"Batch {batch_idx} epoch {epoch}: loss={loss:.4f}, ||∇||={gradient_norm:.4f}, "
            f"circuits={n_circuits}, time={time_ms:.2f}ms"
        )

    def log_epoch(self, epoch: int) -> None:
        epoch = check_int(scalar_number(epoch), "epoch")
        batches = self.current_epoch_batches
        if not batches:
            logger.warning(f"No batches recorded for epoch {epoch}")
            return
        losses = [b.loss for b in batches]
        norms = [b.gradient_norm for b in batches]
        times = [b.time_ms for b in batches]
        circuits = [b.n_circuits for b in batches]
        rates = [b.cache_hit_rate for b in batches if b.cache_hit_rate is not None]
        # Everything is computed before the record is kept, so a bad hit rate changes nothing.
        record = EpochMetrics(
            epoch=epoch,
            avg_loss=float(np.mean(losses)),
            min_loss=float(np.min(losses)),
            max_loss=float(np.max(losses)),
            total_time_ms=float(np.sum(times)),
            total_circuits=int(np.sum(circuits)),
            avg_gradient_norm=float(np.mean(norms)),
            timestamp=time.time(),
            cache_hit_rate=float(np.mean(rates)) if rates else None,
        )
        self.epoch_metrics.append(record)
        logger.info(
            f"Epoch {epoch} completed: avg_loss={record.avg_loss:.4f}, "
            f"time={record.total_time_ms / 1000:.2f}s, circuits={record.total_circuits}"
        )
        batches.clear()
        self._save_metrics()

    def get_statistics(self) -> dict[str, Any]:
        records = self.batch_metrics
        if not records:
            return {}
        losses = [b.loss for b in records]
        times = [b.time_ms for b in records]
        circuits = [b.n_circuits for b in records]
        runtime = time.time() - self.start_time
        stats: dict[str, Any] = {
            "total_batches": len(records),
            "total_epochs": len(self.epoch_metrics),
            "total_circuits": self.total_circuits_executed,
            "total_time_ms": self.total_time_ms,
            "total_runtime_s": runtime,
            "final_loss": records[-1].loss,
            "min_loss": float(np.min(losses)),
            "max_loss": float(np.max(losses)),
            "avg_loss": float(np.mean(losses)),
            "avg_batch_time_ms": float(np.mean(times)),
            "total_batch_time_s": float(np.sum(times)) / 1000,
            "avg_circuits_per_batch": float(np.mean(circuits)),
            "circuits_per_second": self.total_circuits_executed / runtime if runtime > 0 else 0,
            "ms_per_circuit": (
                self.total_time_ms / self.total_circuits_executed if self.total_circuits_executed > 0 else 0
            ),
        }
        rates = [b.cache_hit_rate for b in records if b.cache_hit_rate is not None]
        if rates:
            stats["avg_cache_hit_rate"] = float(np.mean(rates))
        return stats

    def estimate_speedup(self, baseline_circuits_per_batch: int = 96) -> dict[str, Any]:
        baseline = check_int(baseline_circuits_per_batch, "baseline_circuits_per_batch")
        if not self.batch_metrics:
            return {}
        with np.errstate(all="ignore"):
            a = np.float64(np.mean([b.n_circuits for b in self.batch_metrics]))
            f = np.float64(baseline) / a
            t = np.float64(np.mean([b.time_ms for b in self.batch_metrics]))
            s = (t * f) / t
        return {
            "circuit_reduction_factor": float(f),
            "estimated_time_speedup": float(s),
            "avg_circuits_actual": float(a),
            "avg_circuits_baseline": baseline,
            "circuits_saved_per_batch": float(baseline - a),
        }

    def get_convergence_data(self) -> dict[str, list[Any]]:
        return {
            "batch_losses": [b.loss for b in self.batch_metrics],
            "batch_times": [b.time_ms for b in self.batch_metrics],
            "batch_circuits": [b.n_circuits for b in self.batch_metrics],
            "gradient_norms": [b.gradient_norm for b in self.batch_metrics],
            "epoch_avg_losses": [e.avg_loss for e in self.epoch_metrics],
            "epoch_times": [e.total_time_ms for e in self.epoch_metrics],
        }

    def identify_bottlenecks(self) -> dict[str, Any]:
        if not self.batch_metrics:
            return {}
        times = [b.time_ms for b in self.batch_metrics]
        circuits = [b.n_circuits for b in self.batch_metrics]
        # sorted() is stable with reverse=True too: equal times keep the earlier batch first.
        slowest = sorted(enumerate(times), key=_slowest_first_key, reverse=True)[:5]
        per_circuit = [t / c if c > 0 else 0 for t, c in zip(times, circuits)]
        spread = np.array(per_circuit)
        return {
            "slowest_batches": [
                {
                    "batch_idx": position,
                    "time_ms": t,
                    "circuits": circuits[position],
                    "efficiency_ms_per_circuit": per_circuit[position],
                }
                for position, t in slowest
            ],
            "avg_ms_per_circuit": float(np.mean(spread)),
            "max_ms_per_circuit": spread.max().item(),
            "min_ms_per_circuit": spread.min().item(),
        }

    def _save_metrics(self) -> None:
        if not self.log_dir:
            return
        try:
            # Each file is built whole in memory and renamed into place: a reader never
            # sees a part, and a failure leaves that file and the later ones as they were.
            write_text_atomic(self.log_dir / "batch_metrics.json", _json_text(_record_dicts(self.batch_metrics)))
            write_text_atomic(self.log_dir / "epoch_metrics.json", _json_text(_record_dicts(self.epoch_metrics)))
            write_text_atomic(self.log_dir / "statistics.json", _json_text(self.get_statistics()))
            logger.debug(f"Saved metrics to {self.log_dir}")
        except Exception as exc:
            logger.error(f"Error saving metrics: {exc}")

    def reset(self) -> None:
        self.batch_metrics.clear()
        self.epoch_metrics.clear()
        self.current_epoch_batches.clear()
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0
        self.start_time = time.time()
        logger.info("Reset speed monitor")

    def __repr__(self) -> str:
        stats = self.get_statistics()
        return (
            f"SpeedMonitor(batches={stats.get('total_batches', 0)}, epochs={stats.get('total_epochs', 0)}, "
            f"circuits={stats.get('total_circuits', 0)}, time={stats.get('total_runtime_s', 0):.1f}s)"
        )
