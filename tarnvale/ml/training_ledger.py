"""Named metric histories of a training run, their cached statistics and an analyzer."""

from __future__ import annotations

import logging
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_bool, check_float, check_int, check_type

logger = logging.getLogger(__name__)


@dataclass
class MetricEntry:
    name: str
    value: float
    step: Optional[int] = None
    timestamp: Optional[float] = None
    metadata: dict[str, Any] = field(default_factory=dict)


class MetricHistory:
    """The values of one metric, oldest first, with a step and a Unix time each."""

    def __init__(self, name: str):
        check_type(name, "name", str)
        self.name = name
        self.values: list[float] = []
        self.steps: list[int] = []
        self.timestamps: list[float] = []

    def add(self, value: float, step: Optional[int] = None, timestamp: Optional[float] = None) -> None:
        value = check_float(value, "value")
        step = check_int(step, "step", optional=True)
        timestamp = check_float(timestamp, "timestamp", optional=True)
        if step is None:
            # Continue from the last step so steps never repeat or run backwards.
            step = self.steps[-1] + 1 if self.steps else 0
        self.values.append(value)
        self.steps.append(step)
        self.timestamps.append(time.time() if timestamp is None else timestamp)

    def get_latest(self) -> Optional[float]:
        return float(self.values[-1]) if self.values else None

    def get_all(self) -> list[float]:
        return list(self.values)

    def get_at_step(self, step: int) -> Optional[float]:
        step = check_int(step, "step")
        for position, recorded in enumerate(self.steps):
            if recorded == step:
                return float(self.values[position])
        return None

    def get_range(self, start_step: int, end_step: int) -> list[tuple[int, float]]:
        start_step = check_int(start_step, "start_step")
        end_step = check_int(end_step, "end_step")
        return [(s, v) for s, v in zip(self.steps, self.values) if start_step <= s <= end_step]

    def get_statistics(self) -> dict[str, Any]:
        if not self.values:
            return {}
        values = np.asarray(self.values, dtype=float)
        return {
            "count": len(self.values),
            "mean": float(np.mean(values)),
            "std": float(np.std(values)),
            "min": float(np.min(values)),
            "max": float(np.max(values)),
            "median": float(np.median(values)),
            "latest": self.get_latest(),
        }

    def clear(self) -> None:
        self.values = []
        self.steps = []
        self.timestamps = []

    def __len__(self) -> int:
        return len(self.values)


class TrainingLedger:
    """One `MetricHistory` per metric name, optionally capped, with per-metric cached statistics."""

    def __init__(self, auto_compute_stats: bool = True, history_limit: int = 0):
        self.auto_compute_stats = check_bool(auto_compute_stats)
        self.history_limit = check_int(history_limit, "history_limit")
        self.histories: dict[str, MetricHistory] = {}
        self._stats_cache: dict[str, dict[str, Any]] = {}
        self._cache_valid: dict[str, bool] = {}
        logger.info("TrainingLedger initialized")

    def add_metric(
        self,
        name: str,
        value: float,
        step: Optional[int] = None,
        timestamp: Optional[float] = None,
        metadata: Optional[dict[str, Any]] = None,
    ) -> None:
        check_type(name, "name", str)
        value = check_float(value, "value")
        step = check_int(step, "step", optional=True)
        timestamp = check_float(timestamp, "timestamp", optional=True)
        check_type(metadata, "metadata", dict, optional=True)
        history = self.histories.get(name)
        if history is None:
            history = self.histories[name] = MetricHistory(name)
        history.add(value, step, timestamp)
        self._cache_valid[name] = False
        limit = self.history_limit
        if limit > 0 and len(history.values) > limit:
            history.values = history.values[-limit:]
            history.steps = history.steps[-limit:]
            history.timestamps = history.timestamps[-limit:]

    def add_metrics(self, metrics: dict[str, float], step: Optional[int] = None) -> None:
        check_type(metrics, "metrics", dict)
        step = check_int(step, "step", optional=True)
        for name, value in metrics.items():
            self.add_metric(name, value, step=step)

    def get_latest(self, name: str) -> Optional[float]:
        check_type(name, "name", str)
        history = self.histories.get(name)
        return None if history is None else history.get_latest()

    def get_history(self, name: str) -> Optional[MetricHistory]:
        check_type(name, "name", str)
        return self.histories.get(name)

    def get_all_values(self, name: str) -> list[float]:
        check_type(name, "name", str)
        history = self.histories.get(name)
        return [] if history is None else history.get_all()

    def get_statistics(self, name: str) -> dict[str, Any]:
        check_type(name, "name", str)
        history = self.histories.get(name)
        if history is None:
            return {}
        if self.auto_compute_stats and self._cache_valid.get(name, False):
            return self._stats_cache[name]
        stats = history.get_statistics()
        if self.auto_compute_stats:
            self._stats_cache[name] = stats
            self._cache_valid[name] = True
        return stats

    def get_all_metrics(self) -> list[str]:
        return list(self.histories.keys())

    def get_metrics_summary(self) -> dict[str, dict[str, Any]]:
        return {name: self.get_statistics(name) for name in list(self.histories)}

    def compare_metrics(self, metric1: str, metric2: str) -> dict[str, Any]:
        check_type(metric1, "metric1", str)
        check_type(metric2, "metric2", str)
        if metric1 not in self.histories or metric2 not in self.histories:
            return {}
        stats1 = self.get_statistics(metric1)
        stats2 = self.get_statistics(metric2)
        if not stats1 or not stats2:
            return {}
        return {
            "mean_diff": stats1["mean"] - stats2["mean"],
            "std_diff": stats1["std"] - stats2["std"],
            "correlation": self._compute_correlation(metric1, metric2),
        }

    def _compute_correlation(self, metric1: str, metric2: str) -> Optional[float]:
        values1 = self.get_all_values(metric1)
        values2 = self.get_all_values(metric2)
        if len(values1) != len(values2) or not values1:
            return None
        # A constant series or a single point has no defined coefficient: NaN, quietly.
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            return float(np.corrcoef(values1, values2)[0, 1])

    def get_best_value(self, name: str, mode: str = "min") -> Optional[float]:
        check_type(name, "name", str)
        check_type(mode, "mode", str)
        history = self.histories.get(name)
        if history is None:
            return None
        # NaN marks a failed step, not a best value: it is skipped (the one value unequal to itself),
        # and a history of NaN alone has none.
        values = [value for value in history.get_all() if value == value]
        if not values:
            return None
        return float(np.min(values)) if mode == "min" else float(np.max(values))

    def get_improvement(self, name: str, window: int = 10) -> Optional[float]:
        check_type(name, "name", str)
        window = check_int(window, "window")
        history = self.histories.get(name)
        if history is None:
            return None
        values = history.get_all()
        if len(values) < window:
            return None
        recent = values[len(values) - window :] if window > 0 else []
        earlier = values[max(0, len(values) - 2 * window) : len(values) - window]
        # Nothing to compare against (exactly `window` values, or a window of 0 or below).
        if not recent or not earlier:
            return None
        return float(np.mean(earlier) - np.mean(recent))

    def reset_metric(self, name: str) -> None:
        check_type(name, "name", str)
        history = self.histories.get(name)
        if history is None:
            return
        history.clear()
        self._cache_valid[name] = False
        logger.info(f"Reset metric: {name}")

    def reset_all(self) -> None:
        self.histories.clear()
        self._stats_cache.clear()
        self._cache_valid.clear()
        logger.info("Reset all metrics")

    def export_to_dict(self) -> dict[str, dict[str, Any]]:
        result: dict[str, dict[str, Any]] = {}
        for name, history in list(self.histories.items()):
            result[name] = {
                "values": history.values,
                "steps": history.steps,
                "timestamps": history.timestamps,
                "statistics": self.get_statistics(name),
            }
        return result

    def import_from_dict(self, data: dict[str, dict[str, Any]]) -> None:
        check_type(data, "data", dict)
        for name, entry in data.items():
            history = MetricHistory(name)
            history.values = entry["values"]
            history.steps = entry["steps"]
            history.timestamps = entry["timestamps"]
            self.histories[name] = history
            self._cache_valid[name] = False
        logger.info(f"Imported {len(data)} metrics")

    def __repr__(self) -> str:
        entries = sum(len(history) for history in self.histories.values())
        return f"TrainingLedger({len(self.histories)} metrics, {entries} entries)"


def create_training_ledger(**kwargs: Any) -> TrainingLedger:
    return TrainingLedger(**kwargs)


class MetricsAnalyzer:
    """Trend, overfitting and convergence judgements read afresh from a ledger."""

    def __init__(self, tracker: TrainingLedger):
        self.tracker = tracker

    def detect_trend(self, name: str, window: int = 10) -> str:
        check_type(name, "name", str)
        window = check_int(window, "window")
        values = self.tracker.get_all_values(name)
        # A line needs two points; a window below 2 cannot say anything.
        if window < 2 or len(values) < window:
            return "insufficient_data"
        recent = values[-window:]
        slope = np.polyfit(np.arange(len(recent)), recent, 1)[0]
        if abs(slope) < 0.001:
            return "stable"
        return "improving" if slope < 0 else "degrading"

    def detect_overfitting(self, train_metric: str, val_metric: str, threshold: float = 0.1) -> bool:
        check_type(train_metric, "train_metric", str)
        check_type(val_metric, "val_metric", str)
        threshold = check_float(threshold, "threshold")
        train_stats = self.tracker.get_statistics(train_metric)
        val_stats = self.tracker.get_statistics(val_metric)
        if not train_stats or not val_stats:
            return False
        gap = val_stats["latest"] - train_stats["latest"]
        return bool(gap > threshold)

    def get_convergence_status(self, name: str, window: int = 20) -> dict[str, Any]:
        check_type(name, "name", str)
        window = check_int(window, "window")
        values = self.tracker.get_all_values(name)
        if window < 2 or len(values) < window:
            return {"converged": False, "reason": "insufficient_data"}
        recent = values[-window:]
        variance = float(np.var(recent))
        return {
            "converged": variance < 0.001,
            "variance": variance,
            "trend": self.detect_trend(name, window),
            "recent_mean": float(np.mean(recent)),
        }
