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
    append = levels.append
    for gate in gates:
        controls = gate.controls
        qubits = gate.targets + controls if controls else gate.targets
        if len(qubits) == 1:
            q = qubits[0]
            if q < 0:
                raise IndexError(f"qubit index {q} out of range for {n_qubits} qubit(s)")
            level = available[q]  # IndexError above the register
            available[q] = level + 1
        else:
            if not qubits:
                raise ValueError("max() arg is an empty sequence")
            if min(qubits) < 0:
                raise IndexError(f"qubit index {min(qubits)} out of range for {n_qubits} qubit(s)")
            level = max([available[q] for q in qubits])
            for q in qubits:
                available[q] = level + 1
        append(level)
    return levels


def compute_circuit_depth(circuit) -> int:
    """The critical-path depth over targets and controls: the number of levels, 0 without gates."""
    levels = gate_levels(circuit.gates, circuit.n_qubits)
    return max(levels) + 1 if levels else 0


class CircuitComplexity:
    """Gate counts and depth of one program; a gate's arity is the number of distinct qubits it touches.

    The counts and the depth come from one pass each, kept until the program's gate list changes
    (another list, another length or another last gate), so repeated questions cost nothing.
    """

    def __init__(self, circuit):
        self.circuit = circuit
        self._key: tuple | None = None
        self._counts: tuple[int, int] = (0, 0)
        self._depth_key: tuple | None = None
        self._depth = 0

    def _signature(self) -> tuple:
        gates = self.circuit.gates
        return id(gates), len(gates), id(gates[-1]) if len(gates) else None

    def _arity_counts(self) -> tuple[int, int]:
        gates = self.circuit.gates
        key = self._signature()
        if key != self._key:
            single = two = 0
            for gate in gates:
                controls = gate.controls
                targets = gate.targets
                if controls:
                    arity = len(set(targets).union(controls))
                else:
                    arity = len(targets) if len(targets) < 2 else len(set(targets))
                if arity == 1:
                    single += 1
                elif arity == 2:
                    two += 1
            self._key, self._counts = key, (single, two)
        return self._counts

    def single_qubit_gate_count(self) -> int:
        return self._arity_counts()[0]

    def two_qubit_gate_count(self) -> int:
        return self._arity_counts()[1]

    def depth(self) -> int:
        key = self._signature()
        if key != self._depth_key:
            self._depth_key, self._depth = key, compute_circuit_depth(self.circuit)
        return self._depth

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
