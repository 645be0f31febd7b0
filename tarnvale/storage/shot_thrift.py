"""Cheaper measurements for training circuits.

`ShotThriftPolicy` picks bases and shot budgets by training phase and gradient variance;
`PatienceHaltMeasurement` measures in batches on a caller's sampler and stops once the most
frequent outcome is known well enough; `CombinedShotThrift` reports both together.
"""

from __future__ import annotations

import logging
import math
import numbers
import time
from dataclasses import dataclass
from typing import Any, Optional, Protocol

import numpy as np

from tarnvale._args import check_finite, check_int, check_type, scalar_number

logger = logging.getLogger(__name__)


@dataclass
class MeasurementResult:
    counts: dict[str, int]
    shots: int
    early_stopped: bool = False
    confidence: float = 0.0
    execution_time_ms: float = 0.0
    bases_used: Optional[list[str]] = None


class ShotSampler(Protocol):
    """What a device must offer the early-stopping measurement: one of these, tried in this order.

    - ``async measure_async(circuit, shots=n, **kw)`` whose value is the counts mapping;
    - ``async run_async(circuit, shots=n, **kw)`` whose value has ``counts``;
    - ``run(circuit, shots=n, **kw)`` whose value has ``counts`` or is the counts mapping.

    Each count must be a finite, non-negative whole number (a numpy scalar or 0-d tensor is read as
    the number it holds), and a batch's counts must add up to at least the shots asked; otherwise
    the batch is refused with ValueError (TypeError for a count that is no number).
    """


class ShotThriftPolicy:
    """Bases and shots per measurement, by training phase; the budget follows gradient variance."""

    def __init__(
        self,
        initial_bases: Optional[list[str]] = None,
        min_bases: int = 1,
        initial_shots: int = 1024,
        min_shots: int = 256,
        max_shots: int = 4096,
        confidence_threshold: float = 0.95,
    ):
        check_type(initial_bases, "initial_bases", list, optional=True)
        min_bases = check_int(min_bases, "min_bases")
        initial_shots = check_int(initial_shots, "initial_shots")
        min_shots = check_int(min_shots, "min_shots")
        max_shots = check_int(max_shots, "max_shots")
        confidence_threshold = check_finite(confidence_threshold, "confidence_threshold")
        # The caller's own list when given: later changes to it show here and in `reset`.
        self.available_bases = initial_bases if initial_bases else ["X", "Y", "Z"]
        self.active_bases = list(self.available_bases)
        self.min_bases = min_bases
        self.initial_shots = initial_shots
        self.current_shots = initial_shots
        self.min_shots = min_shots
        self.max_shots = max_shots
        self.confidence_threshold = confidence_threshold
        self.gradient_variance_history: list[float] = []
        self.iteration = 0
        self.total_shots_saved = 0
        logger.info(
            f"Initialized ShotThriftPolicy: bases={self.available_bases}, shots={initial_shots}, "
            f"min_bases={min_bases}, threshold={confidence_threshold}"
        )

    def get_measurement_config(self, training_phase: str = "convergence") -> dict[str, Any]:
        check_type(training_phase, "training_phase", str)
        if training_phase == "exploration":
            bases, shots = self.available_bases, self.max_shots
        elif training_phase == "refinement":
            bases, shots = self.active_bases[: self.min_bases], self.max_shots
        else:
            bases, shots = self.active_bases, self.current_shots
        logger.debug(f"Measurement config for '{training_phase}': bases={len(bases)}, shots={shots}")
        return {"bases": bases, "shots": shots, "early_stop_confidence": self.confidence_threshold}

    def update_policy(self, gradient_variance: float) -> None:
        # A NaN would be averaged into the next ten means, and no policy can follow it.
        gradient_variance = check_finite(scalar_number(gradient_variance), "gradient_variance")
        self.gradient_variance_history.append(gradient_variance)
        self.iteration += 1
        if len(self.gradient_variance_history) < 10:
            return
        recent_variance = np.mean(self.gradient_variance_history[-10:])
        old_shots = self.current_shots
        old_bases = len(self.active_bases)
        if recent_variance > 0.5:
            self.current_shots = min(int(self.current_shots * 1.2), self.max_shots)
        elif recent_variance < 0.1:
            self.current_shots = max(int(self.current_shots * 0.9), self.min_shots)
        if recent_variance < 0.05 and len(self.active_bases) > self.min_bases:
            self.active_bases = self.active_bases[:-1]
        if self.current_shots != old_shots or len(self.active_bases) != old_bases:
            self.total_shots_saved += old_shots - self.current_shots
            logger.info(
                f"Iteration {self.iteration}: Adapted measurement policy (variance={recent_variance:.4f}): "
                f"shots: {old_shots} → {self.current_shots}, bases: {old_bases} → {len(self.active_bases)} "
                f"[Total saved: {self.total_shots_saved} shots]"
            )

    def get_statistics(self) -> dict[str, Any]:
        if not self.gradient_variance_history:
            return {"iterations": 0}
        return {
            "iterations": self.iteration,
            "current_shots": self.current_shots,
            "active_bases": len(self.active_bases),
            "mean_variance": float(np.mean(self.gradient_variance_history)),
            "total_shots_saved": self.total_shots_saved,
            "avg_shots_per_iteration": float(np.mean([self.current_shots] * self.iteration)),
        }

    def reset(self) -> None:
        self.active_bases = list(self.available_bases)
        self.current_shots = self.initial_shots
        self.gradient_variance_history.clear()
        self.iteration = 0
        self.total_shots_saved = 0
        logger.info("Reset ShotThriftPolicy")


def _check_interval(value: int) -> None:
    if value < 1:
        # A batch of no shots adds nothing: the measurement would never end.
        raise ValueError(f"check_interval must be at least 1, got {value}")


class PatienceHaltMeasurement:
    """Measures in batches of `check_interval` shots until the top outcome is certain enough."""

    def __init__(self, confidence_threshold: float = 0.95, min_shots: int = 100, check_interval: int = 50):
        # A NaN threshold is never reached: no measurement would stop early.
        confidence_threshold = check_finite(confidence_threshold, "confidence_threshold")
        min_shots = check_int(min_shots, "min_shots")
        check_interval = check_int(check_interval, "check_interval")
        _check_interval(check_interval)
        self.confidence_threshold = confidence_threshold
        self.min_shots = min_shots
        self.check_interval = check_interval
        self.total_measurements = 0
        self.total_early_stops = 0
        self.total_shots_executed = 0
        self.total_shots_budgeted = 0
        logger.info(
            f"Initialized PatienceHaltMeasurement: threshold={confidence_threshold}, "
            f"min_shots={min_shots}, check_interval={check_interval}"
        )

    async def measure_with_early_stop(self, circuit: Any, max_shots: int, backend: Any, **kwargs: Any) -> MeasurementResult:
        max_shots = check_int(max_shots, "max_shots")
        _check_interval(self.check_interval)
        start = time.time()
        accumulated: dict[str, Any] = {}
        total = 0
        early_stopped = False
        while total < max_shots:
            batch = min(self.check_interval, max_shots - total)
            counts = _batch_counts(await _sample(backend, circuit, batch, kwargs))
            received = sum(count for _, count in counts)
            if received < batch:
                # Shots booked but never measured look like certainty: one count per 50-shot batch
                # gives p = 0.02 with a narrow interval, and the measurement would stop on 3 counts.
                raise ValueError(f"Sampler returned {received} counts for a batch of {batch} shots")
            for bitstring, count in counts:
                accumulated[bitstring] = accumulated.get(bitstring, 0) + count
            total += batch
            if total >= self.min_shots:
                confidence = self._compute_confidence(accumulated, total)
                if confidence >= self.confidence_threshold:
                    early_stopped = True
                    logger.debug(f"Early stop at {total}/{max_shots} shots (confidence={confidence:.3f})")
                    break
        self.total_measurements += 1
        if early_stopped:
            self.total_early_stops += 1
        self.total_shots_executed += total
        self.total_shots_budgeted += max_shots
        execution_time_ms = (time.time() - start) * 1000
        final_confidence = self._compute_confidence(accumulated, total)
        return MeasurementResult(
            counts=accumulated,
            shots=total,
            early_stopped=early_stopped,
            confidence=final_confidence,
            execution_time_ms=execution_time_ms,
        )

    def _compute_confidence(self, counts: dict[str, Any], total_shots: int) -> float:
        check_type(counts, "counts", dict)
        total_shots = check_int(total_shots, "total_shots")
        if not counts or total_shots == 0:
            return 0.0
        max_count = max(counts.values())
        # More counts than shots (a sampler may return them) is no evidence of certainty.
        if max_count > total_shots:
            return 0.0
        p_hat = max_count / total_shots
        with np.errstate(invalid="ignore"):
            se = np.sqrt(p_hat * (1 - p_hat) / total_shots)
        ci_width = 3.92 * se
        confidence = 1.0 - ci_width
        if math.isnan(confidence):
            return 0.0
        return float(max(0.0, min(1.0, confidence)))

    def get_statistics(self) -> dict[str, Any]:
        if self.total_measurements == 0:
            return {"total_measurements": 0}
        saved = self.total_shots_budgeted - self.total_shots_executed
        return {
            "total_measurements": self.total_measurements,
            "early_stops": self.total_early_stops,
            "early_stop_rate": self.total_early_stops / self.total_measurements,
            "avg_shots_executed": self.total_shots_executed / self.total_measurements,
            "avg_shots_budgeted": self.total_shots_budgeted / self.total_measurements,
            "total_shots_saved": saved,
            "savings_rate": saved / self.total_shots_budgeted if self.total_shots_budgeted > 0 else 0,
        }

    def reset_statistics(self) -> None:
        self.total_measurements = 0
        self.total_early_stops = 0
        self.total_shots_executed = 0
        self.total_shots_budgeted = 0
        logger.info("Reset PatienceHaltMeasurement statistics")


async def _sample(backend: Any, circuit: Any, shots: int, kwargs: dict[str, Any]) -> Any:
    """One batch's counts through the sampler protocol, asked afresh for every batch."""
    if hasattr(backend, "measure_async"):
        return await backend.measure_async(circuit, shots=shots, **kwargs)
    if hasattr(backend, "run_async"):
        return (await backend.run_async(circuit, shots=shots, **kwargs)).counts
    value = backend.run(circuit, shots=shots, **kwargs)
    return value.counts if hasattr(value, "counts") else value


def _batch_counts(counts: Any) -> list[tuple[Any, int]]:
    """A batch's (bitstring, count) pairs with each count read as the whole number it holds, or
    ValueError naming the outcome: a NaN, infinite or negative count would be added into the result
    and sum past the shortfall check (NaN compares false, 90 and -40 make 50)."""
    pairs = []
    for bitstring, count in counts.items():  # items() is all the protocol asks of a counts mapping
        value = scalar_number(count)
        if not isinstance(value, numbers.Real):
            raise TypeError(f"Sampler returned a count of type {type(count).__name__} for {bitstring!r}")
        whole = isinstance(value, numbers.Integral) or (math.isfinite(value) and value == int(value))
        if not (whole and value >= 0):
            raise ValueError(f"Sampler returned the count {value!r} for {bitstring!r}; counts must be finite, "
                             "non-negative whole numbers")
        pairs.append((bitstring, int(value)))
    return pairs


class CombinedShotThrift:
    """One policy and one early-stopping measurement, with their combined saving."""

    def __init__(self, measurement_policy: Optional[ShotThriftPolicy] = None,
                 patience_halt: Optional[PatienceHaltMeasurement] = None):
        self.policy = measurement_policy if measurement_policy else ShotThriftPolicy()
        self.early_stop = patience_halt if patience_halt else PatienceHaltMeasurement()
        logger.info("Initialized CombinedShotThrift")

    def get_combined_statistics(self) -> dict[str, Any]:
        policy_stats = self.policy.get_statistics()
        early_stop_stats = self.early_stop.get_statistics()
        result: dict[str, Any] = {"policy": policy_stats, "patience_halt": early_stop_stats}
        if policy_stats.get("iterations", 0) > 0:
            baseline_shots = self.policy.initial_shots * len(self.policy.available_bases)
            current_shots = policy_stats["current_shots"] * policy_stats["active_bases"]
            policy_savings = (baseline_shots - current_shots) / baseline_shots if baseline_shots > 0 else 0
            early_rate = early_stop_stats.get("savings_rate", 0)
            result["estimated_total_savings"] = {
                "policy_reduction": policy_savings,
                "early_stop_reduction": early_rate,
                "combined_reduction": 1 - (1 - policy_savings) * (1 - early_rate),
            }
        return result
