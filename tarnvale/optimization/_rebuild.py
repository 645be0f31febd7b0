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
import math
import numbers
from typing import Any, Iterable

from tarnvale._args import scalar_number
from tarnvale.core.gate_program import Gate, GateProgram, Parameter, _is_unbound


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
    """A rotation's "angle" for summing: a bound parameter gives its value.

    An unbound symbolic angle has no value to add (TypeError). A NaN or infinite angle is
    refused (ValueError): summed, it turns a run into NaN, which no later test can tell
    apart from a negligible angle. A missing parameter mapping fails on lookup (AttributeError).
    """
    value = gate.parameters.get("angle", default)
    where = f"{gate.gate_type.value} on qubit {gate.targets[0]}"
    if isinstance(value, Parameter):
        if _is_unbound(value):
            raise TypeError(f"{where} has the unbound symbolic angle '{value.name}': "
                            f"rotations can only be merged once their parameters are bound")
        # Bound as the caller held it: a numpy scalar, or a 0-d array or tensor, is its number.
        value = scalar_number(value.value)
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{where} has an angle that is no number: {value!r}")
    if not math.isfinite(value):
        raise ValueError(f"{where} has the angle {value}; a rotation angle must be a finite number")
    return value
