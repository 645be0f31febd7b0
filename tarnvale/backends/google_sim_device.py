"""Gate programs on the qsim state-vector simulator, through Cirq and qsimcirq.

Program qubit i is `cirq.LineQubit(i)`. Every run covers all `n_qubits` of the program in
that order, idle qubits included, so bitstrings always have `n_qubits` characters with qubit
0 leftmost, and qubit 0 is the most significant bit of a state vector's index. qsim computes
in single precision: its state vectors are complex64.
"""

from __future__ import annotations

import dataclasses
import logging
import os
from typing import Any, Optional

import numpy as np

try:
    import cirq
    import qsimcirq

    HAS_QSIM = True
except ImportError:
    HAS_QSIM = False

from tarnvale import _engine
from tarnvale._args import check_int, check_type
from tarnvale.backends._simulator_common import SimulatorDevice, tally
from tarnvale.backends.device_contract import BackendCapabilities, BackendType, ExecutionResult
from tarnvale.core import GateProgram

logger = logging.getLogger(__name__)


def _is_measurement(operation: Any) -> bool:
    return isinstance(operation.gate, cirq.MeasurementGate)


def _granted_threads(requested: int) -> int:
    """The threads qsim may ask for: no more than an OpenMP thread limit grants. qsim splits its loops by
    the count it asks for, so with fewer threads granted it leaves parts of a reused state unwritten."""
    try:
        limit = int(os.environ.get("OMP_THREAD_LIMIT", ""))
    except ValueError:  # unset or unreadable: OpenMP sets no limit either
        return requested
    return min(requested, limit) if limit > 0 else requested


class GoogleSimDevice(SimulatorDevice):
    """A local state-vector simulator on qsim; one simulator object serves every run."""

    _DEVICE_NAME = "GoogleSimDevice"

    def __init__(self, num_threads: Optional[int] = None, use_gpu: bool = False, verbosity: int = 0):
        num_threads = check_int(num_threads, "num_threads", exact=True, optional=True)
        verbosity = check_int(verbosity, "verbosity", exact=True)
        if num_threads is not None and num_threads < 0:
            raise ValueError(f"num_threads must be positive, or None or 0 for qsim's default, got {num_threads}")
        if not HAS_QSIM:
            raise ImportError("qsim is required for GoogleSimDevice. Install with: pip install qsimcirq")
        self.num_threads = num_threads
        self.use_gpu = bool(use_gpu)
        self.verbosity = verbosity
        # qsim crashes sampling with cpu_threads 0, so "no count" keeps its own default instead.
        if num_threads:
            self.qsim_options = qsimcirq.QSimOptions(cpu_threads=_granted_threads(num_threads), verbosity=verbosity)
        else:
            self.qsim_options = qsimcirq.QSimOptions(verbosity=verbosity)
        if self.use_gpu:
            try:
                # qsimcirq selects the GPU through its options; the simulator takes no GPU flag of its own.
                gpu_options = dataclasses.replace(self.qsim_options, use_gpu=True)
                self.simulator = qsimcirq.QSimSimulator(qsim_options=gpu_options)
                self.qsim_options = gpu_options
                logger.info("qsim GPU simulator initialized")
            except Exception as e:
                logger.warning(f"GPU initialization failed: {e}, falling back to CPU")
                self.use_gpu = False
                self.simulator = qsimcirq.QSimSimulator(qsim_options=self.qsim_options)
        else:
            self.simulator = qsimcirq.QSimSimulator(qsim_options=self.qsim_options)
            logger.info(f"qsim CPU simulator initialized (threads={num_threads or 'auto'})")
        self._initialized = True

    def get_capabilities(self) -> BackendCapabilities:
        return self._capabilities(max_qubits=30)

    def _unified_to_cirq(self, circuit: GateProgram) -> "cirq.Circuit":
        return circuit.to_cirq()

    # Running -----------------------------------------------------------------------

    def execute(self, circuit: GateProgram, shots: int = 1000, parameters: Optional[dict] = None) -> ExecutionResult:
        """Sample every qubit of the program `shots` times: counts and probabilities, qubit 0 leftmost."""
        circuit, shots = self._run_arguments(circuit, shots, parameters)
        cirq_circuit = self._unified_to_cirq(circuit)
        # The converted circuit holds only the qubits its gates touch: measure the whole
        # register, so that an idle qubit keeps its place in every bitstring.
        qubits = cirq.LineQubit.range(circuit.n_qubits)
        if not any(_is_measurement(op) for op in cirq_circuit.all_operations()):
            cirq_circuit.append(cirq.measure(*qubits, key="result"))
        try:
            run = self.simulator.run(cirq_circuit, repetitions=shots)
            counts, probabilities = tally(run.measurements["result"], shots, circuit.n_qubits)
            metadata = {
                "backend": "qsim",
                "shots": shots,
                "num_qubits": circuit.n_qubits,
                "num_threads": self.num_threads,
                "use_gpu": self.use_gpu,
            }
            return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=shots, metadata=metadata)
        except Exception as e:
            logger.error(f"qsim execution failed: {e}")
            raise

    def get_state_vector(self, circuit: GateProgram) -> np.ndarray:
        """The final state over all `n_qubits` (complex64, as qsim returns it), qubit 0 most significant."""
        self._require_initialized()
        cirq_circuit = self._unified_to_cirq(circuit)
        unmeasured = cirq.Circuit(moment for moment in cirq_circuit
                                  if not any(_is_measurement(op) for op in moment))
        result = self.simulator.simulate(unmeasured, qubit_order=cirq.LineQubit.range(circuit.n_qubits))
        return result.state_vector()

    def compute_expectation(self, circuit: GateProgram, observable: Any, parameters: Optional[dict] = None) -> float:
        """⟨Z⟩ on qubit 0 ("Z" is the only observable offered)."""
        check_type(parameters, "parameters", dict, optional=True)
        if parameters:
            circuit = circuit.bind_parameters(parameters)
        state = self.get_state_vector(circuit)
        if isinstance(observable, str) and observable == "Z":
            # One pass over the amplitudes instead of a 2^n x 2^n operator.
            return float(_engine.expval_z(np.ascontiguousarray(state, dtype=np.complex128))[0])
        raise NotImplementedError(f"Observable type {type(observable)} not yet supported")

    # Contract and lifecycle --------------------------------------------------------

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "name": "qsim",
            "type": BackendType.SIMULATOR.value,
            "max_qubits": self.get_capabilities().max_qubits,
            "num_threads": self.num_threads,
            "use_gpu": self.use_gpu,
            "status": "available" if self._initialized else "not_initialized",
        }

    def close(self) -> None:
        self._initialized = False
        logger.info("qsim backend closed")


def create_google_sim_device(num_threads: Optional[int] = None, use_gpu: bool = False) -> GoogleSimDevice:
    return GoogleSimDevice(num_threads=num_threads, use_gpu=use_gpu)
