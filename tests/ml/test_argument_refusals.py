"""Settings that give no derivative, and arguments that failed later and obscurely, are refused by name."""

import asyncio

import numpy as np
import pytest

from ml.exact_device import Batches, ExactDevice, Layer, loss_from_result
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.layers.classical_minimal import InputNormalizer
from tarnvale.ml.batch_perturb_slope import BatchPerturbSlope, SubsampledSPSAEstimator
from tarnvale.ml.feature_loader import QuantumFeatureLoader
from tarnvale.ml.fisher_slope import FisherSlope
from tarnvale.ml.lean_ansatz_stage import HardwareEfficientQubitStage
from tarnvale.ml.perturb_slope import PerturbSlope
from tarnvale.ml.shift_rule_engine import FiniteDifferenceGradient, NaturalShiftRuleEngine, QuantumShiftRuleEngine
from tarnvale.runtime import slope_methods

NAN, INF = float("nan"), float("inf")
THETA = np.array([0.3, -0.7, 1.1, 0.4, 2.0])


def identity(params):
    return params.copy()


def torch_shift(shift):
    from tarnvale.torch.perturb_autograd import parameter_shift_gradient
    import torch

    return parameter_shift_gradient(lambda x, p: p.sum(), torch.zeros(2), None, shift=shift)


# A shift or divisor that is not finite, or a zero divisor: each was accepted and gave NaN or
# infinite gradients as normal results. The reported cases first.
SETTINGS = [
    ("shift_amount", NAN, lambda v: QuantumShiftRuleEngine(ExactDevice(), v)),
    ("shift_amount", INF, lambda v: QuantumShiftRuleEngine(ExactDevice(), v)),
    ("parameter_shift_delta", 0.0, lambda v: FisherSlope(ExactDevice(), parameter_shift_delta=v)),
    ("parameter_shift_delta", NAN, lambda v: FisherSlope(ExactDevice(), parameter_shift_delta=v)),
    ("epsilon", NAN, lambda v: FiniteDifferenceGradient(ExactDevice(), epsilon=v)),
    ("regularization", NAN, lambda v: NaturalShiftRuleEngine(ExactDevice(), regularization=v)),
    ("c_initial", NAN, lambda v: PerturbSlope(ExactDevice(), c_initial=v)),
    ("epsilon", NAN, lambda v: slope_methods.PerturbSlope(epsilon=v)),
    ("c_initial", 0.0, lambda v: BatchPerturbSlope(ExactDevice(), object(), c_initial=v)),
    # The rest of each formula's shifts and divisors.
    ("shift", NAN, torch_shift),
    ("regularization", INF, lambda v: FisherSlope(ExactDevice(), regularization=v)),
    ("epsilon", 0.0, lambda v: FiniteDifferenceGradient(ExactDevice(), epsilon=v)),
    ("c_initial", 0.0, lambda v: PerturbSlope(ExactDevice(), c_initial=v)),
    ("c_decay", NAN, lambda v: PerturbSlope(ExactDevice(), c_decay=v)),
    ("a_decay", -INF, lambda v: PerturbSlope(ExactDevice(), a_decay=v)),
    ("min_perturbation", INF, lambda v: PerturbSlope(ExactDevice(), min_perturbation=v)),
    ("c_initial", INF, lambda v: BatchPerturbSlope(ExactDevice(), object(), c_initial=v)),
    ("c_decay", NAN, lambda v: SubsampledSPSAEstimator(ExactDevice(), object(), c_decay=v)),
    ("epsilon", 0.0, lambda v: slope_methods.PerturbSlope(epsilon=v)),
]


@pytest.mark.parametrize("name, value, make", SETTINGS, ids=[f"{s[0]}={s[1]}-{i}" for i, s in enumerate(SETTINGS)])
def test_settings_that_give_no_derivative_are_refused_at_construction(name, value, make):
    problem = "non-zero" if value == 0 else "a finite number"
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be {problem}, got {value!r}$"):
        make(value)


def test_settings_that_still_give_a_derivative_are_kept():
    assert QuantumShiftRuleEngine(ExactDevice(), np.pi / 4).shift == np.pi / 4
    assert FisherSlope(ExactDevice(), regularization=-1.0).regularization == -1.0  # answered by the pseudo-inverse
    assert NaturalShiftRuleEngine(ExactDevice(), regularization=0).regularization == 0.0
    assert PerturbSlope(ExactDevice(), c_initial=-0.1, a_initial=NAN).c_initial == -0.1  # a_k is only reported
    assert FiniteDifferenceGradient(ExactDevice(), epsilon=-1e-4).epsilon == -1e-4  # a backward difference


def test_a_perturbation_zeroed_after_construction_is_refused_at_the_estimate():
    estimator = PerturbSlope(ExactDevice(), min_perturbation=0.0)
    estimator.c_initial = 0.0  # the gains are plain attributes that every estimate reads afresh
    with pytest.raises(ValueError, match="^The perturbation size must be finite and non-zero, got 0.0$"):
        asyncio.run(estimator.estimate_gradient(identity, loss_from_result, THETA))
    assert estimator.iteration == 0


def one_element_loss(result):
    return np.array([loss_from_result(result)])


async def batch_with_array_loss():
    device = ExactDevice()
    return await BatchPerturbSlope(device, Batches(device)).estimate_batch_gradient(
        Layer(THETA), np.zeros((2, 1)), np.zeros(2), lambda output, y: output[:1])


# Arguments that failed later with an unrelated message, or not at all; the reported cases first.
OBSCURE = [
    ("n_qubits = 0", lambda: HardwareEfficientQubitStage(0, 1, MockQuantumBackend()),
     ValueError, "^Argument 'n_qubits' must be at least 1, got 0$"),
    ("n_qubits = -1", lambda: HardwareEfficientQubitStage(-1, 1, MockQuantumBackend()),
     ValueError, "^Argument 'n_qubits' must be at least 1, got -1$"),
    ("SPSA loss of one-element array", lambda: asyncio.run(PerturbSlope(ExactDevice()).estimate_gradient(
        identity, one_element_loss, THETA)), TypeError, r"^loss_function must return one real number, got ndarray of "
                                                        r"shape \(1,\)$"),
    ("amplitude_encode of NaN", lambda: QuantumFeatureLoader().amplitude_encode(np.array([NAN, 0.5, 0.5, 0.5])),
     ValueError, "^Argument 'data' holds a NaN or infinite entry$"),
    ("amplitude_encode of inf", lambda: QuantumFeatureLoader().amplitude_encode(np.array([INF, 0.5])),
     ValueError, "^Argument 'data' holds a NaN or infinite entry$"),
    ("InputNormalizer(-1)", lambda: InputNormalizer(-1), ValueError,
     "^Argument 'target_dim' must be non-negative, got -1$"),
    # The same faults elsewhere in the same modules.
    ("depth = -1", lambda: HardwareEfficientQubitStage(2, -1, MockQuantumBackend()),
     ValueError, "^Argument 'depth' must be non-negative, got -1$"),
    ("amplitude_encode of NaN, not normalised", lambda: QuantumFeatureLoader().amplitude_encode(
        np.array([0.5, NAN]), normalize=False), ValueError, "^Argument 'data' holds a NaN or infinite entry$"),
    ("batch SPSA loss of one-element array", lambda: asyncio.run(batch_with_array_loss()),
     TypeError, "^loss_function must return one real number, got ndarray"),
    ("runtime SPSA loss of one-element array", lambda: asyncio.run(slope_methods.PerturbSlope().estimate_gradient(
        None, THETA, lambda p: np.array([1.0]))), TypeError, "^loss_fn must return one real number"),
    ("runtime SPSA loss of text", lambda: asyncio.run(slope_methods.PerturbSlope().estimate_gradient(
        None, THETA, lambda p: "1.0")), TypeError, "^loss_fn must return one real number, got str$"),
]


@pytest.mark.parametrize("label, call, error, message", OBSCURE, ids=[o[0] for o in OBSCURE])
def test_obscure_failures_are_refusals_naming_the_argument(label, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_smallest_accepted_values_still_work():
    layer = HardwareEfficientQubitStage(1, 0, MockQuantumBackend())
    assert layer.n_parameters == 0
    assert asyncio.run(layer.forward(None, shots=10)).tolist() == [1.0, 0.0]
    assert InputNormalizer(0)(np.ones((2, 3))).shape == (2, 0)
    estimate = asyncio.run(PerturbSlope(ExactDevice()).estimate_gradient(
        identity, lambda r: np.float32(loss_from_result(r)), THETA))
    assert np.all(np.isfinite(estimate.gradients))
