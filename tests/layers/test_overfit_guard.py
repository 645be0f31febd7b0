"""Circuit dropout and entanglement sparsification."""

import logging

import numpy as np
import pytest

from tarnvale.layers.quantum_core import OverfitGuard, QuantumDropout, apply_overfit_guard
from tarnvale.layers.quantum_core.overfit_guard import QuantumCircuit

LOGGER = "tarnvale.layers.quantum_core.overfit_guard"


class Q:
    def __init__(self, qubits):
        self.qubits = qubits


class T:
    def __init__(self, target, control=None):
        self.target, self.control = target, control


@pytest.mark.parametrize("gate, qubits", [
    (Q([0, 1, 2]), [0, 1, 2]), (T(3, control=1), [3]), (("H", 0), [0]), (("CNOT", [0, 1]), [0, 1]),
    (("CNOT", (0, 1)), [0, 1]), (("CNOT", 0, 1), [0]), (("H",), []), ({"type": "CNOT", "control": 0, "target": 1}, []),
])
def test_qubit_rule(gate, qubits):
    assert QuantumDropout()._get_gate_qubits(gate) == qubits
    assert OverfitGuard(QuantumDropout())._get_gate_qubits(gate) == qubits


def circuit(n=10, gates=None, bases=("Z", "X", "Y")):
    gates = gates if gates is not None else [("H", q) for q in range(n)] + [("CNOT", [q, q + 1]) for q in range(n - 1)]
    return QuantumCircuit(n, gates, list(bases), {"origin": "test"})


def test_dropout_follows_the_seeded_stream():
    source = circuit(10, bases=("Z", "X", "Y", "XX", "YY"))
    snapshot = source.copy()
    dropout = QuantumDropout(0.1, 0.2, 0.5)
    np.random.seed(7)
    dropped = set(np.random.choice(10, size=1, replace=False).tolist())
    kept = [g for g in source.gates if not set(g[1] if isinstance(g[1], list) else [g[1]]) & dropped]
    kept = [g for g in kept if not isinstance(g[1], list) or np.random.random() >= 0.5]
    bases = [str(b) for b in np.random.choice(source.measurement_bases, size=4, replace=False)]
    np.random.seed(7)
    result = dropout.apply_dropout(source, training=True)
    assert result.gates == kept and result.measurement_bases == bases and result.n_qubits == 10
    assert result.metadata == {"origin": "test", "quantum_dropout_applied": True, "qubits_dropped": 1,
                               "gates_before": 19, "gates_after": len(kept)}
    assert source == snapshot


@pytest.mark.parametrize("training", [False, 0, None])
def test_training_off_returns_the_same_object_and_draws_nothing(training):
    source = circuit()
    state = np.random.get_state()[1].copy()
    assert QuantumDropout().apply_dropout(source, training) is source
    assert OverfitGuard(entanglement_penalty=0.5).regularize_circuit(source, training) is source
    assert np.array_equal(np.random.get_state()[1], state)
    assert source.metadata == {"origin": "test"}


def test_rate_edges_and_dict_gates():
    source = circuit(4)
    result = QuantumDropout(1.0, 1.0, 0.0).apply_dropout(source)
    assert result.gates == source.gates and result.measurement_bases is source.measurement_bases
    assert result.metadata["qubits_dropped"] == 0
    assert [g for g in QuantumDropout(0.0, 0.0, 1.0).apply_dropout(source).gates] == source.gates[:4]
    dict_gates = circuit(10, gates=[{"type": "CNOT", "control": 0, "target": 1}] * 3)
    assert QuantumDropout(0.5, 0.0, 1.0).apply_dropout(dict_gates).gates == dict_gates.gates
    single = ["Z"]
    assert QuantumDropout()._apply_basis_dropout(single) is single


@pytest.mark.parametrize("rates, message", [
    ((1.5, 0.2, 0.1), "^qubit_dropout_rate must be in \\[0, 1\\], got 1.5$"),
    ((0.1, -0.1, 2), "^basis_dropout_rate must be in \\[0, 1\\], got -0.1$"),
    ((0.1, 0.2, 2), "^gate_dropout_rate must be in \\[0, 1\\], got 2.0$"),
    ((float("nan"), 0.2, 0.1), "^qubit_dropout_rate must be in \\[0, 1\\], got nan$"),
])
def test_rate_messages(rates, message):
    with pytest.raises(ValueError, match=message):
        QuantumDropout(*rates)
    with pytest.raises(ValueError, match=message):
        apply_overfit_guard(circuit(), False, *rates)


def test_sparsification_keeps_input_order(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    gates = [("H", 0), ("CNOT", [0, 1]), ("RY", 1), ("CZ", [1, 2]), ("RZ", 2), ("CNOT", [2, 3])]
    source = circuit(4, gates=gates)
    np.random.seed(11)
    np.random.random(), np.random.random(), np.random.random()  # the dropout stage's gate draws (rate 0)
    (kept,) = np.random.choice(3, size=1, replace=False).tolist()
    np.random.seed(11)
    result = OverfitGuard(QuantumDropout(0.0, 0.0, 0.0), entanglement_penalty=0.5).regularize_circuit(source)
    entangling = [g for g in gates if isinstance(g[1], list)]
    assert result.gates == [g for g in gates if not isinstance(g[1], list) or g is entangling[kept]]
    assert result.metadata["entangling_gates_before"] == 3 and result.metadata["entangling_gates_after"] == 1
    assert result.metadata["quantum_dropout_applied"] is True
    assert "Sparsified entanglement: 3 → 1 gates (50% reduction)" in caplog.text
    assert source.gates == gates


@pytest.mark.parametrize("penalty, n_entangling, after, text", [
    (0.2, 1, 0, "1 → 0 gates (20% reduction)"), (0.2, 3, 2, "3 → 2 gates (20% reduction)"),
    (0.125, 3, 2, "(12% reduction)"), (1.0, 2, 0, "(100% reduction)"),
])
def test_sparsification_counts(caplog, penalty, n_entangling, after, text):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    source = circuit(4, gates=[("H", 0)] + [("CNOT", [0, 1])] * n_entangling)
    result = OverfitGuard(QuantumDropout(0, 0, 0), penalty)._sparsify_entanglement(source)
    assert len(result.gates) == 1 + after and text in caplog.text


def test_sparsification_pass_through_and_failures():
    guard = OverfitGuard(QuantumDropout(0, 0, 0), 0.5)
    for gates in ([("H", 0), ("RY", 1)], [{"type": "CNOT", "control": 0, "target": 1}]):
        source = circuit(2, gates=gates)
        assert guard._sparsify_entanglement(source) is source
    with pytest.raises(ValueError):
        OverfitGuard(QuantumDropout(0, 0, 0), 1.5)._sparsify_entanglement(circuit(2, gates=[("CNOT", [0, 1])] * 2))
    with pytest.raises(ValueError):
        OverfitGuard(QuantumDropout(0, 0, 0), float("nan"))._sparsify_entanglement(circuit(2, gates=[("CNOT", [0, 1])]))
    result = apply_overfit_guard(circuit(4), True, 0.0, 0.0, 0.0, 0.0)
    assert "entanglement_sparsified" not in result.metadata
    with pytest.raises(TypeError):
        QuantumDropout()._apply_basis_dropout(("Z", "X"))
