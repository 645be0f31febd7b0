"""Which gates of a program commute, and programs rebuilt by exchanging or regrouping them.

`can_commute` knows a short, ordered list of rules; a pair no rule admits is reported as
not commuting, so False means only "not shown to commute". Gate parameters are ignored,
except the phases of GPI and GPI2, which decide whether two of them commute.
"""

from __future__ import annotations

import heapq
import math
from dataclasses import dataclass
from typing import Any

from tarnvale._args import check_int, check_type
from tarnvale._lowering import gate_number
from tarnvale.core.gate_program import Gate, GateProgram, GateType, gate_qubits
from tarnvale.optimization._rebuild import rebuild

pauli_gates = frozenset({GateType.X, GateType.Y, GateType.Z})
diagonal_gates = frozenset({GateType.Z, GateType.S, GateType.T, GateType.RZ, GateType.CZ})

# GPI(a) and GPI(b) commute iff e^{2i(a-b)} = 1; GPI2 likewise: a and b equal modulo pi.
_PHASED_GATES = frozenset({GateType.GPI, GateType.GPI2})
_PHASE_TOLERANCE = 1e-9


@dataclass
class CommutationRelation:
    gate1_idx: int
    gate2_idx: int
    commute: bool
    reason: str = ""


def _phase(gate: Gate) -> Any:
    params = gate.parameters
    return params["phi"] if params and "phi" in params else 0


def _phase_value(gate: Gate) -> float | None:
    """The gate's phase as the simulator reads it, or None when it is symbolic, no number, NaN or infinite."""
    try:
        return gate_number(gate, "phi", 0)
    except ValueError:
        return None


def _same_phase_modulo_pi(gate1: Gate, gate2: Gate) -> bool:
    if _phase(gate1) is _phase(gate2):
        return True
    value1, value2 = _phase_value(gate1), _phase_value(gate2)
    if value1 is None or value2 is None:
        return False
    return abs(math.remainder(value1 - value2, math.pi)) <= _PHASE_TOLERANCE


def can_commute(gate1: Gate, gate2: Gate) -> bool:
    """Whether the two gates may be applied in either order (rules in priority order)."""
    if not (gate_qubits(gate1) & gate_qubits(gate2)):
        return True
    type1, type2 = gate1.gate_type, gate2.gate_type
    targets1, targets2 = gate1.targets, gate2.targets
    if (targets1 == targets2 and type1 == type2 and len(targets1) == 1
            and not gate1.controls and not gate2.controls
            and (type1 not in _PHASED_GATES or _same_phase_modulo_pi(gate1, gate2))):
        return True
    if type1 in pauli_gates and type2 == type1 and targets1 == targets2:
        return True
    if type1 in diagonal_gates and type2 in diagonal_gates and set(targets1) == set(targets2):
        return True
    if type1 == GateType.CNOT and type2 == GateType.Z:
        return targets2[0] == targets1[0]
    if type1 == GateType.Z and type2 == GateType.CNOT:
        return targets1[0] == targets2[0]
    if type1 == GateType.CNOT and type2 == GateType.CNOT and targets1 == targets2:
        return True
    return False


class CommutationAnalyzer:
    """Answers commutation questions about one program, remembering every pair it examined."""

    def __init__(self, circuit: GateProgram):
        self.circuit = circuit
        self._commutation_cache: dict[tuple[int, int], bool] = {}

    def _check(self, idx1: int, idx2: int) -> bool:
        key = (idx1, idx2) if idx1 < idx2 else (idx2, idx1)
        answer = self._commutation_cache.get(key)
        if answer is None:
            gates = self.circuit.gates
            answer = can_commute(gates[idx1], gates[idx2])
            self._commutation_cache[key] = answer
        return answer

    def check_commutation(self, idx1: int, idx2: int) -> bool:
        return self._check(check_int(idx1, "idx1"), check_int(idx2, "idx2"))

    def analyze(self) -> list[CommutationRelation]:
        gates = self.circuit.gates
        n = len(gates)
        relations = []
        for i in range(n):
            for j in range(i + 1, n):
                commutes = self._check(i, j)
                relations.append(CommutationRelation(i, j, commutes,
                                                     self._get_commutation_reason(gates[i], gates[j], commutes)))
        return relations

    def find_commuting_window(self, gate_idx: int, direction: str = "forward") -> list[int]:
        gate_idx = check_int(gate_idx, "gate_idx")
        check_type(direction, "direction", str)
        if direction == "forward":
            candidates = range(gate_idx + 1, len(self.circuit.gates))
        else:
            candidates = range(gate_idx - 1, -1, -1)
        window = []
        for i in candidates:
            if not self._check(gate_idx, i):
                break
            window.append(i)
        return window

    def _get_commutation_reason(self, gate1: Gate, gate2: Gate, commutes: bool) -> str:
        if not commutes:
            return "Gates do not commute"
        if not (set(gate1.targets) & set(gate2.targets)):
            return "Disjoint qubit sets"
        if gate1.gate_type == gate2.gate_type:
            return "Same gate type on same qubits"
        return "Gates commute algebraically"


def _rebuild_alike(gate1: Gate, gate2: Gate) -> bool:
    """Whether the two gates become the same gate in a rebuilt program (controls and names are dropped)."""
    return (gate1.gate_type == gate2.gate_type and list(gate1.targets) == list(gate2.targets)
            and gate1.parameters == gate2.parameters)


def commute_gates(circuit: GateProgram, idx1: int, idx2: int) -> GateProgram:
    """A new program with the gates at `idx1` and `idx2` exchanged.

    Two gates that are not neighbours are exchanged only when both commute with every
    gate between them; otherwise the exchange would change what the program computes.
    Gates that rebuild alike (same type, targets and parameters) exchange freely: the
    result is the same program either way.
    """
    idx1, idx2 = check_int(idx1, "idx1"), check_int(idx2, "idx2")
    gates = list(circuit.gates)
    gate1, gate2 = gates[idx1], gates[idx2]
    if not can_commute(gate1, gate2):
        raise ValueError(f"Gates at indices {idx1} and {idx2} do not commute")
    if not _rebuild_alike(gate1, gate2):
        n = len(gates)
        low, high = sorted((idx1 % n, idx2 % n))
        for k in range(low + 1, high):
            if not (can_commute(gate1, gates[k]) and can_commute(gate2, gates[k])):
                raise ValueError(f"Gates at indices {idx1} and {idx2} cannot be exchanged: "
                                 f"the gate at index {k} between them does not commute with both")
    gates[idx1], gates[idx2] = gate2, gate1
    return rebuild(circuit, gates)


def reorder_commuting_gates(circuit: GateProgram, optimize_for: str = "depth") -> GateProgram:
    """A new program with the gates regrouped by commutation ("depth"), else in input order."""
    check_type(optimize_for, "optimize_for", str)
    gates = circuit.gates
    if optimize_for == "depth":
        return rebuild(circuit, [gates[i] for i in _commuting_groups_order(gates)])
    return rebuild(circuit, gates)


# Regrouping -----------------------------------------------------------------------
#
# The greedy sweep takes the first unplaced gate as a group leader and admits every later
# unplaced gate that commutes with all unplaced gates before it (the group's members and
# the gates it would overtake alike). Every gate before the leader is placed, so a gate's
# admission depends only on which of its non-commuting predecessors are still unplaced:
# it joins group 1 + (highest group among its non-commuting predecessors), or group 0.
# The sweep's output is the gates ordered by (group, index). Predecessors that share no
# qubit commute, so only each qubit's own history is consulted.


def _class_key(gate: Gate) -> tuple:
    """Gates with equal keys give the same answer under `can_commute` against any gate."""
    phase = None
    if gate.gate_type in _PHASED_GATES:
        value = _phase(gate)
        phase = value if type(value) in (int, float) else ("object", id(value))
    return (gate.gate_type, tuple(gate.targets), tuple(gate.controls or ()), phase)


class _QubitHistory:
    """The gates seen on one qubit, as classes with the highest group each has reached."""

    __slots__ = ("_best", "_heap", "_tick")

    def __init__(self) -> None:
        self._best: dict[tuple, tuple[int, Gate]] = {}
        self._heap: list[tuple[int, int, tuple]] = []  # (-group, tick, key); stale entries dropped lazily
        self._tick = 0

    def add(self, key: tuple, group: int, gate: Gate) -> None:
        best = self._best.get(key)
        if best is None or group > best[0]:
            self._best[key] = (group, gate)
            heapq.heappush(self._heap, (-group, self._tick, key))
            self._tick += 1

    def highest_blocking_group(self, gate: Gate) -> int:
        """The highest group among the classes that do not commute with `gate`, or -1.

        Classes are visited from the highest group down; only classes that commute with
        `gate` are passed over, so the visit is short.
        """
        heap, visited, answer = self._heap, [], -1
        while heap:
            entry = heapq.heappop(heap)
            group, representative = self._best[entry[2]]
            if group != -entry[0]:
                continue
            visited.append(entry)
            if not can_commute(gate, representative):
                answer = group
                break
        for entry in visited:
            heapq.heappush(heap, entry)
        return answer


def _commuting_groups_order(gates: list[Gate]) -> list[int]:
    histories: dict[Any, _QubitHistory] = {}
    groups = []
    for gate in gates:
        qubits = gate_qubits(gate)
        group = 0
        for q in qubits:
            history = histories.get(q)
            if history is not None:
                group = max(group, history.highest_blocking_group(gate) + 1)
        groups.append(group)
        key = _class_key(gate)
        for q in qubits:
            history = histories.get(q)
            if history is None:
                history = histories[q] = _QubitHistory()
            history.add(key, group, gate)
    return sorted(range(len(gates)), key=groups.__getitem__)
