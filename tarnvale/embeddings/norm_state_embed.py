"""Amplitude encoding: a data vector of N entries as the state Σ x_i |i⟩ / ‖x‖ on ⌈log2 N⌉ qubits.

Amplitude i belongs to the basis state whose bitstring, qubit 0 leftmost, is i in binary. The
program is the library's data-state preparation: a tree of uniformly controlled RY rotations
(qubit 0 splits the vector into halves, level k acts on qubit k), decomposed into RY and CNOT
gates, with uniformly controlled RZ rotations for the phases of complex data.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from tarnvale._args import check_bool, check_type, numeric_array
from tarnvale._state_prep import amplitude_preparation_ops
from tarnvale.core import GateProgram, GateType


class NormStateEmbed:
    """Encodes a real or complex vector as the amplitudes of a state, padded with zeros."""

    def __init__(self, normalize: bool = True):
        self.normalize = check_bool(normalize)

    def encode(self, data: Any) -> GateProgram:
        """The program preparing `data` / ‖data‖ (zero-padded to a power of two).

        `data` is a vector (array or list) of finite numbers of any magnitude: it is divided by
        its largest modulus first, so that its norm neither overflows nor underflows; the gates
        depend on ratios only. ValueError naming `data` for a NaN or infinite entry or no entry.
        """
        data = numeric_array(data, "data", ndim=1, finite=True)
        largest = np.max(np.abs(data))
        if largest > 0:
            data = data / largest
        if self.normalize:
            norm = np.linalg.norm(data)
            if norm > 0:
                data = data / norm
        n_data = len(data)
        n_qubits = int(np.ceil(np.log2(n_data)))
        if 2 ** n_qubits != n_data:
            data = np.concatenate([data, np.zeros(2 ** n_qubits - n_data, dtype=data.dtype)])
        circuit = GateProgram(n_qubits=n_qubits)
        self._recursive_state_preparation(circuit, data, list(range(n_qubits)))
        return circuit

    def _recursive_state_preparation(self, circuit: GateProgram, amplitudes: np.ndarray, qubits: list[int]) -> None:
        """Appends the preparation of `amplitudes` (scaled to unit norm, up to a global phase) on
        `qubits`, qubits[k] taking the place of qubit k; a zero vector adds nothing."""
        check_type(qubits, "qubits", list)
        for kind, targets, params in amplitude_preparation_ops(np.asarray(amplitudes)):
            mapped = [qubits[t] for t in targets]
            if params:
                circuit.add_gate(GateType(kind), targets=mapped, parameters={"angle": params[0]})
            else:
                circuit.add_gate(GateType(kind), targets=mapped)


def amplitude_encode(data: Any, normalize: bool = True) -> GateProgram:
    return NormStateEmbed(normalize=normalize).encode(data)
