"""A trainable hardware-efficient circuit layer: RY and RZ per qubit and layer, then a CNOT pattern.

The layer encodes a min-max-scaled input with RY rotations, adds `depth` variational layers
(2 × depth × n_qubits angles), optionally rotates to the Hadamard basis and measures every
qubit. `forward` runs the circuit on the layer's device and returns the measured distribution
as a dense probability vector, qubit 0 the most significant bit of its index.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_int, check_type, checked_coroutine
from tarnvale.backends.device_contract import (  # noqa: F401
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
)

logger = logging.getLogger(__name__)

# One variational layer applies RY then RZ on every qubit: two rotation steps of depth.
_ROTATION_DEPTH = 2
_ENTANGLEMENT_DEPTH = {"linear": 1, "circular": 2}


@dataclass
class HardwareEfficientLayerConfig:
    n_qubits: int
    depth: int
    entanglement: str = "hardware_aware"
    rotation_gates: str = "ry_rz"
    measurement_basis: str = "computational"
    trainable: bool = True
    use_hardware_topology: bool = True


class HardwareEfficientQubitStage:
    def __init__(self, n_qubits: int, depth: int, backend: QuantumBackend, ansatz_type: str = "hardware_efficient",
                 entanglement: str = "linear", measurement_basis: str = "computational"):
        self.n_qubits = check_int(n_qubits, "n_qubits")
        self.depth = check_int(depth, "depth")
        # Refused here rather than later, obscurely: no qubit leaves no outcome to read, and the
        # initial range and parameter count divide by n_qubits + 1 and scale with the depth.
        if self.n_qubits < 1:
            raise ValueError(f"Argument 'n_qubits' must be at least 1, got {self.n_qubits}")
        if self.depth < 0:
            raise ValueError(f"Argument 'depth' must be non-negative, got {self.depth}")
        self.backend = backend
        self.ansatz_type = check_type(ansatz_type, "ansatz_type", str)
        self.entanglement = check_type(entanglement, "entanglement", str)
        self.measurement_basis = check_type(measurement_basis, "measurement_basis", str)
        self.backend_caps = backend.get_capabilities()
        self.n_parameters = 2 * self.depth * self.n_qubits
        self.parameters = self._initialize_parameters()
        self._frozen_params: set[int] = set()
        self._param_history: list[np.ndarray] = []
        logger.info(f"Created hardware-efficient layer: {self.n_qubits} qubits, depth {self.depth}, "
                    f"{self.n_parameters} parameters (33% reduction from standard)")

    def _initialize_parameters(self) -> np.ndarray:
        limit = np.sqrt(6 / (self.n_qubits + 1))
        return np.random.uniform(-limit, limit, self.n_parameters)

    # Circuits ----------------------------------------------------------------------

    def build_circuit(self, input_data: Optional[np.ndarray] = None) -> QuantumCircuit:
        """A new circuit from the current `parameters`; the layer itself is left unchanged."""
        builder = CircuitBuilder(self.n_qubits)
        if input_data is not None:
            self._add_input_normalizer(builder, input_data)
        index = 0
        for _ in range(self.depth):
            index = self._add_rotation_layer(builder, index)
            self._add_entanglement_layer(builder)
        if self.measurement_basis == "hadamard":
            for q in range(self.n_qubits):
                builder.h(q)
        builder.measure_all()
        circuit = builder.build()
        circuit.metadata["ansatz_type"] = self.ansatz_type
        circuit.metadata["hardware_efficient"] = True
        circuit.metadata["n_parameters"] = self.n_parameters
        return circuit

    def _add_input_normalizer(self, builder: CircuitBuilder, data: np.ndarray) -> None:
        x = np.asarray(data, dtype=float)
        lo, hi = np.min(x), np.max(x)
        angles = (x - lo) / (hi - lo + 1e-8) * np.pi
        for i in range(min(len(x), self.n_qubits)):
            builder.ry(i, angles[i])

    def _add_rotation_layer(self, builder: CircuitBuilder, start_idx: int) -> int:
        k = start_idx
        for q in range(self.n_qubits):
            builder.ry(q, self.parameters[k])
            builder.rz(q, self.parameters[k + 1])
            k += 2
        return k

    def _entangling_pairs(self) -> list[tuple[int, int]]:
        n = self.n_qubits
        if self.entanglement == "hardware_aware":
            connectivity = getattr(self.backend_caps, "connectivity", None)
            if not connectivity:
                return []
            return [(i, j) for i, j in connectivity if i < n and j < n]
        if self.entanglement == "linear":
            return [(q, q + 1) for q in range(n - 1)]
        if self.entanglement == "circular":
            # One qubit has no ring: its closing pair would be a CNOT on itself.
            return [(q, q + 1) for q in range(n - 1)] + ([(n - 1, 0)] if n >= 2 else [])
        if self.entanglement == "full":
            return [(i, j) for i in range(n) for j in range(i + 1, n)]
        return []

    def _add_entanglement_layer(self, builder: CircuitBuilder) -> None:
        for control, target in self._entangling_pairs():
            builder.cnot(control, target)

    # Running -----------------------------------------------------------------------

    @checked_coroutine(shots=check_int)
    async def forward(self, input_data: Optional[np.ndarray], shots: int = 1000) -> np.ndarray:
        circuit = self.build_circuit(input_data)
        result = await self.backend.execute_circuit(circuit, shots=shots)
        return self._process_measurements(result)

    def _process_measurements(self, result: ExecutionResult) -> np.ndarray:
        """Dense probabilities: a text key is read as binary (leftmost character most significant),
        any other key is the index itself; each entry is count / total_shots."""
        probabilities = np.zeros(2**self.n_qubits)
        for key, count in result.counts.items():
            index = int(key, 2) if isinstance(key, str) else key
            probabilities[index] = count / result.total_shots
        return probabilities

    # Parameters --------------------------------------------------------------------

    def update_parameters(self, new_params: np.ndarray) -> None:
        """Takes `new_params` as the layer's vector (no copy), frozen entries held at their values."""
        if len(new_params) != self.n_parameters:
            raise ValueError(f"Expected {self.n_parameters} parameters, got {len(new_params)}")
        for i in self._frozen_params:
            new_params[i] = self.parameters[i]
        self._param_history.append(self.parameters.copy())
        self.parameters = new_params

    def freeze_parameters(self, indices: list) -> None:
        check_type(indices, "indices", list)
        self._frozen_params.update(indices)
        logger.info(f"Froze {len(indices)} parameters")

    def unfreeze_all(self) -> None:
        self._frozen_params.clear()
        logger.info("Unfroze all parameters")

    def get_parameter_count(self) -> int:
        return self.n_parameters

    def get_trainable_parameter_count(self) -> int:
        return self.n_parameters - len(self._frozen_params)

    def estimate_circuit_depth(self) -> int:
        return self.depth * (_ROTATION_DEPTH + self._estimate_entanglement_depth()) + 2

    def _estimate_entanglement_depth(self) -> int:
        if self.entanglement == "full":
            return self.n_qubits
        return _ENTANGLEMENT_DEPTH.get(self.entanglement, 2)

    # Serialised form ---------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        return {
            "n_qubits": self.n_qubits,
            "depth": self.depth,
            "ansatz_type": self.ansatz_type,
            "entanglement": self.entanglement,
            "measurement_basis": self.measurement_basis,
            "n_parameters": self.n_parameters,
            "parameters": [float(p) for p in self.parameters],
            "frozen_params": list(self._frozen_params),
        }

    @classmethod
    def from_dict(cls, config: dict, backend: QuantumBackend) -> "HardwareEfficientQubitStage":
        """A layer from `to_dict`'s map; a stored vector that does not fit the layer is refused."""
        check_type(config, "config", dict)
        layer = cls(
            n_qubits=config["n_qubits"],
            depth=config["depth"],
            backend=backend,
            ansatz_type=config.get("ansatz_type", "hardware_efficient"),
            entanglement=config.get("entanglement", "linear"),
            measurement_basis=config.get("measurement_basis", "computational"),
        )
        parameters = np.array(config["parameters"])
        if len(parameters) != layer.n_parameters:
            raise ValueError(f"Expected {layer.n_parameters} parameters, got {len(parameters)}")
        layer.parameters = parameters
        layer._frozen_params = set(config.get("frozen_params", []))
        return layer

    def __repr__(self) -> str:
        return (f"HardwareEfficientQubitStage(qubits={self.n_qubits}, depth={self.depth}, "
                f"params={self.n_parameters}, trainable={self.get_trainable_parameter_count()})")
