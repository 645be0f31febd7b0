"""Rebuilding programs from gates, the way the passes hand them back.

A rebuilt gate keeps its type, targets and parameters and goes through `add_gate` again,
so its parameters are processed as for any new gate; controls and names are dropped.
The rebuilt program starts from the source's parameter table (the same `Parameter`
objects), so every name stays bindable, also one whose gates a pass removed or one
already bound. It carries the source's metadata and every other attribute that code set
on the source (such as the measured bases of a device shim), each copied one level deep
so that editing the result leaves the source alone.
"""

from __future__ import annotations

import copy
from typing import Any, Iterable

from tarnvale._lowering import gate_number
from tarnvale.core.gate_program import Gate, GateProgram, _is_unbound


def copy_gate(program: GateProgram, gate: Gate) -> None:
    program.add_gate(gate.gate_type, targets=list(gate.targets), parameters=gate.parameters)


# What a rebuilt program makes anew; everything else on the source is carried over.
_REBUILT = frozenset({"n_qubits", "gates", "parameters", "_depth"})


def empty_like(source: GateProgram, n_qubits: int | None = None) -> GateProgram:
    """A program without gates on the source's qubits (or on `n_qubits`), holding the source's
    parameter table, metadata and other attributes."""
    program = GateProgram(n_qubits=source.n_qubits if n_qubits is None else n_qubits)
    for name, value in vars(source).items():
        if name not in _REBUILT:
            setattr(program, name, copy.copy(value))
    program.parameters = dict(source.parameters)
    return program


def rebuild(source: GateProgram, gates: Iterable[Gate]) -> GateProgram:
    """A new program like `source` holding `gates` in order."""
    program = empty_like(source)
    for gate in gates:
        copy_gate(program, gate)
    return program


def rotation_angle(gate: Gate, default: Any = 0) -> Any:
    """A rotation's "angle" for summing, read as the lowering reads it: a bound parameter gives its
    value, and a numpy scalar, 0-d array or tensor the number it holds.

    An unbound symbolic angle has no value to add (TypeError). An angle that is no real number, or
    is NaN or infinite, is refused with the lowering's ValueError: summed, a NaN turns a run into
    NaN, which no later test can tell apart from a negligible angle. A missing parameter mapping
    fails on lookup (AttributeError).
    """
    value = gate.parameters.get("angle", default)
    if _is_unbound(value):
        raise TypeError(f"{gate.gate_type.value} on qubit {gate.targets[0]} has the unbound symbolic angle "
                        f"'{value.name}': rotations can only be merged once their parameters are bound")
    number = gate_number(gate, "angle", default)
    # A plain int stays one, so that a run of whole angles (or of none) sums to an int.
    return value if type(value) is int else number
