"""Amplitude encoding: the engine state of the program is x/‖x‖ up to a global phase, checked
against Qiskit's statevector too."""

import numpy as np
import pytest
from qiskit.quantum_info import Statevector

from program_checks import fidelity
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram
from tarnvale.embeddings import NormStateEmbed, amplitude_encode


def target(data, n_qubits):
    padded = np.zeros(2 ** n_qubits, dtype=complex)
    padded[:len(data)] = data
    return padded / np.linalg.norm(padded)


def qiskit_state(program):
    """Qiskit puts qubit 0 at the least significant bit: reorder to qubit 0 most significant."""
    n = program.n_qubits
    data = Statevector(program.to_qiskit()).data
    return data.reshape((2,) * n).transpose(tuple(reversed(range(n)))).ravel()


@pytest.mark.parametrize("length", [2, 3, 4, 5, 7, 8, 12, 16, 17, 32])
@pytest.mark.parametrize("kind", ["real", "complex"])
@pytest.mark.parametrize("normalize", [True, False])
def test_state_is_the_normalised_vector(length, kind, normalize):
    rng = np.random.default_rng(length)
    data = rng.normal(size=length) * 3
    if kind == "complex":
        data = data + 1j * rng.normal(size=length)
    program = NormStateEmbed(normalize=normalize).encode(data)
    n = int(np.ceil(np.log2(length)))
    assert program.n_qubits == n
    expected = target(data, n)
    assert fidelity(lower_gate_program(program).state(), expected) >= 1 - 1e-12
    assert fidelity(qiskit_state(program), expected) >= 1 - 1e-12
    assert all(g.controls is None and g.gate_type.value in ("RY", "RZ", "CNOT") for g in program.gates)
    assert amplitude_encode(data, normalize=normalize).to_dict() == program.to_dict()


@pytest.mark.parametrize("data", [
    [0.5, 0.5, 0.5, 0.5],
    [1, 0, 0, 1],
    [0, 0, 0, 1],
    [0.6, -0.8],
    [1, 1j, -1, -1j],
    [0, 0, 0, 0, 0, 0, 2, -2],
])
def test_states_a_product_tree_cannot_reach(data):
    program = amplitude_encode(np.array(data))
    n = program.n_qubits
    assert fidelity(lower_gate_program(program).state(), target(np.array(data), n)) >= 1 - 1e-12
    assert fidelity(qiskit_state(program), target(np.array(data), n)) >= 1 - 1e-12


@pytest.mark.parametrize("normalize", [True, False])
def test_zero_vector_needs_no_gates(normalize):
    for data in (np.zeros(4), np.zeros(3, dtype=complex)):
        program = NormStateEmbed(normalize).encode(data)
        assert program.n_qubits == 2 and program.gates == []


def test_preparation_on_chosen_qubits():
    circuit = GateProgram(3).add_gate("X", 1)
    amplitudes = np.array([0.1, -0.7j, 0.5, 0.2 + 0.3j])
    NormStateEmbed()._recursive_state_preparation(circuit, amplitudes, [2, 0])
    # qubit 2 takes level 0 (the halves), qubit 0 level 1; qubit 1 stays |1⟩.
    expected = np.einsum("ca,b->abc", (amplitudes / np.linalg.norm(amplitudes)).reshape(2, 2), [0, 1]).ravel()
    assert fidelity(lower_gate_program(circuit).state(), expected) >= 1 - 1e-12


@pytest.mark.parametrize("data, normalize, want", [
    ([1e300, 1e300, 0, 0], True, [1, 1, 0, 0]),
    ([1e-320, 0, 1e-320, 0], True, [1, 0, 1, 0]),  # subnormal: the squares of the norm underflow
    ([1e300, 1e299, 1e300, 0], False, [10, 1, 10, 0]),
    ([-1e308, 1e308j, 1e308, 0, 0], True, [-1, 1j, 1, 0, 0]),
])
def test_any_magnitude_prepares_its_state(data, normalize, want):
    program = amplitude_encode(np.array(data), normalize=normalize)
    assert program.gates and program.n_qubits == int(np.ceil(np.log2(len(data))))
    assert fidelity(lower_gate_program(program).state(), target(np.array(want), program.n_qubits)) >= 1 - 1e-12


@pytest.mark.parametrize("data, error, match", [
    (np.array([np.nan, 1.0]), ValueError, "'data' holds a NaN"),
    (np.array([np.inf, 1.0, 0, 0]), ValueError, "'data' holds a NaN"),
    ([], ValueError, "'data' is empty"),
    (np.array([3.0]), ValueError, "^Circuit must have at least 1 qubit$"),
    (5.0, TypeError, "'data'"),
    (["a", "b"], TypeError, "'data'"),
    (np.ones((2, 2)), ValueError, "'data'"),
])
def test_failures(data, error, match):
    with pytest.raises(error, match=match):
        amplitude_encode(data)


def test_preparation_needs_a_list_of_qubits():
    with pytest.raises(TypeError, match="Argument 'qubits' has incorrect type"):
        NormStateEmbed()._recursive_state_preparation(GateProgram(2), np.ones(4), (0, 1))
