"""Pauli sums and products against Cirq, Qiskit and plain Kronecker products."""

import itertools
from functools import reduce

import cirq
import numpy as np
import pytest
import scipy.sparse
from qiskit.quantum_info import SparsePauliOp

from tarnvale import _engine

SINGLE = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1.0, -1.0]).astype(complex),
}


def kron_matrix(label: str) -> np.ndarray:
    return reduce(np.kron, (SINGLE[c] for c in label), np.eye(1, dtype=complex))


def random_sum(rng, n, terms):
    strings = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(terms)]
    strings += strings[: terms // 3]  # repeated strings must add up
    coeffs = rng.normal(size=len(strings)) + 1j * rng.normal(size=len(strings))
    return strings, coeffs


def cirq_matrix(strings, coeffs, n):
    qubits = cirq.LineQubit.range(n)
    paulis = {"X": cirq.X, "Y": cirq.Y, "Z": cirq.Z}
    total = cirq.PauliSum()
    for s, c in zip(strings, coeffs):
        total += cirq.PauliString({qubits[i]: paulis[ch] for i, ch in enumerate(s) if ch != "I"}, coefficient=c)
    return total.matrix(qubits)


@pytest.mark.parametrize("n, terms", [(1, 3), (2, 6), (3, 9), (5, 12)])
def test_sum_matrices_equal_cirq_and_qiskit(n, terms):
    rng = np.random.default_rng(n)
    strings, coeffs = random_sum(rng, n, terms)
    dense = _engine.pauli_matrix(n, strings, coeffs)
    np.testing.assert_allclose(dense, cirq_matrix(strings, coeffs, n), atol=1e-12)
    # Qiskit's rightmost label character is qubit 0, and its matrices index qubit 0 as the lowest bit.
    qiskit_op = SparsePauliOp([s[::-1] for s in strings], coeffs)
    reverse_bits = [int(format(i, f"0{n}b")[::-1], 2) for i in range(2**n)]
    np.testing.assert_allclose(dense, qiskit_op.to_matrix()[np.ix_(reverse_bits, reverse_bits)], atol=1e-12)

    data, indices, indptr = _engine.pauli_sparse(n, strings, coeffs)
    csr = scipy.sparse.csr_matrix((data, indices, indptr), shape=(2**n, 2**n))
    np.testing.assert_allclose(csr.toarray(), dense, atol=1e-12)
    for r in range(2**n):
        row_cols = indices[indptr[r]:indptr[r + 1]]
        assert np.all(np.diff(row_cols) > 0), f"row {r} not strictly ascending"
    assert np.all(data != 0)


def test_sparse_combines_coinciding_terms_and_drops_cancellations():
    # XX + YY: the |00>↔|11> entries cancel, |01>↔|10> add to 2; Z·Z terms share the diagonal.
    data, indices, indptr = _engine.pauli_sparse(2, ["XX", "YY", "ZZ", "ZI"], np.array([1, 1, 0.5, 0.25]))
    assert indptr.tolist() == [0, 1, 3, 5, 6]
    assert indices.tolist() == [0, 1, 2, 1, 2, 3]
    np.testing.assert_allclose(data, [0.75, -0.25, 2, 2, -0.75, 0.25])


@pytest.mark.parametrize("n", [1, 4, 15])  # 15 qubits crosses the parallel threshold
def test_expectation_equals_psi_dagger_m_psi(n):
    rng = np.random.default_rng(100 + n)
    strings, coeffs = random_sum(rng, n, 8)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    psi /= np.linalg.norm(psi)
    got = _engine.pauli_expectation(psi, strings, coeffs)
    if n <= 6:
        want = psi.conj() @ cirq_matrix(strings, coeffs, n) @ psi
    else:
        data, indices, indptr = _engine.pauli_sparse(n, strings, coeffs)
        want = psi.conj() @ (scipy.sparse.csr_matrix((data, indices, indptr), shape=(2**n, 2**n)) @ psi)
    assert got == pytest.approx(want, abs=1e-11)


def test_expectation_of_real_weights_is_real_on_a_circuit_state():
    # ⟨Z0 Z1⟩ = 1 and ⟨X0 X1⟩ = 1 on a Bell state; ⟨Z0⟩ = 0.
    bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    assert _engine.pauli_expectation(bell, ["ZZ", "XX", "ZI", "YY"], np.array([1.0, 2.0, 5.0, 0.5])) == pytest.approx(
        2.5)


def test_products_of_all_two_qubit_strings_match_their_matrices():
    labels = ["".join(p) for p in itertools.product("IXYZ", repeat=2)]
    for a, b in itertools.product(labels, repeat=2):
        phase, c = _engine.pauli_product(a, b)
        assert phase in (1, -1, 1j, -1j)
        np.testing.assert_allclose(phase * kron_matrix(c), kron_matrix(a) @ kron_matrix(b), atol=0,
                                   err_msg=f"{a}·{b}")


@pytest.mark.parametrize("call, match", [
    (lambda: _engine.pauli_matrix(2, ["xz"], np.ones(1)), "invalid Pauli character 'x'"),
    (lambda: _engine.pauli_matrix(2, ["XQ"], np.ones(1)), "invalid Pauli character 'Q'"),
    (lambda: _engine.pauli_sparse(2, ["XYZ"], np.ones(1)), "expected 2"),
    (lambda: _engine.pauli_matrix(2, ["XY", "ZZ"], np.ones(1)), "2 Pauli string"),
    (lambda: _engine.pauli_expectation(np.ones(3, complex), ["X"], np.ones(1)), "2\\^n"),
    (lambda: _engine.pauli_expectation(np.ones(4, complex), ["X"], np.ones(1)), "expected 2"),
    (lambda: _engine.pauli_product("XY", "X"), "different lengths"),
    (lambda: _engine.pauli_product("Xy", "XX"), "invalid Pauli character 'y'"),
])
def test_bad_inputs_are_value_errors(call, match):
    with pytest.raises(ValueError, match=match):
        call()


def test_oversized_dense_matrix_is_memory_error():
    with pytest.raises(MemoryError, match="needs"):
        _engine.pauli_matrix(30, ["Z" * 30], np.ones(1))
