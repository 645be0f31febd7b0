import asyncio
import logging

import numpy as np
import pytest

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.ml.method_switcher import AdaptiveGradientOptimizer, GradientMethodScheduler
from tarnvale.ml.perturb_slope import GradientResult, PerturbSlope
from tarnvale.ml.shift_rule_engine import QuantumShiftRuleEngine

LOGGER = "tarnvale.ml.method_switcher"
PARAMS = np.array([0.3, -0.4])


def builder(params):
    return CircuitBuilder(2).ry(0, params[0]).ry(1, params[1]).cnot(0, 1).build()


def z0(result):
    return sum((1 if key[0] == "0" else -1) * p for key, p in result.probabilities.items())


class Scripted:
    """Stand-in estimator answering with prescribed (loss, gradient norm) pairs; records its options."""

    def __init__(self, script):
        self.script = script
        self.calls = []

    def _answer(self, kwargs):
        self.calls.append(kwargs)
        loss, norm = self.script(len(self.calls))
        return GradientResult(np.array([norm, 0.0]), loss, 2, 0.0)

    async def estimate_gradient(self, circuit_builder, loss_function, parameters, **kwargs):
        return self._answer(kwargs)

    async def compute_gradients(self, circuit_builder, loss_function, parameters, **kwargs):
        return self._answer(kwargs)


class Recording:
    """Wraps a real estimator, recording the options each call receives."""

    def __init__(self, inner):
        self.inner = inner
        self.calls = []

    def estimate_gradient(self, *args, **kwargs):
        self.calls.append(kwargs)
        return self.inner.estimate_gradient(*args, **kwargs)

    def compute_gradients(self, *args, **kwargs):
        self.calls.append(kwargs)
        return self.inner.compute_gradients(*args, **kwargs)


def scripted_switcher(script, **kwargs):
    switcher = AdaptiveGradientOptimizer(MockQuantumBackend(), **kwargs)
    step = {"n": 0}

    def shared(_):
        step["n"] += 1
        return script(step["n"])

    switcher.methods = {"spsa": Scripted(shared), "parameter_shift": Scripted(shared)}
    return switcher


def run_steps(optimizer, n, **kwargs):
    async def steps():
        return [await optimizer.compute_gradients(builder, z0, PARAMS, **kwargs) for _ in range(n)]

    return asyncio.run(steps())


FALLING = lambda k: (0.9**k, 1.0)  # noqa: E731
FLAT = lambda k: (1.0, 1.0)  # noqa: E731
NOISY = lambda k: (0.9**k, 10.0 * (k % 2))  # noqa: E731


@pytest.mark.parametrize("script, shift_steps, line", [
    (FALLING, {11, 21}, None),
    (FLAT, set(range(11, 31)), "Slow convergence detected, switching to parameter shift"),
    (NOISY, set(range(11, 31)), "High gradient variance, using parameter shift"),
])
def test_method_sequence(caplog, script, shift_steps, line):
    caplog.set_level(logging.INFO, logger=LOGGER)
    switcher = scripted_switcher(script)
    run_steps(switcher, 30)
    expected = ["parameter_shift" if step in shift_steps else "spsa" for step in range(1, 31)]
    assert switcher.method_history == expected
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER][1:]
    checks = ["Iteration 10: Using parameter shift for accuracy check",
              "Iteration 20: Using parameter shift for accuracy check"]
    assert [m for m in messages if "accuracy check" in m] == checks
    assert [m for m in messages if "accuracy check" not in m] == [line] * (len(shift_steps) - 2)


def test_statistics_and_histories():
    switcher = scripted_switcher(lambda k: ([1.0, 0.8, 0.6][k - 1], [3.0, 5.0, 4.0][k - 1]))
    fresh = switcher.get_statistics()
    assert list(fresh.items()) == [("iteration", 0), ("current_method", "spsa"), ("method_counts", {}),
                                   ("convergence_rate", 0.0), ("gradient_variance", 0),
                                   ("adaptation_enabled", True)]
    assert type(fresh["gradient_variance"]) is int
    run_steps(switcher, 3)
    assert switcher.gradient_variance_history == [3.0, 2.0, 2.0]
    assert switcher._gradients_too_noisy() and not switcher._gradients_too_noisy(threshold=2.4)
    stats = switcher.get_statistics()
    assert stats["convergence_rate"] == pytest.approx(0.2)
    assert stats["gradient_variance"] == pytest.approx(7 / 3)
    assert stats["method_counts"] == {"spsa": 3}
    assert switcher.get_statistics() is not switcher.get_statistics()

    long = scripted_switcher(FALLING)
    run_steps(long, 60)
    assert (len(long.convergence_history), len(long.gradient_variance_history), len(long.method_history)) == (
        50, 50, 60)
    assert list(long.get_statistics()["method_counts"]) == ["spsa", "parameter_shift"]


@pytest.mark.parametrize("losses, slow", [
    ([9, 9, 1.0, 0.99, 0.99, 0.99, 0.98], False),  # a 2 % drop over the window
    ([9, 9, 1.0, 1.0, 1.0, 0.998, 0.995], True),  # 0.5 %
    ([9, 0.0, 0.0, 0.0, 0.0, -1e-11], True),  # a first loss of 0 is divided by 1e-8
    ([1.0, 0.5, 0.2, 0.1, 0.05], False),  # five losses are too few
])
def test_slow_convergence_rule(losses, slow):
    switcher = AdaptiveGradientOptimizer(MockQuantumBackend())
    switcher.convergence_history = list(losses)
    assert switcher._is_converging_slowly() is slow


def test_force_method_reset_and_auto_adaptation(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    switcher = AdaptiveGradientOptimizer(MockQuantumBackend(), initial_method="parameter_shift",
                                         enable_adaptation=0)
    assert switcher.enable_adaptation is False
    run_steps(switcher, 2)
    assert switcher.method_history == ["parameter_shift"] * 2
    for bad in ("adam", "SPSA"):
        with pytest.raises(ValueError, match=f"^Unknown method: {bad}$"):
            switcher.force_method(bad)
    assert (switcher.current_method, switcher.enable_adaptation) == ("parameter_shift", False)
    with pytest.raises(TypeError):
        switcher.force_method(None)
    switcher.force_method("spsa")
    run_steps(switcher, 1)
    spsa = switcher.methods["spsa"]
    assert spsa.iteration == 1
    switcher.enable_auto_adaptation()
    switcher.reset()
    assert (switcher.iteration, switcher.method_history, spsa.iteration) == (0, [], 0)
    assert (switcher.current_method, switcher.enable_adaptation) == ("spsa", True)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "Initialized method switcher with method: parameter_shift"
    assert messages[-3:] == ["Forced gradient method to: spsa", "Enabled automatic method adaptation",
                             "Reset method switcher"]


def test_unknown_fixed_method_fails_without_a_trace():
    switcher = AdaptiveGradientOptimizer(MockQuantumBackend(), initial_method="adam", enable_adaptation=False)
    with pytest.raises(KeyError, match="adam"):
        run_steps(switcher, 1)
    assert (switcher.iteration, switcher.method_history, switcher.convergence_history) == (0, [], [])


def test_options_reach_each_real_estimator_in_its_own_form():
    switcher = AdaptiveGradientOptimizer(MockQuantumBackend())
    assert isinstance(switcher.methods["spsa"], PerturbSlope)
    assert isinstance(switcher.methods["parameter_shift"], QuantumShiftRuleEngine)
    switcher.methods = {name: Recording(e) for name, e in switcher.methods.items()}
    results = run_steps(switcher, 11, frozen_indices={1}, shots=300.7)
    assert switcher.methods["spsa"].calls == [{"shots": 300, "frozen_indices": {1}}] * 10
    assert switcher.methods["parameter_shift"].calls == [{"frozen_indices": [1]}]
    assert all(r.gradients[1] == 0 for r in results)
    for bad in ([1], frozenset({1})):
        with pytest.raises(TypeError):
            switcher.compute_gradients(builder, z0, PARAMS, frozen_indices=bad)
    with pytest.raises(TypeError):
        AdaptiveGradientOptimizer(MockQuantumBackend(), initial_method=None)


# The schedule ------------------------------------------------------------------


def test_default_schedule_with_options_on_every_step():
    scheduler = GradientMethodScheduler(MockQuantumBackend())
    scheduler.methods = {name: Recording(e) for name, e in scheduler.methods.items()}
    sequence = []
    for count in range(121):
        before = {name: len(r.calls) for name, r in scheduler.methods.items()}
        frozen = {0} if count % 2 else [0]
        asyncio.run(scheduler.compute_gradients(builder, z0, PARAMS, shots=200, frozen_indices=frozen))
        sequence.append(next(n for n, r in scheduler.methods.items() if len(r.calls) > before[n]))
    assert sequence == ["spsa"] * 50 + ["parameter_shift"] * 50 + ["spsa"] * 21
    assert scheduler.iteration == 121
    assert all(c == {"shots": 200, "frozen_indices": {0}} for c in scheduler.methods["spsa"].calls)
    assert all(c == {"frozen_indices": [0]} for c in scheduler.methods["parameter_shift"].calls)


@pytest.mark.parametrize("schedule, expected", [
    ([(5, "parameter_shift")], ["parameter_shift"] * 12),
    ([(10, "spsa"), (10, "parameter_shift")], ["parameter_shift"] * 10 + ["spsa"] * 2),
    ([(100, "spsa"), (6, "parameter_shift"), (0, "spsa")], ["spsa"] * 6 + ["parameter_shift"] * 6),
])
def test_schedules(schedule, expected):
    given = list(schedule)
    scheduler = GradientMethodScheduler(MockQuantumBackend(), schedule)
    assert schedule == given
    scheduler.methods = {"spsa": Scripted(FALLING), "parameter_shift": Scripted(FALLING)}
    used = []
    for _ in range(12):
        counts = {n: len(s.calls) for n, s in scheduler.methods.items()}
        asyncio.run(scheduler.compute_gradients(builder, z0, PARAMS))
        used.append(next(n for n, s in scheduler.methods.items() if len(s.calls) > counts[n]))
    assert used == expected


def test_schedule_points_and_errors(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    given = [(0, "spsa")]
    scheduler = GradientMethodScheduler(MockQuantumBackend(), given)
    scheduler.add_schedule_point(20.7, "spsa")
    scheduler.add_schedule_point(3, "parameter_shift")
    assert scheduler.schedule == [(0, "spsa"), (3, "parameter_shift"), (20, "spsa")]
    assert given == [(0, "spsa")]
    assert [r.getMessage() for r in caplog.records] == ["Added schedule point: iteration 20 -> spsa",
                                                        "Added schedule point: iteration 3 -> parameter_shift"]
    with pytest.raises(TypeError):
        GradientMethodScheduler(MockQuantumBackend(), ((0, "spsa"),))
    with pytest.raises(TypeError):
        scheduler.add_schedule_point("3", "spsa")
    with pytest.raises(TypeError):
        scheduler.add_schedule_point(3, None)

    broken = GradientMethodScheduler(MockQuantumBackend(), [(0, "adam")])
    for _ in range(2):
        with pytest.raises(KeyError, match="adam"):
            asyncio.run(broken.compute_gradients(builder, z0, PARAMS))
    assert broken.iteration == 0
    with pytest.raises(IndexError):
        asyncio.run(GradientMethodScheduler(MockQuantumBackend(), []).compute_gradients(builder, z0, PARAMS))
