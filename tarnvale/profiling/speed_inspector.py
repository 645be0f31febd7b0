"""Static cost profile of a gate program: gate mix, qubit use, parallelism, memory, hints.

Arities and qubit usage here count a gate's `targets` only; its controls are not read.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from tarnvale._args import check_float
from tarnvale.core import GateProgram, GateType  # noqa: F401  the inspector's gate model

_BYTES_PER_AMPLITUDE = 16
_BYTES_PER_GATE = 100


@dataclass
class PerformanceMetrics:
    execution_time: float
    memory_estimate: int
    gate_efficiency: float
    qubit_utilization: float
    parallelism_score: float


class SpeedInspector:
    """Analyses gate programs without running them."""

    def __init__(self, tolerance=1e-10):
        self.tolerance = check_float(tolerance, "tolerance")
        self.metrics_history: list = []

    def analyze_circuit(self, circuit) -> dict:
        n_qubits, n_gates, depth = circuit.n_qubits, len(circuit.gates), circuit.depth
        return {
            "n_qubits": n_qubits,
            "n_gates": n_gates,
            "depth": depth,
            "gate_distribution": self._analyze_gate_distribution(circuit),
            "qubit_utilization": self._analyze_qubit_utilization(circuit),
            "parallelism_score": self._estimate_parallelism(circuit),
            "memory_estimate": self._estimate_memory(circuit),
            "efficiency": self._compute_efficiency_metrics(circuit),
        }

    def _analyze_gate_distribution(self, circuit) -> dict:
        counts: dict = {}
        single = two = 0
        for gate in circuit.gates:
            counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
            if len(gate.targets) == 1:
                single += 1
            elif len(gate.targets) == 2:
                two += 1
        most_common = None
        for kind, count in counts.items():
            if most_common is None or count > counts[most_common]:
                most_common = kind
        return {
            "gate_counts": counts,
            "single_qubit_gates": single,
            "two_qubit_gates": two,
            "single_to_two_ratio": single / two if two > 0 else float("inf"),
            "most_common_gate": most_common,
            "unique_gate_types": len(counts),
        }

    def _analyze_qubit_utilization(self, circuit) -> dict:
        n_qubits = circuit.n_qubits
        usage = {q: 0 for q in range(n_qubits)}
        for gate in circuit.gates:
            for q in gate.targets:
                if q not in usage:
                    raise KeyError(q)
                usage[q] += 1
        counts = list(usage.values())
        total = sum(counts)
        mean = float(np.mean(counts)) if counts else 0.0
        return {
            "qubit_usage": usage,
            "avg_gates_per_qubit": total / n_qubits if n_qubits > 0 else 0,
            "max_gates_on_qubit": max(counts) if counts else 0,
            "min_gates_on_qubit": min(counts) if counts else 0,
            "idle_qubits": sum(1 for c in counts if c == 0),
            "utilization_uniformity": 1.0 - float(np.std(counts)) / mean if mean > 0 else 0.0,
        }

    def _estimate_parallelism(self, circuit) -> float:
        depth, n_gates = circuit.depth, len(circuit.gates)
        if depth == 0 or n_gates == 0:
            return 0.0
        if circuit.n_qubits <= 0:
            return 0.0
        normalised = n_gates / depth / circuit.n_qubits
        return 1.0 if normalised > 1.0 else normalised

    def _estimate_memory(self, circuit) -> int:
        """Bytes of a state vector plus a per-gate overhead, as an exact integer."""
        return (2 ** circuit.n_qubits) * _BYTES_PER_AMPLITUDE + len(circuit.gates) * _BYTES_PER_GATE

    def _compute_efficiency_metrics(self, circuit) -> dict:
        g, n, d = len(circuit.gates), circuit.n_qubits, circuit.depth
        return {
            "gates_per_qubit": g / n if n > 0 else 0.0,
            "gates_per_depth": g / d if d > 0 else 0.0,
            "depth_to_gates_ratio": d / g if g > 0 else 0.0,
            "sparsity": 1.0 - g / (n * d) if n * d > 0 else 0.0,
        }

    def suggest_optimizations(self, circuit) -> list[str]:
        analysis = self.analyze_circuit(circuit)
        usage = analysis["qubit_utilization"]
        distribution = analysis["gate_distribution"]
        hints = []
        if analysis["parallelism_score"] < 0.3:
            hints.append("Low parallelism detected. Consider reordering gates to increase parallel execution.")
        if usage["idle_qubits"] > 0:
            hints.append(f"{usage['idle_qubits']} idle qubits detected. Consider reducing circuit width.")
        if usage["utilization_uniformity"] < 0.5:
            hints.append("Uneven qubit utilization. Some qubits are used much more than others.")
        if analysis["efficiency"]["depth_to_gates_ratio"] > 0.5:
            hints.append("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations.")
        if distribution["two_qubit_gates"] > distribution["single_qubit_gates"]:
            hints.append("High ratio of two-qubit gates. These are typically more expensive to execute.")
        if analysis["memory_estimate"] > 10 ** 9:
            hints.append(f"Large memory requirement ({analysis['memory_estimate'] / 1e9:.2f} GB). "
                         f"Consider circuit splitting.")
        return hints

    def compare_circuits(self, circuit1, circuit2) -> dict:
        a1 = self.analyze_circuit(circuit1)
        a2 = self.analyze_circuit(circuit2)
        g1, g2, d1, d2 = a1["n_gates"], a2["n_gates"], a1["depth"], a2["depth"]
        return {
            "analysis1": a1,
            "analysis2": a2,
            "differences": {
                "gate_count_diff": g2 - g1,
                "depth_diff": d2 - d1,
                "memory_diff": a2["memory_estimate"] - a1["memory_estimate"],
                "parallelism_diff": a2["parallelism_score"] - a1["parallelism_score"],
                "gate_reduction_pct": (g1 - g2) * 100 / g1 if g1 > 0 else 0.0,
                "depth_reduction_pct": (d1 - d2) * 100 / d1 if d1 > 0 else 0.0,
            },
        }


def analyze_performance(circuit) -> dict:
    return SpeedInspector().analyze_circuit(circuit)
