"""Quantum phase estimation programs.

The caller's unitary is a callback that appends U^power to a program. It appends to a scratch
program of the same size, and the controlled form of each of its gates is appended with the
counting qubit as control. A controlled form is that of the gate's exact matrix as the engine
runs it, global phase included (RZ(φ) and a phase gate differ once controlled).
"""

from __future__ import annotations

import cmath
import math
from types import SimpleNamespace
from typing import Callable

from tarnvale._args import check_float, check_int, check_type
from tarnvale.core import GateProgram, GateType
from tarnvale.templates.qft import inverse_qft

_ONE_QUBIT = frozenset({GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.RX,
                        GateType.RY, GateType.RZ, GateType.GPI, GateType.GPI2})


def _gate_matrix(gate, n_qubits: int):
    """The gate's matrix over its own qubits, from the engine (ValueError for unbound angles)."""
    from tarnvale import _engine
    from tarnvale._lowering import lower_gate_program

    program = lower_gate_program(SimpleNamespace(n_qubits=n_qubits, gates=[gate]))
    return _engine.op_matrix(program.compile(), 0)


def _zyz(u) -> tuple[float, float, float, float]:
    """(α, β, γ, δ) with u = e^{iα}·RZ(β)·RY(γ)·RZ(δ)."""
    alpha = cmath.phase(u[0, 0] * u[1, 1] - u[0, 1] * u[1, 0]) / 2
    phase = cmath.exp(-1j * alpha)
    v00, v10 = u[0, 0] * phase, u[1, 0] * phase
    gamma = 2 * math.atan2(abs(v10), abs(v00))
    total = -2 * cmath.phase(v00) if abs(v00) > 1e-15 else 0.0  # β + δ
    diff = 2 * cmath.phase(v10) if abs(v10) > 1e-15 else 0.0  # β − δ
    return alpha, (total + diff) / 2, gamma, (total - diff) / 2


def _rotation(circuit, kind: GateType, qubit: int, angle: float) -> None:
    if angle != 0.0:
        circuit.add_gate(kind, [qubit], parameters={"angle": angle})


def _controlled_one_qubit(circuit, control: int, target: int, u) -> None:
    """Controlled-u exactly: e^{iα} on the control, then A·X·B·X·C on the target (A·B·C = I)."""
    alpha, beta, gamma, delta = _zyz(u)
    _rotation(circuit, GateType.RZ, target, (delta - beta) / 2)            # C
    circuit.add_gate(GateType.CNOT, [control, target])
    _rotation(circuit, GateType.RZ, target, -(delta + beta) / 2)           # B
    _rotation(circuit, GateType.RY, target, -gamma / 2)
    circuit.add_gate(GateType.CNOT, [control, target])
    _rotation(circuit, GateType.RY, target, gamma / 2)                     # A
    _rotation(circuit, GateType.RZ, target, beta)
    _rotation(circuit, GateType.RZ, control, alpha)  # diag(1, e^{iα}) up to a global phase


def _append_controlled(circuit, control: int, gate, n_qubits: int) -> None:
    from tarnvale.templates.grover import _apply_multi_controlled_x

    kind, targets = gate.gate_type, list(gate.targets)
    if control in targets:
        raise ValueError(f"The unitary acts on the control qubit {control} ({kind} on {targets})")
    matrix = _gate_matrix(gate, n_qubits)  # the engine's checks: bound angles, distinct qubits, arity
    if kind in _ONE_QUBIT:
        _controlled_one_qubit(circuit, control, targets[0], matrix)
    elif kind is GateType.CNOT:
        circuit.add_gate(GateType.CCX, [control, *targets])
    elif kind is GateType.CZ:
        circuit.add_gate(GateType.H, [targets[1]])
        circuit.add_gate(GateType.CCX, [control, *targets])
        circuit.add_gate(GateType.H, [targets[1]])
    elif kind is GateType.SWAP:
        circuit.add_gate(GateType.CSWAP, [control, *targets])
    elif kind is GateType.CCX:
        _apply_multi_controlled_x(circuit, [control, *targets[:2]], targets[2])
    elif kind is GateType.CSWAP:
        x, a, b = targets
        circuit.add_gate(GateType.CNOT, [b, a])
        _apply_multi_controlled_x(circuit, [control, x, a], b)
        circuit.add_gate(GateType.CNOT, [b, a])
    elif kind is GateType.MS:
        # MS = (RZ(φ0)⊗RZ(φ1))·(H⊗H)·CNOT·(I⊗RZ(θ))·CNOT·(H⊗H)·(RZ(−φ0)⊗RZ(−φ1)); only RZ(θ) needs the control.
        phi0, phi1, theta = _engine_params(gate, n_qubits)
        a, b = targets
        _rotation(circuit, GateType.RZ, a, -phi0)
        _rotation(circuit, GateType.RZ, b, -phi1)
        circuit.add_gate(GateType.H, [a])
        circuit.add_gate(GateType.H, [b])
        circuit.add_gate(GateType.CNOT, [a, b])
        _controlled_one_qubit(circuit, control, b, _rz(theta))
        circuit.add_gate(GateType.CNOT, [a, b])
        circuit.add_gate(GateType.H, [a])
        circuit.add_gate(GateType.H, [b])
        _rotation(circuit, GateType.RZ, a, phi0)
        _rotation(circuit, GateType.RZ, b, phi1)
    else:  # pragma: no cover - every GateType is listed above
        raise ValueError(f"No controlled form for {kind}")


def _engine_params(gate, n_qubits: int):
    from tarnvale._lowering import lower_gate_program

    return lower_gate_program(SimpleNamespace(n_qubits=n_qubits, gates=[gate])).params.tolist()


def _rz(theta: float):
    import numpy as np

    return np.diag([cmath.exp(-0.5j * theta), cmath.exp(0.5j * theta)])


def _controlled_power(circuit, control: int, unitary, power: int) -> None:
    """U^power from the callback, each of its gates appended controlled by `control`."""
    scratch = GateProgram(circuit.n_qubits)
    unitary(scratch, power)
    for gate in scratch.gates:
        _append_controlled(circuit, control, gate, circuit.n_qubits)


def _apply_controlled_unitary_power(circuit, control, targets, unitary, power) -> None:
    control = check_int(control, "control")
    check_type(targets, "targets", list)
    power = check_int(power, "power")
    _controlled_power(circuit, control, unitary, power)


def eigenphase_search(n_counting_qubits, n_target_qubits, unitary: Callable[[GateProgram, int], None],
                      state_preparation: Callable[[GateProgram], None] | None = None) -> GateProgram:
    n_counting = check_int(n_counting_qubits, "n_counting_qubits")
    n_target = check_int(n_target_qubits, "n_target_qubits")
    circuit = GateProgram(n_counting + n_target)
    targets = list(range(n_counting, n_counting + n_target))
    if state_preparation is not None:
        state_preparation(circuit)
    for q in range(n_counting):
        circuit.add_gate(GateType.H, [q])
    for j in range(n_counting):
        _apply_controlled_unitary_power(circuit, j, targets, unitary, 2 ** (n_counting - 1 - j))
    for gate in inverse_qft(n_counting).gates:
        circuit.add_gate(gate.gate_type, targets=gate.targets, parameters=gate.parameters)
    return circuit


def iterative_eigenphase_search(n_target_qubits, unitary: Callable[[GateProgram, int], None], precision_bits=8,
                                state_preparation: Callable[[GateProgram], None] | None = None) -> GateProgram:
    """One iteration with qubit 0 as the counting qubit: P(qubit 0 = 0) = cos²(πθ)."""
    n_target = check_int(n_target_qubits, "n_target_qubits")
    check_int(precision_bits, "precision_bits")
    circuit = GateProgram(n_target + 1)
    if state_preparation is not None:
        state_preparation(circuit)
    circuit.add_gate(GateType.H, [0])
    _controlled_power(circuit, 0, unitary, 1)
    circuit.add_gate(GateType.H, [0])
    return circuit


def create_eigenphase_search_unitary(gate_type, target_qubit, angle=None) -> Callable[[GateProgram, int], None]:
    """A callback appending `power` copies of one gate (its angle unchanged)."""
    target_qubit = check_int(target_qubit, "target_qubit")
    angle = check_float(angle, "angle", optional=True)

    def unitary(circuit, power) -> None:
        power = check_int(power, "power")
        for _ in range(power):
            if angle is not None:
                circuit.add_gate(gate_type, [target_qubit], parameters={"angle": angle})
            else:
                circuit.add_gate(gate_type, [target_qubit])

    return unitary


def phase_kickback_circuit(n_qubits, phase_angle, target_qubit=0) -> GateProgram:
    n_qubits = check_int(n_qubits, "n_qubits")
    phase_angle = check_float(phase_angle, "phase_angle")
    target_qubit = check_int(target_qubit, "target_qubit")
    circuit = GateProgram(n_qubits)
    circuit.add_gate(GateType.X, [target_qubit])
    circuit.add_gate(GateType.H, [target_qubit])
    others = [i for i in range(n_qubits) if i != target_qubit]
    for i in others:
        circuit.add_gate(GateType.H, [i])
    for i in others:
        circuit.add_gate(GateType.RZ, [target_qubit], parameters={"angle": phase_angle})
        circuit.add_gate(GateType.CNOT, [i, target_qubit])
    return circuit
