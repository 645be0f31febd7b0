"""Structural metrics of one gate program: entangling gates, parallelism and parallel layers."""

from __future__ import annotations

import numpy as np  # noqa: F401  the structural metrics load numpy with the gate model

from tarnvale.analysis.complexity import compute_circuit_depth, gate_levels
from tarnvale.core import GateProgram, GateType  # noqa: F401


class StructureStats:
    """Metrics of the program given at construction; the entangling count and the layers are
    computed once and kept (gates added later are not seen by them)."""

    def __init__(self, circuit):
        self.circuit = circuit
        self._entangling_gates: int | None = None
        self._parallel_layers: list[list[int]] | None = None

    def count_entangling_gates(self) -> int:
        """Gates with more than one target or any control."""
        if self._entangling_gates is not None:
            return self._entangling_gates
        self._entangling_gates = 0
        for gate in self.circuit.gates:
            if len(gate.targets) > 1 or gate.controls:
                self._entangling_gates += 1
        return self._entangling_gates

    def compute_entanglement_measure(self) -> float:
        n_gates = len(self.circuit.gates)
        if n_gates == 0:
            return 0.0
        return self.count_entangling_gates() / n_gates

    def compute_parallelism_score(self) -> float:
        """1 − depth / gates; 0.0 without gates or for depth 0."""
        n_gates = len(self.circuit.gates)
        if n_gates == 0:
            return 0.0
        depth = compute_circuit_depth(self.circuit)
        if depth == 0:
            return 0.0
        return 1.0 - depth / n_gates

    def find_parallel_layers(self) -> list[list[int]]:
        """The as-soon-as-possible layers of gate indices (the cached list itself on later calls)."""
        if self._parallel_layers is not None:
            return self._parallel_layers
        gates = self.circuit.gates
        if not gates:
            self._parallel_layers = []
            return self._parallel_layers
        levels = gate_levels(gates, self.circuit.n_qubits)
        layers: list[list[int]] = [[] for _ in range(max(levels) + 1)]
        for index, level in enumerate(levels):
            layers[level].append(index)
        self._parallel_layers = layers
        return layers
