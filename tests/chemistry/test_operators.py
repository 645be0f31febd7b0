from functools import reduce

import numpy as np
import pytest
from qiskit.quantum_info import SparsePauliOp

from chemistry.fermion_matrices import fermion_matrix, random_fermion_terms
from tarnvale.chemistry.operators import (FermionOperator, QubitOperator, anticommutator, commutator,
                                          normal_ordered)

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1, -1])}


# Records and arithmetic ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", [FermionOperator, QubitOperator])
def test_record_behaviour(cls):
    a, b = cls(), cls()
    a.terms[()] = 1
    assert b.terms == {} and repr(b) == f"{cls.__name__}(terms={{}})"
    d = {((0, 1),): 2}
    assert cls(d).terms is d and cls(terms=d) == cls(dict(d))
    other = QubitOperator if cls is FermionOperator else FermionOperator
    assert cls(d) != other(d) and cls({(): 1}) == cls({(): 1 + 0j})
    with pytest.raises(TypeError):
        {cls()}

    class Sub(cls):
        pass

    assert type(Sub(d) + cls()) is cls and type(Sub(d) * 2) is cls


@pytest.mark.parametrize("cls", [FermionOperator, QubitOperator])
def test_addition_merges_in_order_and_drops_near_zero(cls):
    left = cls({("a",): 1, ("b",): 1e-12, ("c",): 2e-12, ("d",): 1.0})
    right = cls({("d",): -1.0, ("e",): 3, ("a",): 1})
    total = left + right
    assert list(total.terms.items()) == [(("a",), 2), (("c",), 2e-12), (("e",), 3)]
    assert left.terms[("d",)] == 1.0 and total.terms is not left.terms
    assert (left * 0 + cls()).terms == {}
    assert list((left * 0).terms) == list(left.terms)


@pytest.mark.parametrize("factor, ok", [
    (2, True), (0.5j, True), (True, True), (np.float64(1.5), True), (np.complex128(2j), True),
    (np.int64(2), False), (np.float32(2), False), ("2", False), (QubitOperator({(): 1}), False),
])
def test_multiplication_by_numbers_only(factor, ok):
    op = QubitOperator({((0, "X"),): 1.0, (): 2})
    if ok:
        assert (op * factor).terms == {k: v * factor for k, v in op.terms.items()} == (factor * op).terms
    else:
        with pytest.raises(NotImplementedError, match="^Operator multiplication not implemented$"):
            op * factor


def test_operations_that_do_not_exist():
    op = FermionOperator({(): 1})
    with pytest.raises(AttributeError):
        op + 3
    with pytest.raises(TypeError):
        3 + op
    with pytest.raises(TypeError):
        op - op


# Matrices ---------------------------------------------------------------------------------------

def numpy_matrix(terms, n):
    """Factors multiplied in product order on each qubit, then the Kronecker product, qubit 0 first."""
    total = np.zeros((2**n, 2**n), dtype=complex)
    for key, c in terms.items():
        per_qubit = [np.eye(2, dtype=complex) for _ in range(n)]
        for q, letter in key:
            per_qubit[q] = per_qubit[q] @ PAULI[letter]
        total += c * reduce(np.kron, per_qubit)
    return total


def qiskit_matrix(terms, n):
    """SparsePauliOp puts its qubit 0 on the least significant bit: the label of our matrix has our
    qubit 0 as its first character. Repeated factors fold through SparsePauliOp's own products."""
    total = SparsePauliOp("I" * n, coeffs=[0])
    for key, c in terms.items():
        term = SparsePauliOp("I" * n, coeffs=[c])
        for q, letter in key:
            label = ["I"] * n
            label[q] = letter
            term = term.dot(SparsePauliOp("".join(label)))  # term · factor, in product order
        total = total + term
    return total.to_matrix()


def random_qubit_terms(rng, n, count):
    terms = {}
    for _ in range(count):
        length = int(rng.integers(0, 5))
        key = tuple((int(rng.integers(n)), "IXYZ"[int(rng.integers(4))]) for _ in range(length))
        terms[key] = complex(rng.normal(), rng.normal())
    return terms


@pytest.mark.parametrize("n, seed", [(1, 0), (2, 1), (3, 2), (5, 3)])
def test_to_matrix_equals_qiskit_and_numpy_products(n, seed):
    terms = random_qubit_terms(np.random.default_rng(seed), n, 25)
    got = QubitOperator(terms).to_matrix(n)
    np.testing.assert_allclose(got, numpy_matrix(terms, n), atol=1e-12)
    np.testing.assert_allclose(got, qiskit_matrix(terms, n), atol=1e-12)


X2 = np.zeros((4, 4))
X2[[0, 1, 2, 3], [2, 3, 0, 1]] = 1


@pytest.mark.parametrize("terms, n, want", [
    ({}, 2, np.zeros((4, 4))),
    ({(): 2.5}, 3, 2.5 * np.eye(8)),
    ({((0, "X"),): 1}, 2, X2),
    ({((1, "Z"),): 1}, 2, np.diag([1, -1, 1, -1])),
    ({((0, "Y"),): 1}, 1, [[0, -1j], [1j, 0]]),
    ({((0, "X"), (0, "Z")): 1}, 1, [[0, -1], [1, 0]]),  # X·Z = −iY
    ({((-1, "X"),): 1}, 2, np.kron(np.eye(2), PAULI["X"])),
    ({(): 3, ((0, "I"),): 1}, 0, None),
    ({(): 3}, 0, [[3]]),
    ({((1, "Z"),): 1}, 2.7, np.diag([1, -1, 1, -1])),
])
def test_to_matrix_cases(terms, n, want):
    if want is None:
        with pytest.raises(IndexError):
            QubitOperator(terms).to_matrix(n)
        return
    got = QubitOperator(terms).to_matrix(n)
    assert got.dtype == complex
    np.testing.assert_allclose(got, np.asarray(want, dtype=complex), atol=1e-15)


@pytest.mark.parametrize("terms, n, error", [
    ({((2, "X"),): 1}, 2, IndexError),
    ({((0, "x"),): 1}, 1, KeyError),
    ({((0.5, "X"),): 1}, 1, TypeError),
    ({((0, "X", 1),): 1}, 1, ValueError),
    ({(): 1}, "2", TypeError),
    ({(): 1}, None, TypeError),
    ({(): 1}, -1, TypeError),
])
def test_to_matrix_errors(terms, n, error):
    with pytest.raises(error):
        QubitOperator(terms).to_matrix(n)


# Commutators and normal order --------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_commutator_is_ab_minus_ba(seed):
    rng = np.random.default_rng(seed)
    n = 3
    a, b = (QubitOperator(random_qubit_terms(rng, n, 6)) for _ in range(2))
    got = commutator(a, b)
    ma, mb = a.to_matrix(n), b.to_matrix(n)
    np.testing.assert_allclose(got.to_matrix(n), ma @ mb - mb @ ma, atol=1e-12)
    for key, value in got.terms.items():
        assert [q for q, _ in key] == sorted({q for q, _ in key}) and all(l != "I" for _, l in key)
        assert abs(value) > 1e-12


def test_commutator_cases_and_types():
    assert commutator(QubitOperator({((0, "X"),): 1}), QubitOperator({((0, "Z"),): 1})) == \
        QubitOperator({((0, "Y"),): -2j})
    assert commutator(QubitOperator({((0, "X"),): 1}), QubitOperator({((1, "Z"),): 1})) == QubitOperator()
    with pytest.raises(TypeError):
        commutator(FermionOperator(), QubitOperator())


def _ordered(key):
    creation = [m for m, a in key if a == 1]
    annihilation = [m for m, a in key if a == 0]
    return (list(key) == [(m, 1) for m in creation] + [(m, 0) for m in annihilation]
            and creation == sorted(creation, reverse=True) and len(set(creation)) == len(creation)
            and annihilation == sorted(annihilation, reverse=True) and len(set(annihilation)) == len(annihilation))


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_normal_ordered_keeps_the_matrix_and_orders_terms(seed):
    rng = np.random.default_rng(seed)
    n = 4
    terms = random_fermion_terms(rng, n, 12)
    op = FermionOperator(dict(terms))
    got = normal_ordered(op)
    assert op.terms == terms
    assert all(_ordered(key) for key in got.terms) and all(abs(v) > 1e-12 for v in got.terms.values())
    np.testing.assert_allclose(fermion_matrix(got.terms, n), fermion_matrix(terms, n), atol=1e-12)


@pytest.mark.parametrize("i, j", [(0, 0), (0, 1), (2, 1), (3, 3)])
def test_canonical_anticommutation(i, j):
    got = anticommutator(FermionOperator({((i, 0),): 1}), FermionOperator({((j, 1),): 1}))
    assert got == (FermionOperator({(): 1}) if i == j else FermionOperator())
    same = anticommutator(FermionOperator({((i, 1),): 1}), FermionOperator({((j, 1),): 1}))
    assert same == FermionOperator()


def test_normal_order_cases_and_types():
    assert normal_ordered(FermionOperator({((0, 0), (0, 1)): 1})) == FermionOperator({(): 1, ((0, 1), (0, 0)): -1})
    assert normal_ordered(FermionOperator({((1, 1), (3, 1)): 2})) == FermionOperator({((3, 1), (1, 1)): -2})
    assert normal_ordered(FermionOperator({((1, 1), (1, 1)): 2})) == FermionOperator()
    for bad in (QubitOperator(), None, {(): 1}):
        with pytest.raises(TypeError):
            normal_ordered(bad)
        with pytest.raises(TypeError):
            anticommutator(bad, FermionOperator())
