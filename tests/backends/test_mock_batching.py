"""Concurrent runs on the mock device share engine calls without sharing results."""

import asyncio
import re

import numpy as np
import pytest

from tarnvale import _engine
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.ml.shift_rule_engine import QuantumShiftRuleEngine


@pytest.fixture
def engine_calls(monkeypatch):
    """Names of the engine entry points that simulated something, in call order."""
    calls = []
    for name in ("simulate", "simulate_param_batch", "simulate_programs", "sample_param_batch", "sample_programs"):
        original = getattr(_engine, name)

        def counted(*args, _name=name, _original=original, **kwargs):
            calls.append(_name)
            return _original(*args, **kwargs)

        monkeypatch.setattr(_engine, name, counted)
    return calls


def flips(n_qubits, ones):
    builder = CircuitBuilder(n_qubits)
    for q in ones:
        builder.x(q)
    return builder.build()


def layered(n_qubits, params, layers):
    builder = CircuitBuilder(n_qubits)
    it = iter(params)
    for _ in range(layers):
        for q in range(n_qubits):
            builder.ry(q, next(it))
        for q in range(n_qubits - 1):
            builder.cnot(q, q + 1)
    return builder.build()


def mean_z(result):
    bits = np.array([[c == "1" for c in key] for key in result.counts], dtype=float)
    weights = np.array(list(result.counts.values()), dtype=float)
    return float(((1 - 2 * bits).mean(axis=1) * weights).sum() / result.total_shots)


async def gather(device, circuits, shots=100):
    return await asyncio.gather(*(device.execute_circuit(c, shots=shots) for c in circuits), return_exceptions=True)


def test_concurrent_runs_keep_their_own_results_and_a_bad_one_fails_alone(engine_calls):
    device = MockQuantumBackend(max_qubits=4)
    circuits = [flips(2, [0]), flips(3, [2]), "not a circuit", flips(2, [0]), flips(5, [0]), flips(3, [0, 1]),
                layered(2, [np.pi, 0.0], 1), layered(2, [0.0, np.pi], 1)]
    results = asyncio.run(gather(device, circuits, shots=50))
    assert [r.counts for r in results if not isinstance(r, Exception)] == [
        {"10": 50}, {"001": 50}, {"10": 50}, {"110": 50}, {"11": 50}, {"01": 50}]
    assert isinstance(results[2], TypeError)
    assert isinstance(results[4], ValueError) and "supports 4" in str(results[4])
    # Each structure shared by several runs is one parameter batch; the rest go as one program batch.
    assert sorted(engine_calls) == ["sample_param_batch", "sample_param_batch", "sample_programs"]
    assert device.execution_count == 6


def test_batched_runs_draw_what_sequential_runs_draw():
    device = MockQuantumBackend()
    rng = np.random.default_rng(5)
    circuits = [layered(3, rng.uniform(-np.pi, np.pi, 6), 2) for _ in range(4)] + [flips(3, [1])]

    async def one_by_one():
        return [await device.execute_circuit(c, shots=500) for c in circuits]

    np.random.seed(42)
    together = asyncio.run(gather(device, circuits, shots=500))
    np.random.seed(42)
    alone = asyncio.run(one_by_one())
    assert [r.counts for r in together] == [r.counts for r in alone]
    assert [r.metadata["seed"] for r in together] == [r.metadata["seed"] for r in alone]
    assert all(r.total_shots == 500 for r in together)
    assert together[0].probabilities == {k: v / 500 for k, v in together[0].counts.items()}


@pytest.mark.parametrize("layers", [1, 4])
def test_a_twelve_qubit_gradient_costs_three_engine_calls(engine_calls, layers):
    device = MockQuantumBackend()
    params = np.random.default_rng(1).uniform(-np.pi, np.pi, 12 * layers)
    result = asyncio.run(QuantumShiftRuleEngine(device).compute_gradients(
        lambda p: layered(12, p, layers), mean_z, params))
    assert result.n_circuit_executions == device.execution_count == 2 * 12 * layers + 1
    assert engine_calls == ["sample_param_batch", "sample_param_batch", "sample_programs"]


def exact_gradient_and_sigma(params, layers, shots):
    device = MockQuantumBackend()
    bits = (np.arange(2**4)[:, None] >> np.arange(3, -1, -1)) & 1
    z_mean = (1 - 2 * bits).mean(axis=1)

    def loss_and_var(p):
        probs = np.abs(device.execute_circuit_sync(layered(4, p, layers), 0).state_vector()) ** 2
        mean = probs @ z_mean
        return mean, (probs @ z_mean**2 - mean**2) / shots

    grads, sigmas = [], []
    for i in range(len(params)):
        shift = np.eye(len(params))[i] * np.pi / 2
        (lp, vp), (lm, vm) = loss_and_var(params + shift), loss_and_var(params - shift)
        grads.append((lp - lm) / 2)
        sigmas.append(np.sqrt(vp + vm) / 2)
    return np.array(grads), np.array(sigmas)


def test_seeded_gradient_repeats_and_lies_near_the_exact_one():
    params = np.random.default_rng(2).uniform(-np.pi, np.pi, 8)

    def gradient():
        device = MockQuantumBackend()
        return asyncio.run(QuantumShiftRuleEngine(device).compute_gradients(
            lambda p: layered(4, p, 2), mean_z, params)).gradients

    np.random.seed(9)
    first = gradient()
    np.random.seed(9)
    np.testing.assert_array_equal(gradient(), first)
    exact, sigma = exact_gradient_and_sigma(params, 2, 1000)
    assert np.all(np.abs(first - exact) <= 5 * sigma + 1e-12)


def test_noisy_device_and_sync_runs_stay_one_at_a_time(engine_calls):
    noisy = MockQuantumBackend(noise_level=0.1)
    results = asyncio.run(gather(noisy, [flips(2, [0]), flips(2, [1])], shots=2000))
    # p("10") = 0.925·0.81 + 0.025·0.18 + 0.025·0.01 after depolarising and readout flips.
    assert abs(results[0].counts["10"] - 0.754 * 2000) < 5 * np.sqrt(2000 * 0.754 * 0.246)
    assert engine_calls == ["simulate", "simulate"]
    engine_calls.clear()
    state = MockQuantumBackend().execute_circuit_sync(flips(2, [1]), 10).state_vector()
    np.testing.assert_array_equal(state, [0, 1, 0, 0])
    assert engine_calls == ["simulate"]


@pytest.mark.parametrize("bad_shots, error, message", [
    (2**63, MemoryError, "9223372036854775808 shots needs"),
    (2**64, ValueError, "must be below 2\\*\\*64"),
    (10**13, MemoryError, "10000000000000 shots needs"),
], ids=["2**63", "2**64", "10**13"])
@pytest.mark.parametrize("same_structure", [True, False], ids=["one structure", "two structures"])
def test_shots_the_engine_cannot_draw_fail_that_call_alone(engine_calls, bad_shots, error, message, same_structure):
    device = MockQuantumBackend()
    good = CircuitBuilder(1).rx(0, 0.1).build()
    bad = CircuitBuilder(1).rx(0, 0.2).build() if same_structure else flips(2, [0])

    async def both():
        return await asyncio.gather(device.execute_circuit(good, 10), device.execute_circuit(bad, bad_shots),
                                    return_exceptions=True)

    ok, failed = asyncio.run(both())
    assert ok.total_shots == 10 and sum(ok.counts.values()) == 10
    assert isinstance(failed, error) and not isinstance(failed, OverflowError)
    assert re.search(message, str(failed))
    # Refused when the call was made: the engine only ever saw the good one.
    assert len(engine_calls) == 1 and device.execution_count == 1
    with pytest.raises(error):
        device.execute_circuit_sync(bad, bad_shots)
