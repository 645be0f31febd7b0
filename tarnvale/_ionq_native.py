"""IonQ's native gates as rewrites of standard gates: one set of rules for every compiler.

GPI(φ) = cos φ·X + sin φ·Y, GPI2(φ) = exp(−iπ/4·(cos φ·X + sin φ·Y)),
MS(φ0, φ1, θ) = exp(−iθ/2·σφ0⊗σφ1); angles in radians. Each rule equals its gate up to global
phase. Gate names compare as text, so `tarnvale.core.GateType` members (a str enum) work as names.
"""

from __future__ import annotations

import numpy as np

FULLY_ENTANGLING = np.pi / 2  # MS θ that, with one-qubit pulses around it, makes a CNOT

REWRITTEN = ("H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "CCX", "CSWAP")


def gpi(q: int, phi: float) -> tuple:
    return ("GPI", [q], {"phi": phi})


def gpi2(q: int, phi: float) -> tuple:
    return ("GPI2", [q], {"phi": phi})


def ms(a: int, b: int, theta: float, phi0: float = 0.0, phi1: float = 0.0) -> tuple:
    return ("MS", [a, b], {"phi0": phi0, "phi1": phi1, "angle": theta})


def hadamard(q: int) -> list:  # H = X·RY(π/2)
    return [gpi2(q, np.pi / 2), gpi(q, 0.0)]


def rz(q: int, angle: float) -> list:  # GPI(a)·GPI(b) = RZ(2(a − b))
    return [gpi(q, 0.0), gpi(q, angle / 2)]


def cnot(c: int, t: int) -> list:  # RY(π/2)_c · MS(π/2) · RX(−π/2)_c RX(−π/2)_t · RY(−π/2)_c
    return [gpi2(c, np.pi / 2), ms(c, t, FULLY_ENTANGLING), gpi2(c, np.pi), gpi2(t, np.pi), gpi2(c, -np.pi / 2)]


def swap(a: int, b: int) -> list:
    return [*cnot(a, b), *cnot(b, a), *cnot(a, b)]


def toffoli(a: int, b: int, c: int) -> list:
    """CCX with controls a, b and target c: six CNOTs, with T = RZ(π/4) up to phase."""
    t, tdg = np.pi / 4, -np.pi / 4
    return [*hadamard(c), *cnot(b, c), *rz(c, tdg), *cnot(a, c), *rz(c, t), *cnot(b, c), *rz(c, tdg),
            *cnot(a, c), *rz(b, t), *rz(c, t), *hadamard(c), *cnot(a, b), *rz(a, t), *rz(b, tdg), *cnot(a, b)]


def native_rule(gate: str, targets: list, theta: float = 0.0) -> list:
    """The native gates (name, qubits, parameters), in circuit order, for one standard gate;
    [] for a gate without a rule."""
    q = targets[0]
    if gate == "H":
        return hadamard(q)
    if gate == "X":
        return [gpi(q, 0.0)]
    if gate == "Y":
        return [gpi(q, np.pi / 2)]
    if gate == "Z":
        return rz(q, np.pi)
    if gate == "S":
        return rz(q, np.pi / 2)
    if gate == "T":
        return rz(q, np.pi / 4)
    if gate == "RZ":
        return rz(q, theta)
    if gate == "RX":  # RY(π/2)·RZ(θ)·RY(−π/2)
        return [gpi2(q, -np.pi / 2), *rz(q, theta), gpi2(q, np.pi / 2)]
    if gate == "RY":  # RX(−π/2)·RZ(θ)·RX(π/2)
        return [gpi2(q, 0.0), *rz(q, theta), gpi2(q, np.pi)]
    if gate == "CNOT":
        return cnot(targets[0], targets[1])
    if gate == "CZ":  # H on the target around a CNOT
        return [*hadamard(targets[1]), *cnot(targets[0], targets[1]), *hadamard(targets[1])]
    if gate == "SWAP":
        return swap(targets[0], targets[1])
    if gate == "CCX":
        return toffoli(*targets[:3])
    if gate == "CSWAP":  # CCX with its target and second control swapped in and out by CNOTs
        c, a, b = targets[:3]
        return [*cnot(b, a), *toffoli(c, a, b), *cnot(b, a)]
    return []
