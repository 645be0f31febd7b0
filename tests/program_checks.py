"""Random gate programs and unitary comparisons on the engine, shared by the pass tests."""

from __future__ import annotations

import numpy as np

from tarnvale._lowering import lower_gate_program
from tarnvale.core.gate_program import GateProgram, GateType

ANGLED = {GateType.RX: "angle", GateType.RY: "angle", GateType.RZ: "angle", GateType.GPI: "phi",
          GateType.GPI2: "phi"}
ARITY = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2, GateType.CCX: 3, GateType.CSWAP: 3}


def random_program(rng: np.random.Generator, n_qubits: int, n_gates: int, kinds=tuple(GateType)) -> GateProgram:
    """Gates drawn from `kinds` on random distinct qubits with random numeric angles."""
    kinds = [k for k in kinds if ARITY.get(k, 1) <= n_qubits]
    program = GateProgram(n_qubits)
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        targets = [int(q) for q in rng.choice(n_qubits, size=ARITY.get(kind, 1), replace=False)]
        parameters = None
        if kind in ANGLED:
            parameters = {ANGLED[kind]: float(rng.uniform(-np.pi, np.pi))}
        elif kind is GateType.MS:
            parameters = {name: float(rng.uniform(-np.pi, np.pi)) for name in ("angle", "phi0", "phi1")}
        program.add_gate(kind, targets, parameters=parameters)
    return program



def program_of(n_qubits: int, *gates) -> GateProgram:
    """A program from `add_gate` argument tuples: (type, targets[, controls[, parameters]])."""
    program = GateProgram(n_qubits)
    for gate in gates:
        program.add_gate(*gate)
    return program

def unitary(program: GateProgram) -> np.ndarray:
    return lower_gate_program(program).unitary()


def assert_equal_up_to_phase(actual: np.ndarray, expected: np.ndarray, atol: float = 1e-8) -> None:
    assert actual.shape == expected.shape
    phase = np.vdot(expected, actual) / np.vdot(expected, expected)
    assert abs(abs(phase) - 1) < 1e-8, f"not equal up to a global phase (overlap {abs(phase):.6f})"
    np.testing.assert_allclose(actual, phase * expected, atol=atol)


def assert_same_unitary(actual: GateProgram, expected: GateProgram) -> None:
    assert_equal_up_to_phase(unitary(actual), unitary(expected))


def _embedded_indices(n_logical: int, n_physical: int, mapping: dict) -> np.ndarray:
    """Physical basis index of each logical basis state, unmapped physical qubits in |0⟩."""
    indices = np.zeros(1 << n_logical, dtype=np.int64)
    for logical in range(n_logical):
        logical_bit = (np.arange(1 << n_logical) >> (n_logical - 1 - logical)) & 1
        indices |= logical_bit << (n_physical - 1 - mapping[logical])
    return indices


def assert_routed_unitary(routed: GateProgram, logical: GateProgram, initial: dict, final: dict) -> None:
    """`routed` does what `logical` does, reading inputs through `initial` and outputs through `final`."""
    n, big = logical.n_qubits, routed.n_qubits
    block = unitary(routed)[np.ix_(_embedded_indices(n, big, final), _embedded_indices(n, big, initial))]
    assert_equal_up_to_phase(block, unitary(logical))
