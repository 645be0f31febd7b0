"""The overlap kernel k(x, y) = |⟨ψ(x)|ψ(y)⟩|² of a feature map's programs, and measures of
kernel matrices.

A kernel matrix encodes each point once, simulates every state in one engine call and takes the
overlaps as one matrix product. The library's feature maps (and the default kernel's) give every
point the same gates, so their states come from one batched run of a single engine program;
other feature maps are encoded and lowered point by point.
"""

from __future__ import annotations

from typing import Any, Callable, Sequence

import numpy as np

from tarnvale._args import check_finite_entries, check_int, numeric_array
from tarnvale._lowering import lower_gate_program, simulate_programs
from tarnvale.core import GateProgram
from tarnvale.embeddings import ZZFeatureMap
from tarnvale.embeddings.angle_embeddings import _batch_map, _BatchStates

# Bytes of state vectors held at once while a matrix is formed; above it, points go in chunks.
_STATE_BUDGET = 1 << 28


def _differing_qubits(n1: int, n2: int) -> ValueError:
    return ValueError(f"Programs have different qubit counts: {n1} and {n2}")


def _batched(method: Callable) -> Callable:
    """Marks a library `evaluate` whose values equal those of the batched matrix path."""
    method._overlap_batch = True
    return method


class _ProgramStates:
    """States of points encoded one by one, lowered once and simulated on demand."""

    def __init__(self, programs: Sequence[GateProgram]):
        lowered = [lower_gate_program(p) for p in programs]
        self.n_qubits = lowered[0].n_qubits
        for engine_program in lowered:
            if engine_program.n_qubits != self.n_qubits:
                raise _differing_qubits(self.n_qubits, engine_program.n_qubits)
        self.programs = lowered

    def __len__(self) -> int:
        return len(self.programs)

    def states(self, start: int, stop: int) -> np.ndarray:
        return simulate_programs(self.programs[start:stop])


class _DefaultFeatureMap:
    """The default kernel's feature map: a ZZ map on `n_qubits` features, reps 2, "full"."""

    def __init__(self, n_qubits: int):
        self.n_qubits = n_qubits

    def _map(self) -> ZZFeatureMap:
        return ZZFeatureMap(self.n_qubits, reps=2)

    def __call__(self, x: np.ndarray) -> GateProgram:
        return self._map().encode(x)


def _batch_source(feature_map: Any):
    if type(feature_map) is _DefaultFeatureMap:
        return feature_map._map()
    return _batch_map(feature_map)


def _as_matrix(X: Any) -> np.ndarray | None:
    """A data set as a 2-D real array, or None when it is not one (ragged, non-numeric)."""
    try:
        array = np.asarray(X)
    except (ValueError, TypeError):
        return None
    if array.ndim != 2 or array.dtype.kind not in "biuf":
        return None
    return array


def _encoded_states(feature_map: Any, datasets: Sequence[Any]):
    """States of every point of `datasets`, in order, each point encoded once."""
    source = _batch_source(feature_map)
    if source is not None and source.n_features >= 1:
        arrays = [_as_matrix(data) for data in datasets]
        if all(a is not None for a in arrays):
            parts = [source._batch_states(a) for a in arrays]
            angles = np.concatenate([p.angles for p in parts])
            return _BatchStates(parts[0].program, angles)
    return _ProgramStates([feature_map(x) for data in datasets for x in data])


def _gram(states, n_rows: int, n_cols: int, symmetric: bool) -> np.ndarray:
    """|conj(S_X)·S_Yᵀ|² with X the first `n_rows` states and Y the next `n_cols` (or X again)."""
    per_point = 16 << states.n_qubits
    total = n_rows if symmetric else n_rows + n_cols
    if total * per_point <= _STATE_BUDGET:
        every = states.states(0, total)
        left = every[:n_rows]
        right = left if symmetric else every[n_rows:]
        return np.abs(left.conj() @ right.T) ** 2
    chunk = max(1, _STATE_BUDGET // (2 * per_point))
    offset = 0 if symmetric else n_rows
    K = np.empty((n_rows, n_cols))
    for i0 in range(0, n_rows, chunk):
        i1 = min(i0 + chunk, n_rows)
        left = states.states(i0, i1).conj()
        for j0 in range(0, n_cols, chunk):
            j1 = min(j0 + chunk, n_cols)
            right = states.states(offset + j0, offset + j1)
            K[i0:i1, j0:j1] = np.abs(left @ right.T) ** 2
    return K


def _check_points(points: Sequence, name: str) -> Sequence:
    """The points as the array of numbers they hold (a tensor or a data frame included; anything else
    as given, for the feature map to read). A 1-D sequence of numbers is one point taken for many: say
    what the input must be. A NaN or infinite entry would give NaN states and kernel values."""
    points = check_finite_entries(points, name)
    if len(points) and np.ndim(points[0]) == 0:
        raise ValueError(f"{name} must hold one point per row, shape (n_points, n_features); got shape "
                         f"{np.shape(points)}. For a single point x, pass [x]")
    return points


def _point(x: Any, name: str) -> np.ndarray:
    """One data point as the array the matrix path reads (a tensor included, as `_check_points` reads
    it), without NaN or infinity."""
    return numeric_array(check_finite_entries(x, name), name)


class OverlapSimilarity:
    """Quantum kernel: the squared overlap of the states a feature map prepares for two points."""

    def __init__(self, feature_map: Callable[[np.ndarray], GateProgram], n_qubits: int | None = None):
        self.feature_map = feature_map
        self.n_qubits = check_int(n_qubits, "n_qubits", optional=True)
        self._kernel_cache: dict = {}

    def _settle_qubits(self, n_qubits: int) -> None:
        if self.n_qubits is None:
            self.n_qubits = n_qubits

    @_batched
    def evaluate(self, x1: np.ndarray, x2: np.ndarray) -> float:
        circuit1 = self.feature_map(_point(x1, "x1"))
        circuit2 = self.feature_map(_point(x2, "x2"))
        self._settle_qubits(circuit1.n_qubits)
        return float(abs(self._compute_overlap(circuit1, circuit2)) ** 2)

    def compute_matrix(self, X: Sequence, Y: Sequence | None = None) -> np.ndarray:
        X = _check_points(X, "X")
        symmetric = Y is None
        if not symmetric:
            Y = _check_points(Y, "Y")
        n_rows = len(X)
        n_cols = n_rows if symmetric else len(Y)
        if not getattr(type(self).evaluate, "_overlap_batch", False):
            # A caller's own evaluate decides each value.
            K = np.zeros((n_rows, n_cols))
            for i, x in enumerate(X):
                for j, y in enumerate(X if symmetric else Y):
                    K[i, j] = self.evaluate(x, y)
            return K
        if n_rows == 0 or n_cols == 0:
            return np.zeros((n_rows, n_cols))
        states = _encoded_states(self.feature_map, [X] if symmetric else [X, Y])
        self._settle_qubits(states.n_qubits)
        return _gram(states, n_rows, n_cols, symmetric)

    def _compute_overlap(self, circuit1: GateProgram, circuit2: GateProgram) -> complex:
        """⟨ψ1|ψ2⟩ of the two programs' states."""
        if circuit1.n_qubits != circuit2.n_qubits:
            raise _differing_qubits(circuit1.n_qubits, circuit2.n_qubits)
        state1, state2 = _ProgramStates([circuit1, circuit2]).states(0, 2)
        return complex(np.vdot(state1, state2))


def compute_kernel_matrix(X: Sequence, feature_map: Callable[[np.ndarray], GateProgram],
                          Y: Sequence | None = None) -> np.ndarray:
    return OverlapSimilarity(feature_map).compute_matrix(X, Y)


def create_default_kernel(n_features: int, n_qubits: int | None = None) -> OverlapSimilarity:
    n_features = check_int(n_features, "n_features")
    n_qubits = check_int(n_qubits, "n_qubits", optional=True)
    if n_qubits is None:
        n_qubits = n_features
    return OverlapSimilarity(_DefaultFeatureMap(n_qubits), n_qubits)


# Kernel-matrix measures ------------------------------------------------------


def _unit_largest(K: np.ndarray) -> np.ndarray:
    """`K` divided by its largest modulus (an all-zero or empty `K` unchanged): its sums of
    squares then neither overflow nor underflow."""
    largest = np.max(np.abs(K)) if K.size else 0.0
    return K / largest if largest != 0 else K


def kernel_alignment(K1: np.ndarray, K2: np.ndarray) -> float:
    """⟨K1, K2⟩_F / (‖K1‖_F ‖K2‖_F), for matrices of any magnitude; 0.0 when either is zero."""
    return _alignment(check_finite_entries(K1, "K1"), check_finite_entries(K2, "K2"))


def _alignment(K1: Any, K2: Any) -> float:
    # The measure is blind to positive scale factors: scaling each matrix first keeps entries of
    # 1e200 (or 1e-200) from overflowing (underflowing) in the squares.
    K1 = _unit_largest(np.asarray(K1))
    K2 = _unit_largest(np.asarray(K2))
    inner = np.sum(K1 * K2)
    norm1 = np.sqrt(np.sum(K1 ** 2))
    norm2 = np.sqrt(np.sum(K2 ** 2))
    if norm1 == 0 or norm2 == 0:
        return 0.0
    return inner / (norm1 * norm2)


def kernel_target_alignment(K: np.ndarray, y: Any) -> float:
    return _target_alignment(check_finite_entries(K, "K"), check_finite_entries(y, "y"))


def _target_alignment(K: Any, y: Any) -> float:
    """The alignment of `K` with y·yᵀ, for checked `K` and `y`. The labels are scaled first, as the
    matrices are, so that y·yᵀ neither overflows nor underflows."""
    column = _unit_largest(np.asarray(y).reshape(-1, 1))
    return _alignment(K, column @ column.T)


def compute_kernel_variance(K: np.ndarray) -> float:
    return np.var(np.asarray(check_finite_entries(K, "K")))


def normalize_kernel(K: np.ndarray) -> np.ndarray:
    K = np.asarray(check_finite_entries(K, "K"))
    d = np.diag(K)
    with np.errstate(invalid="ignore"):
        scale = np.sqrt(np.outer(d, d))
    scale[scale == 0] = 1
    return K / scale


def center_kernel(K: np.ndarray) -> np.ndarray:
    K = numeric_array(K, "K", square=True, finite=True)
    n = K.shape[0]
    ones = np.full((n, n), 1.0 / n)
    return K - ones @ K - K @ ones + (ones @ K) @ ones
