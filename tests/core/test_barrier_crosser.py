import asyncio
import math

import numpy as np
import pytest

from tarnvale.backends import create_default_backend_manager
from tarnvale.backends.device_contract import GateType
from tarnvale.core.barrier_crosser import BarrierCrosser, TunnelingResult


@pytest.fixture
def crosser():
    return BarrierCrosser(None)


def gates_of(circuit):
    return [(g.gate_type, g.qubits, (g.parameters or {}).get("angle")) for g in circuit.gates]


# Search ------------------------------------------------------------------------------------


@pytest.mark.parametrize("distance, barrier, expected", [
    (0.1, 0.8, math.exp(-0.2 * math.sqrt(1.6))),
    (0.5, 0.8, math.exp(-math.sqrt(1.6))),
    (0.0, 0.8, 1.0),
    (1.0, 0.0, 1.0),
    (1.0, -1.0, 1.0),  # NaN kappa crosses freely
    (math.nan, 0.8, 1.0),
    ("0.5", "0.8", math.exp(-math.sqrt(1.6))),
])
def test_tunneling_probability(crosser, distance, barrier, expected):
    with np.errstate(invalid="ignore"):
        assert crosser._calculate_tunneling_probability(distance, barrier) == pytest.approx(expected, rel=1e-12)


def test_search_ranks_by_discounted_distance(crosser):
    q = np.zeros(2)
    near, same, far = np.array([0.1, 0.0]), np.zeros(2), np.array([1.0, 0.0])
    results = crosser.tunnel_search(q, [far, near, same])
    assert [r.vector is v for r, v in zip(results, [same, near, far])] == [True] * 3
    assert results[0] == TunnelingResult(np.zeros(2), 0.0, 1.0) != TunnelingResult(np.ones(2), 0.0, 1.0)
    # Above 1 the key can go negative: the near candidate beats the identical one.
    ranked = crosser.tunnel_search(q, [same, near], barrier_threshold=2.0)
    assert ranked[0].vector is near
    assert ranked[0].distance * (1 - 2.0 * ranked[0].tunneling_probability) == pytest.approx(
        0.1 * (1 - 2 * math.exp(-0.4)))


def test_equal_keys_keep_candidate_order(crosser):
    a, b = np.array([1.0, 0.0]), np.array([0.0, 1.0])
    assert [r.vector for r in crosser.tunnel_search(np.zeros(2), [a, b], barrier_threshold=0)] == [a, b]
    assert crosser.tunnel_search(np.zeros(2), []) == []


@pytest.mark.parametrize("top_k, count", [(0, 0), (10, 4), (2.9, 2)])
def test_top_k_is_a_prefix(crosser, top_k, count):
    candidates = [np.full(2, float(i)) for i in range(4)]
    assert len(crosser.tunnel_search(np.zeros(2), candidates, top_k=top_k)) == count


@pytest.mark.parametrize("query, candidates, kwargs, match", [
    (np.zeros(3), [np.full(3, 3.0), np.full(3, 1.0), np.full(3, np.nan), np.full(3, 2.0)], {}, "candidate 2"),
    (np.zeros(3), [np.array([np.inf, 0, 0]), np.array([-np.inf, 0, 0])], {}, None),
    (np.full(3, np.inf), [np.ones(3), np.array([np.inf, 1, 1])], {}, "candidate 1 .* same sign in both"),
    (np.array([0.0, np.nan, 0.0]), [np.ones(3)], {}, "candidate 0 is at a NaN distance"),
    (np.zeros(3), [np.ones(3)], {"barrier_threshold": math.nan}, "barrier_threshold"),
    (np.zeros(3), [np.ones(3)], {"barrier_threshold": "inf"}, "barrier_threshold"),
    (np.zeros(3), [np.ones(3), np.array([5.0])], {}, "candidate 1 has shape"),
    (np.zeros(3), [np.ones((3, 3))], {}, "candidate 0 has shape"),
    (np.zeros(3), [np.ones(3)], {"top_k": -1}, "top_k"),
], ids=["nan-candidate", "infinite-distances", "inf-minus-inf", "nan-query", "nan-barrier", "inf-barrier",
        "shorter-candidate", "matrix-candidate", "negative-top_k"])
def test_search_refuses_what_it_cannot_rank(crosser, query, candidates, kwargs, match):
    if match is None:  # infinite but comparable distances rank fine
        assert [r.distance for r in crosser.tunnel_search(query, candidates, **kwargs)] == [np.inf, np.inf]
        return
    with pytest.raises(ValueError, match=match), np.errstate(invalid="ignore"):  # inf - inf
        crosser.tunnel_search(query, candidates, **kwargs)


@pytest.mark.parametrize("kwargs, name", [
    ({"candidates": (np.zeros(2),)}, "candidates"),
    ({"candidates": [], "top_k": None}, "top_k"),
    ({"candidates": [], "barrier_threshold": "high"}, "barrier_threshold"),
])
def test_search_refuses_wrong_types(crosser, kwargs, name):
    with pytest.raises(TypeError, match=name):
        crosser.tunnel_search(np.zeros(2), **kwargs)


def test_cosine_similarity(crosser):
    v = np.array([1.0, 2.0, 3.0])
    assert crosser._cosine_similarity(v, 2 * v) == pytest.approx(1.0)
    assert crosser._cosine_similarity(v, -v) == pytest.approx(-1.0)
    with np.errstate(invalid="ignore"):
        assert math.isnan(crosser._cosine_similarity(v, np.zeros(3)))


# Circuits ----------------------------------------------------------------------------------

H, X, RY, CZ, M = GateType.HADAMARD, GateType.PAULI_X, GateType.RY, GateType.CZ, GateType.MEASURE


def build(crosser, source, target=None, barrier=0.5):
    return asyncio.run(crosser.quantum_tunneling_circuit(np.asarray(source, dtype=float), target, barrier))


def test_worked_example_circuit(crosser):
    circuit = build(crosser, [1, 1, 1, 1])
    third = pytest.approx(math.pi / 3)
    assert circuit.n_qubits == 2
    assert gates_of(circuit) == [
        (RY, [0], third), (RY, [1], third), (H, [0], None), (H, [1], None), (CZ, [0, 1], None),
        (H, [0], None), (X, [0], None), (H, [1], None), (X, [1], None), (CZ, [0, 1], None),
        (X, [0], None), (H, [0], None), (X, [1], None), (H, [1], None), (M, [0], None), (M, [1], None)]


def test_small_circuits(crosser):
    one = build(crosser, [5.0])
    assert one.n_qubits == 0 and one.gates == []
    two = build(crosser, [3, 4])
    assert gates_of(two) == [(RY, [0], pytest.approx(2 * math.asin(0.6))), (H, [0], None), (H, [0], None),
                             (X, [0], None), (X, [0], None), (H, [0], None), (M, [0], None)]
    # A negligible component gets no rotation; a component of 1 gets pi.
    assert gates_of(build(crosser, [1.0, 1e-12]))[0] == (RY, [0], pytest.approx(math.pi))
    assert [g[0] for g in gates_of(build(crosser, [1e-12, 1.0]))].count(RY) == 0


def test_target_and_barrier_do_not_shape_the_circuit(crosser):
    source = np.random.default_rng(1).standard_normal(20)
    assert gates_of(build(crosser, source, "t", 0.1)) == gates_of(build(crosser, source, np.ones(20), 9.0))
    with pytest.raises(TypeError, match="barrier"):
        crosser.quantum_tunneling_circuit(source, None, "high")


def test_tunneling_search_on_the_registry_default_device():
    device = create_default_backend_manager().get_backend(None)
    crosser = BarrierCrosser(device)
    source = np.random.default_rng(2).standard_normal(1536)

    async def run():
        await device.initialize()
        circuit = await crosser.quantum_tunneling_circuit(source, None, 0.8)
        result = await crosser.execute_tunneling_search(source, None, 0.8)
        few = await crosser.execute_tunneling_search(source, None, 0.8, shots=2.5)
        return circuit, result, few

    circuit, result, few = asyncio.run(run())
    kinds = [g.gate_type for g in circuit.gates]
    assert circuit.n_qubits == 11 and len(circuit.gates) == 2017
    assert (kinds.count(RY), kinds.count(M), kinds.count(CZ)) == (11, 11, 70)
    assert result.total_shots == 1000 and sum(result.counts.values()) == 1000
    assert all(len(key) == 11 for key in result.counts)
    assert few.total_shots == 2
    with pytest.raises(TypeError, match="shots"):
        crosser.execute_tunneling_search(source, None, 0.8, shots="many")


# Histories ---------------------------------------------------------------------------------


def reference_regimes(data, k):
    """Vector by vector, as the clustering is defined."""
    n = len(data)
    centres = [data[i] for i in np.random.choice(n, k, replace=False)]
    for t in range(10):
        clusters = [[] for _ in range(k)]
        for p, v in enumerate(data):
            d = np.array([np.linalg.norm(v - c) for c in centres])
            noise = np.random.randn(k) * (0.3 * (1 - t / 10))
            clusters[int(np.argmin(d + noise))].append(p)
        centres = [np.mean([data[p] for p in c], axis=0) if c else centres[i] for i, c in enumerate(clusters)]
    return clusters


def test_regimes_repeat_with_the_seed_and_follow_the_definition(crosser):
    rng = np.random.default_rng(5)
    data = [rng.normal(loc, 0.3, size=4) for loc in (0.0, 3.0, 6.0) for _ in range(15)]
    np.random.seed(11)
    first = crosser.discover_regimes(data)
    np.random.seed(11)
    second = crosser.discover_regimes(data)
    np.random.seed(11)
    reference = reference_regimes(data, 3)
    assert first == second == reference
    assert sorted(p for c in first for p in c) == list(range(45))
    assert all(c == sorted(c) for c in first)
    assert crosser.discover_regimes(data, n_regimes=1) == [list(range(45))]


@pytest.mark.parametrize("data, k, error", [
    ([np.zeros(2)] * 2, 3, ValueError),  # default k of 3 needs three vectors
    ([], 0, None),
    ([], 3, None),
    ([np.zeros(2)], 0, None),
    ((np.zeros(2),), 1, TypeError),
])
def test_regime_edge_cases(crosser, data, k, error):
    if error is None:
        np.random.seed(3)
        assert crosser.discover_regimes(data, k) == []
        assert np.random.randint(1 << 30) == np.random.RandomState(3).randint(1 << 30)  # nothing drawn
    else:
        with pytest.raises(error):
            crosser.discover_regimes(data, k)


def test_precursors_come_from_the_window_before_each_match(crosser):
    event = np.array([1.0, 0.0])
    unlike = [np.array([0.0, 1.0 + i]) for i in range(5)]
    history = [(v, i) for i, v in enumerate(unlike)] + [(np.array([2.0, 0.1]), 5)]
    found = crosser.find_precursors(event, history, lookback_window=2)
    assert len(found) == 2 and found[0] is unlike[3] and found[1] is unlike[4]
    assert crosser.find_precursors(event, history, lookback_window=0) == []
    assert crosser.find_precursors(event, history[:5]) == []
    assert crosser.find_precursors(event, [(event, 0)]) == []
    with np.errstate(invalid="ignore"):
        assert crosser.find_precursors(np.zeros(2), history) == []
    with pytest.raises(ValueError):
        crosser.find_precursors(event, history + [(event,)])
    with pytest.raises(TypeError, match="historical_states"):
        crosser.find_precursors(event, tuple(history))
