"""Simplifies IonQ JSON circuits as training advances: merge rotations, drop identities, prune.

"Depth" here is the number of gate entries; no layering is computed. The caller's dict,
gate list and gate entries are never changed: kept entries are handed on as they are,
merged ones are shallow copies. The result keeps the circuit's "gateset".
"""

from __future__ import annotations

import logging
import math
from dataclasses import dataclass
from typing import Any, Optional

from tarnvale._args import check_bool, check_float, check_int, check_type
from tarnvale._lowering import _ionq_number

logger = logging.getLogger(__name__)

_MERGED = ("rx", "ry", "rz")
_IDENTITY_CANDIDATES = ("rx", "ry", "rz", "p")
_ENTANGLING = ("cnot", "cz", "swap", "ms")
_FULL_TURN = 2 * math.pi


@dataclass
class CircuitOptimizationResult:
    original_depth: int
    optimized_depth: int
    original_gate_count: int
    optimized_gate_count: int
    optimization_time_ms: float
    techniques_applied: list[str]


def _has_control(gate: dict) -> bool:
    # A controlled rotation is another gate: C-RX(2π) is Z on the control, not the identity,
    # and it must not merge with an uncontrolled rotation on its target.
    return gate.get("control") is not None or bool(gate.get("controls"))


def _rotation(gate: dict) -> float:
    # Read as the IonQ lowering reads it: a missing rotation is an error, not the identity that
    # would be removed, and numeric text is its number.
    return _ionq_number(gate, "rotation")


def _target_key(gate: dict) -> Any:
    """The rotation's target list: "target" 0 and "targets" [0] are the same qubit."""
    target = gate.get("target")
    if target is not None:
        return (target,)
    targets = gate.get("targets")
    if targets is None:
        return None
    targets[0]  # an empty list names no qubit
    return tuple(targets)


class PhaseSimplifier:
    """Target depth from the training phase; merging, identity removal and pruning passes."""

    def __init__(
        self,
        initial_depth: int = 4,
        min_depth: int = 2,
        adaptation_schedule: str = "linear",
        enable_gate_merging: bool = True,
        enable_identity_removal: bool = True,
        enable_entanglement_pruning: bool = True,
        identity_threshold: float = 1e-6,
    ):
        initial_depth = check_int(initial_depth, "initial_depth")
        min_depth = check_int(min_depth, "min_depth")
        check_type(adaptation_schedule, "adaptation_schedule", str)
        identity_threshold = check_float(identity_threshold, "identity_threshold")
        self.initial_depth = initial_depth
        self.min_depth = min_depth
        self.adaptation_schedule = adaptation_schedule
        self.enable_gate_merging = check_bool(enable_gate_merging)
        self.enable_identity_removal = check_bool(enable_identity_removal)
        self.enable_entanglement_pruning = check_bool(enable_entanglement_pruning)
        self.identity_threshold = identity_threshold
        self.current_depth = initial_depth
        logger.info(f"Initialized phase simplifier: depth {initial_depth}→{min_depth}, schedule={adaptation_schedule}")

    def get_depth_for_epoch(self, epoch: int, total_epochs: int) -> int:
        epoch = check_int(epoch, "epoch")
        total_epochs = check_int(total_epochs, "total_epochs")
        progress = epoch / max(total_epochs, 1)
        schedule = self.adaptation_schedule
        if schedule == "exponential":
            depth = self.min_depth + (self.initial_depth - self.min_depth) * math.exp(-3 * progress)
        elif schedule == "step":
            if progress < 0.3:
                depth = self.initial_depth
            elif progress < 0.7:
                depth = (self.initial_depth + self.min_depth) / 2
            else:
                depth = self.min_depth
        else:
            if schedule != "linear":
                logger.warning(f"Unknown schedule '{schedule}', using linear")
            depth = self.initial_depth - (self.initial_depth - self.min_depth) * progress
        self.current_depth = int(math.ceil(depth))
        return self.current_depth

    def optimize_circuit(
        self,
        circuit: dict,
        target_depth: Optional[int] = None,
        epoch: Optional[int] = None,
        total_epochs: Optional[int] = None,
    ) -> dict:
        check_type(circuit, "circuit", dict)
        target_depth = check_int(target_depth, "target_depth", optional=True)
        epoch = check_int(epoch, "epoch", optional=True)
        total_epochs = check_int(total_epochs, "total_epochs", optional=True)
        if target_depth is None:
            if epoch is not None and total_epochs is not None:
                target_depth = self.get_depth_for_epoch(epoch, total_epochs)
            else:
                target_depth = self.current_depth
        gates = circuit.get("circuit", [])
        original_depth = original_gate_count = len(gates)
        techniques_applied: list[str] = []
        if self.enable_gate_merging:
            gates = self._merge_rotations(gates)
            techniques_applied.append("gate_merging")
        if self.enable_identity_removal:
            gates = self._remove_identity_gates(gates, self.identity_threshold)
            techniques_applied.append("identity_removal")
        depth = self._compute_depth(gates)
        if self.enable_entanglement_pruning and depth > target_depth:
            gates = self._prune_entanglement(gates, target_depth)
            techniques_applied.append("entanglement_pruning")
        optimized_depth = self._compute_depth(gates)
        logger.debug(
            f"Circuit optimization: {original_depth}→{optimized_depth} depth, "
            f"{original_gate_count}→{len(gates)} gates, techniques={techniques_applied}"
        )
        # The gate set says how the entries read (native gates take turns, QIS gates radians).
        gateset = {"gateset": circuit["gateset"]} if "gateset" in circuit else {}
        return {"qubits": circuit.get("qubits", 0), **gateset, "circuit": gates}

    def _merge_rotations(self, gates: list) -> list:
        check_type(gates, "gates", list)
        if len(gates) <= 1:
            return gates
        merged = []
        i = 0
        n = len(gates)
        while i < n:
            gate = gates[i]
            name = gate.get("gate", "")
            if name not in _MERGED or _has_control(gate):
                merged.append(gate)
                i += 1
                continue
            key = _target_key(gate)
            total = _rotation(gate)
            j = i + 1
            while j < n:
                other = gates[j]
                if other.get("gate", "") != name or _has_control(other) or _target_key(other) != key:
                    break
                total += _rotation(other)
                j += 1
            copy = dict(gate)
            copy["rotation"] = total % _FULL_TURN
            merged.append(copy)
            i = j
        return merged

    def _remove_identity_gates(self, gates: list, threshold: float) -> list:
        check_type(gates, "gates", list)
        threshold = check_float(threshold, "threshold")
        kept = []
        for gate in gates:
            if gate.get("gate", "") not in _IDENTITY_CANDIDATES or _has_control(gate):
                kept.append(gate)
                continue
            r = abs(_rotation(gate)) % _FULL_TURN
            if r < threshold or r > _FULL_TURN - threshold:
                continue
            kept.append(gate)
        return kept

    def _prune_entanglement(self, gates: list, target_depth: int) -> list:
        check_type(gates, "gates", list)
        target_depth = check_int(target_depth, "target_depth")
        current_depth = self._compute_depth(gates)
        if current_depth <= target_depth:
            return gates
        entangling_indices = [i for i, gate in enumerate(gates) if gate.get("gate", "") in _ENTANGLING]
        if not entangling_indices:
            return gates
        gates_to_remove = current_depth - target_depth
        if len(entangling_indices) < 3 or gates_to_remove <= 0:
            return gates
        middle_indices = entangling_indices[1:-1]
        remove_count = min(gates_to_remove, len(middle_indices))
        step = len(middle_indices) / max(1, remove_count)
        to_remove = set()
        for i in range(remove_count):
            idx = int(i * step)
            if idx < len(middle_indices):
                to_remove.add(middle_indices[idx])
        return [gate for i, gate in enumerate(gates) if i not in to_remove]

    def _compute_depth(self, gates: list) -> int:
        check_type(gates, "gates", list)
        return len(gates)

    def get_statistics(self) -> dict[str, Any]:
        return {
            "current_depth": self.current_depth,
            "min_depth": self.min_depth,
            "initial_depth": self.initial_depth,
            "adaptation_schedule": self.adaptation_schedule,
            "optimizations_enabled": {
                "gate_merging": self.enable_gate_merging,
                "identity_removal": self.enable_identity_removal,
                "entanglement_pruning": self.enable_entanglement_pruning,
            },
        }
