import math

import numpy as np

import program_checks
from program_checks import unitary
from tarnvale.core import GateProgram, GateType

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP", "MS"]
THREE_QUBIT = ["CCX", "CSWAP"]
# Few distinct phases, two of them a half turn apart, so equal and opposite GPI phases both occur.
PHASES = [0.0, 0.7, 0.7 + math.pi, 1.9]


def pass_parameters(rng: np.random.Generator, kind: GateType) -> dict | None:
    """Rotation angles in (-π, π); GPI phases from PHASES; MS angles in (0, π) without phases."""
    if kind in (GateType.RX, GateType.RY, GateType.RZ):
        return {"angle": float(rng.uniform(-math.pi, math.pi))}
    if kind in (GateType.GPI, GateType.GPI2):
        return {"phi": PHASES[rng.integers(len(PHASES))]}
    if kind is GateType.MS:
        return {"angle": float(rng.uniform(0, math.pi))}
    return None


def random_program(seed: int, n_gates: int, n_qubits: int = 3, kinds: list[str] | None = None) -> GateProgram:
    return program_checks.random_program(seed, n_qubits, n_gates, kinds or ONE_QUBIT + TWO_QUBIT + THREE_QUBIT,
                                         parameters=pass_parameters)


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
