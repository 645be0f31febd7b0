"""What the grid sweep and the Gaussian-process search share: the scoring check, best-score
tracking with its getters, and the rendering of parameter mappings in log lines."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from tarnvale._args import check_type


def plain(value: Any) -> Any:
    """A numpy scalar as the Python number of the same value, so that it prints as one."""
    return value.item() if isinstance(value, np.generic) else value


def render_params(params: Any) -> str:
    """{'name': value, ...}, or None."""
    if params is None:
        return "None"
    return "{" + ", ".join(f"'{name}': {plain(value)!r}" for name, value in params.items()) + "}"


def check_scoring(scoring: Any) -> str:
    check_type(scoring, "scoring", str)
    if scoring not in ("min", "max"):
        raise ValueError(f"scoring must be 'min' or 'max', got: {scoring}")
    return scoring


class BestTracker:
    """`results`, `best_params` and `best_score` of a tuner that scores parameter mappings."""

    scoring: str
    results: list[dict[str, Any]]
    best_params: dict | None
    best_score: Any

    def _start_run(self) -> None:
        # A run in which nothing succeeds reports no parameters, not an earlier run's.
        self.best_score = math.inf if self.scoring == "min" else -math.inf
        self.best_params = None

    def _improves(self, score: Any) -> bool:
        """Strictly better than the best so far: ties keep the earlier trial, NaN never wins."""
        return score < self.best_score if self.scoring == "min" else score > self.best_score

    def get_results(self) -> list[dict[str, Any]]:
        return self.results

    def get_best_params(self) -> dict | None:
        return self.best_params

    def get_best_score(self) -> float | None:
        return None if self.best_score is None else float(self.best_score)
