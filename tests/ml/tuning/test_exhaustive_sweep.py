"""Grid sweep: walk order, limits, the best and the top k, messages."""

import logging
import math

import pytest

from tarnvale.ml.tuning import ExhaustiveSweep

LOGGER = "tarnvale.ml.tuning.exhaustive_sweep"


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("grid, order", [
    ({"lr": [0.001, 0.01], "depth": [2, 3, 4]},
     [(0.001, 2), (0.001, 3), (0.001, 4), (0.01, 2), (0.01, 3), (0.01, 4)]),
    ({"depth": [2, 3, 4], "lr": [0.001, 0.01]},
     [(2, 0.001), (2, 0.01), (3, 0.001), (3, 0.01), (4, 0.001), (4, 0.01)]),
    ({}, [()]),
    ({"a": [1, 2], "b": []}, []),
])
def test_walk_order_and_size(grid, order, caplog):
    seen = []
    with caplog.at_level(logging.INFO, logger=LOGGER):
        sweep = ExhaustiveSweep(grid, verbose=False)
        sweep.search(lambda params: seen.append(tuple(params.values())) or 0.0)
    assert seen == order
    assert sweep.n_combinations == len(order)
    assert messages(caplog) == [f"ExhaustiveSweep initialized: {len(grid)} parameters, {len(order)} combinations"]
    assert [r["trial"] for r in sweep.get_results()] == list(range(len(order)))


def test_verbose_run_logs_and_keeps_the_first_best(caplog):
    grid = {"lr": [0.1, 0.2, 0.3], "opt": ["adam", "sgd"]}
    scores = {(0.1, "adam"): 0.5, (0.1, "sgd"): 0.25, (0.2, "adam"): 0.25, (0.2, "sgd"): 0.75}

    def objective(params):
        key = tuple(params.values())
        if key[0] == 0.3:
            raise RuntimeError(f"diverged at {key[0]}")
        return scores[key]

    with caplog.at_level(logging.INFO, logger=LOGGER):
        sweep = ExhaustiveSweep(grid, scoring="min")
        assert sweep.search(objective) == ({"lr": 0.1, "opt": "sgd"}, 0.25)
    assert messages(caplog)[1:] == [
        "Starting grid search over 6 combinations",
        "Trial 0/6: New best score = 0.500000",
        "Trial 1/6: New best score = 0.250000",
        "Error evaluating params {'lr': 0.3, 'opt': 'adam'}: diverged at 0.3",
        "Error evaluating params {'lr': 0.3, 'opt': 'sgd'}: diverged at 0.3",
        "Grid search complete. Best score: 0.250000, Best params: {'lr': 0.1, 'opt': 'sgd'}",
    ]
    best = sweep.get_best_params()
    best["lr"] = 99
    assert sweep.get_results()[1]["params"] == {"lr": 0.1, "opt": "sgd"}


def test_limit_counts_successes_only():
    calls = []

    def objective(params):
        calls.append(params["x"])
        if params["x"] == 0:
            raise ValueError("bad")
        return params["x"]

    sweep = ExhaustiveSweep({"x": [0, 1, 2, 3, 4]}, scoring="max", verbose=False)
    assert sweep.search(objective, n_trials=2.9) == ({"x": 2}, 2)
    assert calls == [0, 1, 2]
    assert [(r["params"]["x"], r["trial"]) for r in sweep.get_results()] == [(1, 0), (2, 1)]
    calls.clear()
    sweep.search(objective, n_trials=-1)
    assert calls == [0, 1]
    calls.clear()
    sweep.search(objective, n_trials=0)
    assert calls == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("scoring, infinity", [("min", math.inf), ("max", -math.inf)])
def test_a_run_without_success_reports_no_parameters(scoring, infinity, caplog):
    sweep = ExhaustiveSweep({"x": [1, 2]}, scoring=scoring, verbose=True)
    sweep.search(lambda params: params["x"])
    assert sweep.get_best_params() is not None

    def failing(params):
        raise RuntimeError("down")

    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert sweep.search(failing) == (None, infinity)
    assert sweep.get_best_score() == infinity
    assert messages(caplog)[-1] == f"Grid search complete. Best score: {infinity:.6f}, Best params: None"
    nan_only = ExhaustiveSweep({"x": [1, 2]}, scoring=scoring, verbose=False)
    nan_only.search(lambda params: math.nan)
    assert nan_only.get_best_params() is None and len(nan_only.get_results()) == 2


def test_top_k_is_stable_and_places_nan_last():
    sweep = ExhaustiveSweep({"x": [0, 1, 2, 3, 4, 5]}, scoring="min", verbose=False)
    assert sweep.get_top_k() == [] and sweep.get_best_score() is None
    scores = [0.5, math.nan, 0.2, "oops", 0.2, math.nan]
    sweep.search(lambda params: scores[params["x"]])
    top = sweep.get_top_k(10)
    assert [r["params"]["x"] for r in top] == [2, 4, 0, 1, 5, 3]
    assert top[0] is sweep.get_results()[2]
    assert [r["params"]["x"] for r in sweep.get_top_k(2.5)] == [2, 4]
    assert sweep.get_top_k(0) == [] and len(sweep.get_top_k(-2)) == 4
    high = ExhaustiveSweep({"x": [0, 1, 2, 3]}, scoring="max", verbose=False)
    high.search(lambda params: [1, math.nan, 3, 1][params["x"]])
    assert [r["params"]["x"] for r in high.get_top_k()] == [2, 0, 3, 1]
    assert high.get_best_score() == 3.0 and isinstance(high.get_best_score(), float)


def test_results_accumulate_across_searches():
    sweep = ExhaustiveSweep({"x": [1, 2]}, scoring="max", verbose=False)
    sweep.search(lambda params: params["x"])
    sweep.search(lambda params: -params["x"])
    assert [r["trial"] for r in sweep.get_results()] == [0, 1, 0, 1]
    assert sweep.get_best_params() == {"x": 1} and sweep.get_best_score() == -1.0


@pytest.mark.parametrize("args, error, message", [
    (({"x": [1]}, "MIN"), ValueError, "^scoring must be 'min' or 'max', got: MIN$"),
    (({"x": [1]}, "best"), ValueError, "^scoring must be 'min' or 'max', got: best$"),
    (([("x", [1])],), TypeError, "Argument 'param_grid' has incorrect type"),
    (({"x": [1]}, None), TypeError, "Argument 'scoring' has incorrect type"),
])
def test_constructor_checks(args, error, message):
    with pytest.raises(error, match=message):
        ExhaustiveSweep(*args)


def test_argument_checks_of_search_and_top_k():
    sweep = ExhaustiveSweep({"x": [1]})
    with pytest.raises(TypeError, match="Argument 'n_trials' has incorrect type"):
        sweep.search(lambda p: 0, n_trials="2")
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        sweep.get_top_k("3")
