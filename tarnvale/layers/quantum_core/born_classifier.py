"""Born-rule readout: feature rows to class probabilities through a softmax; runs no circuit.

"computational": the logit of class c is row[c]·cos θ + sin θ, with θ the readout angle of qubit
c mod n_qubits (0 when missing), for rows long enough, else 0. "expectation": the first columns
are the class scores, zero-padded.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from tarnvale._aio import run_sync
from tarnvale._args import check_bool, check_int, check_type

_SYNC_IN_LOOP = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


class BornClassifier:
    def __init__(self, n_qubits: int, n_classes: int, readout_type: str = "computational", backend: str = "ionq",
                 backend_instance: Any = None, **kwargs: Any):
        n_qubits = check_int(n_qubits, "n_qubits")
        n_classes = check_int(n_classes, "n_classes")
        check_type(readout_type, "readout_type", str)
        check_type(backend, "backend", str)
        self.n_qubits = n_qubits
        self.n_classes = n_classes
        self.readout_type = readout_type
        self.backend = backend
        self.backend_instance = backend_instance
        if n_classes > 2 ** n_qubits:
            min_qubits = int(math.ceil(math.log2(n_classes)))
            raise ValueError(f"Need {min_qubits} qubits for {n_classes} classes, got {n_qubits}")
        self.readout_params = self._initialize_parameters()
        self.executor = None

    def _initialize_parameters(self) -> dict:
        return {f"readout_theta_{q}": 0.1 * np.random.randn() for q in range(self.n_qubits)}

    def set_parameters(self, params: dict) -> None:
        self.readout_params = check_type(params, "params", dict)

    def _angles(self, count: int) -> np.ndarray:
        """θ for entries 0..count-1: the angle of qubit i mod n_qubits, 0.0 when missing."""
        per_qubit = np.array([float(self.readout_params.get(f"readout_theta_{q}", 0.0))
                              for q in range(max(self.n_qubits, 1))])
        return per_qubit[np.arange(count) % max(self.n_qubits, 1)]

    def _compute_logits(self, features: Any) -> np.ndarray:
        width = 2 ** self.n_qubits
        m = min(width, len(features))
        logits = np.zeros(width)
        theta = self._angles(m)
        logits[:m] = np.asarray(features[:m], dtype=np.float64) * np.cos(theta) + np.sin(theta)
        return logits

    def _softmax(self, x: np.ndarray) -> np.ndarray:
        x = np.asarray(x)
        if x.ndim == 1:
            e = np.exp(x - np.max(x))
            return e / np.sum(e)
        e = np.exp(x - np.max(x, axis=1, keepdims=True))
        return e / np.sum(e, axis=1, keepdims=True)

    async def _computational_readout(self, inputs: np.ndarray, training: Any = False) -> np.ndarray:
        rows = [len(row) for row in inputs]  # a row without a length fails here, as a TypeError
        if not rows:
            return np.array([], dtype=np.float32)
        # Whole batch at once: logits for the first n_classes entries of each row's logit vector.
        k = min(self.n_classes, 2 ** self.n_qubits)
        width = min(k, np.shape(inputs)[1])
        logits = np.zeros((len(rows), self.n_classes))
        theta = self._angles(width)
        logits[:, :width] = np.asarray(inputs, dtype=np.float64)[:, :width] * np.cos(theta) + np.sin(theta)
        return self._softmax(logits).astype(np.float32)

    async def _expectation_readout(self, inputs: np.ndarray, training: Any = False) -> np.ndarray:
        k = min(self.n_classes, inputs.shape[1])
        scores = inputs[:, :k]
        if k < self.n_classes:
            scores = np.concatenate([scores, np.zeros((inputs.shape[0], self.n_classes - k))], axis=1)
        return self._softmax(scores)

    async def call_async(self, inputs: np.ndarray, training: Any = False) -> np.ndarray:
        training = check_bool(training)
        if self.readout_type == "computational":
            return await self._computational_readout(inputs, training)
        if self.readout_type == "expectation":
            return await self._expectation_readout(inputs, training)
        raise ValueError(f"Unknown readout type: {self.readout_type}")

    def __call__(self, inputs: np.ndarray, training: Any = False) -> np.ndarray:
        return run_sync(self.call_async(inputs, training), _SYNC_IN_LOOP)

    def get_config(self) -> dict:
        return {"n_qubits": self.n_qubits, "n_classes": self.n_classes, "readout_type": self.readout_type,
                "backend": self.backend}
