"""Exhaustive grid search: every combination of a parameter grid, scored by the caller's objective."""

from __future__ import annotations

import itertools
import logging
import math
import numbers
from typing import Any, Callable

import numpy as np

from tarnvale._args import check_bool, check_int, check_type, scalar_number
from tarnvale.ml.tuning._common import BestTracker, check_scoring, render_params

logger = logging.getLogger(__name__)


def _score_number(score: Any) -> Any:
    """A score as the number it holds: a numpy scalar, or an array or tensor of one element (which
    compares as its element does), as that Python number; anything else as it is."""
    torch_tensor = type(score).__module__.startswith("torch") and hasattr(score, "numel")
    if (isinstance(score, np.ndarray) and score.size == 1) or (torch_tensor and score.numel() == 1):
        score = score.reshape(())
    return scalar_number(score)


class ExhaustiveSweep(BestTracker):
    """Walks the Cartesian product of a grid (first name slowest) and tracks the best score."""

    def __init__(self, param_grid: dict[str, list], scoring: str = "min", verbose: bool = True):
        check_type(param_grid, "param_grid", dict)
        self.scoring = check_scoring(scoring)
        self.param_grid = param_grid
        self.verbose = check_bool(verbose)
        self.results: list[dict[str, Any]] = []
        self.best_params: dict | None = None
        self.best_score: Any = None
        self.n_combinations = 1
        for values in param_grid.values():
            self.n_combinations *= len(values)
        logger.info(f"ExhaustiveSweep initialized: {len(param_grid)} parameters, "
                    f"{self.n_combinations} combinations")

    def search(self, objective_fn: Callable[[dict], float], n_trials: int | None = None) -> tuple[dict | None, Any]:
        n_trials = check_int(n_trials, "n_trials", optional=True)
        if self.verbose:
            logger.info(f"Starting grid search over {self.n_combinations} combinations")
        names = list(self.param_grid)
        values = [self.param_grid[name] for name in names]
        self._start_run()
        trial_count = 0
        for combination in itertools.product(*values):
            params = dict(zip(names, combination))
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score, "trial": trial_count})
                score = _score_number(score)
                if self._improves(score):
                    self.best_score = score
                    self.best_params = dict(params)
                    if self.verbose:
                        logger.info(f"Trial {trial_count}/{self.n_combinations}: New best score = {score:.6f}")
                trial_count += 1
                if n_trials and trial_count >= n_trials:
                    break
            except Exception as exc:
                logger.error(f"Error evaluating params {render_params(params)}: {exc}")
        if self.verbose:
            logger.info(f"Grid search complete. Best score: {self.best_score:.6f}, "
                        f"Best params: {render_params(self.best_params)}")
        return self.best_params, self.best_score

    def get_top_k(self, k: int = 5) -> list[dict[str, Any]]:
        k = check_int(k, "k")
        if not self.results:
            return []
        sign = 1.0 if self.scoring == "min" else -1.0

        def key(record: dict) -> tuple[int, float]:
            # Real scores first in score order, then NaN, then anything that is no real number;
            # Python's sort on raw NaN keys has no defined order.
            score = _score_number(record["score"])
            if not isinstance(score, numbers.Real):
                return (2, 0.0)
            if math.isnan(score):
                return (1, 0.0)
            return (0, sign * float(score))

        return sorted(self.results, key=key)[:k]
