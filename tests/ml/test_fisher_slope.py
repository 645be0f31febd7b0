import asyncio
import functools
import gc
import logging
import weakref

import numpy as np
import pytest

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.ml import shift_rule_engine
from tarnvale.ml.fisher_slope import FisherSlope, QFIMResult

LOGGER = "tarnvale.ml.fisher_slope"


class CountingMock(MockQuantumBackend):
    def __init__(self):
        super().__init__()
        self.calls = []

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        return await super().execute_circuit(circuit, shots, **kwargs)


def builder(params):
    b = CircuitBuilder(2)
    for q, angle in enumerate(params[:2]):
        b.ry(q, angle)
    return b.build()


def loss(params):
    return float(np.sum(np.cos(params)) + 0.3 * np.sum(np.sin(params)))


def natural(slope, params, fn=builder, loss_fn=loss, **kwargs):
    return asyncio.run(slope.estimate_natural_gradient(fn, np.asarray(params, dtype=float), loss_fn, **kwargs))


def test_one_parameter_and_the_cache(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    device = CountingMock()
    slope = FisherSlope(device)
    first = natural(slope, [0.0], shots=10.0)
    l_plus, l_minus = loss(np.array([np.pi / 2])), loss(np.array([-np.pi / 2]))
    assert first.gradients[0] == pytest.approx((l_plus - l_minus) / (1.01 * np.pi))
    assert (first.n_circuit_executions, first.function_value) == (3, loss(np.array([0.0])))
    assert type(first) is shift_rule_engine.GradientResult and first.metadata is None
    assert [(shots, kw) for _, shots, kw in device.calls] == [(10, {}), (10, {})]
    second = natural(slope, [0.7])
    assert second.n_circuit_executions == 2
    stats = slope.get_statistics()
    assert list(stats.items()) == [("cache_size", 1), ("cache_hits", 1), ("cache_misses", 1),
                                   ("cache_hit_rate", 0.5), ("regularization", 0.01)]
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "Initialized fisher slope: regularization=0.01, cache_size=100"
    assert "Computing natural gradient for 1 parameters (shots=10)" in messages
    assert "QFIM computed: 1×1 matrix, 1 executions, " in " ".join(messages)
    assert any(m.startswith("QFIM cache hit (key=") for m in messages)
    assert messages[-1].endswith("QFIM cache_hit=True")


def test_fisher_matrix_and_inverse_at_the_origin():
    slope = FisherSlope(CountingMock())
    record = asyncio.run(slope._compute_qfim(builder, np.zeros(2), 1000))
    assert record == QFIMResult(record.qfim, record.computation_time_ms, 2, False)
    np.testing.assert_array_equal(np.diag(record.qfim), [1.0, 1.0])
    assert record.qfim[0, 1] == record.qfim[1, 0] == 0.06065306597126335
    inverse = slope._invert_qfim(record.qfim)
    assert inverse[0, 0] == pytest.approx(0.9936825348064545, abs=1e-15)
    assert inverse[0, 1] == pytest.approx(-0.05967316073080007, abs=1e-15)
    # A hit hands back a copy, and the cached matrix is the one built for the first vector.
    hit = asyncio.run(slope._compute_qfim(builder, np.array([3.0, -2.0]), 1000))
    assert hit.cache_hit and hit.n_circuit_executions == 0 and hit.computation_time_ms == 0.0
    np.testing.assert_array_equal(hit.qfim, record.qfim)
    assert hit.qfim is not record.qfim


@pytest.mark.parametrize("n", [1, 3, 7, 20])
def test_natural_gradient_solves_the_regularised_system(n):
    params = np.random.default_rng(n).uniform(-2, 2, n)
    device = CountingMock()
    loss_calls = []
    result = natural(FisherSlope(device, regularization=0.05), params,
                     loss_fn=lambda p: loss_calls.append(p.copy()) or loss(p))
    plain = np.array([(loss(params + d) - loss(params - d)) / np.pi for d in np.eye(n) * np.pi / 2])
    fisher = 0.1 * np.exp(-np.abs(np.subtract.outer(np.arange(n), np.arange(n))) / n)
    np.fill_diagonal(fisher, 1 + 0.1 * np.abs(params))
    np.testing.assert_allclose(result.gradients, np.linalg.solve(fisher + 0.05 * np.eye(n), plain), atol=1e-12)
    assert len(device.calls) == 2 * n and len(loss_calls) == 2 * n + 1
    np.testing.assert_array_equal(loss_calls[-1], params)
    np.testing.assert_allclose(loss_calls[0] - params, np.eye(n)[0] * np.pi / 2)
    np.testing.assert_allclose(loss_calls[1] - params, -np.eye(n)[0] * np.pi / 2)
    assert result.n_circuit_executions == 3 * n


def test_empty_parameter_vector():
    device = CountingMock()
    calls = []
    result = natural(FisherSlope(device), [], loss_fn=lambda p: calls.append(p) or 1.5)
    assert result.gradients.shape == (0,) and result.n_circuit_executions == 0
    assert device.calls == [] and len(calls) == 1 and result.function_value == 1.5


def a(params):
    return builder(params)


def b(params):
    return builder(params)


def c(params):
    return builder(params)


def test_first_in_first_out_eviction_and_cache_settings():
    slope = FisherSlope(CountingMock(), cache_size=2)
    for fn in (a, b, c, a):
        natural(slope, [0.1], fn=fn)
    assert slope.get_statistics()["cache_hits"] == 0 and slope.cache_misses == 4
    assert list(slope.qfim_cache) == [slope._get_cache_key(f, [0]) for f in (c, a)]
    slope.clear_cache()
    assert slope.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0, "cache_hit_rate": 0.0,
                                      "regularization": 0.01}

    none_kept = FisherSlope(CountingMock(), cache_size=0.9)
    natural(none_kept, [0.1])
    natural(none_kept, [0.1])
    assert none_kept.get_statistics()["cache_size"] == 0 and none_kept.cache_hits == 0

    uncached = FisherSlope(CountingMock(), use_qfim_cache=0)
    assert natural(uncached, [0.1, 0.2]).n_circuit_executions == 6
    assert (uncached.cache_hits, uncached.cache_misses, uncached.get_statistics()["cache_hit_rate"]) == (0, 0, 0.0)


def test_hit_rate_after_one_miss_and_three_hits():
    slope = FisherSlope(CountingMock())
    for value in (0.1, 0.2, 0.3, 0.4):
        natural(slope, [value])
    stats = slope.get_statistics()
    assert (stats["cache_hit_rate"], stats["cache_size"]) == (0.75, 1)
    import hashlib
    assert slope._get_cache_key(builder, np.zeros(1)) == hashlib.md5(b"builder_1").hexdigest()


def test_singular_matrix_uses_the_pseudo_inverse(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    result = natural(FisherSlope(CountingMock(), regularization=-1), [0.0])
    np.testing.assert_array_equal(result.gradients, [0.0])
    assert [r.getMessage() for r in caplog.records] == ["QFIM inversion failed, using pseudo-inverse"]


def test_argument_types():
    with pytest.raises(TypeError):
        FisherSlope(CountingMock(), cache_size="100")
    slope = FisherSlope(CountingMock())
    with pytest.raises(TypeError):
        slope.estimate_natural_gradient(builder, np.zeros(1), loss, shots="5")


class Builder:
    def __call__(self, params):
        return builder(params)


# A builder without __name__ made the cache step fail with AttributeError, after the device runs.
@pytest.mark.parametrize("make", [lambda: functools.partial(builder), Builder], ids=["partial", "callable object"])
def test_builders_without_a_name_are_cached_by_identity(make):
    slope = FisherSlope(CountingMock(), cache_size=1)
    first, second = make(), make()
    for fn, value in ((first, 0.1), (first, 0.2), (second, 0.3)):
        natural(slope, [value], fn=fn)
    assert (slope.cache_hits, slope.cache_misses) == (1, 2)
    # A cached builder is held, so that no new object can take its id and its entry; eviction lets it go.
    held = weakref.ref(second)
    del second, fn
    gc.collect()
    assert held() is not None
    natural(slope, [0.4], fn=builder)
    gc.collect()
    assert held() is None and len(slope.qfim_cache) == 1
