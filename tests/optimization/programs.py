import math

import numpy as np

from program_checks import unitary
from tarnvale.core import GateProgram

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP", "MS"]
THREE_QUBIT = ["CCX", "CSWAP"]
# Few distinct phases, two of them a half turn apart, so equal and opposite GPI phases both occur.
PHASES = [0.0, 0.7, 0.7 + math.pi, 1.9]


def add_random_gate(program: GateProgram, rng: np.random.Generator, kinds: list[str]) -> None:
    kind = kinds[rng.integers(len(kinds))]
    n = program.n_qubits
    arity = 1 if kind in ONE_QUBIT else 2 if kind in TWO_QUBIT else 3
    targets = [int(q) for q in rng.choice(n, size=arity, replace=False)]
    params = None
    if kind in ("RX", "RY", "RZ"):
        params = {"angle": float(rng.uniform(-math.pi, math.pi))}
    elif kind in ("GPI", "GPI2"):
        params = {"phi": PHASES[rng.integers(len(PHASES))]}
    elif kind == "MS":
        params = {"angle": float(rng.uniform(0, math.pi))}
    program.add_gate(kind, targets, parameters=params)


def random_program(seed: int, n_gates: int, n_qubits: int = 3, kinds: list[str] | None = None) -> GateProgram:
    rng = np.random.default_rng(seed)
    program = GateProgram(n_qubits)
    for _ in range(n_gates):
        add_random_gate(program, rng, kinds or ONE_QUBIT + TWO_QUBIT + THREE_QUBIT)
    return program


def assert_same_unitary(expected: GateProgram, actual: GateProgram) -> None:
    """Equal up to a global phase."""
    u, v = unitary(expected), unitary(actual)
    k = np.unravel_index(np.argmax(np.abs(u)), u.shape)
    phase = v[k] / u[k]
    assert abs(abs(phase) - 1) < 1e-9
    np.testing.assert_allclose(v, phase * u, atol=1e-9)


def gate_list(program: GateProgram) -> list:
    """Type, targets and parameters of each gate: what the passes carry over."""
    return [(g.gate_type.value, list(g.targets), g.parameters) for g in program.gates]


def build(n_qubits: int, *gates) -> GateProgram:
    """gates: (type, targets) or (type, targets, parameters) or (type, targets, parameters, controls)."""
    program = GateProgram(n_qubits)
    for gate in gates:
        kind, targets, *rest = gate
        params = rest[0] if rest else None
        controls = rest[1] if len(rest) > 1 else None
        program.add_gate(kind, targets, controls=controls, parameters=params)
    return program
