"""Every gradient estimator gives integer and boolean parameter vectors the gradients of their float values."""

import asyncio

import numpy as np
import pytest

from ml.exact_device import ExactDevice, exact_loss, loss_from_result
from tarnvale.ml.fisher_slope import FisherSlope
from tarnvale.ml.perturb_slope import PerturbSlope
from tarnvale.ml.shift_rule_engine import FiniteDifferenceGradient, NaturalShiftRuleEngine, QuantumShiftRuleEngine
from tarnvale.runtime import slope_methods

pytestmark = pytest.mark.timeout(60)


def identity(params):
    return params.copy()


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
    "runtime SPSA": lambda d, p: slope_methods.PerturbSlope(samples_per_gradient=2).estimate_gradient(
        None, p, exact_loss),
}


def gradient_of(name, params):
    np.random.seed(11)  # the stochastic estimators draw the same directions for both vectors
    device = ExactDevice()
    outcome = asyncio.run(ESTIMATORS[name](device, params))
    for run in device.runs:
        assert run.dtype == np.float64
    return next((getattr(outcome, field) for field in ("gradients", "gradient") if hasattr(outcome, field)), outcome)


@pytest.mark.parametrize("name", ESTIMATORS)
@pytest.mark.parametrize("params", [np.array([1, 0, 2, 1, 0]), np.array([1, 0, 1, 1, 0], dtype=np.uint8),
                                    np.array([True, False, True, True, False])], ids=["int", "uint8", "bool"])
def test_integer_and_boolean_parameters_are_taken_as_floats(name, params):
    expected = gradient_of(name, params.astype(np.float64))
    gradient = gradient_of(name, params)
    assert gradient.dtype == np.float64
    np.testing.assert_allclose(gradient, expected, rtol=1e-12, atol=1e-12)
    assert np.any(expected != 0)
