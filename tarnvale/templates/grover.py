"""Grover search programs, and multi-controlled X and Z gates written out in gate types.

Bitstrings read qubit 0 as the leftmost character. Every gate names all its qubits in `targets`.
"""

from __future__ import annotations

import math
from typing import Callable

from tarnvale._args import check_int, check_type
from tarnvale.core import GateProgram, GateType


# Multi-controlled gates ----------------------------------------------------------------------

def _check_qubits(circuit, qubits: list[int]) -> None:
    """Every index in range and distinct, checked before anything is appended."""
    for q in qubits:
        if not 0 <= q < circuit.n_qubits:
            raise ValueError(f"Qubit indices must be in range [0, {circuit.n_qubits})")
    if len(set(qubits)) != len(qubits):
        raise ValueError(f"A multi-controlled gate needs distinct qubits, got {qubits}")


def _gray_code_phase(circuit, qubits: list[int]) -> None:
    """The phase −1 on the state with every qubit of `qubits` at 1, up to a global phase, no ancilla.

    π·x_0⋯x_(m−1) = Σ over nonempty subsets S of (−1)^(|S|+1)·π/2^(m−1)·(parity of S). The subsets
    whose last member is qubits[j] are walked in Gray-code order of the earlier qubits, so each step
    is one CNOT onto qubits[j], which holds the subset's parity for its RZ; one CNOT restores it.
    """
    m = len(qubits)
    unit = math.pi / 2 ** (m - 1)
    for j, accumulator in enumerate(qubits):
        previous = 0
        for code in range(1 << j):
            gray = code ^ (code >> 1)
            changed = gray ^ previous
            if changed:
                circuit.add_gate(GateType.CNOT, [qubits[changed.bit_length() - 1], accumulator])
            previous = gray
            size = bin(gray).count("1") + 1
            circuit.add_gate(GateType.RZ, [accumulator], parameters={"angle": unit if size % 2 else -unit})
        if j:
            circuit.add_gate(GateType.CNOT, [qubits[j - 1], accumulator])


def _apply_multi_controlled_z(circuit, qubits) -> None:
    """Z on the last qubit controlled by the others: Z, CZ, H·CCX·H, then an ancilla-free phase polynomial."""
    check_type(qubits, "qubits", list)
    qubits = [int(q) for q in qubits]
    if not qubits:
        raise ValueError("A multi-controlled Z needs at least one qubit")
    _check_qubits(circuit, qubits)
    if len(qubits) == 1:
        circuit.add_gate(GateType.Z, [qubits[0]])
    elif len(qubits) == 2:
        circuit.add_gate(GateType.CZ, qubits)
    elif len(qubits) == 3:
        circuit.add_gate(GateType.H, [qubits[2]])
        circuit.add_gate(GateType.CCX, qubits)
        circuit.add_gate(GateType.H, [qubits[2]])
    else:
        _gray_code_phase(circuit, qubits)


def _apply_multi_controlled_x(circuit, controls, target) -> None:
    """X on `target` controlled by every qubit of `controls` (none: a plain X), up to a global phase."""
    check_type(controls, "controls", list)
    target = check_int(target, "target")
    controls = [int(q) for q in controls]
    _check_qubits(circuit, [*controls, target])
    if not controls:
        circuit.add_gate(GateType.X, [target])
    elif len(controls) == 1:
        circuit.add_gate(GateType.CNOT, [controls[0], target])
    elif len(controls) == 2:
        circuit.add_gate(GateType.CCX, [*controls, target])
    else:
        circuit.add_gate(GateType.H, [target])
        _gray_code_phase(circuit, [*controls, target])
        circuit.add_gate(GateType.H, [target])


# Search --------------------------------------------------------------------------------------

def _default_iterations(n_qubits: int, n_marked: int = 1) -> int:
    return max(1, int(math.pi / 4 * math.sqrt(2 ** n_qubits / n_marked)))


def _apply_diffusion(circuit) -> None:
    """2|ψ⟩⟨ψ| − I over every qubit (up to a global phase), |ψ⟩ the uniform superposition."""
    n = circuit.n_qubits
    for gate in (GateType.H, GateType.X):
        for q in range(n):
            circuit.add_gate(gate, [q])
    _apply_multi_controlled_z(circuit, list(range(n)))
    for gate in (GateType.X, GateType.H):
        for q in range(n):
            circuit.add_gate(gate, [q])


def grover_circuit(n_qubits, oracle, n_iterations=None) -> GateProgram:
    n_qubits = check_int(n_qubits, "n_qubits")
    n_iterations = check_int(n_iterations, "n_iterations", optional=True)
    count = _default_iterations(n_qubits) if n_iterations is None else n_iterations
    circuit = GateProgram(n_qubits)
    for q in range(n_qubits):
        circuit.add_gate(GateType.H, [q])
    for _ in range(count):
        oracle(circuit)
        _apply_diffusion(circuit)
    return circuit


def grover_diffusion(n_qubits) -> GateProgram:
    circuit = GateProgram(check_int(n_qubits, "n_qubits"))
    _apply_diffusion(circuit)
    return circuit


def create_oracle_from_bitstring(bitstring) -> Callable[[GateProgram], None]:
    """An oracle flipping the phase of the one basis state `bitstring` names ("0" is 0, anything else 1)."""
    check_type(bitstring, "bitstring", str)

    def oracle(circuit) -> None:
        n = circuit.n_qubits
        if len(bitstring) != n:
            raise ValueError(f"Bitstring length {len(bitstring)} != n_qubits {n}")
        zeros = [i for i, bit in enumerate(bitstring) if bit == "0"]
        for q in zeros:
            circuit.add_gate(GateType.X, [q])
        _apply_multi_controlled_z(circuit, list(range(n)))
        for q in zeros:
            circuit.add_gate(GateType.X, [q])

    return oracle


def grover_search(n_qubits, marked_states, n_iterations=None) -> GateProgram:
    """Search for every distinct state of `marked_states`, each marked once per iteration.

    With `n_iterations` None the count is max(1, trunc(π/4·√(2^n/M))) for M distinct states.
    """
    n_qubits = check_int(n_qubits, "n_qubits")
    check_type(marked_states, "marked_states", list)
    n_iterations = check_int(n_iterations, "n_iterations", optional=True)
    # First occurrence order; an entry listed twice would cancel its own oracle block.
    distinct = list(dict.fromkeys(marked_states)) if all(type(s) is str for s in marked_states) else marked_states
    if n_iterations is None:
        n_iterations = _default_iterations(n_qubits, max(1, len(distinct)))

    def multi_oracle(circuit) -> None:
        for state in distinct:
            create_oracle_from_bitstring(state)(circuit)

    return grover_circuit(n_qubits, multi_oracle, n_iterations)
