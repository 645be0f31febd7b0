import cmath
from decimal import Decimal
from fractions import Fraction
from functools import reduce

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from qiskit.quantum_info import SparsePauliOp

from chemistry.fermion_matrices import fermion_matrix, random_fermion_terms
from tarnvale.chemistry.hamiltonian import MolecularHamiltonian, create_h2_hamiltonian, jordan_wigner_transform
from tarnvale.chemistry.operators import (FermionOperator, QubitOperator, anticommutator, commutator,
                                          normal_ordered)

NAN, INF = float("nan"), float("inf")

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
    assert left * 0 == cls() and (left * 1e-13).terms == {}
    assert ("c",) not in (left * 0.5).terms and (left * 2).terms[("c",)] == 4e-12


@pytest.mark.parametrize("factor, ok", [
    (2, True), (0.5j, True), (True, True), (np.float64(1.5), True), (np.complex128(2j), True),
    (np.int64(2), True), (np.float32(2), True), (np.complex64(2j), True), (Fraction(1, 2), True),
    ("2", False), (Decimal("2"), False), (np.array([2.0]), False), (QubitOperator({(): 1}), False),
])
def test_multiplication_by_numbers_only(factor, ok):
    op = QubitOperator({((0, "X"),): 1.0, (): 2})
    if ok:
        assert (op * factor).terms == {k: v * factor for k, v in op.terms.items()} == (factor * op).terms
    else:
        with pytest.raises(NotImplementedError, match="^Operator multiplication not implemented$"):
            op * factor


# numpy scalars on the right multiply as they do on the left, where numpy hands over the Python
# number: an int8 or float16 factor wrapped or overflowed in its own type (2 * int8(100) gave -56),
# and a bool_ was refused.
@pytest.mark.parametrize("factor, value", [
    (np.int8(100), 100), (np.uint8(200), 200), (np.int64(2**62), 2**62), (np.float16(300), 300.0),
    (np.bool_(True), True), (np.float32(0.1), float(np.float32(0.1))),
], ids=["int8", "uint8", "int64", "float16", "bool_", "float32"])
@pytest.mark.parametrize("cls", [FermionOperator, QubitOperator])
def test_numpy_scalars_multiply_as_the_numbers_they_hold(cls, factor, value):
    op = cls({("a",): 2, ("b",): 300, ("c",): 1.5})
    want = {key: coefficient * value for key, coefficient in op.terms.items()}
    exact = lambda o: {key: complex(c) for key, c in o.terms.items()}  # noqa: E731  (float16 inf == 90000.0)
    assert exact(op * factor) == want == exact(factor * op)


# Non-finite coefficients -------------------------------------------------------------------------

def non_finite(value) -> bool:
    return not cmath.isfinite(complex(value))


def same(got: dict, want: dict) -> bool:
    """Equal keys, and equal values where NaN matches NaN."""
    return got.keys() == want.keys() and all(
        (cmath.isnan(complex(got[k])) and cmath.isnan(complex(v))) or got[k] == v for k, v in want.items())


def equals(want):
    return lambda terms: same(terms, want)


def non_finite_over(reference: dict):
    """Every coefficient NaN or infinite, on at least the strings of `reference`."""
    return lambda terms: reference.keys() <= terms.keys() and all(map(non_finite, terms.values()))


X0, Y0, Z0, Z1 = ((0, "X"),), ((0, "Y"),), ((0, "Z"),), ((1, "Z"),)
H2 = create_h2_hamiltonian().to_qubit_operator().terms


@pytest.mark.parametrize("call, check", [
    (lambda: jordan_wigner_transform(FermionOperator({((0, 1),): NAN, ((1, 1), (1, 0)): 1.0})),
     equals({X0: NAN, Y0: NAN, (): 0.5, Z1: -0.5})),
    (lambda: create_h2_hamiltonian(NAN).to_qubit_operator(), non_finite_over(H2)),
    (lambda: normal_ordered(FermionOperator({((0, 1), (1, 0)): NAN, ((1, 1),): 1.0})),
     equals({((0, 1), (1, 0)): NAN, ((1, 1),): 1.0})),
    (lambda: commutator(QubitOperator({X0: NAN}), QubitOperator({Z0: 1.0})), equals({Y0: NAN})),
    (lambda: QubitOperator({X0: NAN}) + QubitOperator({Z1: 1.0}), equals({X0: NAN, Z1: 1.0})),
    # Infinite integrals: inf − inf is NaN and stays, beside the infinite constant.
    (lambda: create_h2_hamiltonian(0.0).to_qubit_operator(), non_finite_over(H2)),
    (lambda: QubitOperator({X0: 1.0}) * np.int64(2), equals({X0: 2.0})),
    (lambda: QubitOperator({X0: 1.0}) * np.float32(2), equals({X0: 2.0})),
    (lambda: QubitOperator({X0: 1.0}) * np.complex64(2j), equals({X0: 2j})),
    (lambda: QubitOperator({X0: 1.0, (): 3}) * 0, equals({})),
    (lambda: QubitOperator({X0: 1.0}) * NAN, equals({X0: NAN})),
    (lambda: 0.0 * QubitOperator({X0: INF}), equals({X0: NAN})),
    (lambda: FermionOperator({(): INF}) + FermionOperator({(): -INF}), equals({(): NAN})),
    (lambda: FermionOperator({(): INF}) + FermionOperator({(): 1.0}), equals({(): INF})),
    (lambda: anticommutator(FermionOperator({((0, 0),): NAN}), FermionOperator({((0, 1),): 1.0})),
     equals({(): NAN, ((0, 1), (0, 0)): NAN})),
    (lambda: MolecularHamiltonian(np.array([[NAN]]), np.zeros((1, 1, 1, 1)), INF).to_fermion_operator(),
     equals({(): INF, ((0, 1), (0, 0)): NAN})),
], ids=["jordan-wigner", "h2-nan", "normal-ordered", "commutator", "sum", "h2-zero-bond", "times-int64",
        "times-float32", "times-complex64", "times-zero", "times-nan", "zero-times-inf", "inf-minus-inf",
        "inf-plus-one", "anticommutator", "integrals"])
def test_non_finite_coefficients_stay_and_propagate(call, check):
    assert check(call().terms)


FINITE = (st.floats(-4, 4) | st.sampled_from([0.0, 1e-13, -1e-12, 2e-12])
          | st.complex_numbers(max_magnitude=4))
NON_FINITE = st.sampled_from([NAN, INF, -INF, complex(NAN, 0), complex(0, INF), complex(INF, -INF)])
COEFFS = FINITE | NON_FINITE
PAULI_KEYS = st.lists(st.tuples(st.integers(0, 2), st.sampled_from("XYZ")), max_size=3,
                      unique_by=lambda f: f[0]).map(lambda factors: tuple(sorted(factors)))
FERMION_KEYS = st.lists(st.tuples(st.integers(0, 3), st.integers(0, 1)), max_size=4).map(tuple)
QUBIT_TERMS = st.dictionaries(PAULI_KEYS, COEFFS, max_size=6)
FERMION_TERMS = st.dictionaries(FERMION_KEYS, COEFFS, max_size=6)
SCALARS = COEFFS | st.sampled_from([0, np.int64(3), np.float32(0.5), np.complex64(1j)])


def keeps_every_non_finite(result: dict, expected: dict) -> None:
    """Each non-finite entry of `expected` is in `result`, still non-finite."""
    for key, value in expected.items():
        if non_finite(value):
            assert key in result and non_finite(result[key]), key


def keeps_the_image_of_each_non_finite_term(operation, terms: dict, result: dict) -> None:
    """Each string that a non-finite term's image holds (at coefficient 1) is non-finite in the result:
    NaN and infinity absorb whatever else lands on that string."""
    for key, value in terms.items():
        if non_finite(value):
            keeps_every_non_finite(result, dict.fromkeys(operation({key: 1.0}), NAN))


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # inf · 0 in numpy scalars, as numpy says
@settings(max_examples=150)
@given(st.sampled_from([FermionOperator, QubitOperator]), QUBIT_TERMS, QUBIT_TERMS, SCALARS)
def test_the_zero_filter_never_drops_a_non_finite_coefficient_in_sums_and_products(cls, left, right, factor):
    merged = dict(left)
    for key, value in right.items():
        merged[key] = merged[key] + value if key in merged else value
    total = (cls(left) + cls(right)).terms
    assert same(total, {k: v for k, v in merged.items() if not abs(v) <= 1e-12})
    keeps_every_non_finite(total, merged)
    scaled = {k: v * factor for k, v in left.items()}
    assert same((cls(left) * factor).terms, {k: v for k, v in scaled.items() if not abs(v) <= 1e-12})
    keeps_every_non_finite((factor * cls(left)).terms, scaled)


@settings(max_examples=150)
@given(FERMION_TERMS, FERMION_TERMS)
def test_the_zero_filter_never_drops_a_non_finite_coefficient_in_fermionic_operations(terms, other):
    mapped = jordan_wigner_transform(FermionOperator(terms)).terms
    keeps_the_image_of_each_non_finite_term(lambda t: jordan_wigner_transform(FermionOperator(t)).terms,
                                            terms, mapped)
    ordered = normal_ordered(FermionOperator(terms)).terms
    keeps_the_image_of_each_non_finite_term(lambda t: normal_ordered(FermionOperator(t)).terms, terms, ordered)
    finite_other = FermionOperator({k: 1.0 if non_finite(v) else v for k, v in other.items()})
    both = anticommutator(FermionOperator(terms), FermionOperator(other)).terms
    keeps_the_image_of_each_non_finite_term(lambda t: anticommutator(FermionOperator(t), finite_other).terms,
                                            terms, both)


@settings(max_examples=150)
@given(QUBIT_TERMS, QUBIT_TERMS)
def test_the_zero_filter_never_drops_a_non_finite_coefficient_in_commutators(a, b):
    result = commutator(QubitOperator(a), QubitOperator(b)).terms
    finite_a = QubitOperator({k: 1.0 if non_finite(v) else v for k, v in a.items()})
    finite_b = QubitOperator({k: 1.0 if non_finite(v) else v for k, v in b.items()})
    keeps_the_image_of_each_non_finite_term(lambda t: commutator(QubitOperator(t), finite_b).terms, a, result)
    keeps_the_image_of_each_non_finite_term(lambda t: commutator(finite_a, QubitOperator(t)).terms, b, result)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@settings(max_examples=100)
@given(st.lists(COEFFS, min_size=4, max_size=4), st.lists(COEFFS, min_size=16, max_size=16), COEFFS)
def test_the_zero_filter_never_drops_a_non_finite_integral(one, two, nuclear):
    one_body = np.array([complex(v) for v in one]).reshape(2, 2)
    two_body = np.array([complex(v) for v in two]).reshape(2, 2, 2, 2)
    nuclear = complex(nuclear).real
    terms = MolecularHamiltonian(one_body, two_body, nuclear).to_fermion_operator().terms
    if not np.isfinite(nuclear):
        assert non_finite(terms[()])
    for (i, j), value in np.ndenumerate(one_body):
        if non_finite(value):
            assert non_finite(terms[((i, 1), (j, 0))])
    for (i, j, k, l), value in np.ndenumerate(two_body):
        if non_finite(value):
            assert non_finite(terms[((i, 1), (j, 1), (l, 0), (k, 0))])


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
