"""Fermionic and qubit operators: weighted sums of products of ladder operators or of Pauli strings.

A term key is a tuple of factors in product order; the empty tuple is the constant term.
`FermionOperator` factors are (mode, action) pairs, action 1 for a† and 0 for a;
`QubitOperator` factors are (qubit, letter) pairs with letters "I", "X", "Y", "Z".

Matrices put qubit 0 on the most significant bit of the row and column index (the leftmost
factor of every Kronecker product), the library's bitstring order. Qiskit's
`SparsePauliOp.to_matrix` puts qubit 0 on the least significant bit: the label equal to our
matrix has our qubit 0 as its first character.

The Pauli algebra (folding a key into one letter and phase per qubit, products of sums) runs
on the engine; `normal_ordered` and `anticommutator` work on fermionic keys in Python.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass, field
from itertools import chain
from typing import Dict, Tuple

import numpy as np

from tarnvale import _engine
from tarnvale._args import check_int, scalar_number

_THRESHOLD = 1e-12
_LETTER_CODES = {"I": 0, "X": 1, "Y": 2, "Z": 3}


def _without_zeros(terms: dict) -> dict:
    """`terms` without the entries of modulus at most 1e-12. NaN and infinite coefficients stay:
    they are not small, and dropping them would turn a broken operator into a valid one."""
    return {key: value for key, value in terms.items() if not abs(value) <= _THRESHOLD}


class _Operator:
    """What both operator types share: equality within one class, no hash, + and * by a number."""

    terms: dict

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self.terms == other.terms

    __hash__ = None  # type: ignore[assignment]

    def _new(self, terms: dict):
        raise NotImplementedError

    def __add__(self, other):
        merged = self.terms.copy()
        for key, value in other.terms.items():
            merged[key] = merged[key] + value if key in merged else value
        return self._new(_without_zeros(merged))

    def __mul__(self, other):
        # Any number: Python's, numpy's scalars (int64, float32, complex64 ...), fractions. A real
        # numpy scalar multiplies as the Python number it holds, as it does on the left, where
        # numpy hands that number over: in its own type 2 * int8(100) would wrap to -56.
        other = scalar_number(other) if isinstance(other, np.generic) else other
        if not isinstance(other, numbers.Complex):
            raise NotImplementedError("Operator multiplication not implemented")
        return self._new(_without_zeros({key: value * other for key, value in self.terms.items()}))

    def __rmul__(self, other):
        return self.__mul__(other)


@dataclass(eq=False)
class FermionOperator(_Operator):
    """Σ c · (product of a†/a factors); keys are tuples of (mode, action) pairs."""

    terms: Dict[Tuple[Tuple[int, int], ...], complex] = field(default_factory=dict)

    def _new(self, terms: dict) -> "FermionOperator":
        return FermionOperator(terms)


@dataclass(eq=False)
class QubitOperator(_Operator):
    """Σ c · (tensor product of Pauli factors); keys are tuples of (qubit, letter) pairs."""

    terms: Dict[Tuple[Tuple[int, str], ...], complex] = field(default_factory=dict)

    def _new(self, terms: dict) -> "QubitOperator":
        return QubitOperator(terms)

    def to_matrix(self, n_qubits: int) -> np.ndarray:
        """The dense (2ⁿ, 2ⁿ) complex matrix on `n_qubits` qubits, qubit 0 most significant.

        Factors of a key multiply in product order (X then Z on one qubit gives X·Z = −iY); a
        negative qubit counts from the end. IndexError for a qubit outside −n..n−1, KeyError for
        a letter other than "I", "X", "Y", "Z", TypeError for a non-integer qubit or n_qubits.
        """
        n = check_int(n_qubits, "n_qubits")
        if n < 0:
            raise TypeError(f"a register of {n} qubits has no matrix")
        dim = 2**n
        if not self.terms:
            return np.zeros((dim, dim), dtype=complex)
        offsets, qubits, letters, coeffs = _encode_pauli_terms(self.terms, n)
        if n == 0:
            return np.array([[coeffs.sum()]], dtype=complex)
        x, z, folded = _engine.pauli_fold(offsets, qubits, letters, coeffs, -1.0)
        strings = _letter_strings(x, z, n)
        return _engine.pauli_matrix(n, strings, np.ascontiguousarray(folded))


def _encode_pauli_terms(terms: dict, n_qubits: int | None):
    """Flat arrays of a qubit operator's keys: (term offsets, qubits, letter codes, coefficients).

    With `n_qubits`, qubits are list positions in a register of that size (negative ones count
    from the end); without, they must be non-negative (the engine says so).
    """
    keys = list(terms)
    lengths = np.fromiter(map(len, keys), dtype=np.int64, count=len(keys))
    offsets = np.zeros(len(keys) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    factors = list(chain.from_iterable(keys))
    if any(length != 2 for length in set(map(len, factors))):
        raise ValueError("every factor of a key must be a (qubit, letter) pair")
    qubit_list = [f[0] for f in factors]
    letters = np.fromiter(map(_LETTER_CODES.__getitem__, (f[1] for f in factors)), dtype=np.uint8,
                          count=len(factors))
    qubits = _integers(qubit_list, "list indices must be integers or slices, not {}")
    if n_qubits is not None and qubits.size:
        if qubits.min() < -n_qubits or qubits.max() >= n_qubits:
            raise IndexError("list assignment index out of range")
        qubits = np.where(qubits < 0, qubits + n_qubits, qubits)
    coeffs = np.array(list(terms.values()), dtype=complex)
    return offsets, qubits, letters, coeffs


def _integers(values: list, message: str) -> np.ndarray:
    """`values` as int64, TypeError (message filled with the offending type) for a non-integer."""
    for kind in set(map(type, values)):
        if not issubclass(kind, (int, np.integer)):
            raise TypeError(message.format(kind.__name__))
    return np.array(values, dtype=np.int64).reshape(len(values))


def _letter_strings(x: np.ndarray, z: np.ndarray, n: int) -> list[str]:
    """One string of n letters per row of single-word masks, character q for qubit q."""
    shifts = np.arange(n, dtype=np.uint64)
    codes = ((x[:, :1] >> shifts) & 1) + 2 * ((z[:, :1] >> shifts) & 1)
    chars = np.frombuffer(b"IXZY", dtype=np.uint8)[codes.astype(np.intp)]
    text = np.ascontiguousarray(chars).tobytes().decode("ascii")
    return [text[i * n:(i + 1) * n] for i in range(len(chars))]


def _qubit_operator_of(x: np.ndarray, z: np.ndarray, coeffs: np.ndarray) -> QubitOperator:
    """Canonical keys of an engine table: factors in ascending qubit order, no "I", () for identity."""
    return QubitOperator(_engine.pauli_terms(x, z, coeffs))


def _engine_table(op: QubitOperator):
    offsets, qubits, letters, coeffs = _encode_pauli_terms(op.terms, None)
    return _engine.pauli_fold(offsets, qubits, letters, coeffs, -1.0)


def commutator(op1: QubitOperator, op2: QubitOperator) -> QubitOperator:
    """[A, B] = AB − BA of two qubit operators, canonical (see `tarnvale.chemistry.hamiltonian`)."""
    for name, op in (("op1", op1), ("op2", op2)):
        if not isinstance(op, QubitOperator):
            raise TypeError(f"Argument '{name}' has incorrect type (expected QubitOperator, got {type(op).__name__})")
    a, b = _engine_table(op1), _engine_table(op2)
    ab = _engine.pauli_sum_product(*a, *b, -1.0)
    ba = _engine.pauli_sum_product(*b, *a, -1.0)
    words = max(ab[0].shape[1], ba[0].shape[1])
    pad = lambda m: np.pad(m, ((0, 0), (0, words - m.shape[1])))  # noqa: E731
    x = np.concatenate([pad(ab[0]), pad(ba[0])])
    z = np.concatenate([pad(ab[1]), pad(ba[1])])
    return _qubit_operator_of(*_engine.pauli_merge(x, z, np.concatenate([ab[2], -ba[2]]), _THRESHOLD))


# Fermionic algebra ------------------------------------------------------------------------

def _checked_factor(factor) -> tuple[int, int]:
    mode, action = factor
    if not isinstance(mode, (int, np.integer)):
        raise TypeError(f"mode {mode!r} is not an integer")
    if mode < 0:
        raise ValueError(f"mode {mode} is negative")
    if action != 0 and action != 1:
        raise ValueError(f"action {action!r} is neither 1 (creation) nor 0 (annihilation)")
    return int(mode), int(action)


def _normal_order_term(term: list, coeff, out: dict) -> None:
    """Adds the normal-ordered form of coeff·term to `out`: creation factors first, each group
    in descending mode order; a_i a†_j = δ_ij − a†_j a_i, and a repeated factor gives zero."""
    term = list(term)
    for i in range(1, len(term)):
        for j in range(i, 0, -1):
            left, right = term[j - 1], term[j]
            if right[1] == 1 and left[1] == 0:
                term[j - 1], term[j] = right, left
                coeff = -coeff
                if right[0] == left[0]:
                    _normal_order_term(term[:j - 1] + term[j + 1:], -coeff, out)
            elif right[1] == left[1]:
                if right[0] == left[0]:
                    return
                if right[0] > left[0]:
                    term[j - 1], term[j] = right, left
                    coeff = -coeff
    key = tuple(term)
    out[key] = out[key] + coeff if key in out else coeff


def normal_ordered(op: FermionOperator) -> FermionOperator:
    """A new operator in normal order: creation factors first, each group in descending mode
    order, anticommutation signs and δ contractions applied, like terms merged, entries of
    modulus at most 1e-12 dropped. The argument is unchanged."""
    if not isinstance(op, FermionOperator):
        raise TypeError(f"Argument 'op' has incorrect type (expected FermionOperator, got {type(op).__name__})")
    out: dict = {}
    for key, coeff in op.terms.items():
        _normal_order_term([_checked_factor(f) for f in key], coeff, out)
    return FermionOperator(_without_zeros(out))


def anticommutator(op1: FermionOperator, op2: FermionOperator) -> FermionOperator:
    """{A, B} = normal_ordered(AB + BA), where a product of terms concatenates their keys."""
    for name, op in (("op1", op1), ("op2", op2)):
        if not isinstance(op, FermionOperator):
            raise TypeError(f"Argument '{name}' has incorrect type (expected FermionOperator, got "
                            f"{type(op).__name__})")
    product: dict = {}
    for left, right in ((op1, op2), (op2, op1)):
        for ka, ca in left.terms.items():
            for kb, cb in right.terms.items():
                key = tuple(ka) + tuple(kb)
                product[key] = product[key] + ca * cb if key in product else ca * cb
    return normal_ordered(FermionOperator(product))
