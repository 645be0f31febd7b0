"""Circuit complexity: the level scan behind every depth and layering, and gate counts.

A gate's level is one past the highest level reached so far on any of its qubits, its targets
and its controls together (levels from 0). The number of levels is the critical-path depth,
equal to `GateProgram.depth`; the optimisation package's layers and the structural metrics'
parallel layers are this same schedule.
"""

from __future__ import annotations

from typing import Any, Iterable


def gate_qubit_list(gate) -> list:
    """A gate's qubits: its targets followed by its controls (None counts as none)."""
    return list(gate.targets) + list(gate.controls or [])


def gate_levels(gates: Iterable, n_qubits: int | None = None) -> list[int]:
    """Each gate's level, in program order.

    With `n_qubits`, qubits are indices 0 … n_qubits − 1: another index raises IndexError and a
    gate naming no qubit raises ValueError. Without it any hashable qubit label serves and a gate
    without qubits sits at level 0.
    """
    levels: list[int] = []
    if n_qubits is None:
        reached: dict[Any, int] = {}
        for gate in gates:
            qubits = gate_qubit_list(gate)
            level = 1 + max((reached[q] for q in qubits if q in reached), default=-1)
            for q in qubits:
                reached[q] = level
            levels.append(level)
        return levels
    available = [0] * n_qubits
    for gate in gates:
        qubits = gate_qubit_list(gate)
        if not qubits:
            raise ValueError("max() arg is an empty sequence")
        for q in qubits:
            if not 0 <= q < n_qubits:
                raise IndexError(f"qubit index {q} out of range for {n_qubits} qubit(s)")
        level = max(available[q] for q in qubits)
        for q in qubits:
            available[q] = level + 1
        levels.append(level)
    return levels


def compute_circuit_depth(circuit) -> int:
    """The critical-path depth over targets and controls: the number of levels, 0 without gates."""
    levels = gate_levels(circuit.gates, circuit.n_qubits)
    return max(levels) + 1 if levels else 0


class CircuitComplexity:
    """Gate counts and depth of one program; a gate's arity is the number of distinct qubits it touches."""

    def __init__(self, circuit):
        self.circuit = circuit

    def _arities(self) -> list[int]:
        return [len(set(gate_qubit_list(gate))) for gate in self.circuit.gates]

    def single_qubit_gate_count(self) -> int:
        return sum(1 for arity in self._arities() if arity == 1)

    def two_qubit_gate_count(self) -> int:
        return sum(1 for arity in self._arities() if arity == 2)

    def depth(self) -> int:
        return compute_circuit_depth(self.circuit)

    def total_gates(self) -> int:
        return len(self.circuit.gates)

    def summary(self) -> dict:
        return {
            "n_qubits": self.circuit.n_qubits,
            "total_gates": self.total_gates(),
            "single_qubit_gates": self.single_qubit_gate_count(),
            "two_qubit_gates": self.two_qubit_gate_count(),
            "depth": self.depth(),
        }
