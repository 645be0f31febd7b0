"""The three tensor gradient functions against torch autograd and their call patterns."""

import numpy as np
import pytest
import torch

from tarnvale.torch import finite_difference_gradient, parameter_shift_gradient, spsa_gradient


def sinusoidal(inputs, params):
    # Sinusoidal in each parameter (a sum of products of sines and cosines of single parameters).
    return inputs * (torch.sin(params[0]) * torch.cos(params[1]) + 0.5 * torch.cos(params[2]) + torch.sin(params[1]))


class Recorder:
    def __init__(self, fn):
        self.fn, self.seen = fn, []

    def __call__(self, inputs, params):
        self.seen.append(params.clone())
        return self.fn(inputs, params)


@pytest.mark.parametrize("shift", [np.pi / 2, 0.5, 1.0, 1])
def test_parameter_shift_equals_autograd_for_any_shift(shift):
    params = torch.tensor([0.3, -0.8, 1.7], dtype=torch.float64, requires_grad=True)
    inputs = torch.tensor(1.5, dtype=torch.float64)
    sinusoidal(inputs, params).backward()
    recorder = Recorder(sinusoidal)
    before = params.detach().clone()
    grad = parameter_shift_gradient(recorder, params.detach(), inputs, shift=shift)
    np.testing.assert_allclose(grad.numpy(), params.grad.numpy(), atol=1e-12)
    assert len(recorder.seen) == 6 and torch.equal(params.detach(), before)
    assert recorder.seen[0][0] == pytest.approx(0.3 + float(shift))


@pytest.mark.parametrize("shift", [0.0, np.pi])
def test_a_shift_without_sine_is_refused(shift):
    with pytest.raises(ValueError, match="^shift must have a non-zero sine"):
        parameter_shift_gradient(sinusoidal, torch.zeros(3, dtype=torch.float64), 1.0, shift=shift)


def test_finite_differences_call_n_plus_one_times_unperturbed_first():
    params = torch.tensor([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], dtype=torch.float64)
    inputs = torch.tensor(2.0, dtype=torch.float64)
    recorder = Recorder(lambda x, p: x * p.sum() * torch.ones(2, dtype=torch.float64))
    grad = finite_difference_gradient(recorder, params, inputs, epsilon=1)
    assert len(recorder.seen) == 4 and torch.equal(recorder.seen[0], params)
    np.testing.assert_allclose(grad.numpy(), [4.0, 4.0, 4.0])  # a whole row shifts: 2 entries × 2
    np.testing.assert_allclose(finite_difference_gradient(lambda x, p: x * p.sum(), params[:, 0], inputs).numpy(),
                               [2.0] * 3, rtol=1e-5)


def test_spsa_uses_two_calls_plus_first_and_equal_magnitudes():
    torch.manual_seed(0)
    params = torch.tensor([0.1, -0.4, 0.9, 1.2])
    inputs = torch.ones(3)
    before_inputs, before_params = inputs.clone(), params.clone()
    recorder = Recorder(lambda x, p: x * torch.sin(p).sum())
    grad = spsa_gradient(recorder, params, inputs, epsilon=0.05)
    plus, minus = recorder.seen
    delta = (plus - params) / 0.05
    np.testing.assert_allclose(np.abs(delta.numpy()), 1.0, rtol=1e-4)
    torch.testing.assert_close(minus, params - 0.05 * delta)
    diff = (torch.sin(plus).sum() - torch.sin(minus).sum())
    torch.testing.assert_close(grad, diff / (2 * 0.05 * delta))
    assert torch.equal(inputs, before_inputs) and torch.equal(params, before_params)
    with pytest.raises(TypeError, match="^Argument 'epsilon'"):
        spsa_gradient(recorder, params, inputs, epsilon=None)


@pytest.mark.parametrize("epsilon", [0, 0.0, float("nan"), float("inf"), "nan", "0"])
@pytest.mark.parametrize("estimate", [spsa_gradient, finite_difference_gradient])
def test_a_step_that_gives_no_derivative_is_refused(estimate, epsilon):
    calls = []
    with pytest.raises(ValueError, match="'epsilon'"):
        estimate(lambda x, p: calls.append(p) or p.sum(), torch.zeros(3), torch.ones(1), epsilon=epsilon)
    assert not calls


def _seeded(estimate, params, **step):
    torch.manual_seed(5)  # the SPSA signs
    return estimate(sinusoidal, params, torch.tensor(1.5, dtype=torch.float64), **step)


ESTIMATES = [spsa_gradient, parameter_shift_gradient, finite_difference_gradient]


@pytest.mark.parametrize("given", [
    torch.tensor([1, 0, 2]), torch.tensor([True, False, True]), [1, 0, 2], (1.0, 0.0, 2.0), np.array([1, 0, 2]),
], ids=["int tensor", "bool tensor", "list of ints", "tuple", "numpy ints"])
@pytest.mark.parametrize("estimate", ESTIMATES)
def test_parameters_of_any_real_kind_give_the_float64_answer(estimate, given):
    expected = _seeded(estimate, torch.tensor(np.asarray(given, dtype=np.float64)))
    got = _seeded(estimate, given)
    assert got.dtype == torch.float64
    torch.testing.assert_close(got, expected, rtol=0, atol=0)


@pytest.mark.parametrize("params", [
    torch.tensor([0.3, float("nan"), 1.0], requires_grad=True),  # as a training loop holds them
    torch.tensor([0.3, 1.0, float("inf")], dtype=torch.bfloat16),
], ids=["requiring grad", "bfloat16"])
@pytest.mark.parametrize("estimate", ESTIMATES)
def test_non_finite_parameters_are_refused_before_any_call(estimate, params):
    # Every estimate at such a point is NaN, and each call may cost device runs.
    calls = []
    with pytest.raises(ValueError, match="^Argument 'params' holds a NaN or infinite entry$"):
        estimate(lambda x, p: calls.append(p) or p.sum(), params, torch.ones(1))
    assert calls == []


def test_complex_parameters_are_refused_by_name():
    with pytest.raises(TypeError, match="^Argument 'params' has incorrect type"):
        finite_difference_gradient(sinusoidal, torch.tensor([1j, 0, 0]), 1.0)


@pytest.mark.parametrize("estimate, params, step", [
    (finite_difference_gradient, torch.tensor([1.0, 2.0, 0.5], dtype=torch.float16), {}),
    (finite_difference_gradient, torch.tensor([1.0, 2.0, 0.5], dtype=torch.bfloat16), {}),
    (finite_difference_gradient, torch.tensor([300.0, 2.0, 0.5]), {}),  # float32: 300 + 1e-5 is 300
    (finite_difference_gradient, torch.tensor([1.0, 2.0, 0.5], dtype=torch.float64), {"epsilon": 1e-300}),
    (spsa_gradient, torch.tensor([1.0, 2.0, 0.5], dtype=torch.bfloat16), {"epsilon": 1e-3}),
    (spsa_gradient, torch.tensor([1.0, 2.0, 0.5], dtype=torch.float64), {"epsilon": 1e-300}),
    (parameter_shift_gradient, torch.tensor([4096.0, 2.0, 0.5], dtype=torch.float16), {}),
], ids=["fd float16", "fd bfloat16", "fd float32 at 300", "fd 1e-300", "spsa bfloat16", "spsa 1e-300",
        "shift float16 at 4096"])
def test_a_step_that_vanishes_in_the_parameters_precision_is_refused(estimate, params, step):
    # A step that leaves an entry unchanged gives a zero difference, read as a zero derivative.
    calls = []
    name = "shift" if estimate is parameter_shift_gradient else "epsilon"
    with pytest.raises(ValueError, match=rf"^Argument '{name}' vanishes in the parameters' precision: .* entry 0 "):
        estimate(lambda x, p: calls.append(p) or p.sum(), params, torch.ones(1), **step)
    assert calls == []
