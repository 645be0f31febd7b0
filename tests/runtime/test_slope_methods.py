import asyncio
import logging

import numpy as np
import pytest

from tarnvale.ml.perturb_slope import PerturbSlope as SPSAEstimator
from tarnvale.runtime import slope_methods
from tarnvale.runtime.slope_methods import (
    AdaptiveGradientEstimator,
    FisherSlope,
    GradientEstimate,
    GradientStrategy,
    ParameterShiftGradientEstimator,
    PerturbSlope,
)

LOGGER = "tarnvale.runtime.slope_methods"
THETA = np.array([0.5, -1.0, 2.0])
WEIGHTS = np.array([1.0, -2.0, 0.5])


def quadratic(params):
    return float(WEIGHTS @ params + 0.3 * params @ params)


async def quadratic_async(params):
    await asyncio.sleep(0)
    return quadratic(params)


def estimate(strategy, loss=quadratic, **kwargs):
    return asyncio.run(strategy.estimate_gradient(None, THETA, loss, **kwargs))


def expected_samples(seed, count, epsilon):
    np.random.seed(seed)
    samples = []
    for _ in range(count):
        delta = np.random.choice([-1, 1], size=3)
        samples.append((quadratic(THETA + epsilon * delta) - quadratic(THETA - epsilon * delta)) / (2 * epsilon)
                       * delta)
    return np.array(samples)


def test_names_and_alias():
    assert slope_methods.BaseSPSAEstimator is SPSAEstimator
    assert PerturbSlope is not SPSAEstimator
    assert PerturbSlope().name == "SPSA"
    assert AdaptiveGradientEstimator(PerturbSlope()).name == "Adaptive"
    with pytest.raises(TypeError):
        GradientStrategy()


@pytest.mark.parametrize("loss", [quadratic, quadratic_async])
@pytest.mark.parametrize("samples", [1, 3])
def test_spsa_estimate_for_a_seeded_stream(caplog, loss, samples):
    caplog.set_level(logging.INFO, logger=LOGGER)
    strategy = PerturbSlope(epsilon=0.1, samples_per_gradient=samples)
    assert caplog.records[-1].getMessage() == (
        f"Initialized SPSA gradient estimator: epsilon=0.1, samples={samples}, adaptive=True")
    want = expected_samples(5, samples, 0.1)
    np.random.seed(5)
    result = estimate(strategy, loss, unused_option=1)
    np.testing.assert_allclose(result.gradient, want.mean(axis=0))
    assert result.variance == pytest.approx(np.var(want, axis=0).mean() if samples > 1 else 0.0)
    assert (result.n_circuit_executions, result.strategy_name) == (2 * samples, "SPSA")
    assert result.metadata == {"epsilon": 0.1, "iteration": 1, "samples": samples}


def test_epsilon_decays_only_when_adaptive():
    adaptive = PerturbSlope(epsilon=0.1)
    adaptive.iteration = 100
    assert estimate(adaptive).metadata["epsilon"] == pytest.approx(0.05)
    fixed = PerturbSlope(epsilon=0.1, adaptive_epsilon=0)
    fixed.iteration = 100
    assert estimate(fixed).metadata == {"epsilon": 0.1, "iteration": 101, "samples": 1}


def test_loss_order_and_failures():
    seen = []

    def recording(params):
        seen.append(params.copy())
        if len(seen) == 3:
            raise RuntimeError("loss failed")
        return 0.0

    strategy = PerturbSlope(epsilon=0.2, adaptive_epsilon=False, samples_per_gradient=2)
    with pytest.raises(RuntimeError, match="loss failed"):
        estimate(strategy, recording)
    assert strategy.iteration == 0
    np.testing.assert_allclose(seen[0] + seen[1], 2 * THETA)
    np.testing.assert_allclose(seen[0] - seen[1], 2 * 0.2 * np.sign(seen[0] - THETA))


@pytest.mark.parametrize("samples", [0, -2, 0.5])
def test_sample_counts_below_one_are_refused(samples):
    with pytest.raises(ValueError, match="samples_per_gradient"):
        PerturbSlope(samples_per_gradient=samples)
    strategy = PerturbSlope()
    strategy.samples_per_gradient = int(samples)
    calls = []
    with pytest.raises(ValueError, match="samples_per_gradient"):
        estimate(strategy, lambda p: calls.append(p) or 0.0)
    assert calls == [] and strategy.iteration == 0


@pytest.mark.parametrize("kwargs", [{"samples_per_gradient": "2"}, {"backend": None}, {"epsilon": "0.1"}])
def test_constructor_types(kwargs):
    with pytest.raises(TypeError):
        PerturbSlope(**kwargs)


class FixedVariance:
    """A wrapped strategy whose estimates report a given variance."""

    def __init__(self, variance, samples=2, metadata=True):
        self.variance = variance
        self.samples_per_gradient = samples
        self.metadata = metadata
        self.calls = []

    async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
        self.calls.append((circuit, kwargs))
        return GradientEstimate(np.zeros(3), self.variance, 2, 0.0, "Fixed", {"x": 1} if self.metadata else None)


def test_adaptive_raises_samples_up_to_five(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    inner = FixedVariance(0.3)
    adaptive = AdaptiveGradientEstimator(inner, variance_threshold=0.1, depth_threshold=7.9)
    assert adaptive.depth_threshold == 7
    assert adaptive.get_statistics() == {}
    counts = []
    for _ in range(14):
        result = asyncio.run(adaptive.estimate_gradient("c", THETA, quadratic, shots=5))
        counts.append(inner.samples_per_gradient)
    assert counts == [2] * 9 + [3, 4, 5, 5, 5]
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER][1:]
    assert lines == [f"Increased SPSA samples: {a} → {a + 1} (variance=0.3000)" for a in (2, 3, 4)]
    assert inner.calls[0] == ("c", {"shots": 5})
    assert result.strategy_name == "Fixed"
    assert result.metadata == {"x": 1, "adaptive_strategy": True, "variance_history_size": 14}
    stats = adaptive.get_statistics()
    assert list(stats) == ["variance_history_size", "mean_variance", "std_variance", "current_spsa_samples"]
    assert stats["variance_history_size"] == 14 and stats["current_spsa_samples"] == 5
    assert stats["mean_variance"] == pytest.approx(0.3) and stats["std_variance"] == pytest.approx(0.0)


def test_adaptive_lowers_samples_and_caps_its_history(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    inner = FixedVariance(0.01, samples=3, metadata=False)
    adaptive = AdaptiveGradientEstimator(inner)
    for _ in range(105):
        result = asyncio.run(adaptive.estimate_gradient(None, THETA, quadratic))
    assert inner.samples_per_gradient == 1
    assert len(adaptive.variance_history) == 100
    assert result.metadata == {"adaptive_strategy": True, "variance_history_size": 100}
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER][1:]
    assert lines == ["Reduced SPSA samples: 3 → 2 (variance=0.0100)", "Reduced SPSA samples: 2 → 1 (variance=0.0100)"]


def test_adaptive_over_the_spsa_strategy_keeps_one_sample():
    adaptive = AdaptiveGradientEstimator(PerturbSlope())
    for _ in range(12):
        result = asyncio.run(adaptive.estimate_gradient(None, THETA, quadratic))
    assert adaptive.spsa.samples_per_gradient == 1
    assert result.strategy_name == "SPSA"
    assert list(result.metadata) == ["epsilon", "iteration", "samples", "adaptive_strategy", "variance_history_size"]


@pytest.mark.parametrize("cls, message, name", [
    (ParameterShiftGradientEstimator, "Parameter-shift gradient estimator will be implemented in v4.2",
     "ParameterShift"),
    (FisherSlope, "Natural gradient estimator is in research phase", "NaturalGradient"),
])
def test_placeholders(cls, message, name):
    with pytest.raises(NotImplementedError, match=message):
        cls()
    instance = cls.__new__(cls)
    assert instance.name == name
    with pytest.raises(NotImplementedError, match="Not yet implemented"):
        asyncio.run(instance.estimate_gradient(None, THETA, quadratic))


def test_loading_the_strategies_leaves_the_job_clients_and_executor_unloaded():
    import json

    import fresh_python

    out = fresh_python.run("import sys, json, tarnvale.runtime.slope_methods\n"
                           "print(json.dumps(sorted(m for m in sys.modules if m.startswith('tarnvale.runtime'))))",
                           check=True)
    assert json.loads(out.stdout.strip().splitlines()[-1]) == ["tarnvale.runtime", "tarnvale.runtime.slope_methods"]
