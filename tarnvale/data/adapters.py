"""Data adapters: dimension reduction and checks of data against a qubit count and an encoding."""

from __future__ import annotations

from typing import Tuple

import numpy as np

from tarnvale._args import check_int, check_type

# Seed of the Gaussian projection of the "random" reduction: the same data gives the same result.
RANDOM_PROJECTION_SEED = 42


class DimensionReducer:
    """Reduces the feature count of a (n_samples, n_features) array to `target_dim`."""

    METHODS = ("pca", "random")

    def __init__(self, method: str = "pca", target_dim: int = 2) -> None:
        check_type(method, "method", str)
        if method not in self.METHODS:
            raise ValueError(f"Unknown reduction method: {method}. Use 'pca' or 'random'")
        self.method = method
        self.target_dim = check_int(target_dim, "target_dim")

    def fit_transform(self, data: np.ndarray) -> np.ndarray:
        data = np.asarray(data, dtype=float)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {tuple(data.shape)}")
        n_features = data.shape[1]
        if not 1 <= self.target_dim <= n_features:
            raise ValueError(f"target_dim must be between 1 and the feature count {n_features}, "
                             f"got {self.target_dim}")
        if self.method == "pca":
            centred = data - data.mean(axis=0)
            _, _, components = np.linalg.svd(centred, full_matrices=False)
            return centred @ components[: self.target_dim].T
        rng = np.random.RandomState(RANDOM_PROJECTION_SEED)
        projection = rng.normal(size=(n_features, self.target_dim)) / np.sqrt(self.target_dim)
        return data @ projection


class QuantumDataAdapter:
    """Checks that data fits an encoding on `n_qubits` qubits."""

    ENCODINGS = ("amplitude", "angle", "basis")

    def __init__(self, n_qubits: int, encoding: str = "amplitude") -> None:
        self.n_qubits = check_int(n_qubits, "n_qubits")
        check_type(encoding, "encoding", str)
        if encoding not in self.ENCODINGS:
            raise ValueError(f"Unknown encoding: {encoding}. Use 'amplitude', 'angle' or 'basis'")
        if self.n_qubits < 1:
            raise ValueError(f"n_qubits must be at least 1, got {self.n_qubits}")
        self.encoding = encoding

    def validate(self, data: np.ndarray) -> Tuple[bool, str]:
        data = np.asarray(data)
        if data.ndim == 1:
            data = data.reshape(1, -1)
        if data.ndim != 2:
            return False, f"Data must be 1D or 2D, got shape {tuple(data.shape)}"
        n_features = data.shape[1]
        if self.encoding == "amplitude":
            capacity = 2 ** self.n_qubits
            if n_features > capacity:
                return False, (f"Amplitude encoding on {self.n_qubits} qubits holds at most {capacity} features, "
                               f"got {n_features}")
            if data.size and np.any(~data.any(axis=1)):
                return False, "Amplitude encoding cannot encode an all-zero sample"
        else:
            if n_features > self.n_qubits:
                return False, (f"{self.encoding.capitalize()} encoding on {self.n_qubits} qubits holds at most "
                               f"{self.n_qubits} features, got {n_features}")
            if self.encoding == "basis" and not np.isin(data, (0, 1)).all():
                return False, "Basis encoding needs values 0 and 1 only"
        return True, f"Data is valid for {self.encoding} encoding on {self.n_qubits} qubits"
