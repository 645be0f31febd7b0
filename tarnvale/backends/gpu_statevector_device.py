"""Gate programs on PennyLane Lightning: the CUDA simulator when one can be created, else the CPU one.

Every run builds a fresh PennyLane device sized by its program, so runs share no simulator
state. Bitstrings have qubit (wire) 0 leftmost; state vectors come in PennyLane's order, in
which wire 0 is the most significant bit of the amplitude index. IonQ's native gates (GPI, GPI2,
MS), which PennyLane lacks, run as `QubitUnitary` with the engine's matrix; a gate the device
cannot translate is refused, naming it, so no result is ever of another circuit.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional

import numpy as np

try:
    import pennylane as qml
    from pennylane import numpy as pnp  # noqa: F401  (part of the availability probe)

    HAS_PENNYLANE = True
except ImportError:
    HAS_PENNYLANE = False

from tarnvale import _lowering
from tarnvale._args import check_int, check_type
from tarnvale.backends._simulator_common import SimulatorDevice, tally
from tarnvale.backends.device_contract import BackendCapabilities, BackendType, ExecutionResult
from tarnvale.core import GateProgram, GateType

logger = logging.getLogger(__name__)

# Gates PennyLane has no operation for: each runs as its exact matrix.
_AS_MATRIX = (GateType.GPI, GateType.GPI2, GateType.MS)
_ROTATIONS = (GateType.RX, GateType.RY, GateType.RZ)


class GpuStatevectorDevice(SimulatorDevice):
    """A local state-vector simulator on PennyLane Lightning (GPU with CPU fallback)."""

    _DEVICE_NAME = "GpuStatevectorDevice"

    def __init__(self, device: str = "lightning.qubit", wires: Optional[int] = None, shots: int = 1000):
        check_type(device, "device", str)
        wires = check_int(wires, "wires", exact=True, optional=True)
        shots = check_int(shots, "shots", exact=True)
        if not HAS_PENNYLANE:
            raise ImportError("PennyLane is required for GpuStatevectorDevice. "
                              "Install with: pip install pennylane pennylane-lightning")
        self.device_name = device
        self.n_wires = wires
        self.default_shots = shots
        self.dev = None
        self._gpu_available = False
        if device in ("lightning.gpu", "auto"):
            try:
                qml.device("lightning.gpu", wires=2)
                self._gpu_available = True
                self.device_name = "lightning.gpu"
                logger.info("Lightning GPU device available")
            except Exception as e:
                logger.warning(f"GPU device unavailable ({e}), falling back to CPU")
                self.device_name = "lightning.qubit"
                self._gpu_available = False
        self._initialized = True
        logger.info(f"GpuStatevectorDevice initialized (device={self.device_name})")

    # Set-up and capabilities -------------------------------------------------------

    def _create_device(self, n_qubits: int, shots: Optional[int] = None):
        """A new PennyLane device with wires 0..n_qubits-1; shots None simulates exactly."""
        return qml.device(self.device_name, wires=n_qubits, shots=shots)

    def get_capabilities(self) -> BackendCapabilities:
        return self._capabilities(max_qubits=30 if self._gpu_available else 25)

    # Translation -------------------------------------------------------------------

    def _unified_to_pennylane(self, circuit: GateProgram) -> list:
        """PennyLane operations for the program's gates, in order. A gate that cannot be translated
        is refused with a ValueError naming it: leaving it out would run another circuit."""
        table = {
            GateType.H: qml.Hadamard,
            GateType.X: qml.PauliX,
            GateType.Y: qml.PauliY,
            GateType.Z: qml.PauliZ,
            GateType.S: qml.S,
            GateType.T: qml.T,
            GateType.RX: qml.RX,
            GateType.RY: qml.RY,
            GateType.RZ: qml.RZ,
            GateType.CNOT: qml.CNOT,
            GateType.CZ: qml.CZ,
            GateType.SWAP: qml.SWAP,
            GateType.CCX: qml.Toffoli,
            GateType.CSWAP: qml.CSWAP,
        }
        operations = []
        for index, gate in enumerate(circuit.gates):
            gate_type, targets = gate.gate_type, gate.targets
            if gate_type in _AS_MATRIX:
                operations.append(qml.QubitUnitary(_lowering.gate_unitary(gate, index), wires=list(targets)))
                continue
            op_class = table.get(gate_type)
            if op_class is None:
                raise ValueError(f"Gate type {gate_type} not supported in PennyLane conversion")
            if gate_type in _ROTATIONS:
                # Read as the engine reads it: a missing, unbound, non-numeric or non-finite angle is
                # refused by name (Lightning would run a NaN into a state of NaNs, an array as a batch).
                operation = op_class(_lowering._program_value(gate, index, "angle", None), wires=targets[0])
            elif len(targets) == 1:
                operation = op_class(wires=targets[0])
            elif len(targets) == op_class.num_wires:
                operation = op_class(wires=targets)
            else:
                raise ValueError(f"Unsupported gate configuration: {gate}")
            operations.append(operation)
        return operations

    def _qnode(self, circuit: GateProgram, shots: Optional[int], measurement: Callable[[], Any]):
        """A QNode on a fresh device that applies the program's operations and returns `measurement()`."""
        dev = self._create_device(circuit.n_qubits, shots)
        operations = self._unified_to_pennylane(circuit)

        def circuit_func():
            for operation in operations:
                qml.apply(operation)
            return measurement()

        return qml.qnode(dev)(circuit_func)

    # Running -----------------------------------------------------------------------

    def execute(self, circuit: GateProgram, shots: int = 1000, parameters: Optional[dict] = None) -> ExecutionResult:
        """Sample the program `shots` times: counts and probabilities by bitstring, qubit 0 leftmost."""
        circuit, shots = self._run_arguments(circuit, shots, parameters)
        # PennyLane takes no zero shots: with none, nothing is sampled, but the program is still checked.
        qnode = self._qnode(circuit, shots, qml.sample) if shots else None
        if qnode is None:
            self._unified_to_pennylane(circuit)
        try:
            samples = qnode() if qnode is not None else np.zeros((0, circuit.n_qubits), dtype=np.int64)
            # Whatever shape PennyLane gives one shot or one wire, this is one row per shot.
            counts, probabilities = tally(samples, shots, circuit.n_qubits)
            metadata = {
                "backend": "lightning",
                "device": self.device_name,
                "shots": shots,
                "num_qubits": circuit.n_qubits,
                "gpu_used": self._gpu_available,
            }
            return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=shots, metadata=metadata)
        except Exception as e:
            logger.error(f"Lightning execution failed: {e}")
            raise

    def get_state_vector(self, circuit: GateProgram) -> np.ndarray:
        """The exact final state, wire 0 the most significant bit of the index."""
        self._require_initialized()
        return np.array(self._qnode(circuit, None, qml.state)())

    def compute_expectation(self, circuit: GateProgram, observable: Any, parameters: Optional[dict] = None) -> float:
        """Exact ⟨observable⟩; "Z" means Pauli Z on qubit 0, anything else is a PennyLane observable."""
        check_type(parameters, "parameters", dict, optional=True)
        self._require_initialized()
        if parameters:
            circuit = circuit.bind_parameters(parameters)
        chosen = qml.PauliZ(0) if isinstance(observable, str) and observable == "Z" else observable
        return float(self._qnode(circuit, None, lambda: qml.expval(chosen))())

    # Contract and lifecycle --------------------------------------------------------

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "name": "lightning",
            "type": BackendType.SIMULATOR.value,
            "device": self.device_name,
            "max_qubits": self.get_capabilities().max_qubits,
            "gpu_used": self._gpu_available,
            "status": "available" if self._initialized else "not_initialized",
        }

    def close(self) -> None:
        self._initialized = False
        self.dev = None
        logger.info("Lightning backend closed")


def create_gpu_statevector_device(use_gpu: bool = True) -> GpuStatevectorDevice:
    """A Lightning device asking for the GPU simulator (with CPU fallback), or the CPU one."""
    return GpuStatevectorDevice(device="lightning.gpu" if use_gpu else "lightning.qubit")
