"""Rebuilding programs from gates, the way the optimisation passes hand them back.

A rebuilt gate keeps its type, targets and parameters and goes through `add_gate` again,
so its parameters are processed as for any new gate; controls and names are dropped.
"""

from __future__ import annotations

from typing import Iterable

from tarnvale.core.gate_program import Gate, GateProgram


def copy_gate(program: GateProgram, gate: Gate) -> None:
    program.add_gate(gate.gate_type, targets=list(gate.targets), parameters=gate.parameters)


def rebuild(n_qubits: int, gates: Iterable[Gate]) -> GateProgram:
    """A new program on `n_qubits` holding `gates` in order."""
    program = GateProgram(n_qubits=n_qubits)
    for gate in gates:
        copy_gate(program, gate)
    return program
