"""⟨Z_q⟩ read from measurement results, qubit 0 leftmost in bitstrings and most significant in indices."""

from __future__ import annotations

from typing import Mapping

import numpy as np


def z_from_outcomes(outcomes: np.ndarray, counts: np.ndarray, n_qubits: int, total: float | None = None) -> np.ndarray:
    """Per-qubit Σ count·(1 − 2·bit_q) / total for outcome indices (bit n−1−q is qubit q).

    `total` defaults to the sum of the counts; a zero total gives zeros.
    """
    outcomes = np.asarray(outcomes, dtype=np.uint64)
    counts = np.asarray(counts, dtype=np.float64)
    total = float(counts.sum()) if total is None else float(total)
    if n_qubits == 0 or total == 0.0:
        return np.zeros(n_qubits)
    shifts = np.arange(n_qubits - 1, -1, -1, dtype=np.uint64)
    bits = (outcomes[:, None] >> shifts[None, :]) & np.uint64(1)
    return (counts @ (1.0 - 2.0 * bits.astype(np.float64))) / total


def z_from_counts(counts: Mapping[str, int], n_qubits: int, total: float | None = None) -> np.ndarray:
    """The same for counts keyed by bitstrings of `n_qubits` characters, qubit 0 leftmost.

    A character other than '0' reads as 1; ValueError for a key of another length.
    """
    if not counts:
        return np.zeros(n_qubits)
    keys = list(counts)
    if any(len(k) != n_qubits for k in keys):
        raise ValueError(f"counts keys must be bitstrings of {n_qubits} characters")
    values = np.fromiter(counts.values(), dtype=np.float64, count=len(keys))
    if n_qubits == 0:
        return np.zeros(0)
    chars = np.frombuffer("".join(keys).encode("ascii", "replace"), dtype=np.uint8).reshape(len(keys), n_qubits)
    ones = (chars != ord("0")).astype(np.float64)
    total = float(values.sum()) if total is None else float(total)
    if total == 0.0:
        return np.zeros(n_qubits)
    return (values @ (1.0 - 2.0 * ones)) / total
