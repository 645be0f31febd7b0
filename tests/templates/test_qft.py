import math

import numpy as np
import pytest

from program_checks import assert_equal_up_to_phase
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram
from tarnvale.templates.qft import _add_controlled_phase, inverse_qft, qft, qft_rotations


def listing(program):
    return [(g.gate_type.value, g.targets, (g.parameters or {}).get("angle")) for g in program.gates]


def block(control, target, angle):
    return [("RZ", [control], angle / 2), ("RZ", [target], angle / 2), ("CNOT", [control, target], None),
            ("RZ", [target], -angle / 2), ("CNOT", [control, target], None)]


def dft(n):
    size = 2 ** n
    return np.exp(2j * np.pi * np.outer(np.arange(size), np.arange(size)) / size) / np.sqrt(size)


@pytest.mark.parametrize("n", range(1, 7))
def test_transforms_equal_the_dft(n):
    assert_equal_up_to_phase(lower_gate_program(qft(n)).unitary(), dft(n), atol=1e-12)
    assert_equal_up_to_phase(lower_gate_program(inverse_qft(n)).unitary(), dft(n).conj().T, atol=1e-12)


@pytest.mark.parametrize("n", [1, 3, 5])
def test_transform_equals_qiskit_qft_gate(n):
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import QFTGate
    from qiskit.quantum_info import Operator

    qc = QuantumCircuit(n)
    qc.append(QFTGate(n), range(n))
    # Qiskit's qubit 0 is the least significant bit; its QFT reads x the same way, so the matrices agree.
    assert_equal_up_to_phase(lower_gate_program(qft(n)).unitary(), Operator(qc).data, atol=1e-12)


def test_worked_examples():
    expected = ([("H", [0], None)] + block(1, 0, math.pi / 2) + block(2, 0, math.pi / 4)
                + [("H", [1], None)] + block(2, 1, math.pi / 2) + [("H", [2], None), ("SWAP", [0, 2], None)])
    assert listing(qft(3)) == expected and len(expected) == 19
    inverse = ([("SWAP", [0, 2], None), ("H", [2], None)] + block(2, 1, -math.pi / 2) + [("H", [1], None)]
               + block(2, 0, -math.pi / 4) + block(1, 0, -math.pi / 2) + [("H", [0], None)])
    assert listing(inverse_qft(3)) == inverse
    assert listing(qft(1)) == listing(inverse_qft(1)) == [("H", [0], None)]
    assert len(qft(2).gates) == 8


@pytest.mark.parametrize("n, degree, gates", [(4, 1, 21), (4, 0, 6), (5, None, 5 + 50 + 2), (3, -2, 4)])
def test_approximation_sizes(n, degree, gates):
    assert len(qft(n, degree).gates) == gates == len(inverse_qft(n, degree).gates)


def test_approximation_and_rotations():
    assert listing(qft(5, 10)) == listing(qft(5))
    assert [g.gate_type.value for g in qft(4, 0).gates] == ["H"] * 4 + ["SWAP"] * 2
    assert listing(inverse_qft(4, 0)) == [("SWAP", [0, 3], None), ("SWAP", [1, 2], None)] + [
        ("H", [q], None) for q in (3, 2, 1, 0)]
    assert listing(qft_rotations(2, 1)) == [("H", [1], None)] + block(2, 1, math.pi / 2) + [("H", [2], None)]
    assert qft_rotations(2, 1).n_qubits == 3
    assert listing(qft_rotations(3)) == listing(qft(3))[:-1]
    assert qft_rotations(0, 2).gates == []
    assert listing(qft(3.7)) == listing(qft(3))


@pytest.mark.parametrize("call, error, message", [
    (lambda: qft(0), ValueError, "Circuit must have at least 1 qubit"),
    (lambda: inverse_qft(-1), ValueError, "Circuit must have at least 1 qubit"),
    (lambda: qft_rotations(0, 0), ValueError, "Circuit must have at least 1 qubit"),
    (lambda: qft_rotations(2, -1), ValueError, r"Qubit indices must be in range \[0, 1\)"),
    (lambda: qft("3"), TypeError, "Argument 'n_qubits' has incorrect type"),
    (lambda: qft(3, "1"), TypeError, "'approximation_degree'"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_controlled_phase_block_leaves_earlier_gates():
    p = GateProgram(2)
    with pytest.raises(ValueError):
        _add_controlled_phase(p, 0, 5, 1.0)
    assert listing(p) == [("RZ", [0], 0.5)]
