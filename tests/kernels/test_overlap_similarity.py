"""Overlap kernels against Qiskit's statevectors of the same programs, the batched and per-point
matrix paths, the state rules, and the kernel-matrix measures."""

import numpy as np
import pytest
from qiskit.quantum_info import Statevector

from tarnvale.embeddings import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap
from tarnvale.kernels import (FidelityOverlapSimilarity, OverlapSimilarity, average_fidelity, center_kernel,
                              compute_kernel_matrix, compute_kernel_variance, compute_overlap_gram,
                              create_default_kernel, kernel_alignment, kernel_target_alignment, normalize_kernel)
from tarnvale.kernels import overlap_similarity

MAPS = [
    *[ZZFeatureMap(3, reps=r, entanglement=e) for e in ("full", "linear", "circular") for r in (1, 2, 3)],
    ZZFeatureMap(3, reps=2, data_map_func=np.sin),
    PauliFeatureMap(3), PauliFeatureMap(3, paulis=["X", "ZZ", "Y"], entanglement="full"),
    IQPFeatureMap(3), IQPFeatureMap(3, reps=1),
]


def map_id(feature_map):
    return f"{type(feature_map).__name__}-{getattr(feature_map, 'entanglement', '')}-{feature_map.reps}"


def reference(feature_map, X, Y):
    """|⟨ψ_i|ψ_j⟩|² from Qiskit's Statevector of each program's Qiskit circuit."""
    def states(data):
        return np.array([Statevector(feature_map(x).to_qiskit()).data for x in data])
    return np.abs(states(X).conj() @ states(Y).T) ** 2


@pytest.fixture
def data():
    rng = np.random.RandomState(4)
    return rng.uniform(-1.5, 1.5, (5, 3)), rng.uniform(-1.5, 1.5, (4, 3))


@pytest.mark.parametrize("feature_map", MAPS, ids=map_id)
def test_kernels_equal_qiskit_overlaps(feature_map, data):
    X, Y = data
    square, rectangular = reference(feature_map.encode, X, X), reference(feature_map.encode, X, Y)
    assert not np.allclose(square, 1.0)
    kernel = OverlapSimilarity(feature_map.encode)
    assert kernel.evaluate(X[0], Y[1]) == pytest.approx(rectangular[0, 1], abs=1e-10)
    for matrix, expected in [
        (kernel.compute_matrix(X), square),
        (kernel.compute_matrix(X, Y), rectangular),
        (compute_kernel_matrix(X, feature_map.encode, Y), rectangular),
        (compute_overlap_gram(X, feature_map.encode), square),
        (compute_overlap_gram(X, feature_map.encode, Y, use_measurement=True), rectangular),
        # a caller's function around encode takes the per-point path
        (compute_kernel_matrix(X, lambda x: feature_map.encode(x), Y), rectangular),
    ]:
        assert matrix.dtype == np.float64
        np.testing.assert_allclose(matrix, expected, atol=1e-10)
    off_diagonal = (square.sum() - np.trace(square)) / (5 * 4)
    assert average_fidelity(X, feature_map.encode) == pytest.approx(off_diagonal, abs=1e-10)


def test_default_kernel(data):
    X, Y = data
    kernel = create_default_kernel(3)
    assert kernel.n_qubits == 3
    np.testing.assert_allclose(kernel.compute_matrix(X, Y), reference(ZZFeatureMap(3).encode, X, Y), atol=1e-10)
    assert kernel.evaluate(X[0], X[1]) == pytest.approx(reference(ZZFeatureMap(3).encode, X[:1], X[1:2])[0, 0])
    with pytest.raises(ValueError, match="^Data dimension 3 != n_features 5$"):
        create_default_kernel(3, 5).compute_matrix(X)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        create_default_kernel(3, "5")


@pytest.mark.parametrize("wrap", [False, True], ids=["batched", "per-point"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, "float32 tensor", "bfloat16 tensor"])
def test_batched_and_per_point_paths_agree(wrap, dtype, data):
    if isinstance(dtype, str):  # evaluate reads a point as the matrix path reads the data: in float64
        import torch

        X = torch.tensor(data[0] * 2).to(getattr(torch, dtype.split()[0]))
    else:
        X = (data[0] * 2).astype(dtype)
    feature_map = ZZFeatureMap(3, reps=2, data_map_func=lambda v: v / 2)
    encode = (lambda x: feature_map.encode(x)) if wrap else feature_map.encode
    expected = np.array([[OverlapSimilarity(feature_map.encode).evaluate(a, b) for b in X] for a in X])
    np.testing.assert_allclose(OverlapSimilarity(encode).compute_matrix(X), expected, atol=1e-12)
    if isinstance(X, np.ndarray):
        np.testing.assert_allclose(OverlapSimilarity(encode).compute_matrix(list(X)), expected, atol=1e-12)


def test_batched_path_reads_fields_at_call_time(data):
    X, _ = data
    feature_map = ZZFeatureMap(3)
    kernel = OverlapSimilarity(feature_map.encode)
    before = kernel.compute_matrix(X)
    feature_map.entanglement = "linear"
    after = kernel.compute_matrix(X)
    assert not np.allclose(before, after)
    np.testing.assert_allclose(after, reference(ZZFeatureMap(3, entanglement="linear").encode, X, X), atol=1e-10)
    feature_map.n_features = 2
    for encode in (feature_map.encode, lambda x: feature_map.encode(x)):
        with pytest.raises(ValueError, match="^Data dimension 3 != n_features 2$"):
            OverlapSimilarity(encode).compute_matrix(X)
    feature_map.n_features, feature_map.entanglement = 3, "Full"
    with pytest.raises(ValueError, match="^Unknown entanglement: Full$"):
        kernel.compute_matrix(X)


def test_chunked_matrices_match(monkeypatch, data):
    X, Y = data
    feature_map = IQPFeatureMap(3)
    whole_square, whole = OverlapSimilarity(feature_map.encode).compute_matrix(X), compute_kernel_matrix(X, feature_map.encode, Y)
    monkeypatch.setattr(overlap_similarity, "_STATE_BUDGET", 2 * 16 * 8 * 2)  # two points per chunk
    for encode in (feature_map.encode, lambda x: feature_map.encode(x)):
        np.testing.assert_allclose(compute_kernel_matrix(X, encode), whole_square, atol=1e-14)
        np.testing.assert_allclose(compute_kernel_matrix(X, encode, Y), whole, atol=1e-14)


class Counting:
    def __init__(self, feature_map):
        self.feature_map = feature_map
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return self.feature_map.encode(x)


def test_each_point_is_encoded_once_and_empty_sets_encode_nothing(data):
    X, Y = data
    counting = Counting(PauliFeatureMap(3))
    kernel = OverlapSimilarity(counting)
    kernel.compute_matrix(X, Y)
    assert counting.calls == len(X) + len(Y)
    kernel.compute_matrix(X)
    assert counting.calls == 2 * len(X) + len(Y)
    assert kernel.compute_matrix(np.zeros((0, 3)), Y).shape == (0, 4)
    assert kernel.compute_matrix(X, []).shape == (5, 0)
    assert counting.calls == 2 * len(X) + len(Y)


class Subclassed(ZZFeatureMap):
    def _get_entangling_pairs(self):
        return [(0, 2)]


def test_overridden_maps_take_the_per_point_path(data):
    X, _ = data
    feature_map = Subclassed(3)
    np.testing.assert_allclose(compute_kernel_matrix(X, feature_map.encode), reference(feature_map.encode, X, X),
                               atol=1e-10)


def test_caller_evaluate_keeps_the_pair_loop(data):
    X, Y = data

    class Shifted(OverlapSimilarity):
        def evaluate(self, x1, x2):
            return super().evaluate(x1, x2) + 1.0

    kernel = Shifted(IQPFeatureMap(3).encode)
    np.testing.assert_allclose(kernel.compute_matrix(X, Y), reference(IQPFeatureMap(3).encode, X, Y) + 1, atol=1e-10)


def test_qubit_count_state_rules(data):
    X, _ = data
    kernel = OverlapSimilarity(ZZFeatureMap(3).encode)
    kernel.compute_matrix(X)
    assert kernel.n_qubits == 3
    per_pair = OverlapSimilarity(lambda x: ZZFeatureMap(len(x)).encode(x))
    per_pair.evaluate(X[0], X[1])
    per_pair.evaluate(X[0, :2], X[1, :2])
    assert per_pair.n_qubits == 3
    fixed = OverlapSimilarity(ZZFeatureMap(3).encode, n_qubits=7.5)
    fixed.compute_matrix(X)
    assert fixed.n_qubits == 7
    fidelity = FidelityOverlapSimilarity(ZZFeatureMap(3).encode)
    fidelity.compute_matrix(X)
    fidelity.evaluate(X[0], X[1])
    assert fidelity.n_qubits is None
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        OverlapSimilarity(ZZFeatureMap(3).encode, n_qubits="3")


def test_different_qubit_counts_are_refused(data):
    X, _ = data
    kernel = OverlapSimilarity(lambda x: ZZFeatureMap(len(x)).encode(x))
    with pytest.raises(ValueError, match="^Programs have different qubit counts: 3 and 2$"):
        kernel.evaluate(X[0], X[1, :2])
    with pytest.raises(ValueError, match="^Programs have different qubit counts: 3 and 2$"):
        kernel.compute_matrix(X, X[:, :2])


@pytest.mark.parametrize("kernel", [create_default_kernel(3), FidelityOverlapSimilarity(ZZFeatureMap(3).encode)],
                         ids=["default", "fidelity"])
@pytest.mark.parametrize("args, name, shape", [
    (lambda X: (X[0],), "X", "(3,)"),
    (lambda X: (list(X[0]),), "X", "(3,)"),
    (lambda X: (X, X[1]), "Y", "(3,)"),
])
def test_one_point_alone_is_refused_with_the_shape_asked_for(data, kernel, args, name, shape):
    X, _ = data
    with pytest.raises(ValueError) as raised:
        kernel.compute_matrix(*args(X))
    assert str(raised.value) == (f"{name} must hold one point per row, shape (n_points, n_features); got shape "
                                 f"{shape}. For a single point x, pass [x]")
    assert kernel.compute_matrix([X[0]]).shape == (1, 1)


def test_average_fidelity_small_sets(data):
    X, _ = data
    assert average_fidelity(np.zeros((0, 3)), ZZFeatureMap(3).encode) == 1.0
    assert average_fidelity(X[:1], ZZFeatureMap(3).encode) == 1.0
    K = compute_overlap_gram(X[:2], ZZFeatureMap(3).encode)
    assert average_fidelity(X[:2], ZZFeatureMap(3).encode) == pytest.approx((K[0, 1] + K[1, 0]) / 2)


def test_kernel_alignment_measures():
    K = np.array([[1.0, 0.3], [0.3, 1.0]])
    assert kernel_alignment(K, K) == pytest.approx(1.0)
    assert kernel_alignment(K, -K) == pytest.approx(-1.0)
    assert kernel_alignment(np.zeros((2, 2)), K) == 0.0 and kernel_alignment(K, np.zeros((2, 2))) == 0.0
    assert kernel_target_alignment(np.eye(2), [1, -1]) == pytest.approx(1 / np.sqrt(2))
    assert kernel_target_alignment(K, np.array([[1], [-1]])) == kernel_target_alignment(K, [1, -1])
    assert kernel_target_alignment(K, [0, 0]) == 0.0
    # Shapes broadcast in the product; each norm is of the array as given.
    assert kernel_alignment(K, [1.0, 0.3]) == pytest.approx(np.sum(K * [1.0, 0.3]) / (np.sqrt(2.18) * np.sqrt(1.09)))
    assert compute_kernel_variance(np.eye(2)) == pytest.approx(0.25)
    assert compute_kernel_variance(np.full((3, 3), 2.0)) == 0.0


BIG = np.full((2, 2), 1e200)


@pytest.mark.parametrize("K1, K2, expected", [
    (BIG, BIG, 1.0),
    (BIG, -BIG, -1.0),
    (np.full((2, 2), 1e-200), np.full((2, 2), 1e-200), 1.0),  # the squares underflow to 0
    (np.array([[1e300, 1.0], [1.0, 1e300]]), np.eye(2), 1.0),
    (np.zeros((2, 2)), BIG, 0.0),
    (np.zeros((0, 0)), np.zeros((0, 0)), 0.0),
])
def test_kernel_alignment_of_any_magnitude(K1, K2, expected):
    assert kernel_alignment(K1, K2) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("scale", [1e200, 1e-200, -3.0])
def test_kernel_target_alignment_of_labels_of_any_magnitude(scale):
    # Blind to the labels' scale as to the matrices': y·yᵀ of 1e200 overflowed to inf (refused, naming
    # an argument 'K2' the caller never gave), of 1e-200 underflowed to 0 (an alignment of 0.0).
    K = np.array([[1.0, 0.3, 0.1], [0.3, 1.0, 0.6], [0.1, 0.6, 1.0]])
    y = np.array([1.0, -1.0, 1.0])
    assert kernel_target_alignment(K, scale * y) == pytest.approx(kernel_target_alignment(K, y), rel=1e-12)


@pytest.mark.parametrize("K, error", [
    (np.zeros((0, 0)), ValueError),
    (np.zeros((2, 3)), ValueError),
    (np.ones(4), ValueError),
    ([["a", "b"], ["c", "d"]], TypeError),
])
def test_center_kernel_refuses_what_is_no_square_matrix(K, error):
    with pytest.raises(error, match="'K'"):
        center_kernel(K)


def test_normalize_and_center():
    K = np.array([[4.0, 2.0], [2.0, 9.0]])
    copy = K.copy()
    np.testing.assert_allclose(normalize_kernel(K), [[1, 1 / 3], [1 / 3, 1]])
    zero_diagonal = np.array([[0.0, 0.5], [0.5, 1.0]])
    np.testing.assert_allclose(normalize_kernel(zero_diagonal), zero_diagonal)
    np.testing.assert_allclose(center_kernel(np.full((3, 3), 2.0)), 0, atol=1e-15)
    np.testing.assert_allclose(center_kernel(np.eye(2)), [[0.5, -0.5], [-0.5, 0.5]])
    np.testing.assert_allclose(center_kernel([[1, 0], [0, 1]]), [[0.5, -0.5], [-0.5, 0.5]])
    centred = center_kernel(np.random.RandomState(1).uniform(size=(4, 4)))
    np.testing.assert_allclose(centred.sum(axis=0), 0, atol=1e-12)
    np.testing.assert_array_equal(K, copy)
