"""Structural metrics of one gate program: entangling gates, parallelism, parallel layers,
critical path, qubit usage and connectivity, with module functions that analyse one program."""

from __future__ import annotations

import numpy as np  # noqa: F401  the structural metrics load numpy with the gate model

from tarnvale._args import check_return_int
from tarnvale.analysis.complexity import compute_circuit_depth, gate_levels, gate_qubit_list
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
            return check_return_int(self._entangling_gates)
        self._entangling_gates = 0
        for gate in self.circuit.gates:
            if len(gate.targets) > 1 or gate.controls:
                self._entangling_gates += 1
        return check_return_int(self._entangling_gates)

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

    def compute_critical_path_length(self) -> int:
        """The depth as `compute_circuit_depth` reports it (a number is converted to int)."""
        return check_return_int(compute_circuit_depth(self.circuit))

    def analyze_qubit_usage(self) -> dict:
        """Per-qubit use counts (targets and controls) and idle times: the gates standing between
        consecutive uses of a qubit, summed."""
        n = self.circuit.n_qubits
        counts, idle, last_use = [0] * n, [0] * n, [-1] * n
        for position, gate in enumerate(self.circuit.gates):
            for q in gate_qubit_list(gate):
                counts[q] += 1
                if last_use[q] >= 0:
                    idle[q] += position - last_use[q] - 1
                last_use[q] = position
        return {
            "gate_counts_per_qubit": counts,
            "idle_time_per_qubit": idle,
            "total_qubits": n,
            "active_qubits": sum(1 for c in counts if c > 0),
        }

    def compute_connectivity_requirements(self) -> set[tuple[int, int]]:
        """Qubit pairs that must interact: two-target gates' pairs, else every control with every target."""
        pairs: set[tuple[int, int]] = set()
        for gate in self.circuit.gates:
            targets, controls = gate.targets, gate.controls or []
            if len(targets) == 2:
                pairs.add((min(targets), max(targets)))
            elif controls and targets:
                for c in controls:
                    for t in targets:
                        pairs.add((min(c, t), max(c, t)))
        return pairs

    def summary(self) -> dict:
        return {
            "total_gates": len(self.circuit.gates),
            "entangling_gates": self.count_entangling_gates(),
            "entanglement_measure": self.compute_entanglement_measure(),
            "parallelism_score": self.compute_parallelism_score(),
            "critical_path_length": self.compute_critical_path_length(),
            "qubit_usage": self.analyze_qubit_usage(),
            "connectivity_requirements": len(self.compute_connectivity_requirements()),
            "parallel_layers": len(self.find_parallel_layers()),
        }


def compute_entanglement_measure(circuit) -> float:
    return StructureStats(circuit).compute_entanglement_measure()


def compute_parallelism_score(circuit) -> float:
    return StructureStats(circuit).compute_parallelism_score()


def compute_critical_path_length(circuit) -> int:
    return StructureStats(circuit).compute_critical_path_length()


def analyze_circuit_structure(circuit) -> dict:
    return StructureStats(circuit).summary()
