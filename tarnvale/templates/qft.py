"""Quantum Fourier transform programs: the transform, its inverse, and the rotations alone.

Programs use H, RZ, CNOT and SWAP only; a controlled phase is the five-gate block of
`_add_controlled_phase`. Qubit 0 is the most significant bit of x and y in
|x⟩ → (1/√N) Σ_y e^{2πi·xy/N} |y⟩, which the program of `qft` does up to a global phase.
"""

from __future__ import annotations

import math

from tarnvale._args import check_float, check_int
from tarnvale.core import GateProgram, GateType


def _kept(distance: int, approximation_degree: int | None) -> bool:
    return approximation_degree is None or distance <= approximation_degree


def _phase_angle(distance: int, sign: float = 1.0) -> float:
    return (sign * 2 * math.pi) / float(2 ** (distance + 1))


def _add_controlled_phase(circuit, control, target, angle) -> None:
    """diag(1, 1, 1, e^{i·angle}) on (control, target), up to the global phase e^{-i·angle/4}."""
    control = check_int(control, "control")
    target = check_int(target, "target")
    angle = check_float(angle, "angle")
    circuit.add_gate(GateType.RZ, [control], parameters={"angle": angle / 2})
    circuit.add_gate(GateType.RZ, [target], parameters={"angle": angle / 2})
    circuit.add_gate(GateType.CNOT, [control, target])
    circuit.add_gate(GateType.RZ, [target], parameters={"angle": -angle / 2})
    circuit.add_gate(GateType.CNOT, [control, target])


def _rotations(circuit, start: int, end: int, approximation_degree: int | None) -> None:
    for j in range(start, end):
        circuit.add_gate(GateType.H, [j])
        for k in range(j + 1, end):
            if _kept(k - j, approximation_degree):
                _add_controlled_phase(circuit, k, j, _phase_angle(k - j))


def qft(n_qubits, approximation_degree=None) -> GateProgram:
    n = check_int(n_qubits, "n_qubits")
    degree = check_int(approximation_degree, "approximation_degree", optional=True)
    circuit = GateProgram(n)
    _rotations(circuit, 0, n, degree)
    for i in range(n // 2):
        circuit.add_gate(GateType.SWAP, [i, n - 1 - i])
    return circuit


def inverse_qft(n_qubits, approximation_degree=None) -> GateProgram:
    n = check_int(n_qubits, "n_qubits")
    degree = check_int(approximation_degree, "approximation_degree", optional=True)
    circuit = GateProgram(n)
    for i in range(n // 2):
        circuit.add_gate(GateType.SWAP, [i, n - 1 - i])
    for j in range(n - 1, -1, -1):
        for k in range(n - 1, j, -1):
            if _kept(k - j, degree):
                _add_controlled_phase(circuit, k, j, _phase_angle(k - j, -1.0))
        circuit.add_gate(GateType.H, [j])
    return circuit


def qft_rotations(n_qubits, start_qubit=0, approximation_degree=None) -> GateProgram:
    n = check_int(n_qubits, "n_qubits")
    start = check_int(start_qubit, "start_qubit")
    degree = check_int(approximation_degree, "approximation_degree", optional=True)
    circuit = GateProgram(start + n)
    _rotations(circuit, start, start + n, degree)
    return circuit
