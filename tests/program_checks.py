"""Random gate programs, and comparisons of unitaries, states and sampled counts, shared by the tests."""

from __future__ import annotations

import math

import numpy as np

from tarnvale._lowering import lower_gate_program
from tarnvale.core.gate_program import GateProgram, GateType

ANGLED = {GateType.RX: "angle", GateType.RY: "angle", GateType.RZ: "angle", GateType.GPI: "phi",
          GateType.GPI2: "phi"}
ARITY = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2, GateType.CCX: 3, GateType.CSWAP: 3}


def uniform_angles(rng: np.random.Generator, kind: GateType) -> dict | None:
    """Angles uniform in (-π, π); MS gets both phases."""
    if kind in ANGLED:
        return {ANGLED[kind]: float(rng.uniform(-np.pi, np.pi))}
    if kind is GateType.MS:
        return {name: float(rng.uniform(-np.pi, np.pi)) for name in ("angle", "phi0", "phi1")}
    return None


def random_program(rng: np.random.Generator | int, n_qubits: int, n_gates: int, kinds=tuple(GateType), *,
                   parameters=uniform_angles, idle: int = 0, max_controls: int = 0) -> GateProgram:
    """Gates drawn from `kinds` (types or their names) on random distinct qubits, with `parameters(rng, kind)`.

    `rng` is a Generator or a seed. The last `idle` qubits get no gate, so they stay |0⟩; each gate
    takes up to `max_controls` further qubits as controls.
    """
    rng = np.random.default_rng(rng)
    used = n_qubits - idle
    kinds = [kind for kind in map(GateType, kinds) if ARITY.get(kind, 1) <= used]
    program = GateProgram(n_qubits)
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        arity = ARITY.get(kind, 1)
        n_controls = min(int(rng.integers(0, max_controls + 1)), used - arity) if max_controls else 0
        qubits = [int(q) for q in rng.choice(used, size=arity + n_controls, replace=False)]
        program.add_gate(kind, qubits[:arity], qubits[arity:] or None, parameters(rng, kind))
    return program


def program_of(n_qubits: int, *gates) -> GateProgram:
    """A program from `add_gate` argument tuples: (type, targets[, controls[, parameters]])."""
    program = GateProgram(n_qubits)
    for gate in gates:
        program.add_gate(*gate)
    return program

def unitary(program: GateProgram) -> np.ndarray:
    return lower_gate_program(program).unitary()


def assert_equal_up_to_phase(actual: np.ndarray, expected: np.ndarray, atol: float = 1e-9) -> None:
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    phase = np.vdot(expected, actual) / np.vdot(expected, expected)
    assert abs(abs(phase) - 1) < atol, f"not equal up to a global phase (overlap {abs(phase):.6f})"
    np.testing.assert_allclose(actual, phase * expected, atol=atol)


def assert_same_unitary(actual: GateProgram, expected: GateProgram, atol: float = 1e-9) -> None:
    assert_equal_up_to_phase(unitary(actual), unitary(expected), atol)


def fidelity(a: np.ndarray, b: np.ndarray) -> float:
    """|⟨a|b⟩|² of the normalised states."""
    a = np.asarray(a, dtype=np.complex128)
    b = np.asarray(b, dtype=np.complex128)
    return float(abs(np.vdot(a, b)) ** 2 / (np.vdot(a, a).real * np.vdot(b, b).real))


def assert_within_5_sigma(counts: dict, expected: dict, shots: int) -> None:
    """`shots` samples, none outside `expected` (outcome -> probability), each count within 5σ."""
    assert set(counts) <= set(expected), counts
    assert sum(counts.values()) == shots
    for key, p in expected.items():
        assert abs(counts.get(key, 0) - shots * p) <= 5 * math.sqrt(shots * p * (1 - p)) + 1e-9, (key, counts)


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
