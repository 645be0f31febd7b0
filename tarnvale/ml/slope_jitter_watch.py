"""A rolling watch over gradient norm, variance and signal-to-noise ratio during training.

The caller feeds one gradient per step to `update`; the watch keeps copies of the most recent
gradients and a record per step, warns about unstable steps, advises on SPSA sample counts and
detects plateaus. It acts on nothing itself.
"""

from __future__ import annotations

import logging
from collections import deque
from dataclasses import dataclass
from typing import Any

import numpy as np

from tarnvale._args import check_float, check_int

logger = logging.getLogger(__name__)

_LOW_SNR = 0.5
_HIGH_VARIANCE = 1.0
_SMALL_NORM = 1e-6
_ADVICE_STEPS = 10


@dataclass
class GradientStatistics:
    step: int
    gradient_norm: float
    gradient_variance: float
    gradient_snr: float
    gradient_max: float
    gradient_min: float
    mean_gradient_magnitude: float


class SlopeJitterWatch:
    def __init__(self, window_size: int = 100, compute_snr_window: int = 10):
        window_size = check_int(window_size, "window_size")
        compute_snr_window = check_int(compute_snr_window, "compute_snr_window")
        if compute_snr_window > window_size:
            raise ValueError(f"compute_snr_window ({compute_snr_window}) must be <= window_size ({window_size})")
        self.window_size = window_size
        self.compute_snr_window = compute_snr_window
        self.gradient_history: deque[np.ndarray] = deque(maxlen=max(window_size, 0))
        self.stats_history: list[GradientStatistics] = []
        logger.info(f"Initialized SlopeJitterWatch: window_size={window_size}, snr_window={compute_snr_window}")

    def update(self, gradient: np.ndarray, step: int) -> GradientStatistics:
        """Records one step. A refused update (an empty gradient, a shape that does not match the SNR
        window) changes nothing; a non-finite gradient gets its record, with a warning, but is kept
        in neither history, where it would spoil every SNR and average that includes it."""
        step = check_int(step, "step")
        copy = np.array(gradient, copy=True)
        if copy.size == 0:
            raise ValueError("Argument 'gradient' must have at least one entry")
        held = list(self.gradient_history)
        self.gradient_history.append(copy)
        try:
            stats = self._compute_statistics(gradient, step)
            finite = bool(np.all(np.isfinite(np.asarray(gradient, dtype=float))))
        except BaseException:
            self._hold_only(held)
            raise
        if not finite:
            self._hold_only(held)
            logger.warning(f"Step {step}: Non-finite gradient (norm={stats.gradient_norm:.2e}); not recorded.")
            return stats
        self.stats_history.append(stats)
        self._check_stability(stats)
        return stats

    def _hold_only(self, gradients: list) -> None:
        self.gradient_history.clear()
        self.gradient_history.extend(gradients)

    def _compute_statistics(self, gradient: np.ndarray, step: int) -> GradientStatistics:
        g = np.asarray(gradient, dtype=float)
        norm = float(np.sqrt(np.sum(g**2)))
        variance = float(np.var(g))
        g_max, g_min = float(np.max(g)), float(np.min(g))
        magnitude = float(np.mean(np.abs(g)))
        ready = self.compute_snr_window > 0 and len(self.gradient_history) >= self.compute_snr_window
        snr = self._compute_snr() if ready else 0.0
        return GradientStatistics(step=step, gradient_norm=norm, gradient_variance=variance, gradient_snr=snr,
                                  gradient_max=g_max, gradient_min=g_min, mean_gradient_magnitude=magnitude)

    def _compute_snr(self) -> float:
        recent = np.stack(list(self.gradient_history)[-self.compute_snr_window:]).astype(float)
        ratio = np.abs(recent.mean(axis=0)) / (recent.std(axis=0) + 1e-8)
        return float(np.mean(ratio))

    def _check_stability(self, stats: GradientStatistics) -> None:
        if 0 < stats.gradient_snr < _LOW_SNR:
            logger.warning(f"Step {stats.step}: Low gradient SNR ({stats.gradient_snr:.3f}). "
                           f"Training may be unstable. Consider increasing SPSA samples.")
        if stats.gradient_variance > _HIGH_VARIANCE:
            logger.warning(f"Step {stats.step}: High gradient variance ({stats.gradient_variance:.3f}). "
                           f"Consider adaptive measurement or more shots.")
        if stats.gradient_norm < _SMALL_NORM:
            logger.warning(f"Step {stats.step}: Very small gradient norm ({stats.gradient_norm:.2e}). "
                           f"Possible barren plateau!")

    def get_recent_statistics(self, n_steps: int = 10) -> dict[str, Any]:
        n_steps = check_int(n_steps, "n_steps")
        if not self.stats_history or n_steps <= 0:
            return {}
        recent = self.stats_history[-n_steps:]
        return {
            "avg_gradient_norm": float(np.mean([s.gradient_norm for s in recent])),
            "avg_gradient_variance": float(np.mean([s.gradient_variance for s in recent])),
            "avg_gradient_snr": float(np.mean([s.gradient_snr for s in recent])),
            "avg_gradient_magnitude": float(np.mean([s.mean_gradient_magnitude for s in recent])),
            "n_steps": len(recent),
        }

    def should_increase_samples(self, variance_threshold: float = 0.5, snr_threshold: float = 1.0) -> bool:
        variance_threshold = check_float(variance_threshold, "variance_threshold")
        snr_threshold = check_float(snr_threshold, "snr_threshold")
        averages = self.get_recent_statistics(_ADVICE_STEPS)
        if not averages:
            return False
        high_variance = averages["avg_gradient_variance"] > variance_threshold
        low_snr = 0 < averages["avg_gradient_snr"] < snr_threshold
        return bool(high_variance or low_snr)

    def should_decrease_samples(self, variance_threshold: float = 0.1, snr_threshold: float = 3.0) -> bool:
        variance_threshold = check_float(variance_threshold, "variance_threshold")
        snr_threshold = check_float(snr_threshold, "snr_threshold")
        averages = self.get_recent_statistics(_ADVICE_STEPS)
        if not averages:
            return False
        return bool(averages["avg_gradient_variance"] < variance_threshold
                    and averages["avg_gradient_snr"] > snr_threshold)

    def detect_plateau(self, window: int = 20, threshold: float = 1e-4) -> bool:
        window = check_int(window, "window")
        threshold = check_float(threshold, "threshold")
        if window <= 0 or len(self.stats_history) < window:
            return False
        if all(s.gradient_norm < threshold for s in self.stats_history[-window:]):
            logger.warning(f"Training plateau detected: gradient norm < {threshold!r} for {window} consecutive steps")
            return True
        return False

    def reset(self) -> None:
        self.gradient_history.clear()
        self.stats_history.clear()
        logger.info("Reset SlopeJitterWatch")

    def get_summary(self) -> dict[str, Any]:
        if not self.stats_history:
            return {"total_steps": 0}
        norms = np.array([s.gradient_norm for s in self.stats_history])
        snrs = [s.gradient_snr for s in self.stats_history if s.gradient_snr > 0]
        return {
            "total_steps": len(self.stats_history),
            "mean_gradient_norm": float(norms.mean()),
            "std_gradient_norm": float(norms.std()),
            "mean_variance": float(np.mean([s.gradient_variance for s in self.stats_history])),
            "mean_snr": float(np.mean(snrs)) if snrs else 0.0,
            "min_gradient_norm": float(norms.min()),
            "max_gradient_norm": float(norms.max()),
        }
