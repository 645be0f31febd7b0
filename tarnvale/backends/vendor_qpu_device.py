"""IonQ trapped-ion hardware and IonQ's cloud simulator, running gate programs through cirq-ionq.

`execute` blocks: it compiles the program to IonQ's native gates (optional), converts it to Cirq,
submits one job through the SDK's `create_job` and polls that job itself, so its own time-out,
terminal statuses and cancel apply rather than the SDK's hours-long wait. `timeout` bounds the
whole run, submission and result included: every SDK request gets a socket timeout of the time
left and none starts after it, and the SDK's retries of 429/5xx answers get a budget of a quarter of
it. Counts come from the job's histogram by the rule every IonQ device shares (`histogram_counts`).
`execute_batch` runs one such job per program on a thread pool; `execute_circuit` runs `execute` in
a worker thread, so the caller's event loop goes on meanwhile, and cancelling its task ends the
polling (and cancels the job).

Native gates, angles in radians: GPI(φ) = cos φ·X + sin φ·Y, GPI2(φ) = exp(−iπ/4·(cos φ·X + sin φ·Y)),
MS(φ0, φ1, θ) = exp(−iθ/2·σφ0⊗σφ1) with θ under "angle".
"""

from __future__ import annotations

import logging
import threading
import time
from typing import Any, Dict, List, Optional

import numpy as np

try:
    import cirq
    import cirq_ionq as ionq

    HAS_IONQ = True
except ImportError:
    HAS_IONQ = False

from tarnvale._args import check_bool, check_float, check_int, check_type, real_number
from tarnvale._ionq_native import native_rule as _native_rule
from tarnvale._lowering import _program_value
from tarnvale._redact import masked_error, redact
from tarnvale.backends._vendor_sdk_common import (
    JobLimit,
    check_histogram,
    check_shots,
    cirq_ionq_key,
    fetch_cirq_histogram,
    histogram_counts,
    ionq_bits,
    measured_qubits,
    retry_budget,
    run_in_worker,
    submit_cirq_job,
    wait_for_cirq_job,
)
from tarnvale.core import GateProgram, GateType
from tarnvale.core.gate_program import Parameter, _is_unbound
from tarnvale.backends._vendor_sdk_common import ionq_sendable
from tarnvale.backends.device_contract import BackendCapabilities, BackendType, ExecutionResult, QuantumBackend

logger = logging.getLogger(__name__)

_MEASUREMENT_KEY = "result"
_PASSED_THROUGH = (GateType.GPI, GateType.GPI2, GateType.MS)


def _failure_reason(job) -> Optional[str]:
    """The service's reason for a failed job, from the job record the SDK last read."""
    record = getattr(job, "_job", None)
    failure = record.get("failure") if isinstance(record, dict) else None
    reason = failure.get("error") if isinstance(failure, dict) else None
    return str(reason) if reason else None


def _sdk_default_target(target: str) -> str:
    # cirq-ionq's Service takes only these two as its default; jobs name the full target.
    return "qpu" if "qpu" in target else "simulator"


def _bound_value(value: Parameter, gate, index: int) -> Any:
    if _is_unbound(value):
        raise ValueError(f"Gate {index} ({gate.gate_type}) has an unbound parameter '{value.name}'; "
                         f"pass its value in parameters")
    return value.value


def _angle(gate, index: int) -> float:
    """A rotation gate's "angle" as the engine reads it (0.0 when absent); an unbound Parameter is an error."""
    value = gate.parameters.get("angle") if gate.parameters else None
    if isinstance(value, Parameter):
        _bound_value(value, gate, index)
    return _program_value(gate, index, "angle", 0.0)


_REWRITTEN = (GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.RX, GateType.RY, GateType.RZ,
              GateType.CNOT, GateType.CZ)


def _numeric_program(circuit: GateProgram) -> GateProgram:
    """A copy whose gates hold numbers where the program holds bound Parameters.

    Conversion and compilation work on numbers; an unbound parameter cannot be sent, so it is
    refused here with its name. The caller's program and its Parameters are left untouched.
    """
    numeric = circuit.copy()
    for index, gate in enumerate(numeric.gates):
        if not gate.parameters:
            continue
        for name, value in gate.parameters.items():
            if not isinstance(value, Parameter):
                continue
            bound = _bound_value(value, gate, index)
            # The number the engine reads (a 0-d array or tensor holds one); a NaN is left to the check.
            number = real_number(bound)
            if number is None:
                raise ValueError(f"Parameter '{value.name}' of gate {index} ({gate.gate_type}) is not a number: "
                                 f"{bound!r}")
            gate.parameters[name] = number
    numeric.parameters = {}
    return numeric


def _is_measurement(operation) -> bool:
    return isinstance(operation.gate, cirq.MeasurementGate)


def _cirq_result(raw):
    """The SDK's job result (or an already converted one) as a result with `measurements`."""
    if isinstance(raw, list):
        raw = raw[0]
    return raw.to_cirq_result() if hasattr(raw, "to_cirq_result") else raw


class VendorQpuDevice(QuantumBackend):
    """Runs gate programs on IonQ hardware or IonQ's cloud simulator through cirq-ionq."""

    COST_PER_SHOT: Dict[str, float] = {
        "simulator": 0.0,
        "qpu.aria-1": 0.0003,
        "qpu.aria-2": 0.0003,
        "qpu.forte-1": 0.00035,
    }
    MAX_QUBITS: Dict[str, int] = {
        "simulator": 29,
        "qpu.aria-1": 25,
        "qpu.aria-2": 25,
        "qpu.forte-1": 32,
    }

    def __init__(self, api_key: str, target: str = "simulator", use_native_gates: bool = True, timeout: int = 300,
                 poll_interval: float = 5.0):
        use_native_gates = check_bool(use_native_gates)
        timeout = check_int(timeout, "timeout")
        poll_interval = check_float(poll_interval, "poll_interval", text=True)
        sent_key = cirq_ionq_key(api_key)  # the key passed, or the one cirq-ionq reads instead
        check_type(target, "target", str)
        if not HAS_IONQ:
            raise ImportError("cirq-ionq is required for VendorQpuDevice. Install with: pip install cirq-ionq")
        self.api_key = api_key
        self._sent_key = sent_key
        self.target = target
        self.use_native_gates = use_native_gates
        self.timeout = timeout
        self.poll_interval = poll_interval
        try:
            self.service = ionq.Service(api_key=api_key, default_target=_sdk_default_target(target),
                                        max_retry_seconds=retry_budget(timeout))
            logger.info(f"IonQ service initialized (target={target})")
        except Exception as e:
            logger.error(redact(f"Failed to initialize IonQ service: {e}", [sent_key]))
            raise
        self._initialized = True
        self._job_history: List[str] = []
        self._history_lock = threading.Lock()

    def __repr__(self) -> str:
        # The API key stays out of logs and tracebacks.
        return f"VendorQpuDevice(target={self.target!r}, use_native_gates={self.use_native_gates})"

    def get_capabilities(self) -> BackendCapabilities:
        return BackendCapabilities(
            backend_type=BackendType.QPU if "qpu" in self.target else BackendType.SIMULATOR,
            max_qubits=self.MAX_QUBITS.get(self.target, 25),
            supported_gates=[GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.RX, GateType.RY, GateType.RZ,
                             GateType.CNOT, GateType.CZ, GateType.GPI, GateType.GPI2, GateType.MS],
            native_gate_set=[GateType.GPI, GateType.GPI2, GateType.MS],
        )

    # Compilation ---------------------------------------------------------------

    def _unified_to_cirq(self, circuit: GateProgram) -> "cirq.Circuit":
        """The program in Cirq, with advertised gates the IonQ API cannot take (CZ) decomposed.

        Gates on three or more qubits are not advertised and go as they are, so that the service
        refuses them instead of the device running a rewrite nobody asked for.
        """
        return ionq_sendable(circuit.to_cirq(), leave=lambda operation: len(operation.qubits) > 2)

    def _compile_to_native_gates(self, circuit: GateProgram) -> GateProgram:
        """The program with H, X, Y, Z, RX, RY, RZ, CNOT and CZ rewritten into GPI, GPI2 and MS.

        Native gates pass through as they are; other gates pass through after a warning, for the
        service's compiler. Rotation angles must be numbers or bound Parameters.
        """
        native = GateProgram(n_qubits=circuit.n_qubits)
        for index, gate in enumerate(circuit.gates):
            if gate.gate_type in _PASSED_THROUGH:
                native.gates.append(gate)
            elif gate.gate_type in _REWRITTEN:
                theta = _angle(gate, index) if gate.gate_type in (GateType.RX, GateType.RY, GateType.RZ) else 0.0
                for gate_type, targets, parameters in _native_rule(gate.gate_type, gate.targets, theta):
                    native.add_gate(gate_type, targets=targets, parameters=parameters)
            else:
                logger.warning(f"Gate {gate.gate_type} not natively supported, delegating to IonQ compiler")
                native.gates.append(gate)
        return native

    # Execution -----------------------------------------------------------------

    def execute(self, circuit: GateProgram, shots: int = 1000,
                parameters: Optional[Dict[str, float]] = None) -> ExecutionResult:
        return self._execute(circuit, shots, parameters, JobLimit(self.timeout, key=self._sent_key))

    def _execute(self, circuit: GateProgram, shots: Any, parameters: Any, limit: JobLimit) -> ExecutionResult:
        """`execute` within `limit`, which the caller may stop from another thread."""
        shots = check_shots(shots, exact=False)
        check_type(parameters, "parameters", dict, optional=True)
        if not self._initialized:
            raise RuntimeError("VendorQpuDevice not initialized")

        if parameters:
            circuit = circuit.bind_parameters(parameters)
        circuit = _numeric_program(circuit)
        self._check_numbers(circuit)

        if self.use_native_gates:
            circuit = self._compile_to_native_gates(circuit)
            logger.info(f"Compiled to {len(circuit.gates)} native gates")
        cirq_circuit = self._unified_to_cirq(circuit)

        # Every qubit of the program, in index order, so an idle qubit keeps its place in the bitstring.
        qubits = cirq.LineQubit.range(circuit.n_qubits)
        if not any(_is_measurement(op) for op in cirq_circuit.all_operations()):
            cirq_circuit.append(cirq.measure(*qubits, key=_MEASUREMENT_KEY))

        operations = list(cirq_circuit.all_operations())
        logger.info(f"Circuit debug: {len(qubits)} qubits, {len(operations)} operations")
        if all(_is_measurement(op) for op in operations):
            logger.error("Circuit has no non-measurement operations!")
        logger.info(f"First 10 operations: {operations[:10]}")

        cost = self.estimate_cost(shots)
        logger.info(f"Submitting job to {self.target} (shots={shots}, estimated_cost=${cost:.4f})")

        histogram = results = None
        try:
            if len(qubits) <= 4:
                logger.info(f"Submitting circuit:\n{cirq_circuit}")
            job = submit_cirq_job(self.service, limit, circuit=cirq_circuit, repetitions=shots,
                                  name=f"tarnvale_{int(time.time())}", target=self.target)
            if hasattr(job, "job_id"):
                job_id = job.job_id()
                with self._history_lock:
                    self._job_history.append(job_id)
                logger.info(f"Job submitted: {job_id}")
                elapsed = self._wait_for(job, job_id, limit)
                histogram = fetch_cirq_histogram(self.service, job_id, limit)
                width = int(job.num_qubits())
                check_histogram(histogram, width, job_id)  # what the service sent; counting comes after
            else:
                job_id = f"simulator_{int(time.time())}"
                logger.info(f"Simulator execution completed (id: {job_id})")
                results = _cirq_result(job)
                elapsed = 0.0
            failure = None
        except Exception as e:
            failure = e
        if failure is not None:
            # Raised out here, so that an error whose text shows the key is not carried along as context.
            logger.error(self._masked(f"Job submission/execution failed: {failure}"))
            cause = masked_error(failure, [self._sent_key])
            raise RuntimeError(self._masked(f"Failed to execute on IonQ: {failure}")) from cause

        try:
            if histogram is not None:
                counts_dict = self._histogram_counts(histogram, width, shots, job_id, cirq_circuit)
            else:
                counts_dict = self._row_counts(results.measurements[_MEASUREMENT_KEY])
            probs_dict = {bitstring: count / shots for bitstring, count in counts_dict.items()}
            logger.info(f"Job {job_id} completed successfully")
            return ExecutionResult(
                counts=counts_dict,
                probabilities=probs_dict,
                total_shots=shots,
                metadata={
                    "backend": "ionq",
                    "target": self.target,
                    "job_id": job_id,
                    "shots": shots,
                    "num_qubits": len(qubits),
                    "use_native_gates": self.use_native_gates,
                    "estimated_cost_usd": cost,
                    "queue_time_seconds": elapsed,
                },
            )
        except Exception as e:
            logger.error(self._masked(f"Failed to process results: {e}"))
            raise

    def _masked(self, text: str) -> str:
        return redact(text, [self._sent_key])

    @staticmethod
    def _histogram_counts(histogram: Any, width: int, shots: int, job_id: str, cirq_circuit) -> Dict[str, int]:
        """Counts of the job's histogram over the qubits measured under "result", in their order."""
        read = measured_qubits(cirq_circuit, _MEASUREMENT_KEY)
        if read is None:
            raise KeyError(_MEASUREMENT_KEY)
        return histogram_counts(histogram, width, shots, job_id, key=lambda outcome: ionq_bits(outcome, read))

    @staticmethod
    def _row_counts(measurements) -> Dict[str, int]:
        """Counts of per-shot rows handed back directly, keys ascending."""
        unique_states, counts = np.unique(measurements, axis=0, return_counts=True)
        return {"".join(str(bit) for bit in row): int(count) for row, count in zip(unique_states, counts)}

    @staticmethod
    def _check_numbers(circuit: GateProgram) -> None:
        invalid_params = []
        for index, gate in enumerate(circuit.gates):
            if not gate.parameters:
                continue
            for name, value in gate.parameters.items():
                if isinstance(value, (int, float)) and not np.isfinite(value):
                    invalid_params.append((index, gate.gate_type, name, value))
        if invalid_params:
            message = f"Invalid parameters (NaN/Inf) detected in circuit: {invalid_params[:5]}"
            logger.error(message)
            raise ValueError(message)

    def _wait_for(self, job, job_id: str, limit: JobLimit) -> float:
        """Polls `job` until it completes; returns the seconds waited.

        A failed, cancelled or deleted job raises RuntimeError with the service's reason; a status
        read that fails otherwise is retried. At the time limit, or once the caller has stopped
        waiting, the job is cancelled on the service (best effort: it would otherwise run on, and be
        billed) and the wait ends.
        """
        def retry(error: Exception) -> bool:
            if isinstance(error, RuntimeError):
                return False
            logger.warning(self._masked(f"Status check failed: {error}, retrying..."))
            return True

        status, elapsed = wait_for_cirq_job(job, job_id, limit, self.poll_interval, logger, retry)
        if status != "completed":
            reason = _failure_reason(job)
            raise RuntimeError(f"Job {job_id} {status}: {reason}" if reason else f"Job {job_id} {status}")
        return elapsed

    def execute_batch(self, circuits: List[GateProgram], shots: int = 1000,
                      parameters: Optional[List[Dict[str, float]]] = None, max_workers: Optional[int] = None,
                      use_parallel: bool = True) -> List[ExecutionResult]:
        check_type(circuits, "circuits", list)
        shots = check_shots(shots)
        check_type(parameters, "parameters", list, optional=True)
        max_workers = check_int(max_workers, "max_workers", exact=True, optional=True)
        use_parallel = check_bool(use_parallel)

        n = len(circuits)
        if parameters is None:
            parameters = [None] * n
        if len(parameters) != n:
            raise ValueError(f"Number of circuits ({n}) must match number of parameter sets ({len(parameters)})")
        if n == 0:
            return []

        if not use_parallel or n == 1:
            logger.warning(f"Executing {n} circuits sequentially on IonQ. "
                           f"Consider using parallel execution for better performance.")
            results = []
            for i, circuit in enumerate(circuits):
                logger.info(f"Executing circuit {i + 1}/{n}")
                results.append(self.execute(circuit, shots=shots, parameters=parameters[i]))
            return results

        from concurrent.futures import ThreadPoolExecutor, as_completed

        workers = min(10, n) if max_workers is None else max_workers
        logger.info(f"Executing {n} circuits in parallel on IonQ (max_workers={workers}, target={self.target})")
        finished = []
        with ThreadPoolExecutor(max_workers=workers) as pool:
            pending = {pool.submit(self.execute, circuit, shots, parameters[i]): i for i, circuit in enumerate(circuits)}
            for future in as_completed(pending):
                idx = pending[future]
                try:
                    result = future.result()
                except Exception as error:
                    logger.error(f"Circuit {idx} failed: {error}", exc_info=True)
                    raise RuntimeError(f"Failed to execute circuit {idx}/{n}: {error}") from error
                finished.append((idx, result))
                logger.info(f"Circuit {len(finished)}/{n} completed (circuit_id={idx}, "
                            f"job_id={result.metadata.get('job_id', 'N/A')})")
        finished.sort(key=lambda pair: pair[0])
        results = [result for _, result in finished]
        logger.info(f"Batch execution completed: {len(results)} circuits executed successfully")
        return results

    # Cost, queue and history -------------------------------------------------------

    def estimate_cost(self, shots: int) -> float:
        shots = check_int(shots, "shots", exact=True)
        return shots * self.COST_PER_SHOT.get(self.target, 0.0)

    def get_queue_status(self) -> Dict[str, Any]:
        return {"target": self.target, "status": "unknown", "message": "Queue status not available via cirq-ionq SDK"}

    def get_job_history(self) -> List[str]:
        with self._history_lock:
            return list(self._job_history)

    def reset(self) -> None:
        with self._history_lock:
            self._job_history.clear()
        logger.info("IonQ backend state reset")

    # Contract operations -----------------------------------------------------------

    def close(self) -> None:
        self._initialized = False
        logger.info("IonQ backend closed")

    async def initialize(self) -> None:
        return None

    async def execute_circuit(self, circuit: GateProgram, shots: int = 1000, **kwargs) -> ExecutionResult:
        shots = check_shots(shots)
        limit = JobLimit(self.timeout, key=self._sent_key)
        return await run_in_worker(limit, self._execute, circuit, shots, kwargs.get("parameters"), limit)

    def get_backend_info(self) -> Dict[str, Any]:
        with self._history_lock:
            history_count = len(self._job_history)
        return {
            "name": f"ionq-{self.target}",
            "type": "qpu" if "qpu" in self.target else "simulator",
            "version": "1.0.0",
            "target": self.target,
            "max_qubits": self.MAX_QUBITS.get(self.target, 25),
            "use_native_gates": self.use_native_gates,
            "timeout": self.timeout,
            "poll_interval": self.poll_interval,
            "status": "available" if self._initialized else "not_initialized",
            "job_history_count": history_count,
        }

    def is_available(self) -> bool:
        return self._initialized

    async def close_async(self) -> None:
        self.close()


def create_vendor_qpu_device(api_key: str, target: str = "simulator", use_native_gates: bool = True,
                             timeout: int = 300) -> VendorQpuDevice:
    check_type(api_key, "api_key", str)
    check_type(target, "target", str)
    timeout = check_int(timeout, "timeout", exact=True)
    return VendorQpuDevice(api_key=api_key, target=target, use_native_gates=bool(use_native_gates), timeout=timeout)
