"""Gaussian-process search on the real bayes_opt, and its seeded random search without it."""

import logging
import math
import sys

import numpy as np
import pytest

from tarnvale.ml.tuning import GpSearch

LOGGER = "tarnvale.ml.tuning.gp_search"
BOUNDS = {"lr": (0.001, 0.1), "units": (16, 128), "dropout": (0.0, 0.5)}


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def without_bayes_opt(monkeypatch):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)


def test_random_search_draws_the_seeded_stream(without_bayes_opt, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        search = GpSearch(BOUNDS, scoring="min", random_seed=3, verbose=1)
    assert search.bayes_opt_available is False
    assert messages(caplog) == [
        "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
        "Falling back to random search.",
        "GpSearch initialized: 3 parameters"]
    seen = []
    best_params, best_score = search.optimize(lambda p: seen.append(dict(p)) or p["lr"] * 100 + p["dropout"], 4)
    rng = np.random.RandomState(3)
    expected = [{name: rng.uniform(low, high) for name, (low, high) in BOUNDS.items()} for _ in range(4)]
    assert seen == expected and search.optimize(lambda p: 0.0, 0)[1] == math.inf
    scores = [p["lr"] * 100 + p["dropout"] for p in expected]
    assert best_score == min(scores) and best_params == expected[int(np.argmin(scores))]
    assert all(not float(p["units"]).is_integer() for p in seen)
    assert [r["params"] for r in search.get_results()] == expected


def test_random_search_keeps_the_first_of_equal_scores(without_bayes_opt, caplog):
    search = GpSearch({"x": (0, 1)}, scoring="max", random_seed=0)
    scores = iter([1.0, 2.0, 2.0, "bad", 1.5])
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        params, score = search.optimize(lambda p: next(scores), 5)
    rng = np.random.RandomState(0)
    draws = [rng.uniform(0, 1) for _ in range(5)]
    assert (params, score) == ({"x": draws[1]}, 2.0)
    assert params is not search.get_results()[1]["params"]
    assert messages(caplog) == ["Using random search fallback", "Trial 0: New best = 1.000000",
                                "Trial 1: New best = 2.000000",
                                "Error in trial 3: '>' not supported between instances of 'str' and 'float'"]
    assert len(search.get_results()) == 5


@pytest.mark.parametrize("scoring, infinity", [("min", math.inf), ("max", -math.inf)])
def test_random_run_without_success_reports_no_parameters(without_bayes_opt, scoring, infinity):
    search = GpSearch({"x": (0, 1)}, scoring=scoring, random_seed=1, verbose=0)
    search.optimize(lambda p: p["x"], 3)
    assert search.get_best_params() is not None

    def failing(params):
        raise RuntimeError("lost")

    assert search.optimize(failing, 3) == (None, infinity)
    assert search.optimize(lambda p: math.nan, 2) == (None, infinity)
    assert search.get_best_score() == infinity


def test_random_search_bound_errors_end_the_run(without_bayes_opt):
    search = GpSearch({"x": (0, 1, 2)})
    with pytest.raises(ValueError):
        search.optimize(lambda p: 0.0, 2)


def test_bayes_opt_runs_init_plus_iterations(caplog):
    search = GpSearch({"x": (-2.0, 2.0), "y": (0.0, 1.0)}, scoring="max", random_seed=7, verbose=1, n_init_points=3)
    assert search.bayes_opt_available is True
    with caplog.at_level(logging.INFO, logger=LOGGER):
        params, score = search.optimize(lambda p: -(p["x"] - 0.5) ** 2 - p["y"], 6)
    results = search.get_results()
    assert len(results) == 6
    assert score == max(r["score"] for r in results)
    assert all(type(v) is float for r in results for v in r["params"].values())
    assert type(score) is float and all(type(v) is float for v in params.values())
    lines = messages(caplog)
    assert lines[0] == "Starting Bayesian optimization with 6 trials"
    assert lines[-1] == (f"Optimization complete. Best score: {score:.6f}, "
                         f"Best params: {{'x': {params['x']!r}, 'y': {params['y']!r}}}")
    # n_trials below the initial points: only the initial points run.
    search.optimize(lambda p: p["x"], 1)
    assert len(search.get_results()) == 9


def test_bayes_opt_under_min_sees_negated_scores():
    search = GpSearch({"x": (-1.0, 1.0)}, scoring="min", random_seed=2, verbose=0, n_init_points=2)
    real = search.BayesianOptimization
    seen = []

    def spying(f, **kwargs):
        def recorded(**values):
            value = f(**values)
            seen.append(value)
            return value
        return real(f=recorded, **kwargs)

    search.BayesianOptimization = spying
    params, score = search.optimize(lambda p: (p["x"] - 0.3) ** 2 + 1.0, 5)
    scores = [r["score"] for r in search.get_results()]
    assert seen == [-s for s in scores]
    assert score == min(scores) and score > 0
    assert params == search.get_results()[int(np.argmin(scores))]["params"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(scoring="MAX"), ValueError, "^scoring must be 'min' or 'max', got: MAX$"),
    (dict(scoring=1), TypeError, "Argument 'scoring' has incorrect type"),
    (dict(random_seed="1"), TypeError, "Argument 'random_seed' has incorrect type"),
    (dict(verbose=None), TypeError, "Argument 'verbose' has incorrect type"),
    (dict(n_init_points="5"), TypeError, "Argument 'n_init_points' has incorrect type"),
])
def test_constructor_checks(kwargs, error, message):
    with pytest.raises(error, match=message):
        GpSearch({"x": (0, 1)}, **kwargs)
    with pytest.raises(TypeError, match="Argument 'param_bounds' has incorrect type"):
        GpSearch([("x", (0, 1))])
    assert GpSearch({"x": (0, 1)}, n_init_points=2.7, verbose=0.0).n_init_points == 2


def _keeping_optimizer(search):
    made = []
    real = search.BayesianOptimization

    def keep(**kwargs):
        made.append(real(**kwargs))
        return made[-1]

    search.BayesianOptimization = keep
    return made


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("scoring, objective, failed", [
    ("min", lambda p: NAN if p["x"] > 0 else p["x"], lambda s: math.isnan(s)),   # the reported reproducer
    ("max", lambda p: INF if p["x"] > 0 else p["x"], lambda s: s == INF),
    ("min", lambda p: -INF if p["x"] > 1 else p["x"] ** 2, lambda s: s == -INF),
    ("max", lambda p: np.float64(NAN) if p["x"] < 0 else -p["x"], lambda s: math.isnan(s)),
    ("min", lambda p: __import__("torch").tensor(NAN) if p["x"] < 0 else p["x"], lambda s: math.isnan(float(s))),
])
def test_non_finite_objective_is_a_failed_trial(scoring, objective, failed, caplog):
    search = GpSearch({"x": (-2, 2)}, scoring, random_seed=0, verbose=0)
    made = _keeping_optimizer(search)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        params, score = search.optimize(objective, 8)
    results = search.get_results()
    good = [r for r in results if not failed(r["score"])]
    assert len(good) < 8 and [m for m in messages(caplog) if m.startswith("Objective returned")]
    pick = min if scoring == "min" else max
    assert score == pick(float(r["score"]) for r in good) and math.isfinite(score)
    assert params == next(r["params"] for r in good if float(r["score"]) == score)
    # The GP sees numbers only: each failed point after the first good one stands in at the worst value seen.
    assert np.isfinite(made[0].space.target).all()


@pytest.mark.parametrize("scoring, infinity", [("min", INF), ("max", -INF)])
def test_gp_run_without_a_number_reports_no_parameters(scoring, infinity):
    search = GpSearch({"x": (-1, 1)}, scoring, random_seed=1, verbose=0, n_init_points=2)
    assert search.optimize(lambda p: NAN, 4) == (None, infinity)
    assert len(search.get_results()) == 4


def test_gp_run_without_failures_probes_what_maximize_probes():
    from bayes_opt import BayesianOptimization

    def objective(**values):
        return -(values["x"] - 0.3) ** 2 - values["y"]

    reference = BayesianOptimization(f=objective, pbounds={"x": (-1, 1), "y": (0, 1)}, random_state=4, verbose=0)
    reference.maximize(init_points=3, n_iter=4)
    search = GpSearch({"x": (-1, 1), "y": (0, 1)}, "max", random_seed=4, verbose=0, n_init_points=3)
    search.optimize(lambda p: objective(**p), 7)
    assert [r["params"] for r in search.get_results()] == [r["params"] for r in reference.res]


def test_failed_points_are_not_suggested_again():
    search = GpSearch({"x": (-2, 2)}, "min", random_seed=0, verbose=0)
    search.optimize(lambda p: NAN if p["x"] > 0 else p["x"], 20)
    tried = [r["params"]["x"] for r in search.get_results() if math.isnan(r["score"])]
    assert len(tried) == len(set(tried)) and search.get_best_score() < -1.9
