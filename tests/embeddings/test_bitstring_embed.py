"""Basis encoding: bits and integers as X gates, qubit 0 the most significant bit."""

import numpy as np
import pytest

from tarnvale._lowering import lower_gate_program
from tarnvale.embeddings import BitstringEmbed, basis_encode, basis_encode_integer


def x_targets(program):
    assert all(g.gate_type.value == "X" and g.parameters is None and g.controls is None for g in program.gates)
    return [g.targets[0] for g in program.gates]


@pytest.mark.parametrize("data, n_qubits, targets", [
    ([1, 0, 1], 3, [0, 2]),
    (np.zeros(4), 4, []),
    ([0.7, 1.9, 2], 3, [1]),
    ([-1, 1], 2, [1]),
    ([True, False, True, True], 4, [0, 2, 3]),
])
def test_encode(data, n_qubits, targets):
    program = BitstringEmbed().encode(data)
    assert program.n_qubits == n_qubits and x_targets(program) == targets
    assert basis_encode(data).to_dict() == program.to_dict()


@pytest.mark.parametrize("value, n_qubits, size, targets", [
    (6, 3, 3, [0, 1]), (1, 3, 3, [2]), (5, 4, 4, [1, 3]), (0, 3, 3, []), (7, 3, 3, [0, 1, 2]),
    (0, 0, 1, []), (2.9, 2, 2, [0]), (2 ** 69, 70, 70, [0]), (2 ** 70 - 1, 70.5, 70, list(range(70))),
])
def test_encode_integer(value, n_qubits, size, targets):
    program = BitstringEmbed().encode_integer(value, n_qubits)
    assert program.n_qubits == size and x_targets(program) == targets
    assert basis_encode_integer(value, n_qubits).to_dict() == program.to_dict()


def test_integer_prepares_its_basis_state():
    state = lower_gate_program(basis_encode_integer(11, 5)).state()
    assert int(np.argmax(np.abs(state))) == 11 and abs(state[11]) == pytest.approx(1.0)


@pytest.mark.parametrize("value, n_qubits, message", [
    (8, 3, "^Value 8 too large for 3 qubits$"),
    (1, 0, "^Value 1 too large for 0 qubits$"),
    (2 ** 70, 70, f"^Value {2 ** 70} too large for 70 qubits$"),
    (1, -2, "^Value 1 too large for -2 qubits$"),
    (-1, 3, "negative"),
    (0, -1, "must not be negative"),
])
def test_integer_failures(value, n_qubits, message):
    with pytest.raises(ValueError, match=message):
        basis_encode_integer(value, n_qubits)


def test_encode_failures():
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        basis_encode(np.array([]))
    with pytest.raises(TypeError):
        basis_encode(5)
    with pytest.raises(ValueError):
        basis_encode(["one", "0"])
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type \\(expected int, got str\\)"):
        basis_encode_integer("3", 2)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type \\(expected int, got NoneType\\)"):
        BitstringEmbed().encode_integer(3, None)
