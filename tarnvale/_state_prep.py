"""Preparing data states: amplitude vectors as a starting state or as RY/CNOT gates.

Amplitude i belongs to the basis state whose bitstring, qubit 0 leftmost, is i in binary
(the engine's order). The gate form is the usual tree of uniformly controlled rotations:
level k rotates qubit k, controlled by qubits 0..k-1, so that each prefix block receives its
share of the norm; the last level takes the signs of real amplitudes. Complex amplitudes get
their moduli that way and then their phases from a diagonal of uniformly controlled RZ
rotations, up to a global phase. Each uniformly controlled rotation becomes 2^k rotations and
2^k CNOT gates through the Gray-code decomposition.
"""

from __future__ import annotations

from typing import Any

import numpy as np

Op = tuple  # (kind, targets, params), as `_lowering.lower_ops` takes them


def normalised_data_state(data: Any, n_qubits: int) -> np.ndarray:
    """The unit vector of a data row of 2^n real, finite numbers; an all-zero row gives |0…0⟩.

    ValueError for a row of another length, a complex row or a non-finite entry.
    """
    dim = 1 << int(n_qubits)
    row = np.asarray(data)
    if row.ndim != 1 or row.shape[0] != dim:
        raise ValueError(f"data must be a vector of {dim} amplitudes for {n_qubits} qubits, got shape {row.shape}")
    if np.iscomplexobj(row):
        raise ValueError("data must be real; complex amplitudes are not supported")
    try:
        row = row.astype(np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"data must hold numbers, got {row.dtype}") from exc
    if not np.all(np.isfinite(row)):
        raise ValueError("data holds a NaN or infinite entry")
    norm = float(np.linalg.norm(row))
    if norm == 0.0:
        state = np.zeros(dim)
        state[0] = 1.0
        return state
    return row / norm


def uniformly_controlled_ry(angles: np.ndarray, controls: list[int], target: int) -> list[Op]:
    """RY(angles[c]) on `target` when the controls read c (controls[0] the most significant bit)."""
    return uniformly_controlled_rotation("RY", angles, controls, target)


def uniformly_controlled_rotation(kind: str, angles: np.ndarray, controls: list[int], target: int) -> list[Op]:
    """`kind` (RY or RZ) by angles[c] on `target` when the controls read c (controls[0] the most
    significant bit).

    Gray-code form: R(θ_i) then CNOT from the control whose bit changes between the Gray codes
    g_i and g_{i+1}; conjugating by those CNOTs flips the sign of later rotations (X R(θ) X =
    R(−θ) for RY and RZ), so control value c sees Σ_i (−1)^{popcount(c & g_i)} θ_i, and
    θ = Mᵀα / 2^k inverts that map.
    """
    k = len(controls)
    angles = np.asarray(angles, dtype=np.float64)
    if k == 0:
        return [(kind, [target], (float(angles[0]),))]
    size = 1 << k
    index = np.arange(size)
    gray = index ^ (index >> 1)
    overlap = np.bitwise_and.outer(index, gray)  # [c, i] = c & g_i
    parity = np.zeros_like(overlap)
    for bit in range(k):
        parity ^= (overlap >> bit) & 1
    signs = 1.0 - 2.0 * parity
    thetas = signs.T @ angles / size
    changed = gray ^ np.roll(gray, -1)  # one bit each, cyclically
    ops: list[Op] = []
    for theta, flip in zip(thetas.tolist(), changed.tolist()):
        ops.append((kind, [target], (theta,)))
        # bit b of a control value belongs to controls[k - 1 - b]
        ops.append(("CNOT", [controls[k - 1 - (int(flip).bit_length() - 1)], target], ()))
    return ops


def amplitude_preparation_ops(state: np.ndarray) -> list[Op]:
    """Gates taking |0…0⟩ to `state` (2^n entries) scaled to unit norm: RY and CNOT for a real
    vector, exactly; RY, RZ and CNOT for a complex one, up to a global phase. A zero vector
    needs no gate."""
    if np.iscomplexobj(state):
        state = np.asarray(state, dtype=np.complex128)
        return _real_preparation_ops(np.abs(state)) + _phase_ops(np.angle(state))
    return _real_preparation_ops(np.asarray(state, dtype=np.float64))


def _phase_ops(phases: np.ndarray) -> list[Op]:
    """Uniformly controlled RZ gates applying diag(e^{iφ}) up to a global phase.

    The last qubit splits each adjacent pair (φ0, φ1) into its mean and RZ(φ1 − φ0); the means
    form the diagonal of one qubit fewer, down to the global phase. The diagonals commute, so
    the levels may run in any order.
    """
    phases = np.asarray(phases, dtype=np.float64)
    n = int(phases.size).bit_length() - 1
    ops: list[Op] = []
    for level in range(n - 1, -1, -1):
        pairs = phases.reshape(-1, 2)
        angles = pairs[:, 1] - pairs[:, 0]
        if np.any(angles):
            ops.extend(uniformly_controlled_rotation("RZ", angles, list(range(level)), level))
        phases = pairs.mean(axis=1)
    return ops


def _real_preparation_ops(state: np.ndarray) -> list[Op]:
    n = int(state.size).bit_length() - 1
    ops: list[Op] = []
    for level in range(n):
        blocks = state.reshape(1 << level, 2, -1)  # [prefix, qubit `level`, rest]
        if level == n - 1:
            zero, one = blocks[:, 0, 0], blocks[:, 1, 0]  # signed: the last level sets the signs
        else:
            zero, one = np.linalg.norm(blocks[:, 0, :], axis=1), np.linalg.norm(blocks[:, 1, :], axis=1)
        angles = 2.0 * np.arctan2(one, zero)
        if not np.any(angles):
            continue
        ops.extend(uniformly_controlled_ry(angles, list(range(level)), level))
    return ops
