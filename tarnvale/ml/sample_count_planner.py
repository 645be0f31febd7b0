"""Shots per batch from the training phase and the spread of recent gradient norms."""

from __future__ import annotations

import logging
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_float, check_int, check_type

logger = logging.getLogger(__name__)


class SampleCountPlanner:
    """Few shots early, the base count in the middle, many late; widened or narrowed by gradient spread."""

    def __init__(
        self,
        min_shots: int = 500,
        max_shots: int = 2000,
        base_shots: int = 1000,
        variance_window: int = 5,
        high_variance_threshold: float = 0.1,
        low_variance_threshold: float = 0.01,
        high_variance_multiplier: float = 1.5,
        low_variance_multiplier: float = 0.75,
    ):
        min_shots = check_int(min_shots, "min_shots")
        max_shots = check_int(max_shots, "max_shots")
        base_shots = check_int(base_shots, "base_shots")
        variance_window = check_int(variance_window, "variance_window")
        high_variance_threshold = check_float(high_variance_threshold, "high_variance_threshold")
        low_variance_threshold = check_float(low_variance_threshold, "low_variance_threshold")
        high_variance_multiplier = check_float(high_variance_multiplier, "high_variance_multiplier")
        low_variance_multiplier = check_float(low_variance_multiplier, "low_variance_multiplier")
        if variance_window < 1:
            # A window of 0 would select the whole history by slice and never trim it.
            raise ValueError(f"variance_window must be at least 1, got {variance_window}")
        self.min_shots = min_shots
        self.max_shots = max_shots
        self.base_shots = base_shots
        self.variance_window = variance_window
        self.high_variance_threshold = high_variance_threshold
        self.low_variance_threshold = low_variance_threshold
        self.high_variance_multiplier = high_variance_multiplier
        self.low_variance_multiplier = low_variance_multiplier
        self.gradient_history: list[Any] = []
        self.shot_history: list[int] = []
        logger.info(f"Initialized sample count planner: shots {min_shots}-{max_shots}, base={base_shots}")

    def get_shots_for_batch(self, epoch: int, total_epochs: int, recent_gradients: Optional[list] = None) -> int:
        epoch = check_int(epoch, "epoch")
        total_epochs = check_int(total_epochs, "total_epochs")
        check_type(recent_gradients, "recent_gradients", list, optional=True)
        progress = epoch / max(total_epochs, 1)
        if progress < 0.3:
            shots = self.min_shots
        elif progress < 0.7:
            shots = self.base_shots
        else:
            shots = self.max_shots
        if recent_gradients:
            shots = self._adjust_for_variance(shots, recent_gradients)
        elif len(self.gradient_history) >= 3:
            shots = self._adjust_for_variance(shots, list(self.gradient_history[-self.variance_window :]))
        shots = int(np.clip(shots, self.min_shots, self.max_shots))
        self.shot_history.append(shots)
        logger.debug(f"Shot allocation: epoch {epoch}/{total_epochs} (progress={progress:.2%}) → {shots} shots")
        return shots

    def _adjust_for_variance(self, base_shots: int, gradients: list) -> int:
        base_shots = check_int(base_shots, "base_shots")
        check_type(gradients, "gradients", list)
        if len(gradients) < 2:
            return base_shots
        norms = [np.linalg.norm(g) for g in gradients]
        variance = np.std(norms)
        if variance > self.high_variance_threshold:
            logger.debug(
                f"High gradient variance ({variance:.4f}) → increasing shots by {self.high_variance_multiplier}x"
            )
            return int(base_shots * self.high_variance_multiplier)
        if variance < self.low_variance_threshold:
            logger.debug(
                f"Low gradient variance ({variance:.4f}) → decreasing shots by {self.low_variance_multiplier}x"
            )
            return int(base_shots * self.low_variance_multiplier)
        return base_shots

    def update_gradient_history(self, gradient: Any) -> None:
        self.gradient_history.append(gradient.copy())
        if len(self.gradient_history) > 2 * self.variance_window:
            self.gradient_history = self.gradient_history[-self.variance_window :]

    def get_statistics(self) -> dict[str, Any]:
        stats: dict[str, Any] = {
            "min_shots": self.min_shots,
            "max_shots": self.max_shots,
            "base_shots": self.base_shots,
            "total_allocations": len(self.shot_history),
        }
        if self.shot_history:
            stats["average_shots"] = float(np.mean(self.shot_history))
            stats["current_shots"] = self.shot_history[-1]
            stats["shot_range"] = (min(self.shot_history), max(self.shot_history))
        if self.gradient_history:
            norms = [np.linalg.norm(g) for g in self.gradient_history]
            stats["gradient_variance"] = float(np.std(norms))
            stats["gradient_mean_norm"] = float(np.mean(norms))
        return stats

    def reset(self) -> None:
        self.gradient_history.clear()
        self.shot_history.clear()
