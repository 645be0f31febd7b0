"""NaN, infinities and bad counts at the doors of training control, kernels, feature scaling and
measurement: refused by name before they reach kept state or a result reported as success, with
the object left as it was; scores read as the numbers they hold."""

import asyncio
import logging
import math

import numpy as np
import pytest
import torch

from tarnvale.core import GateProgram
from tarnvale.kernels import TrainableOverlapSimilarity, quantum_fisher_information
from tarnvale.ml.patience_halt import PatienceHalt
from tarnvale.ml.tuning import ExhaustiveSweep
from tarnvale.storage.shot_thrift import PatienceHaltMeasurement
from tarnvale.workflows.hybrid_iteration import ConvergenceChecker
from tarnvale.workflows.sample_flow import QuantumFeatureLoader

NAN, INF = math.nan, math.inf
X = np.array([[0.1, 0.2], [0.3, 0.1], [1.2, 1.1], [1.3, 1.4]])


def ry_map(x, p):
    program = GateProgram(len(x))
    for k, (value, weight) in enumerate(zip(x, p)):
        program.add_gate("RY", [k], parameters={"angle": float(weight * value)})
    return program


def bound_ry(angle):
    program = GateProgram(1)
    program.add_gate("RY", [0], parameters={"angle": "t"})
    return program.bind_parameters({"t": angle})


def fitted_loader():
    loader = QuantumFeatureLoader(lambda data: data)
    loader.fit([[0, 1], [2, 5]])
    return loader


class Sampler:
    """Answers every batch with the same counts."""

    def __init__(self, counts):
        self.counts = counts

    async def measure_async(self, circuit, shots):
        return dict(self.counts)


def measure(counts):
    return lambda m: asyncio.run(m.measure_with_early_stop("c", 100, Sampler(counts)))


def nothing(*_):
    return None


# (case, object before the call, the call, argument named, what must not change)
REFUSED = [
    ("kernel trained on a NaN label", lambda: TrainableOverlapSimilarity(ry_map, [1.0, 1.0]),
     lambda k: k.train(X, [1, NAN, 1, -1]), "y_train", lambda k: k.parameters.tolist()),
    ("loader fitted on a NaN sample", fitted_loader, lambda f: f.fit([[0, 1], [NAN, 3], [2, 5]]), "data",
     lambda f: (f._min.tolist(), f._max.tolist(), f.normalize([1.0, 3.0]).tolist())),
    ("patience halt with min_delta NaN", nothing, lambda _: PatienceHalt(min_delta=NAN), "min_delta", nothing),
    ("patience halt with baseline NaN", nothing, lambda _: PatienceHalt(baseline=NAN), "baseline", nothing),
    ("convergence checker with tolerance NaN", nothing, lambda _: ConvergenceChecker(tolerance=NAN, patience=3),
     "tolerance", nothing),
    ("Fisher information with delta 0", nothing, lambda _: quantum_fisher_information(bound_ry(0.3), 0, delta=0.0),
     "delta", nothing),
    ("Fisher information with delta lost in rounding", nothing,
     lambda _: quantum_fisher_information(bound_ry(0.3), 0, delta=1e-300), "delta", nothing),
    ("sampler counts NaN", PatienceHaltMeasurement, measure({"0": NAN}), "'0'", lambda m: m.get_statistics()),
    ("sampler counts inf", PatienceHaltMeasurement, measure({"0": INF}), "'0'", lambda m: m.get_statistics()),
    ("sampler counts negative", PatienceHaltMeasurement, measure({"0": 90, "1": -40}), "'1'",
     lambda m: m.get_statistics()),
]


@pytest.mark.parametrize("case, make, call, name, state", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_by_name_and_nothing_changes(case, make, call, name, state):
    target = make()
    before = state(target)
    with pytest.raises(ValueError, match=name):
        call(target)
    assert state(target) == before


def test_what_the_refusals_guard_still_works():
    # The same calls with finite values: the Fisher information of RY is 1, a small step that
    # still moves the parameter gives it, and a halt tracks an improving metric.
    assert quantum_fisher_information(bound_ry(0.3), 0, delta=1e-4) == pytest.approx(1.0, abs=1e-6)
    assert quantum_fisher_information(bound_ry(0.0), 0, delta=1e-300) == pytest.approx(1.0)
    halt = PatienceHalt(patience=1, min_delta=0.0, baseline=2.0, verbose=False)
    assert [halt.should_stop(i, v) for i, v in enumerate([1.0, 0.5, 0.25])] == [False] * 3
    checker = ConvergenceChecker(tolerance=1e-6, patience=3)
    assert [checker.check(v) for v in (4, 3, 2)] == [False] * 3
    loader = fitted_loader()
    assert loader.normalize([1.0, 3.0]).tolist() == [0.5, 0.5]
    result = TrainableOverlapSimilarity(ry_map, [1.0, 1.0]).train(X, [1, -1, 1, -1], max_iter=5)
    assert math.isfinite(result["final_loss"])
    m = PatienceHaltMeasurement()
    assert asyncio.run(m.measure_with_early_stop("c", 100, Sampler({"0": np.int64(50)}))).counts == {"0": 100}


@pytest.mark.parametrize("score", [torch.tensor, np.int64, np.array, lambda a: np.array([a]),
                                   lambda a: torch.tensor([float(a)])],
                         ids=["0-d tensor", "numpy scalar", "0-d array", "one-element array", "one-element tensor"])
def test_sweep_reads_scores_as_the_numbers_they_hold(score, caplog):
    sweep = ExhaustiveSweep({"a": [3, 1, 2, 0]}, verbose=True)
    with caplog.at_level(logging.INFO, logger="tarnvale.ml.tuning.exhaustive_sweep"):
        best = sweep.search(lambda params: score(params["a"]))
    assert best == ({"a": 0}, 0)
    assert [r["params"]["a"] for r in sweep.get_top_k(2)] == [0, 1]
    assert [r["trial"] for r in sweep.get_results()] == [0, 1, 2, 3]
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert caplog.records[-1].getMessage() == "Grid search complete. Best score: 0.000000, Best params: {'a': 0}"
    assert sweep.get_best_score() == 0.0
