"""Basis encoding: bits or a non-negative integer as the basis state prepared by X gates.

Entry i of a bit vector goes to qubit i; an integer is written in binary with its most
significant bit on qubit 0, so [1, 0, 1] and 5 on three qubits both prepare |101⟩.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from tarnvale._args import check_int
from tarnvale.core import GateProgram, GateType


class BitstringEmbed:
    """Encodes bit vectors and integers as X gates on |0…0⟩.

    ``encode(bits)`` returns a `GateProgram` on len(bits) qubits with an X on qubit i wherever
    bit i is set: bits [1, 0, 0] prepare |100⟩, qubit 0 being the leftmost character and the most
    significant bit, as everywhere in the library. ``encode_integer(value, n_qubits)`` writes
    ``value`` in binary with qubit 0 as the most significant bit: (1, 3) prepares |001⟩.
    """

    def encode(self, data: Any) -> GateProgram:
        n = len(data)
        bits = np.asarray(data).astype(np.int64)  # truncation toward zero; True is 1
        circuit = GateProgram(n_qubits=n)
        for q in np.flatnonzero(bits == 1).tolist():
            circuit.add_gate(GateType.X, targets=[q])
        return circuit

    def encode_integer(self, value: int, n_qubits: int) -> GateProgram:
        # Python ints keep the range check and the digits exact at any size.
        value = check_int(value, "value")
        n = check_int(n_qubits, "n_qubits")
        too_large = value >= 2 ** n if n >= 0 else value > 0
        if too_large:
            raise ValueError(f"Value {value} too large for {n} qubits")
        if value < 0:
            raise ValueError(f"Value {value} is negative; basis encoding needs a non-negative integer")
        if n < 0:
            raise ValueError(f"n_qubits must not be negative, got {n}")
        digits = format(value, f"0{n}b") if n > 0 else format(value, "b")
        return self.encode([int(d) for d in digits])


def basis_encode(data: Any) -> GateProgram:
    return BitstringEmbed().encode(data)


def basis_encode_integer(value: int, n_qubits: int) -> GateProgram:
    return BitstringEmbed().encode_integer(value, n_qubits)
