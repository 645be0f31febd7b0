"""Finding and applying gate fusions: inverse pairs, rotation runs and single-qubit runs.

A run collects the one-target gates on one qubit and passes over gates that do not touch
that qubit. Applying a fusion keeps the program's computation: an inverse pair leaves
the program, a run of rotations about one axis becomes one rotation by the sum of its
members' angles, placed at the first member, and the gates the run passed over stay
where they are. A run that mixes gate kinds has no single equivalent gate and is left
as it is.
"""

from __future__ import annotations

from bisect import bisect_right
from dataclasses import dataclass
from typing import Any, Callable, Iterable

import numpy as np  # noqa: F401  (the module needs numpy present, like its peers)

from tarnvale._args import check_int, check_type
from tarnvale.core.gate_program import Gate, GateProgram, GateType, gate_qubits
from tarnvale.optimization._rebuild import rebuild, rotation_angle

_ROTATIONS = frozenset({GateType.RX, GateType.RY, GateType.RZ})
_INVERSE_PAIRS = ((GateType.X, GateType.X), (GateType.Y, GateType.Y), (GateType.Z, GateType.Z),
                  (GateType.H, GateType.H), (GateType.CNOT, GateType.CNOT), (GateType.SWAP, GateType.SWAP))
_CANCEL = "Cancel inverse gates"

# Later gates touching a qubit after a position, in order: (qubit, position) -> indices.
_Following = Callable[[Any, int], Iterable[int]]


@dataclass
class FusionOpportunity:
    start_idx: int
    end_idx: int
    gate_types: list[GateType]
    qubits: list[int]
    description: str
    savings: int


def _touches(gate: Gate, q: Any) -> bool:
    return q in gate.targets or bool(gate.controls and q in gate.controls)


def _scan_following(gates: list[Gate]) -> _Following:
    """Walks the list itself: for one call of a finder."""
    def following(q: Any, position: int) -> Iterable[int]:
        return (j for j in range(position + 1, len(gates)) if _touches(gates[j], q))
    return following


def _indexed_following(gates: list[Gate]) -> _Following:
    """Each qubit's gate indices, built once: a whole scan then only visits gates on the run's qubit."""
    on_qubit: dict[Any, list[int]] = {}
    for index, gate in enumerate(gates):
        for q in gate_qubits(gate):
            on_qubit.setdefault(q, []).append(index)

    def following(q: Any, position: int) -> Iterable[int]:
        indices = on_qubit.get(q, ())
        start = bisect_right(indices, position)
        return (indices[k] for k in range(start, len(indices)))
    return following


def _inverse_pair(gates: list[Gate], s: int) -> FusionOpportunity | None:
    if s >= len(gates) - 1:
        return None
    first, second = gates[s], gates[s + 1]
    for type1, type2 in _INVERSE_PAIRS:
        if first.gate_type == type1 and second.gate_type == type2 and first.targets == second.targets:
            return FusionOpportunity(start_idx=s, end_idx=s + 1, gate_types=[type1, type2], qubits=first.targets,
                                     description=_CANCEL, savings=2)
    return None


def _run_members(gates: list[Gate], s: int, q: Any, is_member: Callable[[Gate], bool],
                 following: _Following) -> list[int]:
    members = [s]
    for j in following(q, s):
        if not is_member(gates[j]):
            break  # touches q without being a member
        members.append(j)
    return members


def _rotation_sequence(gates: list[Gate], s: int, following: _Following) -> FusionOpportunity | None:
    if s >= len(gates):
        return None
    first = gates[s]
    if first.gate_type not in _ROTATIONS:
        return None
    rotation, q = first.gate_type, first.targets[0]
    members = _run_members(
        gates, s, q, lambda g: g.gate_type == rotation and len(g.targets) == 1 and g.targets[0] == q, following)
    n = len(members)
    if n < 2:
        return None
    return FusionOpportunity(start_idx=s, end_idx=members[-1], gate_types=[rotation] * n, qubits=[q],
                             description=f"Combine {n} {rotation} rotations", savings=n - 1)


def _single_qubit_sequence(gates: list[Gate], s: int, following: _Following) -> FusionOpportunity | None:
    if s >= len(gates):
        return None
    first = gates[s]
    if len(first.targets) != 1:
        return None
    q = first.targets[0]
    members = _run_members(gates, s, q, lambda g: len(g.targets) == 1 and g.targets[0] == q, following)
    n = len(members)
    if n < 2:
        return None
    return FusionOpportunity(start_idx=s, end_idx=members[-1], gate_types=[gates[j].gate_type for j in members],
                             qubits=[q], description=f"Fuse {n} single-qubit gates", savings=n - 1)


def _fusion_plan(opportunity: FusionOpportunity, gates: list[Gate]) -> tuple[list[int], Gate | None] | None:
    """The positions an opportunity removes and the gate that takes their place.

    None when applying it would change the program: its span covers nothing, or its gates
    form no inverse pair and no run of rotations about one axis on one qubit that no other
    gate in the span touches.
    """
    start, end = opportunity.start_idx, opportunity.end_idx
    if end < start or start >= len(gates):
        return None
    if start < 0 or end >= len(gates):
        raise IndexError(f"Fusion opportunity spans gates {start} to {end}, "
                         f"outside the program's {len(gates)} gates")
    first = gates[start]
    if first.gate_type in _ROTATIONS and len(first.targets) == 1:
        q = first.targets[0]
        members = [start]
        for j in range(start + 1, end + 1):
            gate = gates[j]
            if len(gate.targets) == 1 and gate.targets[0] == q and gate.gate_type == first.gate_type:
                members.append(j)
            elif _touches(gate, q):
                return None
        total = 0
        for j in members:
            total = total + rotation_angle(gates[j])
        return members, Gate(gate_type=first.gate_type, targets=first.targets, parameters={"angle": total})
    if opportunity.description == _CANCEL and end == start + 1:
        pair = _inverse_pair(gates, start)
        if pair is not None:
            return [start, end], None
    return None


class GateFuser:
    """Finds and applies fusions in one program, read afresh on every call."""

    def __init__(self, circuit: GateProgram):
        self.circuit = circuit

    def find_fusion_opportunities(self) -> list[FusionOpportunity]:
        gates = self.circuit.gates
        following = _indexed_following(gates)
        opportunities = []
        i = 0
        while i < len(gates):
            found = (_inverse_pair(gates, i) or _rotation_sequence(gates, i, following)
                     or _single_qubit_sequence(gates, i, following))
            if found is None:
                i += 1
            else:
                opportunities.append(found)
                i = found.end_idx + 1
        return opportunities

    def _find_inverse_pair(self, start_idx: int) -> FusionOpportunity | None:
        return _inverse_pair(self.circuit.gates, check_int(start_idx, "start_idx"))

    def _find_rotation_sequence(self, start_idx: int) -> FusionOpportunity | None:
        gates = self.circuit.gates
        return _rotation_sequence(gates, check_int(start_idx, "start_idx"), _scan_following(gates))

    def _find_single_qubit_sequence(self, start_idx: int) -> FusionOpportunity | None:
        gates = self.circuit.gates
        return _single_qubit_sequence(gates, check_int(start_idx, "start_idx"), _scan_following(gates))

    def apply_fusions(self, opportunities: list[FusionOpportunity] | None = None) -> GateProgram:
        """A new program with the opportunities applied, or the fuser's own program when none applies.

        Opportunities are taken by rising start (equal starts in the given order); one that
        would change the program, or that shares a gate with one already taken, is left out.
        """
        check_type(opportunities, "opportunities", list, optional=True)
        if opportunities is None:
            opportunities = self.find_fusion_opportunities()
        gates = list(self.circuit.gates)
        removed: set[int] = set()
        placed: dict[int, Gate | None] = {}
        for opportunity in sorted(opportunities, key=lambda o: o.start_idx):
            plan = _fusion_plan(opportunity, gates)
            if plan is None or not removed.isdisjoint(plan[0]):
                continue
            members, fused = plan
            removed.update(members)
            placed[members[0]] = fused
        if not removed:
            return self.circuit

        # A removed gate gives way to the gate its fusion places there, if any.
        kept = [placed.get(index) if index in removed else gate for index, gate in enumerate(gates)]
        return rebuild(self.circuit, [gate for gate in kept if gate is not None])

    def _create_fused_gate(self, opportunity: FusionOpportunity) -> Gate | None:
        """The gate that replaces an opportunity's members; None for an inverse pair."""
        gates = self.circuit.gates
        if opportunity.end_idx >= opportunity.start_idx and not 0 <= opportunity.start_idx < len(gates):
            raise IndexError(f"Fusion opportunity starts at gate {opportunity.start_idx}, "
                             f"outside the program's {len(gates)} gates")
        plan = _fusion_plan(opportunity, gates)
        if plan is None:
            raise ValueError(f"Gates {opportunity.start_idx} to {opportunity.end_idx} have no equivalent "
                             f"fused gate")
        return plan[1]


def fuse_single_qubit_gates(circuit: GateProgram) -> GateProgram:
    fuser = GateFuser(circuit)
    return fuser.apply_fusions([o for o in fuser.find_fusion_opportunities() if "single-qubit" in o.description])


def fuse_rotation_gates(circuit: GateProgram) -> GateProgram:
    fuser = GateFuser(circuit)
    return fuser.apply_fusions([o for o in fuser.find_fusion_opportunities()
                                if "rotation" in o.description.lower()])


def identify_fusion_opportunities(circuit: GateProgram) -> list[FusionOpportunity]:
    return GateFuser(circuit).find_fusion_opportunities()
