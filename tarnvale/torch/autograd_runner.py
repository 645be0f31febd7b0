"""The road from PyTorch to a device: bind tensor values into a gate program, compile, run, read out.

`PyTorchAutogradRunner.execute` returns a new float32 tensor without autograd history (the autograd
function and the gradient computers supply gradients themselves), normally ⟨Z_q⟩ per qubit.

Readout of a device result, first match wins:
- `measurements`: the first entry's per-shot outcome array (or the array itself), column means;
- `state_vector()`: ⟨Z_q⟩ with qubit 0 as the most significant bit of the amplitude index, as every
  device of the library and the engine order it;
- `counts` (bitstrings, qubit 0 leftmost): ⟨Z_q⟩ = Σ count·(1 − 2·bit_q) / Σ count.
A failed run raises RuntimeError naming the device (chained from the cause); a result that is None
or carries none of the three raises RuntimeError. Nothing is invented in their place.

Compile cache: keyed by the SHA-256 of the bound program's JSON, so every distinct parameter vector
(each shifted run of a gradient included) adds an entry; the cache is unbounded, call `clear_cache`
between epochs or whenever memory matters.
"""

from __future__ import annotations

import asyncio
import copy
import hashlib
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_bool, check_int, check_type
from tarnvale._readout import z_from_counts

try:
    import torch

    HAS_TORCH = True
except ImportError:
    HAS_TORCH = False

if HAS_TORCH:
    from tarnvale.backends import BackendManager  # noqa: F401  (the registry type of `backend_manager`)
    from tarnvale.core import GateProgram, GatePruner
    from tarnvale.core.gate_program import Parameter

_DEFAULT_SHOTS = 1000


class PyTorchAutogradRunner:
    """Runs gate programs with tensor-valued parameters on a registry device."""

    def __init__(self, backend: str = "mock_ideal", shots: Optional[int] = None, cache_circuits: bool = True,
                 backend_manager: Optional["BackendManager"] = None):
        check_type(backend, "backend", str)
        shots = check_int(shots, "shots", optional=True)
        cache_circuits = check_bool(cache_circuits)
        if not HAS_TORCH:
            raise ImportError("PyTorch is required for PyTorchAutogradRunner")
        self.backend_name = backend
        self.shots = shots
        self.cache_circuits = cache_circuits
        if backend_manager is None:
            from tarnvale.backends import create_default_backend_manager

            backend_manager = create_default_backend_manager()
        self.backend_manager = backend_manager
        self.backend = backend_manager.get_backend(backend)
        self._circuit_cache: dict[str, "GateProgram"] = {}
        self.optimizer = GatePruner(strategy="auto", target_backend=backend)

    def execute(self, circuit: "GateProgram", parameters: Optional[dict] = None) -> "torch.Tensor":
        check_type(parameters, "parameters", dict, optional=True)
        values = {name: _as_float(value) for name, value in (parameters or {}).items()}
        program = _bind(circuit, values) if values else circuit
        compiled = self._compile_circuit(program)
        result = self._run(compiled)
        return self._read(result, circuit.n_qubits)

    def execute_batch(self, circuits: list, parameters_list: list) -> "torch.Tensor":
        check_type(circuits, "circuits", list)
        check_type(parameters_list, "parameters_list", list)
        return torch.stack([self.execute(c, p) for c, p in zip(circuits, parameters_list)])

    def clear_cache(self) -> None:
        self._circuit_cache.clear()

    # Steps ---------------------------------------------------------------------

    def _compile_circuit(self, circuit: "GateProgram") -> "GateProgram":
        key = self._hash_circuit(circuit) if self.cache_circuits else None
        if key is not None and key in self._circuit_cache:
            return self._circuit_cache[key]
        optimized = self.optimizer.optimize(circuit)
        if key is not None:
            self._circuit_cache[key] = optimized
        return optimized

    def _hash_circuit(self, circuit: "GateProgram") -> str:
        return hashlib.sha256(circuit.to_json().encode("utf-8")).hexdigest()

    def _run(self, program: "GateProgram") -> Any:
        backend = self.backend
        shots = self.shots or _DEFAULT_SHOTS
        if backend is None:
            raise RuntimeError(f"Device {self.backend_name!r} is not in the registry")
        if hasattr(backend, "execute_circuit_sync"):
            try:
                return backend.execute_circuit_sync(program, shots=shots)
            except Exception as e:
                raise RuntimeError(f"Device {self.backend_name!r} failed: {e}") from e
        try:
            coroutine = backend.execute_circuit(program, shots=shots)
        except Exception as e:
            raise RuntimeError(f"Device {self.backend_name!r} failed: {e}") from e
        if _loop_running():
            getattr(coroutine, "close", lambda: None)()
            raise RuntimeError(f"Device {self.backend_name!r} has only a coroutine run and this thread's event loop "
                               f"is running; await the device's execute_circuit there instead")
        try:
            return asyncio.run(coroutine)
        except Exception as e:
            raise RuntimeError(f"Device {self.backend_name!r} failed: {e}") from e

    def _read(self, result: Any, n_qubits: int) -> "torch.Tensor":
        if result is None:
            raise RuntimeError(f"Device {self.backend_name!r} returned no result")
        if hasattr(result, "measurements"):
            samples = result.measurements
            if isinstance(samples, dict):
                if not samples:
                    raise RuntimeError(f"Device {self.backend_name!r} returned no measurement entries")
                samples = samples[next(iter(samples))]
            return torch.tensor(samples.mean(axis=0), dtype=torch.float32)
        if hasattr(result, "state_vector"):
            return self._compute_expectations(result.state_vector(), n_qubits)
        counts = getattr(result, "counts", None)
        if isinstance(counts, dict) and counts:
            return torch.tensor(z_from_counts(counts, n_qubits), dtype=torch.float32)
        raise RuntimeError(f"Device {self.backend_name!r} returned a {type(result).__name__} without measurements, "
                           f"a state vector or counts")

    def _compute_expectations(self, state_vector: Any, n_qubits: int) -> "torch.Tensor":
        """⟨Z_q⟩ per qubit; qubit q is bit n − 1 − q of the amplitude index (qubit 0 most significant).

        The first 2^n amplitudes are read as they are (not normalised); ValueError for fewer, or for
        values that are not numbers.
        """
        if isinstance(state_vector, torch.Tensor):
            state_vector = state_vector.detach().cpu().numpy()
        amplitudes = np.asarray(state_vector).ravel()
        if amplitudes.dtype.kind not in "biufc":
            raise ValueError(f"state vector must hold numbers, got {amplitudes.dtype}")
        dim = 1 << n_qubits
        if amplitudes.size < dim:
            raise ValueError(f"state vector has {amplitudes.size} amplitudes, {n_qubits} qubits need {dim}")
        probabilities = np.abs(amplitudes[:dim].astype(np.complex128)) ** 2
        # Axis q of the (2,)*n view is qubit q; summing the others leaves P(q = 0), P(q = 1).
        grid = probabilities.reshape((2,) * n_qubits)
        values = np.empty(n_qubits)
        for q in range(n_qubits):
            marginal = grid.sum(axis=tuple(a for a in range(n_qubits) if a != q))
            values[q] = marginal[0] - marginal[1]
        return torch.tensor(values, dtype=torch.float32)


def _bind(program: "GateProgram", values: dict) -> "GateProgram":
    """`program.bind_parameters(values)` without a deep copy: the same bound program (equal JSON,
    named parameters shared between the map and the gates), built from shallow copies of the gates
    and fresh `Parameter` objects, since every shifted run of a gradient binds anew."""
    fresh: dict[int, Parameter] = {}

    def renew(parameter: Parameter) -> Parameter:
        key = id(parameter)
        if key not in fresh:
            fresh[key] = copy.copy(parameter)
        return fresh[key]

    for name, parameter in program.parameters.items():
        if name in values:
            fresh[id(parameter)] = Parameter(name=parameter.name, value=values[name], is_symbolic=False)
    bound = copy.copy(program)
    bound.parameters = {name: renew(parameter) for name, parameter in program.parameters.items()}
    gates = []
    for gate in program.gates:
        gate = copy.copy(gate)
        gate.targets = list(gate.targets)
        if gate.controls is not None:
            gate.controls = list(gate.controls)
        if gate.parameters is not None:
            gate.parameters = {key: renew(value) if isinstance(value, Parameter) else copy.deepcopy(value)
                               for key, value in gate.parameters.items()}
        gates.append(gate)
    bound.gates = gates
    bound._metadata = copy.deepcopy(program._metadata)
    return bound


def _loop_running() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _as_float(value: Any) -> float:
    if HAS_TORCH and isinstance(value, torch.Tensor):
        return float(value.detach().cpu().item())
    return float(value)


def circuit_to_tensor(circuit: "GateProgram") -> "torch.Tensor":
    """The program's JSON text as a one-dimensional uint8 tensor of its UTF-8 bytes."""
    if not HAS_TORCH:
        raise ImportError("PyTorch is required for circuit_to_tensor")
    return torch.tensor(list(circuit.to_json().encode("utf-8")), dtype=torch.uint8)


def tensor_to_circuit(tensor: "torch.Tensor") -> "GateProgram":
    """The program whose JSON text a tensor's raw bytes hold."""
    if not HAS_TORCH:
        raise ImportError("PyTorch is required for tensor_to_circuit")
    raw = np.ascontiguousarray(tensor.cpu().numpy()).tobytes()
    return GateProgram.from_json(raw.decode("utf-8"))


if not HAS_TORCH:
    PyTorchAutogradRunner = None  # type: ignore[assignment,misc]
    circuit_to_tensor = None  # type: ignore[assignment]
    tensor_to_circuit = None  # type: ignore[assignment]
