"""Classical features as unmeasured device circuits: amplitude, angle and basis encodings, and
second- and first-order feature maps. Nothing here runs a circuit."""

from __future__ import annotations

import logging
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_finite, check_finite_entries, check_int, check_type, float_parameters
from tarnvale.backends.device_contract import CircuitBuilder, GateType, QuantumCircuit  # noqa: F401

logger = logging.getLogger(__name__)

_MIN_AMPLITUDE = 1e-10


def _features(data: Any) -> np.ndarray:
    """A sample as float64 numbers (a tensor or a list included). A NaN would fail every comparison
    and build a gate with a NaN angle or no gate at all; an infinity makes an amplitude norm infinite."""
    return float_parameters(data, "data", finite=True)


def _cnot_chain(builder: CircuitBuilder, n_qubits: int) -> None:
    for i in range(n_qubits - 1):
        builder.cnot(i, i + 1)


class QuantumFeatureLoader:
    def __init__(self, encoding_type: str = "amplitude"):
        self.encoding_type = check_type(encoding_type, "encoding_type", str)

    def amplitude_encode(self, data: np.ndarray, normalize: bool = True) -> QuantumCircuit:
        """One RY per qubit loading the magnitude of one entry, then a CNOT chain.

        This is a cheap magnitude loader, not a state preparation: only the first n_qubits
        entries of the normalised, padded vector are read and their signs are dropped, so
        the circuit does not produce the state whose amplitudes are the vector entries. For an
        exact preparation use `tarnvale.embeddings.amplitude_encode` (or `NormStateEmbed`).
        """
        data = _features(data)
        if normalize:
            # Divided by the largest entry first: squares of 1e300 overflow and of 1e-170 underflow.
            largest = np.max(np.abs(data)) if data.size else 0.0
            if largest > 0:
                data = data / largest
                data = data / np.linalg.norm(data)
            else:
                logger.warning("Cannot normalize zero vector")
        if len(data) == 0:
            raise OverflowError("An empty vector has no qubit count (log2 of 0)")
        n_qubits = int(np.ceil(np.log2(len(data))))
        padded = np.concatenate([data, np.zeros(2**n_qubits - len(data))])
        return self._build_amplitude_circuit(padded, n_qubits)

    def _build_amplitude_circuit(self, amplitudes: np.ndarray, n_qubits: int) -> QuantumCircuit:
        n_qubits = check_int(n_qubits, "n_qubits")
        builder = CircuitBuilder(n_qubits)
        for i in range(min(n_qubits, len(amplitudes))):
            a = abs(amplitudes[i])
            if a > _MIN_AMPLITUDE:
                builder.ry(i, 2 * np.arcsin(min(a, 1.0)))
        _cnot_chain(builder, n_qubits)
        return builder.build()

    def angle_encode(self, data: np.ndarray, n_qubits: Optional[int] = None) -> QuantumCircuit:
        """RY(feature × π) on each qubit (features neither normalised nor rescaled), then a CNOT chain."""
        data = _features(data)
        n_qubits = len(data) if n_qubits is None else check_int(n_qubits, "n_qubits")
        builder = CircuitBuilder(n_qubits)
        for i in range(min(n_qubits, len(data))):
            builder.ry(i, data[i] * np.pi)
        _cnot_chain(builder, n_qubits)
        return builder.build()

    def basis_encode(self, data: np.ndarray, threshold: float = 0.5) -> QuantumCircuit:
        """X on every qubit whose feature is strictly above `threshold`."""
        # Nothing compares above a NaN threshold: the circuit would mark no qubit.
        threshold = check_finite(threshold, "threshold")
        bits = (_features(data) > threshold).astype(int)
        builder = CircuitBuilder(len(bits))
        for i in np.flatnonzero(bits):
            builder.x(int(i))
        return builder.build()

    def encode(self, data: np.ndarray, n_qubits: Optional[int] = None) -> QuantumCircuit:
        if n_qubits is not None:
            n_qubits = check_int(n_qubits, "n_qubits")
        if self.encoding_type == "amplitude":
            return self.amplitude_encode(data)
        if self.encoding_type == "angle":
            return self.angle_encode(data, n_qubits)
        if self.encoding_type == "basis":
            return self.basis_encode(data)
        raise ValueError(f"Unknown encoding type: {self.encoding_type}")

    def encode_batch(self, batch: Any, n_qubits: Optional[int] = None) -> list[QuantumCircuit]:
        # Rows of the numbers checked: a data frame would iterate over its column names.
        batch = check_finite_entries(batch, "batch")
        return [self.encode(sample, n_qubits) for sample in batch]


class QuantumFeatureMap:
    """Feature maps of a fixed width. "ZZFeatureMap" and "PauliFeatureMap" are selector names only:
    the maps use raw feature angles and plain products of neighbouring features."""

    def __init__(self, n_qubits: int, feature_map_type: str = "ZZFeatureMap"):
        self.n_qubits = check_int(n_qubits, "n_qubits")
        self.feature_map_type = check_type(feature_map_type, "feature_map_type", str)

    def zz_feature_map(self, data: np.ndarray, reps: int = 2) -> QuantumCircuit:
        reps = check_int(reps, "reps")
        data = _features(data)
        n = self.n_qubits
        m = min(n, len(data))

        def feature(k: int) -> float:
            return data[k] if k < len(data) else 0

        builder = CircuitBuilder(n)
        for _ in range(reps):
            for q in range(n):
                builder.h(q)
            for i in range(m):
                builder.rz(i, data[i])
            for i in range(n - 1):
                builder.cnot(i, i + 1)
                builder.rz(i + 1, feature(i) * feature(i + 1))
                builder.cnot(i, i + 1)
        return builder.build()

    def pauli_feature_map(self, data: np.ndarray, paulis: str = "ZZ") -> QuantumCircuit:
        check_type(paulis, "paulis", str)
        if paulis == "ZZ":
            return self.zz_feature_map(data)
        data = _features(data)
        builder = CircuitBuilder(self.n_qubits)
        for q in range(self.n_qubits):
            builder.h(q)
        for i in range(min(self.n_qubits, len(data))):
            builder.rz(i, data[i])
        return builder.build()

    def map_features(self, data: np.ndarray) -> QuantumCircuit:
        if self.feature_map_type == "ZZFeatureMap":
            return self.zz_feature_map(data)
        if self.feature_map_type == "PauliFeatureMap":
            return self.pauli_feature_map(data)
        return QuantumFeatureLoader("angle").encode(data, self.n_qubits)
