"""PQC feature extractor: amplitude-encoded rows through RY/RZ layers and CNOTs, read out per basis.

Each forward pass binds one layer circuit record per input row and hands the whole batch to the
executor in one awaited `submit_batch`. The runtime prepares each record's data state, applies the
rotations and CNOTs on the engine and answers exact expectation values (see
`tarnvale.runtime.async_executor`).
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from tarnvale._aio import run_sync
from tarnvale._args import check_bool, check_int, check_type
from tarnvale._layer_lowering import exact_expectations, plan_layer_circuit

_DEFAULT_BASES = ("Z", "X", "Y")
_SYNC_IN_LOOP = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


@dataclass
class QuantumCircuit:
    """The layer circuit record: dict gates, named angles (plus "data" once bound) and bases."""

    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list

    def hash(self) -> str:
        """Digest of the structure only: qubit count, number of gates and the bases."""
        text = f"{self.n_qubits}_{len(self.gates)}_{self.measurement_bases}"
        return hashlib.md5(text.encode("utf-8")).hexdigest()

    def bind_data(self, data: Any) -> "QuantumCircuit":
        """A new record holding `data` under "data"; this record is left as it is."""
        parameters = dict(self.parameters)
        parameters["data"] = data
        return QuantumCircuit(self.n_qubits, list(self.gates), parameters, self.measurement_bases)


def _pairs(pattern: str, n: int) -> list[tuple[int, int]]:
    if pattern == "linear":
        return [(q, q + 1) for q in range(n - 1)]
    if pattern == "full":
        return [(i, j) for i in range(n) for j in range(i + 1, n)]
    if pattern == "circular":
        return [(q, (q + 1) % n) for q in range(n)]
    return []


class PqcDenseStage:
    """Batch of feature rows → float32 features, `n_qubits` per basis, bases in their given order."""

    def __init__(self, n_qubits: int, depth: int = 3, entanglement: str = "full",
                 measurement_bases: Optional[list] = None, backend: str = "ionq", backend_instance: Any = None,
                 **kwargs: Any):
        n_qubits = check_int(n_qubits, "n_qubits")
        depth = check_int(depth, "depth")
        check_type(entanglement, "entanglement", str)
        check_type(measurement_bases, "measurement_bases", list, optional=True)
        check_type(backend, "backend", str)
        self.n_qubits = n_qubits
        self.depth = depth
        self.entanglement = entanglement
        self.measurement_bases = measurement_bases if measurement_bases else list(_DEFAULT_BASES)
        self.backend = backend
        self.backend_instance = backend_instance
        self.output_dim = self.n_qubits * len(self.measurement_bases)
        self.n_parameters = self._count_parameters()
        self.parameters = self._initialize_parameters()
        self.pqc = self._build_pqc()
        from tarnvale.runtime import AsyncQuantumExecutor

        self.executor = AsyncQuantumExecutor(backend=self.backend, backend_instance=self.backend_instance, **kwargs)

    def _names(self) -> list[str]:
        return [f"theta_{layer}_{q}_{axis}" for layer in range(self.depth) for q in range(self.n_qubits)
                for axis in ("y", "z")]

    def _count_parameters(self) -> int:
        return 2 * self.n_qubits * self.depth

    def _initialize_parameters(self) -> dict:
        return {name: 0.1 * np.random.randn() for name in self._names()}

    def _build_pqc(self) -> QuantumCircuit:
        n = self.n_qubits
        gates: list = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}]
        for layer in range(self.depth):
            for q in range(n):
                gates.append({"type": "RY", "qubit": q, "param": f"theta_{layer}_{q}_y"})
                gates.append({"type": "RZ", "qubit": q, "param": f"theta_{layer}_{q}_z"})
            for control, target in _pairs(self.entanglement, n):
                gates.append({"type": "CNOT", "control": control, "target": target})
        return QuantumCircuit(n, gates, self.parameters, self.measurement_bases)

    def set_parameters(self, params: Any) -> None:
        """A flat array (layer, qubit, RY before RZ) or a mapping, which is used as it is."""
        if isinstance(params, np.ndarray):
            names = self._names()
            params = {name: params[i] for i, name in enumerate(names)}
        self.parameters = params
        self.pqc.parameters = self.parameters

    def _encode_batch(self, inputs: np.ndarray) -> np.ndarray:
        norms = np.linalg.norm(inputs, axis=1, keepdims=True)
        normalised = inputs / (norms + 1e-8)
        width = 2 ** self.n_qubits
        features = normalised.shape[1]
        if features < width:
            return np.pad(normalised, ((0, 0), (0, width - features)))
        return normalised[:, :width]

    def _bind(self, encoded_data: np.ndarray) -> list:
        return [self.pqc.bind_data(row) for row in encoded_data]

    async def _execute_circuits_async(self, encoded_data: np.ndarray) -> list:
        circuits = self._bind(encoded_data)
        results = await self.executor.submit_batch(circuits)
        if not isinstance(results, list):
            raise TypeError(f"Executor returned {type(results).__name__}, expected list")
        return results

    def _execute_circuits_sync(self, encoded_data: np.ndarray) -> list:
        """The executor's simulator road without a job: exact expectations of the bound records."""
        plans = [plan_layer_circuit(c, _DEFAULT_BASES) for c in self._bind(encoded_data)]
        return [{"expectations": expectations, "counts": {}, "metadata": {"backend": self.backend}}
                for expectations in exact_expectations(plans)]

    def _extract_features(self, results: list) -> np.ndarray:
        rows = [[value for basis in self.measurement_bases for value in result["expectations"][basis]]
                for result in results]
        return np.array(rows, dtype=np.float32)

    async def call_async(self, inputs: np.ndarray, training: Any = False) -> np.ndarray:
        _ = inputs.shape  # only arrays: anything without a shape fails here, before any work
        encoded = self._encode_batch(inputs)
        results = await self._execute_circuits_async(encoded)
        return self._extract_features(results)

    def __call__(self, inputs: np.ndarray, training: Any = False) -> np.ndarray:
        return run_sync(self.call_async(inputs, check_bool(training)), _SYNC_IN_LOOP)

    def get_config(self) -> dict:
        return {"n_qubits": self.n_qubits, "depth": self.depth, "entanglement": self.entanglement,
                "measurement_bases": self.measurement_bases, "backend": self.backend, "output_dim": self.output_dim}
