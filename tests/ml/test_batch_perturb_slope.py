import asyncio
import logging

import numpy as np
import pytest

from tarnvale import _engine
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder, ExecutionResult
from tarnvale.ml import perturb_slope
from tarnvale.ml.batch_perturb_slope import (
    BatchPerturbSlope,
    GradientResult,
    SPSABatchGradientEstimator,
    SubsampledSPSAEstimator,
)
from tarnvale.ml.job_grouper import JobGrouper

LOGGER = "tarnvale.ml.batch_perturb_slope"
THETA = np.array([0.4, -1.2, 0.9])
X = np.array([[0.1, 0.5], [1.3, -0.4], [-0.8, 2.0], [0.6, 0.6]])
Y = np.array([0, 3, 1, 2])


class TinyLayer:
    """A 2-qubit trainable layer: RY(x0), RY(x1), then RY(θ0), RY(θ1), CNOT, RX(θ2)."""

    def __init__(self, params=THETA, fail_on_build=None):
        self.parameters = np.array(params, dtype=float)
        self.seen = []
        self.fail_on_build = fail_on_build

    def build_circuit(self, x):
        if self.fail_on_build is not None and len(self.seen) == self.fail_on_build:
            raise RuntimeError("cannot build")
        p = self.parameters
        self.seen.append(p.copy())
        return (CircuitBuilder(2).ry(0, x[0]).ry(1, x[1]).ry(0, p[0]).ry(1, p[1]).cnot(0, 1).rx(1, p[2]).build())


class HookedLayer(TinyLayer):
    def _process_measurements(self, result):
        return np.array([result.counts.get(k, 0) for k in ("00", "01", "10", "11")]) / result.total_shots * 10


class Model:
    def __init__(self, stage, output_dim=None):
        self.qubit_stage = stage
        if output_dim is not None:
            self.output_dim = output_dim


def neg_probability(output, target):
    return -output[int(target)]


def exact_batch_gradient():
    import pennylane as qml
    from pennylane import numpy as pnp

    dev = qml.device("default.qubit", wires=2)

    @qml.qnode(dev, diff_method="parameter-shift")
    def probs(p, x):
        qml.RY(x[0], wires=0)
        qml.RY(x[1], wires=1)
        qml.RY(p[0], wires=0)
        qml.RY(p[1], wires=1)
        qml.CNOT(wires=[0, 1])
        qml.RX(p[2], wires=1)
        return qml.probs(wires=[0, 1])

    def batch_loss(p):
        return sum(-probs(p, x)[y] for x, y in zip(X, Y)) / len(X)

    return np.array(qml.grad(batch_loss)(pnp.array(THETA, requires_grad=True)))


def test_record_and_alias():
    assert GradientResult is perturb_slope.GradientResult
    assert SPSABatchGradientEstimator is BatchPerturbSlope


def test_one_estimate_through_the_job_grouper_is_one_batch_and_one_engine_call(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    device = MockQuantumBackend()
    estimator = BatchPerturbSlope(device)
    assert isinstance(estimator.batch_manager, JobGrouper)
    batch_calls, engine_calls = [], []
    original_batch = estimator.batch_manager.execute_batch

    async def spy_batch(**kwargs):
        batch_calls.append(kwargs)
        return await original_batch(**kwargs)

    monkeypatch.setattr(estimator.batch_manager, "execute_batch", spy_batch)
    for name in ("sample_param_batch", "sample_programs", "simulate"):
        original = getattr(_engine, name)
        monkeypatch.setattr(_engine, name, lambda *a, _o=original, _n=name: engine_calls.append(_n) or _o(*a))

    layer = TinyLayer()
    np.random.seed(4)
    delta = np.random.choice([-1, 1], size=3)
    np.random.seed(4)
    result = asyncio.run(estimator.estimate_batch_gradient(layer, X, Y, neg_probability, shots=200.5))

    assert [sorted(c) for c in batch_calls] == [["circuits", "shots", "wait_for_results"]]
    assert batch_calls[0]["shots"] == 200 and len(batch_calls[0]["circuits"]) == 8
    assert engine_calls == ["sample_param_batch"]
    # Plus and minus circuits per sample, then the caller's values back in a new array.
    for i, seen in enumerate(layer.seen):
        np.testing.assert_allclose(seen, THETA + (0.1 if i % 2 == 0 else -0.1) * delta)
    np.testing.assert_array_equal(layer.parameters, THETA)
    meta = result.metadata
    assert list(meta) == ["iteration", "c_k", "a_k", "batch_size", "loss_plus", "loss_minus", "perturbation_norm"]
    assert (meta["iteration"], meta["c_k"], meta["a_k"], meta["batch_size"]) == (1, 0.1, 0.01, 4)
    assert meta["perturbation_norm"] == pytest.approx(np.sqrt(3))
    np.testing.assert_allclose(result.gradients, (meta["loss_plus"] - meta["loss_minus"]) / 0.2 * delta)
    assert result.function_value == pytest.approx((meta["loss_plus"] + meta["loss_minus"]) / 2)
    assert (result.n_circuit_executions, result.method) == (8, "spsa_parallel_batch")
    assert (estimator.iteration, estimator.total_circuits) == (1, 8)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "Building 8 circuits for batch gradient..."
    assert messages[1] == "SPSA batch gradient: Submitting 8 circuits (batch_size=4, perturbations=2)"
    assert messages[2].startswith("SPSA batch gradient: loss=") and "circuits=8, throughput=" in messages[2]


def test_mean_of_estimates_is_the_exact_batch_gradient(caplog):
    caplog.set_level(logging.WARNING, logger="tarnvale")
    device = MockQuantumBackend()
    estimator = BatchPerturbSlope(device, c_decay=0.0)
    layer = TinyLayer()
    np.random.seed(21)

    async def many():
        return [(await estimator.estimate_batch_gradient(layer, X, Y, neg_probability)).gradients
                for _ in range(300)]

    samples = np.array(asyncio.run(many()))
    standard_error = samples.std(axis=0, ddof=1) / np.sqrt(len(samples))
    assert np.all(np.abs(samples.mean(axis=0) - exact_batch_gradient()) <= 4 * standard_error)


class FixedResults:
    """A batch manager that answers every circuit with the given counts."""

    def __init__(self, counts):
        self.counts = counts

    async def execute_batch(self, circuits, shots=1000, wait_for_results=True):
        return [ExecutionResult(dict(self.counts), {}, shots, {}) for _ in circuits]


@pytest.mark.parametrize("model, counts, expected", [
    (TinyLayer(), {"01": 30, "10": 70}, [0.0, 0.3, 0.7, 0.0]),
    (Model(TinyLayer(), output_dim=2), {"01": 30, "10": 70}, [0.0, 0.3]),
    (Model(TinyLayer(), output_dim=8), {"10": 5}, [0.0, 0.0, 1.0, 0.0]),
    (HookedLayer(), {"11": 100}, [0.0, 0.0, 0.0, 1.0]),
    (Model(HookedLayer(), output_dim=3), {"00": 50, "11": 50}, [0.5, 0.0, 0.0]),
])
def test_output_conversion(model, counts, expected):
    estimator = BatchPerturbSlope(None, batch_manager=FixedResults(counts))
    outputs = []
    asyncio.run(estimator.estimate_batch_gradient(model, X[:1], Y[:1],
                                                  lambda out, y: outputs.append(np.array(out)) or 0.0))
    np.testing.assert_allclose(outputs[0], expected)
    assert len(outputs) == 2


def test_model_with_a_stage_builds_on_the_stage():
    stage = TinyLayer()
    model = Model(stage)
    asyncio.run(BatchPerturbSlope(None, FixedResults({"00": 1})).estimate_batch_gradient(model, X, Y,
                                                                                         neg_probability))
    assert len(stage.seen) == 8


@pytest.mark.parametrize("result, error", [
    (object(), ValueError),
    (ExecutionResult({}, {}, 10, {}), RuntimeError),
])
def test_results_that_cannot_become_outputs(result, error):
    with pytest.raises(error):
        BatchPerturbSlope(None, FixedResults({}))._process_result(TinyLayer(), result)


@pytest.mark.parametrize("estimator_class", [BatchPerturbSlope, SubsampledSPSAEstimator])
def test_a_failing_build_leaves_the_callers_parameters(estimator_class):
    layer = TinyLayer(fail_on_build=3)
    estimator = estimator_class(None, FixedResults({"00": 1}))
    with pytest.raises(RuntimeError, match="cannot build"):
        asyncio.run(estimator.estimate_batch_gradient(layer, X, Y, neg_probability))
    np.testing.assert_array_equal(layer.parameters, THETA)
    assert (estimator.iteration, estimator.total_circuits) == (0, 0)


@pytest.mark.parametrize("estimator_class", [BatchPerturbSlope, SubsampledSPSAEstimator])
@pytest.mark.parametrize("targets", [Y[:3], np.append(Y, 0)])
def test_targets_must_match_the_samples(estimator_class, targets):
    layer = TinyLayer()
    np.random.seed(1)
    before = np.random.get_state()[1].copy()
    np.random.seed(1)
    with pytest.raises(ValueError, match=f"{len(targets)} targets but batch_x has 4 samples"):
        asyncio.run(estimator_class(None, FixedResults({"00": 1})).estimate_batch_gradient(
            layer, X, targets, neg_probability))
    assert layer.seen == []
    np.testing.assert_array_equal(np.random.get_state()[1], before)  # nothing drawn


def test_argument_and_empty_batch_errors():
    estimator = BatchPerturbSlope(None, FixedResults({"00": 1}))
    with pytest.raises(TypeError):
        estimator.estimate_batch_gradient(TinyLayer(), X, Y, neg_probability, shots="100")  # on the call
    with pytest.raises(ZeroDivisionError):
        asyncio.run(estimator.estimate_batch_gradient(TinyLayer(), X[:0], Y[:0], neg_probability))
    assert (estimator.iteration, estimator.total_circuits) == (0, 0)
    with pytest.raises(TypeError):
        BatchPerturbSlope(None, c_initial="0.1")
    assert estimator.get_gain_parameters(9) == (0.1 / 10**0.101, 0.01 / 10**0.602)


# Subsampling ------------------------------------------------------------------


def test_subsample_draw_and_metadata(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    xs = np.arange(14, dtype=float).reshape(7, 2)
    ys = np.arange(7)
    layer = TinyLayer()
    manager = FixedResults({"00": 1})
    estimator = SubsampledSPSAEstimator(None, manager, subsample_size=5.9, c_initial=0.2)
    np.random.seed(8)
    rows = np.random.choice(7, size=5, replace=False)
    delta = np.random.choice([-1, 1], size=3)
    np.random.seed(8)
    built = []
    layer.build_circuit = lambda x: built.append(tuple(x)) or "circuit"
    result = asyncio.run(estimator.estimate_batch_gradient(layer, xs, ys, lambda out, y: float(y)))
    assert built == [tuple(xs[r]) for r in rows for _ in (0, 1)]
    assert result.method == "spsa_subsampled" and result.n_circuit_executions == 10
    assert result.metadata == {"iteration": 1, "subsample_size": 5, "full_batch_size": 7, "subsample_ratio": 5 / 7,
                               "c_k": 0.2, "a_k": 0.01}
    assert list(result.metadata) == ["iteration", "subsample_size", "full_batch_size", "subsample_ratio", "c_k",
                                     "a_k"]
    np.testing.assert_array_equal(result.gradients, np.zeros(3) * delta)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[:2] == ["Subsampled 5/7 samples for gradient estimation",
                            "SPSA subsampled gradient: 10 circuits (subsample=5/7)"]
    assert messages[2].startswith("SPSA subsampled: loss=") and messages[2].endswith("circuits=10")


def test_subsample_larger_than_the_batch_and_list_inputs():
    estimator = SubsampledSPSAEstimator(None, FixedResults({"00": 1}), subsample_size=9)
    result = asyncio.run(estimator.estimate_batch_gradient(TinyLayer(), X, Y, neg_probability))
    assert result.metadata["subsample_ratio"] == 1.0 and result.n_circuit_executions == 8
    with pytest.raises(TypeError):
        asyncio.run(estimator.estimate_batch_gradient(TinyLayer(), X.tolist(), Y.tolist(), neg_probability))


@pytest.mark.parametrize("size, variance, new, line", [
    (5, 0.2, 6, "Increasing subsample size: 5 → 6 (variance=0.2000)"),
    (5, 0.04, 4, "Decreasing subsample size: 5 → 4 (variance=0.0400)"),
    (5, 0.07, 5, None),
    (5, 0.1, 5, None),
    (5, 0.05, 5, None),
    (10, 0.3, 10, None),
    (2, 0.01, 2, None),
    (12, 0.5, 10, "Increasing subsample size: 12 → 10 (variance=0.5000)"),
    (1, 0.01, 2, "Decreasing subsample size: 1 → 2 (variance=0.0100)"),
])
def test_subsample_size_rule(caplog, size, variance, new, line):
    caplog.set_level(logging.INFO, logger=LOGGER)
    estimator = SubsampledSPSAEstimator(None, FixedResults({}), subsample_size=size)
    estimator.adjust_subsample_size(variance)
    assert estimator.subsample_size == new
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ([line] if line else [])


def test_the_hardware_efficient_layer_is_a_model():
    from tarnvale.ml.lean_ansatz_stage import HardwareEfficientQubitStage

    device = MockQuantumBackend()
    layer = HardwareEfficientQubitStage(2, 1, device)
    before = layer.parameters.copy()
    result = asyncio.run(BatchPerturbSlope(device).estimate_batch_gradient(layer, X, Y, neg_probability))
    assert result.gradients.shape == (4,) and result.n_circuit_executions == 8
    np.testing.assert_array_equal(layer.parameters, before)
    assert -1.0 <= result.function_value <= 0.0
