"""Parameter vectors given as integers, tuples or lists, at the doors of the hybrid loop and its update
rule, the workflow stage, the kernel sweep and the torch gradient functions: each gives the answer of
the same call in float64, or is refused by name (a gradient of another shape, a step that vanishes in
the parameters' precision)."""

import numpy as np
import pytest
import torch

from tarnvale.core import GateProgram
from tarnvale.kernels.learned_similarity import TrainableOverlapSimilarity, kernel_parameter_sensitivity
from tarnvale.torch.perturb_autograd import finite_difference_gradient, parameter_shift_gradient, spsa_gradient
from tarnvale.workflows.hybrid_iteration import ParameterUpdate, run_hybrid_iteration
from tarnvale.workflows.hybrid_recipes import QubitStage


def loss(p):
    return float(np.sum((np.asarray(p) - 0.3) ** 2))


def gradient(p):
    return [2 * (x - 0.3) for x in p]  # a list, as a user's function may give


def hybrid(start):
    result = run_hybrid_iteration(loss, start, learning_rate=0.1, max_iterations=5, gradient_function=gradient)
    return result["parameters"], result["loss_history"]


def stage_update(values):
    stage = QubitStage(lambda x, p: None, 1, 3)
    stage.update_parameters(values)
    return stage.parameters


def ry_map(x, p):
    program = GateProgram(len(x))
    for k, (value, weight) in enumerate(zip(x, p)):
        program.add_gate("RY", [k], parameters={"angle": float(weight * value)})
    return program


X = np.array([[0.1, 0.4], [0.7, 0.2], [0.3, 0.9], [0.8, 0.6]])
LABELS = np.array([1, -1, 1, -1])


def sweep(initial):
    return kernel_parameter_sensitivity(X, LABELS, TrainableOverlapSimilarity(ry_map, initial), 0, [0.5, 1, 1.5, 2.5])


def forward(inputs, params):
    return inputs * torch.sin(params).sum()


def seeded(estimate, params, **step):
    torch.manual_seed(3)  # the SPSA signs
    return estimate(forward, params, torch.tensor(1.5, dtype=torch.float64), **step)


F64 = torch.tensor([1.0, 2.0], dtype=torch.float64)

AS_FLOAT64 = [
    ("hybrid loop, tuple", lambda: hybrid((1.0, 2.0)), lambda: hybrid(np.array([1.0, 2.0]))),
    ("hybrid loop, list of ints", lambda: hybrid([1, 2]), lambda: hybrid(np.array([1.0, 2.0]))),
    ("update rule, tuples", lambda: ParameterUpdate(0.1).update((1.0, 2.0), (1.0, 1.0)),
     lambda: ParameterUpdate(0.1).update(np.array([1.0, 2.0]), np.ones(2))),
    ("adam, lists of ints", lambda: ParameterUpdate(0.1, "adam").update([1, 2], [3, -1]),
     lambda: ParameterUpdate(0.1, "adam").update(np.array([1.0, 2.0]), np.array([3.0, -1.0]))),
    ("stage, tuple", lambda: stage_update((1.0, 2.0, 3.0)), lambda: np.array([1.0, 2.0, 3.0])),
    ("kernel sweep, integer parameters", lambda: sweep([1, 1]), lambda: sweep(np.array([1.0, 1.0]))),
    ("parameter shift, integer tensor", lambda: seeded(parameter_shift_gradient, torch.tensor([1, 2])),
     lambda: seeded(parameter_shift_gradient, F64)),
    ("finite differences, integer tensor", lambda: seeded(finite_difference_gradient, torch.tensor([1, 2])),
     lambda: seeded(finite_difference_gradient, F64)),
    ("SPSA, integer tensor", lambda: seeded(spsa_gradient, torch.tensor([1, 2])),
     lambda: seeded(spsa_gradient, F64)),
]


def assert_same(got, expected):
    if isinstance(got, tuple):
        for g, e in zip(got, expected, strict=True):
            assert_same(g, e)
    elif isinstance(got, torch.Tensor):
        assert got.dtype == torch.float64
        torch.testing.assert_close(got, expected, rtol=0, atol=0)
    elif isinstance(got, np.ndarray):
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, expected)
    else:
        assert got == expected


@pytest.mark.parametrize("call, float64_call", [case[1:] for case in AS_FLOAT64], ids=[c[0] for c in AS_FLOAT64])
def test_a_real_sequence_gives_the_float64_answer(call, float64_call):
    assert_same(call(), float64_call())


REFUSED = [
    ("fewer parameters than gradients", lambda: ParameterUpdate(0.1).update(np.zeros(1), gradients=np.ones(3)),
     r"Gradient shape \(3,\) does not match the parameters' shape \(1,\)"),
    ("more parameters than gradients", lambda: ParameterUpdate(0.1).update(np.zeros(3), gradients=np.ones(1)),
     r"Gradient shape \(1,\) does not match the parameters' shape \(3,\)"),
    ("finite differences, float16", lambda: seeded(finite_difference_gradient, F64.half()),
     r"^Argument 'epsilon' vanishes in the parameters' precision"),
    ("finite differences, bfloat16", lambda: seeded(finite_difference_gradient, F64.bfloat16()),
     r"^Argument 'epsilon' vanishes in the parameters' precision"),
    ("finite differences, epsilon 1e-300", lambda: seeded(finite_difference_gradient, F64, epsilon=1e-300),
     r"^Argument 'epsilon' vanishes in the parameters' precision"),
]


@pytest.mark.parametrize("call, message", [case[1:] for case in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_mismatched_gradient_or_a_vanishing_step_is_refused_by_name(call, message):
    with pytest.raises(ValueError, match=message):
        call()
