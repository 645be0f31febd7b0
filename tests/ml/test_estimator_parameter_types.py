"""Every gradient estimator reads its parameters, of any sequence type, as a float64 array."""

import asyncio

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ml.exact_device import (N_PARAMS, Batches, ExactDevice, Layer, ProductRYDevice, batch_loss, exact_loss,
                             loss_from_result, z_sum)
from tarnvale.ml.batch_perturb_slope import BatchPerturbSlope, SubsampledSPSAEstimator
from tarnvale.ml.fisher_slope import FisherSlope
from tarnvale.ml.method_switcher import AdaptiveGradientOptimizer
from tarnvale.ml.perturb_slope import PerturbSlope, SPSAOptimizerWithAdaptiveGains
from tarnvale.ml.shift_rule_engine import FiniteDifferenceGradient, NaturalShiftRuleEngine, QuantumShiftRuleEngine
from tarnvale.runtime import slope_methods

pytestmark = pytest.mark.timeout(120)


def identity(params):
    return params.copy()


async def batch_spsa(estimator, params):
    layer = Layer(params)
    result = await estimator.estimate_batch_gradient(layer, np.zeros((2, 1)), np.array([0.0, 0.5]), batch_loss)
    # The layer gets its own vector back, in its own container.
    assert type(layer.parameters) is type(params) and list(layer.parameters) == list(params)
    return result


ESTIMATORS = {
    "shift rule": lambda d, p: QuantumShiftRuleEngine(d).compute_gradients(identity, loss_from_result, p),
    "stochastic shift rule": lambda d, p: QuantumShiftRuleEngine(d).compute_gradient_stochastic(
        identity, loss_from_result, p, batch_size=3),
    "Hessian diagonal": lambda d, p: QuantumShiftRuleEngine(d).compute_hessian_diagonal(identity, loss_from_result, p),
    "finite differences": lambda d, p: FiniteDifferenceGradient(d).compute_gradients(identity, loss_from_result, p),
    "natural shift rule": lambda d, p: NaturalShiftRuleEngine(d).compute_natural_gradients(
        identity, loss_from_result, p),
    "Fisher slope": lambda d, p: FisherSlope(d).estimate_natural_gradient(identity, p, exact_loss),
    "SPSA": lambda d, p: PerturbSlope(d).estimate_gradient(identity, loss_from_result, p),
    "SPSA with momentum": lambda d, p: PerturbSlope(d).estimate_gradient_with_momentum(identity, loss_from_result, p),
    "SPSA with adaptive gains": lambda d, p: SPSAOptimizerWithAdaptiveGains(d).estimate_gradient(
        identity, loss_from_result, p),
    "batch SPSA": lambda d, p: batch_spsa(BatchPerturbSlope(d, Batches(d)), p),
    "subsampled SPSA": lambda d, p: batch_spsa(SubsampledSPSAEstimator(d, Batches(d)), p),
    "method switcher": lambda d, p: AdaptiveGradientOptimizer(d).compute_gradients(identity, loss_from_result, p),
    "runtime SPSA": lambda d, p: slope_methods.PerturbSlope(samples_per_gradient=2).estimate_gradient(
        None, p, exact_loss),
    "runtime adaptive SPSA": lambda d, p: slope_methods.AdaptiveGradientEstimator(
        slope_methods.PerturbSlope(samples_per_gradient=2)).estimate_gradient(None, p, exact_loss),
}


def gradient_of(name, params):
    np.random.seed(11)  # the stochastic estimators draw the same directions for both vectors
    device = ExactDevice()
    outcome = asyncio.run(ESTIMATORS[name](device, params))
    for run in device.runs:
        assert run.dtype == np.float64
    return next((getattr(outcome, field) for field in ("gradients", "gradient") if hasattr(outcome, field)), outcome)


# Integer parameters in a list or tuple: zero gradients (an int array) or AttributeError ('copy') before.
THETA = [0, 1, 2]
SIN = -np.sin(THETA)


def cos_sum(params):
    return float(np.sum(np.cos(params)))


RY_CASES = [
    ("shift rule, int list", lambda d, p: QuantumShiftRuleEngine(d).compute_gradients(identity, z_sum, p),
     [0, 1, 2], SIN),
    ("shift rule, int tuple", lambda d, p: QuantumShiftRuleEngine(d).compute_gradients(identity, z_sum, p),
     (0, 1, 2), SIN),
    ("stochastic shift rule", lambda d, p: QuantumShiftRuleEngine(d).compute_gradient_stochastic(
        identity, z_sum, p, batch_size=3), [0, 1, 2], SIN),
    ("Hessian diagonal", lambda d, p: QuantumShiftRuleEngine(d).compute_hessian_diagonal(identity, z_sum, p),
     [0, 1, 2], -np.cos(THETA) * np.sin(0.01) / 0.01),
    ("finite differences", lambda d, p: FiniteDifferenceGradient(d).compute_gradients(identity, z_sum, p),
     [0, 1, 2], (np.cos(np.add(THETA, 1e-4)) - np.cos(THETA)) / 1e-4),
    # RY rotations of separate qubits have the identity as Fisher matrix, but at θ = 0 the qubit
    # never leaves |0⟩ and its entry is 0.
    ("natural shift rule", lambda d, p: NaturalShiftRuleEngine(d).compute_natural_gradients(identity, z_sum, p),
     [0, 1, 2], SIN / np.array([1e-8, 1 + 1e-8, 1 + 1e-8])),
    # Expected: the same call on the float64 array.
    ("single derivative, tuple", lambda d, p: QuantumShiftRuleEngine(d)._compute_single_gradient(
        identity, z_sum, p, 1), (0, 1, 2), None),
    ("Fisher slope, tuple", lambda d, p: FisherSlope(d).estimate_natural_gradient(identity, p, cos_sum),
     (0, 1, 2), None),
    ("SPSA, tuple", lambda d, p: PerturbSlope(d).estimate_gradient(identity, z_sum, p), (0, 1, 2), None),
]


def _gradients(call, params):
    np.random.seed(5)
    outcome = asyncio.run(call(ProductRYDevice(), params))
    return outcome[0] if isinstance(outcome, tuple) else getattr(outcome, "gradients", outcome)


@pytest.mark.parametrize("label, call, params, expected", RY_CASES, ids=[c[0] for c in RY_CASES])
def test_integer_sequences_give_the_gradient_of_their_float_values(label, call, params, expected):
    gradients = _gradients(call, params)
    if expected is None:
        expected = _gradients(call, np.array(params, dtype=np.float64))
        assert np.any(expected != 0)
    assert np.asarray(gradients).dtype == np.float64
    np.testing.assert_allclose(gradients, expected, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("name", ESTIMATORS)
@pytest.mark.parametrize("params", [np.array([1, 0, 2, 1, 0]), np.array([1, 0, 1, 1, 0], dtype=np.uint8),
                                    np.array([True, False, True, True, False])], ids=["int", "uint8", "bool"])
def test_integer_and_boolean_parameters_are_taken_as_floats(name, params):
    expected = gradient_of(name, params.astype(np.float64))
    gradient = gradient_of(name, params)
    assert gradient.dtype == np.float64
    np.testing.assert_allclose(gradient, expected, rtol=1e-12, atol=1e-12)
    assert np.any(expected != 0)


@pytest.mark.parametrize("params", [["0.1"] * N_PARAMS, [1j] * N_PARAMS, [None] * N_PARAMS],
                         ids=["text", "complex", "None"])
def test_entries_that_are_not_real_numbers_are_refused(params):
    with pytest.raises(TypeError, match="^Argument 'parameters' has incorrect type"):
        QuantumShiftRuleEngine(ExactDevice()).compute_gradients(identity, loss_from_result, params)


CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "int64 array": lambda v: np.array(v, dtype=np.int64),
    "int8 array": lambda v: np.array(v, dtype=np.int8),
    "float32 array": lambda v: np.array(v, dtype=np.float32),
    "float64 array": lambda v: np.array(v, dtype=np.float64),
}
# Small integers, or floats that float32 holds exactly, so that every container carries the same values.
VALUES = st.one_of(st.lists(st.integers(-4, 4), min_size=N_PARAMS, max_size=N_PARAMS),
                   st.lists(st.integers(-64, 64).map(lambda k: k / 16), min_size=N_PARAMS, max_size=N_PARAMS))


@pytest.mark.parametrize("name", ESTIMATORS)
@settings(max_examples=40)
@given(values=VALUES, container=st.sampled_from(sorted(CONTAINERS)))
def test_any_container_gives_the_gradients_of_the_float64_array(name, values, container):
    if container.startswith("int") and any(v != int(v) for v in values):
        values = [int(v) for v in values]
    params = CONTAINERS[container](values)
    np.testing.assert_array_equal(gradient_of(name, params), gradient_of(name, np.array(values, dtype=np.float64)))


# A loss that is one real number of another kind gives the gradient of its float value. The SPSA
# check and the cached-Fisher check read a 0-d torch tensor (what a torch criterion returns) whole,
# and failed inside numpy's all(); one that requires grad (a criterion over trainable weights) numpy
# cannot read at all.
def _torch_scalar(value, requires_grad=False):
    import torch

    return torch.tensor(value, dtype=torch.float64, requires_grad=requires_grad)


SCALAR_KINDS = {"float": float, "numpy float32": np.float32, "0-d array": np.array, "0-d tensor": _torch_scalar,
                "0-d tensor that requires grad": lambda value: _torch_scalar(value, requires_grad=True)}
LOSS_ESTIMATORS = {
    "SPSA": lambda d, p, kind: PerturbSlope(d).estimate_gradient(
        identity, lambda r: kind(loss_from_result(r)), p),
    "SPSA with momentum": lambda d, p, kind: PerturbSlope(d).estimate_gradient_with_momentum(
        identity, lambda r: kind(loss_from_result(r)), p),
    "SPSA with adaptive gains": lambda d, p, kind: SPSAOptimizerWithAdaptiveGains(d).estimate_gradient(
        identity, lambda r: kind(loss_from_result(r)), p),
    "batch SPSA": lambda d, p, kind: BatchPerturbSlope(d, Batches(d)).estimate_batch_gradient(
        Layer(p), np.zeros((2, 1)), np.array([0.0, 0.5]), lambda o, y: kind(batch_loss(o, y))),
    "subsampled SPSA": lambda d, p, kind: SubsampledSPSAEstimator(d, Batches(d)).estimate_batch_gradient(
        Layer(p), np.zeros((2, 1)), np.array([0.0, 0.5]), lambda o, y: kind(batch_loss(o, y))),
    "runtime SPSA": lambda d, p, kind: slope_methods.PerturbSlope(samples_per_gradient=2).estimate_gradient(
        None, p, lambda q: kind(exact_loss(q))),
    "Fisher slope": lambda d, p, kind: FisherSlope(d).estimate_natural_gradient(
        identity, p, lambda q: kind(exact_loss(q))),
    "method switcher": lambda d, p, kind: AdaptiveGradientOptimizer(d).compute_gradients(
        identity, lambda r: kind(loss_from_result(r)), p),
}


@pytest.mark.parametrize("kind", ["numpy float32", "0-d array", "0-d tensor", "0-d tensor that requires grad"])
@pytest.mark.parametrize("name", LOSS_ESTIMATORS)
def test_a_loss_of_any_real_scalar_kind_gives_the_gradient_of_its_float_value(name, kind):
    def gradient(kind):
        np.random.seed(3)
        outcome = asyncio.run(LOSS_ESTIMATORS[name](ExactDevice(), np.linspace(-1, 2, N_PARAMS), SCALAR_KINDS[kind]))
        return next(getattr(outcome, field) for field in ("gradients", "gradient") if hasattr(outcome, field))

    got, want = gradient(kind), gradient("float")
    assert type(got) is np.ndarray and got.dtype == np.float64
    rounding = 1e-6 if kind == "numpy float32" else 0
    np.testing.assert_allclose(got, want, rtol=rounding, atol=rounding)


def test_a_tensor_loss_leaves_plain_numbers_in_the_switchers_histories():
    switcher = AdaptiveGradientOptimizer(ExactDevice())
    loss = lambda result: SCALAR_KINDS["0-d tensor that requires grad"](loss_from_result(result))
    np.random.seed(3)
    for _ in range(11):  # ten SPSA steps, then a parameter-shift step, whose loss comes back as returned
        asyncio.run(switcher.compute_gradients(identity, loss, np.linspace(-1, 2, N_PARAMS)))
    assert switcher.method_history[-2:] == ["spsa", "parameter_shift"]
    assert [type(value) for value in switcher.convergence_history] == [float] * 11
    assert np.isfinite(switcher.get_statistics()["convergence_rate"])
