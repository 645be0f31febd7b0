"""Rewriting gate programs into a device's native gate set.

Each gate kind has a few known rewrites into other kinds, each equal to the gate up
to a global phase. For a given native set the decomposer picks, per kind, the rewrite
that ends in the fewest native gates (a shortest-path search over the rewrite table),
then expands every gate of a program along those choices. A rewrite that only passes
an angle through keeps symbolic parameters; one that must compute with an angle
(negate, halve, double it) needs a number.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional

from tarnvale._args import check_type
from tarnvale._lowering import gate_number
from tarnvale.core import Gate, GateProgram, GateType, Parameter
from tarnvale.core.gate_program import _is_unbound
from tarnvale.optimization._rebuild import empty_like

_PI = math.pi
_MS_DEFAULT_ANGLE = _PI / 4
_DEFAULTS: dict[tuple[GateType, str], Any] = {
    (GateType.GPI, "phi"): 0,
    (GateType.GPI2, "phi"): 0,
    (GateType.MS, "phi0"): 0,
    (GateType.MS, "phi1"): 0,
    (GateType.MS, "angle"): _MS_DEFAULT_ANGLE,
}


@dataclass(frozen=True)
class _Angle:
    """An angle of a rewritten part: `scale` times the parent's `key` plus `offset`."""

    key: str
    scale: float = 1.0
    offset: float = 0.0
    optional: bool = False  # the part is left out when the angle comes to exactly 0

    @property
    def passes_through(self) -> bool:
        return self.scale == 1.0 and self.offset == 0.0


@dataclass(frozen=True)
class _Part:
    gate_type: GateType
    qubits: tuple[int, ...]  # positions in the parent gate's targets
    parameters: tuple[tuple[str, Any], ...] = ()  # key -> constant or _Angle


# What `_part_parameters` gives for a part that is left out.
_SKIP = object()


def _part(kind: str, *qubits: int, **parameters: Any) -> _Part:
    return _Part(GateType[kind], qubits, tuple(parameters.items()))


_THETA = _Angle("angle")

# Gate kind -> its rewrites, each a list of parts in the order they are applied.
_RULES: dict[GateType, list[list[_Part]]] = {
    GateType.X: [
        [_part("RX", 0, angle=_PI)],
        [_part("GPI", 0, phi=0.0)],
        [_part("H", 0), _part("Z", 0), _part("H", 0)],
        [_part("Z", 0), _part("Y", 0)],
    ],
    GateType.Y: [
        [_part("RY", 0, angle=_PI)],
        [_part("GPI", 0, phi=_PI / 2)],
        [_part("Z", 0), _part("X", 0)],
    ],
    GateType.Z: [
        [_part("RZ", 0, angle=_PI)],
        [_part("S", 0), _part("S", 0)],
        [_part("H", 0), _part("X", 0), _part("H", 0)],
        [_part("X", 0), _part("Y", 0)],
    ],
    GateType.S: [
        [_part("RZ", 0, angle=_PI / 2)],
        [_part("T", 0), _part("T", 0)],
    ],
    GateType.T: [
        [_part("RZ", 0, angle=_PI / 4)],
    ],
    GateType.H: [
        [_part("Z", 0), _part("RY", 0, angle=_PI / 2)],
        [_part("RY", 0, angle=_PI / 2), _part("X", 0)],
        [_part("RZ", 0, angle=_PI / 2), _part("RX", 0, angle=_PI / 2), _part("RZ", 0, angle=_PI / 2)],
        [_part("GPI2", 0, phi=_PI / 2), _part("GPI", 0, phi=0.0)],
        [_part("S", 0), _part("GPI2", 0, phi=0.0), _part("S", 0)],
    ],
    GateType.RX: [
        [_part("H", 0), _part("RZ", 0, angle=_THETA), _part("H", 0)],
        [_part("RZ", 0, angle=_PI / 2), _part("RY", 0, angle=_THETA), _part("RZ", 0, angle=-_PI / 2)],
    ],
    GateType.RY: [
        [_part("RZ", 0, angle=-_PI / 2), _part("RX", 0, angle=_THETA), _part("RZ", 0, angle=_PI / 2)],
        [_part("RX", 0, angle=_PI / 2), _part("RZ", 0, angle=_THETA), _part("RX", 0, angle=-_PI / 2)],
    ],
    GateType.RZ: [
        [_part("H", 0), _part("RX", 0, angle=_THETA), _part("H", 0)],
        [_part("RX", 0, angle=-_PI / 2), _part("RY", 0, angle=_THETA), _part("RX", 0, angle=_PI / 2)],
        [_part("GPI", 0, phi=0.0), _part("GPI", 0, phi=_Angle("angle", scale=0.5))],
    ],
    # cos φ X + sin φ Y = RZ(2φ) X up to phase; GPI2(φ) = RZ(φ) RX(π/2) RZ(-φ).
    GateType.GPI: [
        [_part("X", 0), _part("RZ", 0, angle=_Angle("phi", scale=2.0, optional=True))],
    ],
    GateType.GPI2: [
        [_part("RZ", 0, angle=_Angle("phi", scale=-1.0, optional=True)), _part("RX", 0, angle=_PI / 2),
         _part("RZ", 0, angle=_Angle("phi", optional=True))],
    ],
    GateType.CNOT: [
        [_part("H", 1), _part("CZ", 0, 1), _part("H", 1)],
        [_part("RY", 0, angle=_PI / 2), _part("MS", 0, 1, angle=_PI / 2), _part("RX", 0, angle=-_PI / 2),
         _part("RX", 1, angle=-_PI / 2), _part("RY", 0, angle=-_PI / 2)],
    ],
    GateType.CZ: [
        [_part("H", 1), _part("CNOT", 0, 1), _part("H", 1)],
    ],
    GateType.SWAP: [
        [_part("CNOT", 0, 1), _part("CNOT", 1, 0), _part("CNOT", 0, 1)],
    ],
    # exp(-iθ/2 σφ0⊗σφ1): turn both phases to X, an XX rotation as H-conjugated ZZ, turn back.
    GateType.MS: [
        [_part("RZ", 0, angle=_Angle("phi0", scale=-1.0, optional=True)),
         _part("RZ", 1, angle=_Angle("phi1", scale=-1.0, optional=True)),
         _part("H", 0), _part("H", 1), _part("CNOT", 0, 1), _part("RZ", 1, angle=_THETA), _part("CNOT", 0, 1),
         _part("H", 0), _part("H", 1),
         _part("RZ", 0, angle=_Angle("phi0", optional=True)), _part("RZ", 1, angle=_Angle("phi1", optional=True))],
    ],
    # Toffoli with T† written as RZ(-π/4), or as Z S T where no rotation is native.
    GateType.CCX: [
        [_part("H", 2), _part("CNOT", 1, 2), _part("RZ", 2, angle=-_PI / 4), _part("CNOT", 0, 2), _part("T", 2),
         _part("CNOT", 1, 2), _part("RZ", 2, angle=-_PI / 4), _part("CNOT", 0, 2), _part("T", 1), _part("T", 2),
         _part("H", 2), _part("CNOT", 0, 1), _part("T", 0), _part("RZ", 1, angle=-_PI / 4), _part("CNOT", 0, 1)],
        [_part("H", 2), _part("CNOT", 1, 2), _part("Z", 2), _part("S", 2), _part("T", 2), _part("CNOT", 0, 2),
         _part("T", 2), _part("CNOT", 1, 2), _part("Z", 2), _part("S", 2), _part("T", 2), _part("CNOT", 0, 2),
         _part("T", 1), _part("T", 2), _part("H", 2), _part("CNOT", 0, 1), _part("T", 0), _part("Z", 1),
         _part("S", 1), _part("T", 1), _part("CNOT", 0, 1)],
    ],
    GateType.CSWAP: [
        [_part("CNOT", 2, 1), _part("CCX", 0, 1, 2), _part("CNOT", 2, 1)],
    ],
}


def _plan(native: frozenset[GateType]) -> dict[GateType, Optional[list[_Part]]]:
    """Per gate kind: None when native, else the rewrite with the fewest native gates.

    Costs only ever fall and are positive, so the relaxation settles; kinds that never
    get a finite cost cannot be expressed and stay out of the plan.
    """
    cost: dict[GateType, float] = {kind: (1.0 if kind in native else math.inf) for kind in GateType}
    plan: dict[GateType, Optional[list[_Part]]] = {kind: None for kind in native}
    changed = True
    while changed:
        changed = False
        for kind, rules in _RULES.items():
            for rule in rules:
                total = sum(cost[part.gate_type] for part in rule)
                if total < cost[kind]:
                    cost[kind] = total
                    plan[kind] = rule
                    changed = True
    return plan


def _native_set(native_gates: set) -> frozenset[GateType]:
    kinds = set()
    for entry in native_gates:
        if not isinstance(entry, str):
            raise TypeError(f"Native gates must be GateType members, got {type(entry).__name__}")
        kinds.add(GateType(entry))
    return frozenset(kinds)


class GateDecomposer:
    """Rewrites programs into `native_gates` (a set of `GateType`); None keeps every gate."""

    def __init__(self, native_gates: Optional[set] = None):
        check_type(native_gates, "native_gates", set, optional=True)
        self.native_gates: Optional[frozenset[GateType]] = None if native_gates is None else _native_set(native_gates)
        self._plan = None if self.native_gates is None else _plan(self.native_gates)

    def decompose(self, circuit: GateProgram) -> GateProgram:
        """A program over the native gates that does what `circuit` does, up to global phase.

        Native gates are kept as they are (the same `Gate` objects); the program's
        parameter table is shared shallowly and its metadata carried, as the optimiser's
        passes do. Without a native set the program itself is returned.
        """
        if self._plan is None:
            return circuit
        result = empty_like(circuit)
        for gate in circuit.gates:
            self._expand(gate, result.gates)
        return result

    def _expand(self, gate: Gate, out: list[Gate]) -> None:
        kind = GateType(gate.gate_type)
        if kind not in self._plan:
            raise ValueError(f"{kind} cannot be expressed in the native gates "
                             f"{sorted(k.value for k in self.native_gates)}")
        rule = self._plan[kind]
        if rule is None:
            out.append(gate)
            return
        for part in rule:
            parameters = self._part_parameters(gate, kind, part)
            if parameters is _SKIP:
                continue
            targets = [gate.targets[position] for position in part.qubits]
            self._expand(Gate(gate_type=part.gate_type, targets=targets, parameters=parameters), out)

    @staticmethod
    def _part_parameters(gate: Gate, kind: GateType, part: _Part):
        if not part.parameters:
            return None
        parameters: dict[str, Any] = {}
        for key, source in part.parameters:
            if not isinstance(source, _Angle):
                parameters[key] = source
                continue
            raw = _parent_value(gate, kind, source.key)
            if raw is None and source.passes_through:
                continue  # missing stays missing: the part is as undefined as its parent
            if _is_unbound(raw):
                if not source.passes_through:
                    raise ValueError(f"{kind} with symbolic '{source.key}' ({raw.name}) cannot be rewritten into "
                                     f"the native gates; bind its parameters first")
                value = raw
            else:
                # Read as the lowering reads it, so a NaN or infinite angle is refused under its own value.
                number = gate_number(gate, source.key, _DEFAULTS.get((kind, source.key)))
                if source.passes_through:
                    value = raw if isinstance(raw, Parameter) else number  # a bound name stays bindable
                else:
                    value = source.scale * number + source.offset
            if source.optional and isinstance(value, (int, float)) and value == 0:
                return _SKIP
            parameters[key] = value
        return parameters


def _parent_value(gate: Gate, kind: GateType, key: str) -> Any:
    default = _DEFAULTS.get((kind, key))
    if not gate.parameters:
        return default
    return gate.parameters.get(key, default)
