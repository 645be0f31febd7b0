"""A kernel whose feature map has trainable parameters, its training and scoring.

Every objective evaluation computes the training kernel matrix through the base kernel: each
point encoded once, all states simulated in one engine call, one matrix product.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from scipy.optimize import minimize

from tarnvale._args import check_finite, check_finite_entries, check_int, check_type, float_parameters
from tarnvale.core import GateProgram
from tarnvale.kernels.overlap_similarity import OverlapSimilarity, _target_alignment

ParameterizedFeatureMap = Callable[[np.ndarray, np.ndarray], GateProgram]


class TrainableOverlapSimilarity(OverlapSimilarity):
    """Overlap kernel on `parameterized_feature_map(x, parameters)`; `parameters` is its own copy."""

    def __init__(self, parameterized_feature_map: ParameterizedFeatureMap, initial_parameters: np.ndarray,
                 n_qubits: int | None = None):
        self.parameterized_feature_map = parameterized_feature_map
        self.parameters = np.array(float_parameters(initial_parameters, "initial_parameters", finite=True), copy=True)
        self.n_qubits = check_int(n_qubits, "n_qubits", optional=True)
        self._kernel_cache: dict = {}
        super().__init__(self._encoder(), self.n_qubits)

    def _encoder(self) -> Callable[[np.ndarray], GateProgram]:
        def encode(x: np.ndarray) -> GateProgram:
            # Fields read at call time: an evaluation always sees the parameters held now.
            return self.parameterized_feature_map(x, self.parameters)
        return encode

    def update_parameters(self, new_parameters: np.ndarray) -> None:
        self.parameters = np.array(float_parameters(new_parameters, "new_parameters", finite=True), copy=True)
        self.feature_map = self._encoder()
        self._kernel_cache = {}

    def train(self, X_train: np.ndarray, y_train: np.ndarray, loss_fn: str = "alignment", max_iter: int = 100,
              method: str = "COBYLA") -> dict[str, Any]:
        check_type(loss_fn, "loss_fn", str)
        max_iter = check_int(max_iter, "max_iter")
        check_type(method, "method", str)
        # Data or labels with NaN would be trained on: the alignment turns NaN, which the minimiser
        # reports as a success.
        X_train = check_finite_entries(X_train, "X_train")
        y_train = check_finite_entries(y_train, "y_train")

        def objective(p: np.ndarray) -> float:
            self.update_parameters(p)
            return -kernel_loss(self.compute_matrix(X_train), y_train, loss_fn)

        result = minimize(objective, self.parameters, method=method, options={"maxiter": max_iter})
        self.update_parameters(result.x)
        return {
            "final_parameters": result.x,
            "final_loss": float(-result.fun),
            "n_evaluations": result.nfev,
            "success": result.success,
        }

    def get_parameters(self) -> np.ndarray:
        return self.parameters.copy()


def kernel_loss(K: np.ndarray, y: Any, loss_type: str = "alignment") -> float:
    """Score of a kernel matrix against labels; larger is better."""
    check_type(loss_type, "loss_type", str)
    # A NaN label is equal to no other: the margin and accuracy would score it as a wrong class.
    K = check_finite_entries(K, "K")
    y = check_finite_entries(y, "y")
    if loss_type == "alignment":
        return _target_alignment(K, y)
    if loss_type == "margin":
        K = np.asarray(K)
        column = np.asarray(y).reshape(-1, 1)
        n = column.shape[0]
        same = (column == column.T).astype(float)
        return (np.sum(K * same) - np.sum(K * (1 - same))) / n ** 2
    if loss_type == "accuracy":
        labels = np.asarray(y)
        n = len(labels)
        return _nearest_neighbour_hits(K, labels, labels, exclude_self=True) / n
    raise ValueError(f"Unknown loss type: {loss_type}")


def _nearest_neighbour_hits(K: np.ndarray, row_labels: np.ndarray, column_labels: np.ndarray,
                            exclude_self: bool) -> int:
    """How many rows' largest kernel value (lowest column on ties) points at a column with the
    row's own label."""
    K = np.array(K, dtype=np.float64)
    if K.shape[0] == 0:
        return 0
    if exclude_self:
        np.fill_diagonal(K, -np.inf)
    nearest = np.argmax(K, axis=1)
    return int(np.sum(np.asarray(column_labels)[nearest] == np.asarray(row_labels)))


def optimize_kernel_parameters(X: np.ndarray, y: np.ndarray, parameterized_feature_map: ParameterizedFeatureMap,
                               initial_parameters: np.ndarray, loss_fn: str = "alignment",
                               max_iter: int = 100) -> tuple[np.ndarray, float]:
    check_type(loss_fn, "loss_fn", str)
    max_iter = check_int(max_iter, "max_iter")
    # Under this function's own names: training would name them X_train and y_train.
    X = check_finite_entries(X, "X")
    y = check_finite_entries(y, "y")
    result = TrainableOverlapSimilarity(parameterized_feature_map, initial_parameters).train(X, y, loss_fn, max_iter)
    return result["final_parameters"], result["final_loss"]


def gradient_free_optimization(X: np.ndarray, y: np.ndarray, kernel: TrainableOverlapSimilarity,
                               n_iterations: int = 50, step_size: float = 0.1) -> np.ndarray:
    """Coordinate hill climbing on the alignment: each iteration tries every single-entry step of
    ±`step_size` from its starting point and keeps the earliest strictly better one."""
    n_iterations = check_int(n_iterations, "n_iterations")
    step_size = check_finite(step_size, "step_size")
    # A NaN label makes every score NaN: no step would ever look better, and the start comes back.
    y = check_finite_entries(y, "y")
    current = float_parameters(kernel.get_parameters())

    def score() -> float:
        return kernel_loss(kernel.compute_matrix(X), y)

    for _ in range(n_iterations):
        best, best_score = current.copy(), score()
        for i in range(len(current)):
            for step in (step_size, -step_size):
                candidate = current.copy()
                candidate[i] += step
                kernel.update_parameters(candidate)
                candidate_score = score()
                if candidate_score > best_score:
                    best, best_score = candidate, candidate_score
        current = best
        kernel.update_parameters(current)
    return current


def overlap_similarity_svm_score(K_train: Any, K_test: np.ndarray, y_train: np.ndarray, y_test: np.ndarray) -> float:
    """One-nearest-neighbour accuracy by largest kernel value; `K_train` is not read."""
    # argmax takes a NaN for the largest value, and a NaN label matches none: an accuracy either way.
    K_test = check_finite_entries(K_test, "K_test")
    y_train = check_finite_entries(y_train, "y_train")
    y_test = check_finite_entries(y_test, "y_test")
    n_test = len(y_test)
    return _nearest_neighbour_hits(K_test, y_test, y_train, exclude_self=False) / n_test


def kernel_parameter_sensitivity(X: np.ndarray, y: np.ndarray, kernel: TrainableOverlapSimilarity, param_idx: int,
                                 param_range: Any) -> np.ndarray:
    """The alignment for each value of one parameter; the kernel gets its parameters back
    whether or not the sweep completes."""
    param_idx = check_int(param_idx, "param_idx")
    y = check_finite_entries(y, "y")  # before the first evaluation settles the kernel's qubit count
    param_range = check_finite_entries(param_range, "param_range")
    saved = kernel.get_parameters()
    # A value swept into an integer copy would be truncated.
    start = float_parameters(saved)
    scores = np.zeros(len(param_range))
    try:
        for i, value in enumerate(param_range):
            trial = start.copy()
            trial[param_idx] = value
            kernel.update_parameters(trial)
            scores[i] = kernel_loss(kernel.compute_matrix(X), y)
    finally:
        kernel.update_parameters(saved)
    return scores
