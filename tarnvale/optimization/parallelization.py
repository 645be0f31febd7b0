"""Which gates of a program may run side by side: layers, dependency levels and timing.

A gate's layer is one past the last layer used by an earlier gate on any of its qubits
(targets plus controls), so the layering follows the order of gates on every qubit and
the number of layers is the program's depth.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tarnvale._args import check_type
from tarnvale.analysis.complexity import gate_levels
from tarnvale.core.gate_program import Gate, GateProgram, GateType, gate_qubits as _qubits
from tarnvale.optimization._rebuild import rebuild


@dataclass
class ParallelLayer:
    layer_id: int
    gates: list[tuple[int, Gate]]
    qubits_used: set[int]
    depth_position: int


def _levels(gates) -> tuple[list[int], list[set]]:
    """Each gate's level (the shared level scan) and its qubit set."""
    return gate_levels(gates), [_qubits(gate) for gate in gates]


def find_parallel_layers(circuit) -> list[ParallelLayer]:
    gates = list(circuit.gates)
    levels, qubit_sets = _levels(gates)
    layers = [ParallelLayer(k, [], set(), k) for k in range(max(levels, default=-1) + 1)]
    for index, (gate, level, qubits) in enumerate(zip(gates, levels, qubit_sets)):
        layer = layers[level]
        layer.gates.append((index, gate))
        layer.qubits_used |= qubits
    return layers


def compute_circuit_depth(circuit) -> int:
    return len(find_parallel_layers(circuit))


class ParallelizationAnalyzer:
    """Layering reports for one program, recomputed from its gates on every call."""

    def __init__(self, circuit):
        self.circuit = circuit

    def analyze(self) -> list[ParallelLayer]:
        return find_parallel_layers(self.circuit)

    def compute_depth(self) -> int:
        return len(self.analyze())

    def get_parallelism_stats(self) -> dict:
        layers = self.analyze()
        total_gates = len(self.circuit.gates)
        depth = len(layers)
        sizes = [len(layer.gates) for layer in layers]
        return {
            "total_gates": total_gates,
            "depth": depth,
            "avg_parallelism": sum(sizes) / depth if depth > 0 else 0,
            "max_parallelism": max(sizes) if sizes else 0,
            "efficiency": total_gates / depth if depth > 0 else 0,
        }

    def visualize_layers(self) -> str:
        layers = self.analyze()
        lines = [f"Circuit Depth: {len(layers)} layers", f"Total Gates: {len(self.circuit.gates)}", ""]
        for layer in layers:
            lines.append(f"Layer {layer.layer_id}:")
            for index, gate in layer.gates:
                targets = ",".join(str(q) for q in gate.targets)
                lines.append(f"  Gate {index}: {gate.gate_type} on qubits [{targets}]")
            lines.append("")
        return "\n".join(lines)


def optimize_for_parallelism(circuit: GateProgram) -> GateProgram:
    """A new program with the gates in dependency-level order, by input index within a level."""
    gates = circuit.gates
    levels, _ = _levels(gates)
    return rebuild(circuit, [gates[index] for index in sorted(range(len(gates)), key=levels.__getitem__)])


def analyze_critical_path(circuit) -> dict:
    """The qubit that carries the most gate entries (first to appear wins ties)."""
    entries: dict[Any, list[int]] = {}
    for index, gate in enumerate(circuit.gates):
        for q in gate.targets:
            entries.setdefault(q, []).append(index)
        if gate.controls:
            for q in gate.controls:
                entries.setdefault(q, []).append(index)
    critical_qubit, longest = -1, []
    for q, indices in entries.items():
        if len(indices) > len(longest):
            critical_qubit, longest = q, indices
    return {
        "critical_qubit": critical_qubit,
        "critical_path_length": len(longest),
        "critical_path_gates": longest,
        "qubit_depths": {q: len(indices) for q, indices in entries.items()},
    }


def get_parallelism_profile(circuit) -> list[int]:
    return [len(layer.gates) for layer in find_parallel_layers(circuit)]


def _default_gate_times() -> dict:
    return {
        GateType.H: 1.0, GateType.X: 1.0, GateType.Y: 1.0, GateType.Z: 1.0,
        GateType.RX: 1.5, GateType.RY: 1.5, GateType.RZ: 1.5,
        GateType.CNOT: 2.0, GateType.CZ: 2.0,
        GateType.SWAP: 3.0,
        GateType.CCX: 4.0,
    }


def estimate_execution_time(circuit, gate_times: dict | None = None) -> float:
    """Sum over layers of the slowest gate in each; types missing from the table take 1.0."""
    check_type(gate_times, "gate_times", dict, optional=True)
    table = _default_gate_times() if gate_times is None else gate_times
    total = 0.0
    for layer in find_parallel_layers(circuit):
        total += max(table.get(gate.gate_type, 1.0) for _, gate in layer.gates)
    return total
