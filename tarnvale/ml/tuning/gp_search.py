"""Gaussian-process search over numeric boxes on bayes_opt, with a seeded random search in its
place when that package is missing."""

from __future__ import annotations

import collections
import logging
import math
from typing import Any, Callable

import numpy as np

from tarnvale._args import check_double, check_int, check_type
from tarnvale.ml.tuning._common import BestTracker, check_scoring, plain, render_params

logger = logging.getLogger(__name__)


class _FailedTrial(Exception):
    """An objective value that is no finite number: recorded, but never shown to the GP as it is."""


def _finite(score: Any) -> bool:
    """False for a NaN or infinite score; values that do not read as numbers (text, though float()
    reads "nan") go on to be judged as before."""
    try:
        return math.isfinite(check_double(score, "score"))
    except (TypeError, ValueError, RuntimeError):
        return True


def _maximize(optimizer: Any, init_points: int, n_iter: int) -> None:
    """The optimiser's own maximize loop (its initial random points, then `n_iter` suggestions), in
    which a failed trial counts as a trial and never reaches the GP as what it returned: the GP cannot
    be fitted on NaN. The point is registered with the worst value seen so far instead, so that the
    next suggestions move away from it rather than ask for it again and again."""
    optimizer.logger.log_optimization_start(optimizer.space.keys)
    # A fresh optimiser probes at least one random point before it can suggest.
    pending = collections.deque(optimizer.random_sample(max(init_points, 1)))
    iteration = 0
    while pending or iteration < n_iter:
        if pending:
            point = pending.popleft()
        else:
            point = optimizer.suggest()
            iteration += 1
        try:
            optimizer.probe(point, lazy=False)
        except _FailedTrial as failed:
            logger.warning(f"Objective returned {failed.args[0]!r}: the trial counts as failed")
            if len(optimizer.space):
                optimizer.register(point, float(np.min(optimizer.space.target)))
    optimizer.logger.log_optimization_end()


class GpSearch(BestTracker):
    """Bayesian optimisation of a caller's objective over `param_bounds` {name: (low, high)}."""

    def __init__(self, param_bounds: dict[str, tuple[float, float]], scoring: str = "max",
                 random_seed: int | None = None, verbose: int = 1, n_init_points: int = 5):
        check_type(param_bounds, "param_bounds", dict)
        check_type(scoring, "scoring", str)
        random_seed = check_int(random_seed, "random_seed", optional=True)
        verbose = check_int(verbose, "verbose")
        n_init_points = check_int(n_init_points, "n_init_points")
        self.scoring = check_scoring(scoring)
        self.param_bounds = param_bounds
        self.random_seed = random_seed
        self.verbose = verbose
        self.n_init_points = n_init_points
        try:
            from bayes_opt import BayesianOptimization
        except ImportError:
            logger.warning("bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
                           "Falling back to random search.")
            self.bayes_opt_available = False
        else:
            self.BayesianOptimization = BayesianOptimization
            self.bayes_opt_available = True
        self.results: list[dict[str, Any]] = []
        self.best_params: dict | None = None
        self.best_score: Any = None
        logger.info(f"GpSearch initialized: {len(param_bounds)} parameters")

    def optimize(self, objective_fn: Callable[[dict], float], n_trials: int = 50) -> tuple[dict | None, Any]:
        n_trials = check_int(n_trials, "n_trials")
        if not self.bayes_opt_available:
            return self._random_search_fallback(objective_fn, n_trials)
        if self.verbose > 0:
            logger.info(f"Starting Bayesian optimization with {n_trials} trials")
        minimise = self.scoring == "min"

        def wrapped_objective(**values: Any) -> float:
            # bayes_opt hands numpy floats; records and log lines keep plain numbers.
            params = {name: plain(value) for name, value in values.items()}
            score = objective_fn(params)
            self.results.append({"params": dict(params), "score": score})
            if not _finite(score):
                raise _FailedTrial(score)
            return -score if minimise else score

        optimizer = self.BayesianOptimization(f=wrapped_objective, pbounds=self.param_bounds,
                                              random_state=self.random_seed, verbose=max(0, self.verbose - 1))
        _maximize(optimizer, self.n_init_points, n_trials - self.n_init_points)
        best = optimizer.max
        if best is None:
            # No trial gave a number: as the random search reports a run without success.
            self._start_run()
        else:
            self.best_params = {name: plain(value) for name, value in best["params"].items()}
            self.best_score = plain(best["target"])
            if minimise:
                self.best_score = -self.best_score
        if self.verbose > 0:
            logger.info(f"Optimization complete. Best score: {self.best_score:.6f}, "
                        f"Best params: {render_params(self.best_params)}")
        return self.best_params, self.best_score

    def _random_search_fallback(self, objective_fn: Callable[[dict], float], n_trials: int) -> tuple[dict | None, Any]:
        n_trials = check_int(n_trials, "n_trials")
        logger.info("Using random search fallback")
        rng = np.random.RandomState(self.random_seed)
        self._start_run()
        for trial in range(n_trials):
            params = {}
            for name, (low, high) in self.param_bounds.items():
                params[name] = rng.uniform(low, high)
            try:
                score = objective_fn(params)
                self.results.append({"params": params, "score": score})
                if self._improves(score):
                    self.best_score = score
                    self.best_params = dict(params)
                    if self.verbose > 0:
                        logger.info(f"Trial {trial}: New best = {score:.6f}")
            except Exception as exc:
                logger.error(f"Error in trial {trial}: {exc}")
        return self.best_params, self.best_score
