import asyncio
import logging

import numpy as np
import pytest

from ml.exact_device import N_PARAMS, ExactDevice, exact_loss, loss_from_result
from tarnvale.ml import shift_rule_engine
from tarnvale.ml.perturb_slope import GradientResult, PerturbSlope, SPSAOptimizerWithAdaptiveGains

LOGGER = "tarnvale.ml.perturb_slope"
THETA = np.array([0.3, -0.7, 1.1, 0.4, 2.0])


def identity(params):
    return params.copy()


def estimate(estimator, params=THETA, **kwargs):
    return asyncio.run(estimator.estimate_gradient(identity, loss_from_result, params, **kwargs))


def test_one_record_type_under_both_names():
    assert shift_rule_engine.GradientResult is GradientResult
    record = GradientResult(np.zeros(2), 1.0, 2, 3.0)
    assert (record.method, record.metadata) == ("spsa", None)


def test_first_estimate_with_defaults(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    device = ExactDevice()
    np.random.seed(7)
    delta = np.random.choice([-1, 1], size=N_PARAMS)
    np.random.seed(7)
    result = estimate(PerturbSlope(device), shots=123.9)

    plus, minus = device.runs
    np.testing.assert_allclose(plus, THETA + 0.1 * delta)
    np.testing.assert_allclose(minus, THETA - 0.1 * delta)
    assert [c["shots"] for c in device.calls] == [123, 123]
    l_plus, l_minus = exact_loss(plus), exact_loss(minus)
    np.testing.assert_allclose(result.gradients, (l_plus - l_minus) / 0.2 * delta)
    assert result.function_value == pytest.approx((l_plus + l_minus) / 2)
    assert (result.n_circuit_executions, result.method) == (2, "spsa")
    assert list(result.metadata) == ["iteration", "c_k", "a_k", "loss_plus", "loss_minus", "perturbation_norm",
                                     "total_circuits"]
    assert result.metadata["iteration"] == 1
    assert (result.metadata["c_k"], result.metadata["a_k"]) == (0.1, 0.01)
    assert result.metadata["total_circuits"] == 2
    assert result.metadata["perturbation_norm"] == pytest.approx(np.sqrt(N_PARAMS))
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "SPSA iteration 0: Executing 2 circuits with c_k=0.100000"
    assert messages[1].startswith(f"SPSA gradient computed: loss={result.function_value:.4f}, ||∇||=")
    assert messages[1].endswith("ms, circuits=2")


@pytest.mark.parametrize("frozen, frozen_positions, norm", [
    ({0, 2}, [0, 2], np.sqrt(3)),
    (set(), [], np.sqrt(5)),
    (None, [], np.sqrt(5)),
    ({-1}, [4], 2.0),
    ({0, 1, 2, 3, 4}, [0, 1, 2, 3, 4], 0.0),
])
def test_frozen_positions(frozen, frozen_positions, norm):
    device = ExactDevice()
    result = estimate(PerturbSlope(device), frozen_indices=frozen)
    for run in device.runs:
        np.testing.assert_array_equal(run[frozen_positions], THETA[frozen_positions])
    assert np.all(result.gradients[frozen_positions] == 0)
    assert result.metadata["perturbation_norm"] == pytest.approx(norm)
    assert len(device.runs) == 2


def test_empty_parameter_vector_still_runs_both_circuits():
    device = ExactDevice()
    estimator = PerturbSlope(device)
    builder_calls = []
    result = asyncio.run(estimator.estimate_gradient(lambda p: builder_calls.append(p) or THETA, loss_from_result,
                                                     np.array([])))
    assert [len(p) for p in builder_calls] == [0, 0]
    assert result.gradients.size == 0 and result.metadata["perturbation_norm"] == 0.0
    assert estimator.iteration == 1


@pytest.mark.parametrize("kwargs, error", [
    ({"frozen_indices": [0]}, TypeError),
    ({"frozen_indices": []}, TypeError),
    ({"frozen_indices": (0,)}, TypeError),
    ({"frozen_indices": frozenset({0})}, TypeError),
    ({"shots": "100"}, TypeError),
    ({"seed": 1}, TypeError),
])
def test_bad_arguments_fail_on_the_call(kwargs, error):
    device = ExactDevice()
    estimator = PerturbSlope(device)
    # No await: the check belongs to the call itself.
    with pytest.raises(error):
        estimator.estimate_gradient(identity, loss_from_result, THETA, **kwargs)
    assert device.runs == [] and estimator.iteration == 0


def test_frozen_position_past_the_end_fails_before_building():
    built = []
    with pytest.raises(IndexError):
        asyncio.run(PerturbSlope(ExactDevice()).estimate_gradient(built.append, loss_from_result, THETA,
                                                                  frozen_indices={5}))
    assert built == []


def test_gain_schedule_and_floor():
    estimator = PerturbSlope(ExactDevice())
    for iteration in (0, 1, 9, 99):
        k = iteration + 1
        assert estimator.get_gain_parameters(iteration) == (0.1 / k**0.101, 0.01 / k**0.602)
    assert estimator.get_gain_parameters(9.9) == estimator.get_gain_parameters(9)
    with pytest.raises(TypeError):
        estimator.get_gain_parameters("1")
    floored = PerturbSlope(ExactDevice(), min_perturbation=0.5)
    assert [floored.get_gain_parameters(i)[0] for i in (0, 5)] == [0.5, 0.5]
    assert floored.get_gain_parameters(5)[1] == 0.01 / 6**0.602
    with pytest.raises(TypeError):
        PerturbSlope(ExactDevice(), c_initial="0.1")
    with pytest.raises(TypeError):
        PerturbSlope(ExactDevice(), gamma=0.1)


def test_statistics_and_failed_runs():
    device = ExactDevice()
    estimator = PerturbSlope(device)
    assert estimator.get_statistics() == {"iteration": 0, "total_circuits_executed": 0, "total_time_ms": 0.0,
                                          "avg_time_per_gradient_ms": 0, "current_c_k": 0.1, "current_a_k": 0.01}
    for _ in range(3):
        estimate(estimator)
    stats = estimator.get_statistics()
    assert (stats["iteration"], stats["total_circuits_executed"]) == (3, 6)
    assert (stats["current_c_k"], stats["current_a_k"]) == estimator.get_gain_parameters(3)
    assert stats["avg_time_per_gradient_ms"] == pytest.approx(stats["total_time_ms"] / 3)

    device.fail_on = len(device.runs)
    with pytest.raises(RuntimeError, match="device failure"):
        estimate(estimator)
    assert estimator.get_statistics() == stats


@pytest.mark.parametrize("beta", [0.9, 0.0, 1.0])
def test_momentum_is_a_moving_average_seeded_with_the_first_gradient(beta):
    estimator = PerturbSlope(ExactDevice())

    def momentum_step(seed):
        np.random.seed(seed)
        return asyncio.run(estimator.estimate_gradient_with_momentum(identity, loss_from_result, THETA,
                                                                     momentum=beta)).gradients

    def raw(seed, iteration):
        plain = PerturbSlope(ExactDevice())
        plain.iteration = iteration
        np.random.seed(seed)
        return estimate(plain).gradients

    g1, g2 = raw(1, 0), raw(2, 1)
    np.testing.assert_allclose(momentum_step(1), g1)
    np.testing.assert_allclose(momentum_step(2), beta * g1 + (1 - beta) * g2)
    estimator.reset()
    assert not hasattr(estimator, "_momentum_buffer")
    np.testing.assert_allclose(momentum_step(3), raw(3, 0))
    with pytest.raises(TypeError):
        estimator.estimate_gradient_with_momentum(identity, loss_from_result, THETA, momentum="0.9")


def test_mean_of_many_estimates_is_the_gradient():
    # The exact gradient by the shift rule on exact losses (checked against PennyLane elsewhere).
    shifts = np.eye(N_PARAMS) * np.pi / 2
    exact = np.array([(exact_loss(THETA + s) - exact_loss(THETA - s)) / 2 for s in shifts])
    np.random.seed(11)
    estimator = PerturbSlope(ExactDevice(), c_decay=0.0, c_initial=0.05)

    async def many():
        return [(await estimator.estimate_gradient(identity, loss_from_result, THETA)).gradients
                for _ in range(2000)]

    samples = np.array(asyncio.run(many()))
    standard_error = samples.std(axis=0, ddof=1) / np.sqrt(len(samples))
    assert np.all(np.abs(samples.mean(axis=0) - exact) <= 4 * standard_error)


# The adaptive wrapper ------------------------------------------------------------


def test_adaptation_is_due_every_period_and_keeps_retuned_gains_across_reset():
    wrapper = SPSAOptimizerWithAdaptiveGains(ExactDevice(), adapt_every=2.7)
    assert wrapper.adapt_every == 2
    due = []
    original = wrapper._adapt_gains
    wrapper._adapt_gains = lambda: (due.append(wrapper.spsa.iteration), original())
    for _ in range(5):
        asyncio.run(wrapper.estimate_gradient(identity, loss_from_result, THETA))
    assert due == [2, 4]
    assert len(wrapper.gradient_history) == len(wrapper.loss_history) == 5
    stats = wrapper.get_statistics()
    assert list(stats)[-2:] == ["gradient_history_length", "loss_history_length"]
    assert stats["gradient_history_length"] == 5

    wrapper.spsa.c_initial = 0.2
    wrapper.reset()
    assert (wrapper.gradient_history, wrapper.loss_history, wrapper.spsa.iteration) == ([], [], 0)
    assert wrapper.spsa.c_initial == 0.2


@pytest.mark.parametrize("norms, losses, c_factor, a_factor, lines", [
    ([0.0, 3.0], [2.0, 1.0], 1.1, 1.0, ["SPSA: Increased c_initial due to high gradient variance"]),
    ([1.0, 1.2], [2.0, 1.99], 0.9, 1.1, ["SPSA: Decreased c_initial due to low gradient variance",
                                          "SPSA: Increased a_initial due to slow convergence"]),
    ([0.0, 2.0], [2.0, 2.01], 1.0, 1.1, ["SPSA: Increased a_initial due to slow convergence"]),  # variance 1.0
    ([0.0, np.sqrt(0.4)], [1.0, 0.99], 1.0, 1.0, []),  # variance 0.1, improvement 0.01: strict comparisons
    ([0.0, 0.0], [0.0, 0.0], 0.9, 1.0, ["SPSA: Decreased c_initial due to low gradient variance"]),  # oldest loss 0
])
def test_retuning_rules(caplog, norms, losses, c_factor, a_factor, lines):
    caplog.set_level(logging.INFO, logger=LOGGER)
    wrapper = SPSAOptimizerWithAdaptiveGains(ExactDevice())
    wrapper.gradient_history = [np.array([n]) for n in norms]
    wrapper.loss_history = list(losses)
    wrapper._adapt_gains()
    # An unchanged gain stays the very float it was; a retuned one is one product in floating point.
    assert wrapper.spsa.c_initial == (0.1 * c_factor if c_factor != 1.0 else 0.1)
    assert wrapper.spsa.a_initial == (0.01 * a_factor if a_factor != 1.0 else 0.01)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == lines


def test_wrapper_refuses_a_period_below_one_and_extra_positionals():
    with pytest.raises(ValueError, match="adapt_every"):
        SPSAOptimizerWithAdaptiveGains(ExactDevice(), adapt_every=0)
    with pytest.raises(TypeError):
        SPSAOptimizerWithAdaptiveGains(ExactDevice(), adapt_every="10")
    wrapper = SPSAOptimizerWithAdaptiveGains(ExactDevice())
    with pytest.raises(TypeError):
        asyncio.run(wrapper.estimate_gradient(identity, loss_from_result, THETA, 100))
    result = asyncio.run(wrapper.estimate_gradient(identity, loss_from_result, THETA, frozen_indices={0}))
    assert result.gradients[0] == 0
