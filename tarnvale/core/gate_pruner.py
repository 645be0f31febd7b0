"""Strategy optimiser for gate programs.

`GatePruner` runs one named pass over a `GateProgram` and records gate counts and
depths before and after. Every pass builds a new program: gates that survive are the
input's own `Gate` objects, only merged or rewritten gates are new, and the new
program gets a shallow copy of the input's parameter table so symbolic parameters
stay shared, and its metadata and other attributes. Loading this module gives every
`GateProgram` an `optimize` method.
"""

from __future__ import annotations

import heapq
from dataclasses import dataclass
from typing import Optional

import numpy as np  # noqa: F401  (the module needs numpy present, like its peers)

from tarnvale._args import check_type
from tarnvale._lowering import gate_number
from tarnvale.core.gate_program import Gate, GateProgram, GateType, _is_unbound, gate_qubits
# The module, not its name: the helper imports the gate program, which may be loading this index.
from tarnvale.optimization import _rebuild

_SELF_INVERSE = frozenset({GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.CNOT, GateType.SWAP})
_ROTATIONS = frozenset({GateType.RX, GateType.RY, GateType.RZ})
_DIAGONAL = frozenset({GateType.Z, GateType.RZ, GateType.S, GateType.T})


@dataclass
class OptimizationMetrics:
    """Gate counts and depths of one optimisation, before and after."""

    original_gate_count: int
    optimized_gate_count: int
    original_depth: int
    optimized_depth: int
    gates_removed: int
    gates_added: int

    @property
    def gate_reduction_percent(self) -> float:
        if self.original_gate_count == 0:
            return 0.0
        return (self.original_gate_count - self.optimized_gate_count) * 100 / self.original_gate_count

    @property
    def depth_reduction_percent(self) -> float:
        if self.original_depth == 0:
            return 0.0
        return (self.original_depth - self.optimized_depth) * 100 / self.original_depth

    def __repr__(self) -> str:
        return (f"OptimizationMetrics(\n"
                f"  Gates: {self.original_gate_count} → {self.optimized_gate_count} "
                f"({self.gate_reduction_percent:.1f}% reduction)\n"
                f"  Depth: {self.original_depth} → {self.optimized_depth} "
                f"({self.depth_reduction_percent:.1f}% reduction)\n"
                f"  Changes: -{self.gates_removed} gates, +{self.gates_added} gates\n"
                f")")


def _check_strategy(strategy, target_backend) -> None:
    check_type(strategy, "strategy", str)
    check_type(target_backend, "target_backend", str, optional=True)


def _has_value(value) -> bool:
    """Whether an angle has a value to sum: a symbol does not, and neither does a missing angle."""
    return value is not None and not _is_unbound(value)


class GatePruner:
    """Optimises gate programs with one named strategy and keeps the last run's metrics."""

    _PASSES = {
        "basic": "_basic_optimization",
        "aggressive": "_aggressive_optimization",
        "ionq_native": "_ionq_native_optimization",
        "depth": "_depth_optimization",
        "gate_count": "_gate_count_optimization",
    }

    def __init__(self, strategy: str = "auto", target_backend: Optional[str] = None):
        _check_strategy(strategy, target_backend)
        self.strategy = strategy
        self.target_backend = target_backend
        self.metrics: Optional[OptimizationMetrics] = None

    # Entry points ------------------------------------------------------------

    def optimize(self, circuit: GateProgram) -> GateProgram:
        original_count = len(circuit.gates)
        original_depth = circuit.depth

        name = self._auto_select_strategy() if self.strategy == "auto" else self.strategy
        if name == "none":
            result = circuit.copy()
        elif name in self._PASSES:
            result = getattr(self, self._PASSES[name])(circuit)
        else:
            raise ValueError(f"Unknown optimization strategy: {name}")

        optimized_count = len(result.gates)
        self.metrics = OptimizationMetrics(
            original_gate_count=original_count,
            optimized_gate_count=optimized_count,
            original_depth=original_depth,
            optimized_depth=result.depth,
            gates_removed=max(original_count - optimized_count, 0),
            gates_added=max(optimized_count - original_count, 0),
        )
        return result

    def get_metrics(self) -> Optional[OptimizationMetrics]:
        return self.metrics

    def _auto_select_strategy(self) -> str:
        if self.target_backend is None:
            return "basic"
        backend = self.target_backend.lower()
        if "ionq" in backend:
            return "ionq_native"
        if "simulator" in backend or "local" in backend:
            return "aggressive"
        return "basic"

    # Basic pass: one sweep over neighbours ---------------------------------------

    @staticmethod
    def _empty_like(circuit: GateProgram) -> GateProgram:
        return _rebuild.empty_like(circuit)

    def _basic_optimization(self, circuit: GateProgram) -> GateProgram:
        result = self._empty_like(circuit)
        gates = list(circuit.gates)
        i = 0
        while i < len(gates):
            if i + 1 < len(gates):
                if self._gates_cancel(gates[i], gates[i + 1]):
                    i += 2
                    continue
                merged = self._try_merge_rotations(gates[i], gates[i + 1])
                if merged is not None:
                    result.gates.append(merged)
                    i += 2
                    continue
            result.gates.append(gates[i])
            i += 1
        return result

    def _gates_cancel(self, gate1: Gate, gate2: Gate) -> bool:
        if gate1.targets != gate2.targets:
            return False
        return gate1.gate_type == gate2.gate_type and gate1.gate_type in _SELF_INVERSE

    def _try_merge_rotations(self, gate1: Gate, gate2: Gate) -> Optional[Gate]:
        if gate1.gate_type != gate2.gate_type or gate1.targets != gate2.targets:
            return None
        if gate1.gate_type not in _ROTATIONS:
            return None
        if gate1.parameters is None or gate2.parameters is None:
            return None
        if not (_has_value(gate1.parameters.get("angle")) and _has_value(gate2.parameters.get("angle"))):
            return None
        # Read as the lowering reads them: a bound or wrapped number is its value, and a NaN or infinite
        # one is refused rather than summed into another (inf + -inf is NaN).
        angle = gate_number(gate1, "angle") + gate_number(gate2, "angle")
        # A list of its own, so the merged gate shares nothing mutable with the input.
        return Gate(gate_type=gate1.gate_type, targets=list(gate1.targets), parameters={"angle": angle})

    # Aggressive pass ---------------------------------------------------------------

    def _aggressive_optimization(self, circuit: GateProgram) -> GateProgram:
        result = self._basic_optimization(circuit)
        result = self._apply_gate_patterns(result)
        result = self._commute_gates(result)
        return GatePruner(strategy="basic").optimize(result)

    def _apply_gate_patterns(self, circuit: GateProgram) -> GateProgram:
        """H, CNOT, H on the CNOT's target becomes one CZ."""
        result = self._empty_like(circuit)
        gates = list(circuit.gates)
        i = 0
        while i < len(gates):
            if i + 2 < len(gates) and self._is_h_cnot_h(gates[i], gates[i + 1], gates[i + 2]):
                result.add_gate(GateType.CZ, targets=list(gates[i + 1].targets))
                i += 3
                continue
            result.gates.append(gates[i])
            i += 1
        return result

    @staticmethod
    def _is_h_cnot_h(first: Gate, middle: Gate, last: Gate) -> bool:
        if first.gate_type != GateType.H or middle.gate_type != GateType.CNOT or last.gate_type != GateType.H:
            return False
        target = [middle.targets[1]]
        return first.targets == target and last.targets == target

    def _can_commute(self, gate1: Gate, gate2: Gate) -> bool:
        qubits1 = gate_qubits(gate1)
        qubits2 = gate_qubits(gate2)
        if not qubits1 & qubits2:
            return True
        return qubits1 == qubits2 and gate1.gate_type in _DIAGONAL and gate2.gate_type in _DIAGONAL

    def _commute_gates(self, circuit: GateProgram) -> GateProgram:
        """Regroups the program so that gates on the same qubits come together.

        Gates that share a qubit keep their relative order; among the gates free to
        go next, the one on the lowest qubits goes first (ties by position). Such an
        order is reachable by exchanging neighbours on disjoint qubits only, which
        `_can_commute` always accepts, and it never separates two neighbours on the
        same qubits, so the basic pass that follows loses no cancellation. Linear in
        the gates up to the heap's logarithm, with no repeated sweeps.
        """
        result = self._empty_like(circuit)
        gates = list(circuit.gates)
        qubit_sets = [gate_qubits(gate) for gate in gates]
        successors: list[list[int]] = [[] for _ in gates]
        waiting = [0] * len(gates)
        last_on: dict = {}
        for index, qubits in enumerate(qubit_sets):
            for before in {last_on[q] for q in qubits if q in last_on}:
                successors[before].append(index)
                waiting[index] += 1
            for q in qubits:
                last_on[q] = index

        ready = [(sorted(qubit_sets[i]), i) for i in range(len(gates)) if waiting[i] == 0]
        heapq.heapify(ready)
        order: list[Gate] = []
        while ready:
            _, index = heapq.heappop(ready)
            order.append(gates[index])
            for after in successors[index]:
                waiting[after] -= 1
                if waiting[after] == 0:
                    heapq.heappush(ready, (sorted(qubit_sets[after]), after))
        result.gates = order
        return result

    # Target strategies -------------------------------------------------------------

    def _ionq_native_optimization(self, circuit: GateProgram) -> GateProgram:
        from tarnvale.core.format_bridges import IonQNativeConverter

        result = self._basic_optimization(circuit)
        # Converting proves the program has a native form; the form itself is not kept.
        IonQNativeConverter.to_ionq_native(result, optimize=True)
        return result

    def _depth_optimization(self, circuit: GateProgram) -> GateProgram:
        return self._parallelize_gates(self._aggressive_optimization(circuit))

    def _parallelize_gates(self, circuit: GateProgram) -> GateProgram:
        result = self._empty_like(circuit)
        result.gates = list(circuit.gates)
        return result

    def _gate_count_optimization(self, circuit: GateProgram) -> GateProgram:
        return self._aggressive_optimization(circuit)


def optimize(circuit: GateProgram, strategy: str = "auto",
             target_backend: Optional[str] = None) -> tuple[GateProgram, OptimizationMetrics]:
    """Optimise `circuit` and return the new program with its metrics."""
    pruner = GatePruner(strategy=strategy, target_backend=target_backend)
    result = pruner.optimize(circuit)
    return result, pruner.get_metrics()


def _add_optimize_method() -> None:
    def optimize_circuit(self, strategy: str = "auto", target_backend: Optional[str] = None) -> GateProgram:
        return GatePruner(strategy=strategy, target_backend=target_backend).optimize(self)

    GateProgram.optimize = optimize_circuit


_add_optimize_method()
