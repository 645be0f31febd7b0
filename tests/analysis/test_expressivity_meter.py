import logging
import math

import numpy as np
import pytest

from tarnvale.analysis.expressivity_meter import ExpressivityMeter, compute_all_quantum_metrics
from tarnvale.core import GateProgram

LOGGER = "tarnvale.analysis.expressivity_meter"


class Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Circuit:
    def __init__(self, n, depth, gates):
        self.n_qubits, self._depth, self.gates = n, depth, gates
        self.depth_calls = 0

    def depth(self):
        self.depth_calls += 1
        return self._depth


@pytest.fixture
def meter():
    return ExpressivityMeter()


def entangling(count):
    return [Obj(qubits=[0, 1]) for _ in range(count)]


@pytest.mark.parametrize("circuit, expected", [
    (Obj(n_qubits=2, depth=5, gates=entangling(3) + [Obj(qubits=[0])]), 0.5),
    (Obj(n_qubits=4, depth=20, gates=entangling(12)), 1.0),
    (Obj(n_qubits=4, depth=6, gates=[]), 0.3),
    (Obj(n_qubits=3, depth=4, gates=entangling(3)), 11 / 30),
    (object(), 0.0),
    (Obj(num_qubits=2, gates=entangling(3)), (0.3 + 0.5) / 2),
    (Obj(n_qubits=2.9, num_qubits=8, depth=5, gates=entangling(3)), 0.5),
])
def test_expressibility_table(meter, circuit, expected):
    assert meter.compute_expressibility(circuit) == pytest.approx(expected)


def test_probe_shapes(meter):
    assert meter._is_two_qubit_gate(Obj(num_qubits=3)) is True
    assert meter._is_two_qubit_gate(Obj(num_qubits=1, qubits=[0, 1])) is False
    assert meter._is_two_qubit_gate(("cx", [0, 1])) and meter._is_two_qubit_gate(("cx", (0, 1)))
    assert not meter._is_two_qubit_gate(("x", [0])) and not meter._is_two_qubit_gate(("x", 0))
    assert not meter._is_two_qubit_gate(("x",))
    builder = Circuit(2, 7, [])
    assert meter._get_circuit_depth(builder) == 7 and builder.depth_calls == 1
    assert meter._get_circuit_depth(Obj(gates=[1, 2, 3])) == 3
    with pytest.raises(TypeError):
        meter._get_n_qubits(Obj(n_qubits="2"))


def test_gate_programs_count_their_entangling_gates(meter):
    p = GateProgram(3)
    p.add_gate("CNOT", [0, 1]).add_gate("CZ", [1, 2]).add_gate("CCX", [0, 1, 2]).add_gate("X", [2], [0])
    p.add_gate("H", [0]).add_gate("X", [1], [1])
    assert meter._count_entangling_gates(p) == 4
    report = compute_all_quantum_metrics(p)
    assert report["entangling_gates"] == 4 and report["circuit_depth"] == p.depth


def test_device_circuit_depth_is_called(meter):
    from tarnvale.backends.device_contract import CircuitBuilder

    circuit = CircuitBuilder(2).h(0).cnot(0, 1).build()
    assert meter._get_circuit_depth(circuit) == circuit.depth()
    assert meter._count_entangling_gates(circuit) == 1


def test_method_errors(meter):
    with pytest.raises(ValueError, match="Unknown method: Heuristic"):
        meter.compute_expressibility(Obj(), "Heuristic")
    with pytest.raises(NotImplementedError, match="Sampling-based expressibility will be implemented in v4.2"):
        meter.compute_expressibility(Obj(), "sampling")
    with pytest.raises(TypeError):
        meter.compute_expressibility(Obj(), None)


def test_logging(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    meter = ExpressivityMeter()
    meter.compute_expressibility(Obj(n_qubits=2, depth=5, gates=entangling(3)))
    meter.compute_entanglement_entropy(np.array([1, 0, 0, 1]) / math.sqrt(2), [0])
    messages = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert messages == [("INFO", "Initialized ExpressivityMeter"),
                        ("DEBUG", "Expressibility (heuristic): 0.500 (depth=5, entangling=3, qubits=2)"),
                        ("DEBUG", "Entanglement entropy: 1.000 (subsystem size: 1)")]


def random_state(rng, n):
    psi = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    return psi / np.linalg.norm(psi)


@pytest.mark.parametrize("n", range(2, 7))
def test_entropy_equals_qiskit(meter, n):
    from qiskit.quantum_info import Statevector, entropy, partial_trace

    rng = np.random.default_rng(n)
    psi = random_state(rng, n)
    subsystems = [[q] for q in range(n)] + [[a, b] for a in range(n) for b in range(a + 1, n)][:6]
    for keep in subsystems:
        others = [q for q in range(n) if q not in keep]
        reduced = partial_trace(Statevector(psi), others)
        assert meter.compute_entanglement_entropy(psi, keep) == pytest.approx(entropy(reduced, base=2), abs=1e-9)
        np.testing.assert_allclose(meter._partial_trace(np.outer(psi, psi.conj()), keep, n), reduced.data,
                                   atol=1e-12)


@pytest.mark.parametrize("state, keep, expected", [
    (np.array([1, 0, 0, 1]) / math.sqrt(2), [0], 1.0),
    (np.array([1, 0, 0, 1]) / math.sqrt(2), [1], 1.0),
    (np.array([1.0, 0, 0, 0]), [0], 0.0),
    (np.array([2.0, 0, 0, 2]), [0], 1.0),
    (np.array([1, 0, 0, 1, 0, 0, 0, 0]) / math.sqrt(2), [0], 1.0),
    (np.array([1, 0, 0, 1, 0, 0, 0, 0]) / math.sqrt(2), [2], 0.0),
    (np.array([1, 0, 0, 1]) / math.sqrt(2), [], 0.0),
    (np.array([1, 0, 0, 1]) / math.sqrt(2), [0, 1], 0.0),
])
def test_entropy_values(meter, state, keep, expected):
    assert meter.compute_entanglement_entropy(state, keep) == pytest.approx(expected, abs=1e-9)


BELL = np.array([1, 0, 0, 1])


@pytest.mark.parametrize("state, expected", [
    (np.array([np.nan, 0, 0, 1]), ValueError),
    (BELL * 1e200, 1.0),
    (BELL * 1e-170, 1.0),
    (np.array([1, 0, 0, np.inf]), ValueError),
    (np.array([1e300j, 0, 0, 1e300]), 1.0),
    (np.array([5e-324, 0, 0, 5e-324]), 1.0),
    (np.array([1e200, 0, 0, 1e-200]), 0.0),
    ([1, 0, 0, 1], 1.0),
    (np.array([]), ValueError),
    (np.array(["1", "0", "0", "1"]), TypeError),
])
def test_entropy_of_non_finite_and_extreme_vectors(meter, state, expected):
    if isinstance(expected, type):
        with pytest.raises(expected, match="'state_vector'"):
            meter.compute_entanglement_entropy(state, [0])
    else:
        assert meter.compute_entanglement_entropy(state, [0]) == pytest.approx(expected, abs=1e-12)


def test_entropy_limits_and_errors(meter, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    for method in ("exact", "anything"):
        assert math.isnan(meter.compute_entanglement_entropy(np.ones(128), [0], method))
    assert "System too large (7 qubits) for exact entropy computation. Returning NaN. Approximation methods " \
           "coming in v4.2." in caplog.text
    assert meter.compute_entanglement_entropy(random_state(np.random.default_rng(0), 6), [0]) >= 0
    with pytest.raises(ValueError, match="64 amplitudes"):
        meter.compute_entanglement_entropy(np.ones(100), [0])
    with pytest.raises(ValueError, match="zero"):
        meter.compute_entanglement_entropy(np.zeros(4), [0])
    with pytest.raises(NotImplementedError, match="Method 'approx' not yet implemented"):
        meter.compute_entanglement_entropy(np.ones(4), [0], "approx")
    with pytest.raises(TypeError):
        meter.compute_entanglement_entropy(np.ones(4), (0,))
    with pytest.raises(NotImplementedError, match="Partial trace for large subsystems not yet optimized"):
        meter._partial_trace(np.eye(8), [0, 1, 2], 3)
    with pytest.raises(IndexError):
        meter._partial_trace(np.eye(4), [2], 2)
    caplog.clear()
    reduced = meter._partial_trace(np.eye(8) / 8, [0, 2], 3)
    np.testing.assert_allclose(reduced, np.eye(4) / 4)
    assert "Using general partial trace for 2 qubits. May be slow." in caplog.text
    assert meter._partial_trace(np.eye(4) / 4, [], 2).tolist() == [[1.0]]


@pytest.mark.parametrize("args, expected", [((5, 1, 1, 3), 11), ((0, 0, 1, 1), 1), ((3, 2, 0, 3), 3),
                                            ((7, 0, 0, 3), 14), ((6, 2, 1, 3), 14)])
def test_insert_bit(meter, args, expected):
    assert meter._insert_bit(*args) == expected


@pytest.mark.parametrize("history, kwargs, expected", [
    ([[1.0], [1.0]], {}, 1e8),
    ([[1.0], [-1.0]], {}, 0.0),
    ([[2.0], [4.0], [6.0]], {}, 4 / math.sqrt(8 / 3)),
    ([[1.0, 0.0], [3.0, 0.0]], {}, (2 / (1 + 1e-8)) / 2),
    ([[1.0]], {}, 0.0),
    ([[100.0]] * 2 + [[1.0], [3.0]] * 5, {}, 2 / (1 + 1e-8)),
    ([[9.0], [1.0], [1.0], [3.0]], {"window_size": 3}, (5 / 3) / (math.sqrt(8 / 9) + 1e-8)),
])
def test_gradient_snr(meter, history, kwargs, expected):
    assert meter.compute_gradient_snr(history, **kwargs) == pytest.approx(expected)


def test_report(caplog):
    bell = np.array([1, 0, 0, 1]) / math.sqrt(2)
    report = compute_all_quantum_metrics(Obj(n_qubits=2, depth=2, gates=entangling(1)), bell, [[1.0]])
    assert list(report) == ["expressibility", "circuit_depth", "entangling_gates", "n_qubits", "entanglement_entropy",
                            "gradient_snr"]
    assert report["entanglement_entropy"] == pytest.approx(1.0) and report["gradient_snr"] == 0.0
    bare = compute_all_quantum_metrics(Obj())
    assert (bare["entanglement_entropy"], bare["gradient_snr"]) == (None, None)
    assert compute_all_quantum_metrics(Obj(), gradient_history=[])["gradient_snr"] is None
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert compute_all_quantum_metrics(Obj(), np.ones(128))["entanglement_entropy"] is None
    assert caplog.text == ""
    assert compute_all_quantum_metrics(Obj(), [1, 0, 0, 1])["entanglement_entropy"] == pytest.approx(1.0)
    assert caplog.text == ""
    assert compute_all_quantum_metrics(Obj(), np.zeros(4))["entanglement_entropy"] is None
    assert "Could not compute entanglement entropy: " in caplog.text
    caplog.clear()
    assert compute_all_quantum_metrics(Obj(), np.array([np.nan, 0, 0, 1]))["entanglement_entropy"] is None
    assert "Could not compute entanglement entropy: Argument 'state_vector' holds a NaN" in caplog.text
    with pytest.raises(ValueError, match="'state_vector'"):
        compute_all_quantum_metrics(Obj(), [])
