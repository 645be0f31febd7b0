"""Training-time circuit regularisation: qubit, gate and basis dropout, then entanglement sparsification.

Every operation works on a copy; with training off the caller's circuit comes back as it is and
nothing is drawn. Draws come from numpy's global generator in a fixed order (see each method).

Qubit rule (which qubits a gate touches), first match wins: a `qubits` attribute (a list); a
`target` attribute (one qubit); a list or tuple of two or more entries, whose second entry gives
them; else none. Dict gates (layer circuit records) therefore have no qubits and are never dropped.
"""

from __future__ import annotations

import copy as _copy
import logging
import math
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_bool, check_float, check_int, check_type

logger = logging.getLogger(__name__)


@dataclass
class QuantumCircuit:
    """The regularisers' own circuit record."""

    n_qubits: int
    gates: list
    measurement_bases: list
    metadata: dict

    def copy(self) -> "QuantumCircuit":
        return _copy.deepcopy(self)


def _gate_qubits(gate: Any) -> list:
    if hasattr(gate, "qubits"):
        return check_type(gate.qubits, "qubits", list)
    if hasattr(gate, "target"):
        return [gate.target]
    if isinstance(gate, (list, tuple)) and len(gate) > 1:
        second = gate[1]
        return list(second) if isinstance(second, (list, tuple)) else [second]
    return []


def _rate(value: Any, name: str) -> float:
    value = check_float(value, name)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"{name} must be in [0, 1], got {value}")
    return value


class QuantumDropout:
    def __init__(self, qubit_dropout_rate: float = 0.1, basis_dropout_rate: float = 0.2,
                 gate_dropout_rate: float = 0.1):
        qubit = _rate(qubit_dropout_rate, "qubit_dropout_rate")
        basis = _rate(basis_dropout_rate, "basis_dropout_rate")
        gate = _rate(gate_dropout_rate, "gate_dropout_rate")
        self.qubit_dropout_rate = qubit
        self.basis_dropout_rate = basis
        self.gate_dropout_rate = gate
        logger.info(f"Initialized QuantumDropout: qubit={qubit}, basis={basis}, gate={gate}")

    def apply_dropout(self, circuit: Any, training: Any = True) -> Any:
        """Draws: the qubit sample, one number per surviving multi-qubit gate, the basis sample."""
        if not check_bool(training):
            return circuit
        dropped_circuit = circuit.copy()
        active_qubits, dropped_qubits = self._apply_qubit_dropout(circuit.n_qubits)
        dropped_circuit.gates = self._apply_gate_dropout(circuit.gates, dropped_qubits)
        dropped_circuit.measurement_bases = self._apply_basis_dropout(circuit.measurement_bases)
        metadata = dict(circuit.metadata)
        metadata["quantum_dropout_applied"] = True
        metadata["qubits_dropped"] = len(dropped_qubits)
        metadata["gates_before"] = len(circuit.gates)
        metadata["gates_after"] = len(dropped_circuit.gates)
        dropped_circuit.metadata = metadata
        logger.debug(f"Applied quantum dropout: qubits: {circuit.n_qubits} → {len(active_qubits)}, "
                     f"gates: {len(circuit.gates)} → {len(dropped_circuit.gates)}, "
                     f"bases: {len(circuit.measurement_bases)} → {len(dropped_circuit.measurement_bases)}")
        return dropped_circuit

    def _apply_qubit_dropout(self, n_qubits: int) -> tuple[set, set]:
        n_qubits = check_int(n_qubits, "n_qubits")
        active = set(range(n_qubits))
        n_drop = int(n_qubits * self.qubit_dropout_rate)
        dropped: set = set()
        if 0 < n_drop < n_qubits:
            dropped = {int(q) for q in np.random.choice(sorted(active), size=n_drop, replace=False)}
            active -= dropped
        return active, dropped

    def _apply_gate_dropout(self, gates: list, dropped_qubits: set) -> list:
        check_type(gates, "gates", list)
        kept = []
        for gate in gates:
            if any(q in dropped_qubits for q in self._get_gate_qubits(gate)):
                continue
            if self._is_two_qubit_gate(gate) and np.random.random() < self.gate_dropout_rate:
                continue
            kept.append(gate)
        return kept

    def _apply_basis_dropout(self, measurement_bases: list) -> list:
        check_type(measurement_bases, "measurement_bases", list)
        count = len(measurement_bases)
        if count <= 1:
            return measurement_bases
        n_drop = int(count * self.basis_dropout_rate)
        if 0 < n_drop < count:
            n_keep = max(1, count - n_drop)
            return [str(b) for b in np.random.choice(measurement_bases, size=n_keep, replace=False)]
        return measurement_bases

    def _get_gate_qubits(self, gate: Any) -> list:
        return _gate_qubits(gate)

    def _is_two_qubit_gate(self, gate: Any) -> bool:
        return len(self._get_gate_qubits(gate)) >= 2


class OverfitGuard:
    def __init__(self, dropout: Optional[Any] = None, entanglement_penalty: float = 0.0,
                 measurement_penalty: float = 0.0):
        self.dropout = dropout if dropout else QuantumDropout()
        self.entanglement_penalty = check_float(entanglement_penalty, "entanglement_penalty")
        self.measurement_penalty = check_float(measurement_penalty, "measurement_penalty")
        logger.info(f"Initialized OverfitGuard: entanglement_penalty={self.entanglement_penalty}")

    def regularize_circuit(self, circuit: Any, training: Any = True) -> Any:
        if not check_bool(training):
            return circuit
        regularized = self.dropout.apply_dropout(circuit, training=True)
        if self.entanglement_penalty > 0:
            regularized = self._sparsify_entanglement(regularized)
        return regularized

    def _sparsify_entanglement(self, circuit: Any) -> Any:
        """Keeps a random `1 − entanglement_penalty` share of the multi-qubit gates.

        The kept gates stay where they were: the result is the input's gates, in input order, minus
        the entangling gates not drawn (moving them behind the one-qubit gates would change what the
        circuit computes).
        """
        entangling = [i for i, gate in enumerate(circuit.gates) if len(self._get_gate_qubits(gate)) >= 2]
        n_entangling = len(entangling)
        target = int(n_entangling * (1 - self.entanglement_penalty))
        if n_entangling <= target:
            return circuit
        kept = set(np.random.choice(n_entangling, size=target, replace=False).tolist())
        removed = {position for k, position in enumerate(entangling) if k not in kept}
        sparse_circuit = circuit.copy()
        sparse_circuit.gates = [gate for i, gate in enumerate(circuit.gates) if i not in removed]
        metadata = dict(circuit.metadata)
        metadata["entanglement_sparsified"] = True
        metadata["entangling_gates_before"] = n_entangling
        metadata["entangling_gates_after"] = target
        sparse_circuit.metadata = metadata
        logger.debug(f"Sparsified entanglement: {n_entangling} → {target} gates "
                     f"({self.entanglement_penalty * 100:.0f}% reduction)")
        return sparse_circuit

    def _get_gate_qubits(self, gate: Any) -> list:
        return _gate_qubits(gate)


def apply_overfit_guard(circuit: Any, training: Any = True, qubit_dropout: float = 0.1, basis_dropout: float = 0.2,
                        gate_dropout: float = 0.1, entanglement_penalty: float = 0.0) -> Any:
    dropout = QuantumDropout(qubit_dropout_rate=qubit_dropout, basis_dropout_rate=basis_dropout,
                             gate_dropout_rate=gate_dropout)
    regularizer = OverfitGuard(dropout=dropout, entanglement_penalty=entanglement_penalty)
    return regularizer.regularize_circuit(circuit, training)
