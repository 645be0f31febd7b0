"""When to stop training: a patience rule on one metric, and a convergence detector."""

from __future__ import annotations

import logging
import math
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_bool, check_finite, check_float, check_int, check_type, scalar_number

logger = logging.getLogger(__name__)


def _check_mode(mode: Any) -> str:
    check_type(mode, "mode", str)
    if mode not in ("min", "max"):
        raise ValueError(f"Mode must be 'min' or 'max', got: {mode}")
    return mode


def _metric(value: Any, name: str) -> float:
    """A metric as the number it holds (a loss is often a 0-d tensor or a numpy scalar). NaN and the
    infinities stay: they are values a metric can take, and the judgements read them."""
    return check_float(scalar_number(value), name)


class PatienceHalt:
    """Answers True once a metric has not beaten its best by `min_delta` on `patience` calls in a row."""

    def __init__(
        self,
        patience: int = 10,
        min_delta: float = 0.0,
        mode: str = "min",
        restore_best_weights: bool = True,
        baseline: Optional[float] = None,
        verbose: bool = True,
    ):
        patience = check_int(patience, "patience")
        # NaN in either would make every comparison false: no value could ever improve.
        min_delta = check_finite(min_delta, "min_delta")
        check_type(mode, "mode", str)
        restore_best_weights = check_bool(restore_best_weights)
        baseline = check_finite(baseline, "baseline", optional=True)
        verbose = check_bool(verbose)
        _check_mode(mode)
        if patience < 0:
            raise ValueError(f"Patience must be non-negative, got: {patience}")
        if min_delta < 0:
            raise ValueError(f"min_delta must be non-negative, got: {min_delta}")
        self.patience = patience
        self.min_delta = abs(min_delta)
        self.mode = mode
        self.restore_best_weights = restore_best_weights
        self.baseline = baseline
        self.verbose = verbose
        self.wait = 0
        self.stopped_epoch = 0
        self.best_epoch = 0
        self.best_value: Optional[float] = None
        self.best_weights: Any = None
        self.monitor_op = np.less if mode == "min" else np.greater
        self.best_value = self._starting_best()
        logger.info(f"Initialized PatienceHalt: patience={patience}, min_delta={min_delta}, mode={mode}")

    def _starting_best(self) -> float:
        if self.baseline is not None:
            return self.baseline
        return float(np.inf) if self.mode == "min" else float(-np.inf)

    def _is_improvement(self, current_value: float) -> bool:
        current_value = _metric(current_value, "current_value")
        if self.mode == "min":
            return current_value < self.best_value - self.min_delta
        return current_value > self.best_value + self.min_delta

    def should_stop(self, epoch: int, current_value: float, weights: Any = None) -> bool:
        epoch = check_int(epoch, "epoch")
        current_value = _metric(current_value, "current_value")
        if self._is_improvement(current_value):
            self.best_value = current_value
            self.best_epoch = epoch
            self.wait = 0
            if self.restore_best_weights and weights is not None:
                self.best_weights = weights
            if self.verbose:
                logger.info(f"Epoch {epoch}: {self.mode} improved to {current_value:.6f}")
            return False
        self.wait += 1
        if self.verbose and self.wait > 0:
            logger.info(f"Epoch {epoch}: No improvement for {self.wait} epochs (patience: {self.patience})")
        if self.wait >= self.patience:
            self.stopped_epoch = epoch
            if self.verbose:
                logger.info(
                    f"Patience halt triggered at epoch {epoch}. "
                    f"Best epoch: {self.best_epoch} with value: {self.best_value:.6f}"
                )
            return True
        return False

    def get_best_weights(self) -> Any:
        return self.best_weights

    def reset(self) -> None:
        self.wait = 0
        self.stopped_epoch = 0
        self.best_epoch = 0
        self.best_value = self._starting_best()
        self.best_weights = None
        if self.verbose:
            logger.info("Patience halt state reset")

    def get_state(self) -> dict[str, Any]:
        return {
            "wait": self.wait,
            "stopped_epoch": self.stopped_epoch,
            "best_epoch": self.best_epoch,
            "best_value": self.best_value,
            "patience": self.patience,
            "min_delta": self.min_delta,
            "mode": self.mode,
        }


class ConvergenceDetector:
    """Judges the last `window_size` values of a metric: plateau, divergence, oscillation, trend."""

    def __init__(
        self,
        window_size: int = 10,
        plateau_threshold: float = 1e-4,
        divergence_threshold: float = 0.1,
        mode: str = "min",
        verbose: bool = True,
    ):
        window_size = check_int(window_size, "window_size")
        # A NaN threshold would make its judgement false whatever the window holds.
        plateau_threshold = check_finite(plateau_threshold, "plateau_threshold")
        divergence_threshold = check_finite(divergence_threshold, "divergence_threshold")
        check_type(mode, "mode", str)
        verbose = check_bool(verbose)
        _check_mode(mode)
        if window_size < 2:
            raise ValueError(f"window_size must be at least 2, got: {window_size}")
        self.window_size = window_size
        self.plateau_threshold = plateau_threshold
        self.divergence_threshold = divergence_threshold
        self.mode = mode
        self.verbose = verbose
        self.history: list[float] = []
        self.epochs: list[int] = []
        logger.info(
            f"Initialized ConvergenceDetector: window_size={window_size}, "
            f"plateau_threshold={plateau_threshold}, mode={mode}"
        )

    def update(self, epoch: int, value: float) -> None:
        epoch = check_int(epoch, "epoch")
        value = _metric(value, "value")
        self.history.append(value)
        self.epochs.append(epoch)
        limit = self.window_size * 3
        if len(self.history) > limit:
            self.history = self.history[-limit:]
            self.epochs = self.epochs[-limit:]

    def _window(self) -> Optional[np.ndarray]:
        if len(self.history) < self.window_size:
            return None
        return np.asarray(self.history[-self.window_size :], dtype=float)

    def _calculate_trend(self, values: Any) -> float:
        y = np.asarray(values, dtype=float)
        n = len(y)
        if n < 2:
            return 0.0
        x = np.arange(n, dtype=float)
        # Infinite values give an infinite or NaN slope; the judgements read that, not numpy's warnings.
        with np.errstate(all="ignore"):
            numerator = n * np.sum(x * y) - np.sum(x) * np.sum(y)
            denominator = n * np.sum(x * x) - np.sum(x) ** 2
            return float(numerator / denominator)

    def has_plateaued(self) -> bool:
        window = self._window()
        if window is None:
            return False
        with np.errstate(all="ignore"):
            mean = float(np.mean(window))
            std = float(np.std(window))
            cv = std if abs(mean) < 1e-10 else std / abs(mean)
        plateaued = cv < self.plateau_threshold
        if plateaued and self.verbose:
            logger.info(f"Plateau detected: CV={cv:.6f} < threshold={self.plateau_threshold}")
        return plateaued

    def is_diverging(self) -> bool:
        window = self._window()
        if window is None:
            return False
        trend = self._calculate_trend(window)
        # A loss that has blown up to infinity (or a score to minus infinity), or a NaN, is divergence
        # whatever slope the arithmetic makes of it.
        worst = np.inf if self.mode == "min" else -np.inf
        if np.isnan(window).any() or (window == worst).any():
            diverging = True
        elif self.mode == "min":
            diverging = trend > self.divergence_threshold
        else:
            diverging = trend < -self.divergence_threshold
        if diverging and self.verbose:
            logger.warning(f"Divergence detected: trend={trend:.6f}, threshold={self.divergence_threshold}")
        return diverging

    def is_oscillating(self, oscillation_threshold: float = 0.5) -> bool:
        oscillation_threshold = check_finite(oscillation_threshold, "oscillation_threshold")
        window = self._window()
        if window is None:
            return False
        with np.errstate(all="ignore"):
            signs = np.sign(np.diff(window))
        direction_changes = int(np.count_nonzero(signs[:-1] != signs[1:]))
        max_changes = len(signs) - 1
        ratio = direction_changes / max_changes if max_changes > 0 else 0
        oscillating = ratio > oscillation_threshold
        if oscillating and self.verbose:
            logger.info(f"Oscillation detected: ratio={ratio:.2f}, changes={direction_changes}/{max_changes}")
        return oscillating

    def get_trend_direction(self) -> str:
        window = self._window()
        if window is None:
            return "insufficient_data"
        trend = self._calculate_trend(window)
        if abs(trend) < self.plateau_threshold:
            return "stable"
        if self.mode == "min":
            return "improving" if trend < 0 else "degrading"
        return "improving" if trend > 0 else "degrading"

    def get_statistics(self) -> dict[str, Any]:
        window = self._window()
        if window is None:
            return {"status": "insufficient_data", "samples": len(self.history), "required": self.window_size}
        # NaN is no value: min() and max() would keep or drop it depending on where it stands.
        numbers = [value for value in self.history if not math.isnan(value)]
        best = (min(numbers) if self.mode == "min" else max(numbers)) if numbers else math.nan
        with np.errstate(all="ignore"):
            mean, std = float(np.mean(window)), float(np.std(window))
        return {
            "current_value": self.history[-1],
            "best_value": best,
            "mean": mean,
            "std": std,
            "min": float(np.min(window)),
            "max": float(np.max(window)),
            "trend": self._calculate_trend(window),
            "trend_direction": self.get_trend_direction(),
            "has_plateaued": self.has_plateaued(),
            "is_diverging": self.is_diverging(),
            "is_oscillating": self.is_oscillating(),
            "samples_analyzed": len(window),
        }

    def reset(self) -> None:
        self.history = []
        self.epochs = []
        if self.verbose:
            logger.info("Convergence detector state reset")


def create_patience_halt(strategy: str = "patience", **kwargs: Any) -> PatienceHalt | ConvergenceDetector:
    check_type(strategy, "strategy", str)
    if strategy == "patience":
        return PatienceHalt(**kwargs)
    if strategy == "convergence":
        return ConvergenceDetector(**kwargs)
    raise ValueError(f"Unsupported strategy: {strategy}. Use 'patience' or 'convergence'")
