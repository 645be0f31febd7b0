"""IonQ's cloud simulator and trapped-ion hardware as a contract device, through cirq-ionq.

Builder circuits become Cirq circuits on line qubits (qubit i is `cirq.LineQubit(i)`), every
run measures all qubits under the key "result", and bitstrings keep qubit 0 leftmost.

Cirq and cirq-ionq are imported by the operations that need them, never at load, so this
module loads without them; their absence shows when the device is started.

The SDK's calls block, so they run in a worker thread (`asyncio.to_thread`): other tasks of the
caller's loop go on meanwhile. The device polls its jobs itself, within its `timeout` (seconds,
submission and waiting together): at the limit the job is cancelled and TimeoutError raised, and a
caller that cancels its task ends the polling too. Counts come from the job's histogram by the
rule every IonQ device shares (`histogram_counts`): exactly the shots asked, or an error naming what
is wrong with the histogram.
"""

from __future__ import annotations

import asyncio
import logging
import numbers
from collections.abc import Mapping
from typing import Any, Optional

import numpy as np

from tarnvale import _aio, _lowering
from tarnvale._args import check_int, check_type
from tarnvale.backends._vendor_sdk_common import (
    JobLimit,
    VendorSdkBackend,
    cirq_ionq_key,
    counts_from_probabilities,
    fetch_cirq_histogram,
    histogram_counts,
    ionq_sendable,
    naming_endpoint,
    retry_budget,
    run_in_worker,
    submit_cirq_job,
    tally_rows,
    wait_for_cirq_job,
)
from tarnvale.backends.device_contract import ExecutionResult, GateType, QuantumCircuit, QuantumGate

logger = logging.getLogger(__name__)

_MEASUREMENT_KEY = "result"
_DEFAULT_JOB_NAME = "quantum_db_query"

_SUPPORTED_GATES = (GateType.HADAMARD, GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.RX,
                    GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.S, GateType.T,
                    GateType.MEASURE)


def _has(obj: Any, name: str) -> bool:
    # Present unless reading it raises AttributeError; any other error goes to the caller.
    try:
        getattr(obj, name)
    except AttributeError:
        return False
    return True


def _bit_width(result: Any, original_circuit: Optional[QuantumCircuit]) -> int:
    """Width of integer outcome keys: the SDK result's own qubit count, else the circuit's."""
    if _has(result, "num_qubits"):
        width = result.num_qubits
        return int(width() if callable(width) else width)
    if original_circuit is not None:
        return int(original_circuit.n_qubits)
    raise ValueError(f"Cannot turn integer outcomes of {type(result)} into bitstrings without a qubit count")


def _outcome_key(key: Any, width: int) -> str:
    """A bitstring key, qubit 0 leftmost. The SDK keys outcomes by big-endian integers."""
    if isinstance(key, str):
        return key
    if isinstance(key, numbers.Integral) and not isinstance(key, bool):
        return _lowering.bitstring(key, width)
    raise ValueError(f"Unreadable outcome key {key!r} of type {type(key).__name__}")


class CirqVendorSdkDevice(VendorSdkBackend):
    """IonQ through cirq-ionq; the service starts on first use and again after `close`."""

    _SDK = "cirq"
    _SDK_TITLE = "Cirq"
    _PACKAGE = "cirq-ionq"
    _LABEL = "Cirq-IonQ"
    _SUPPORTED_GATES = _SUPPORTED_GATES
    _logger = logger

    def __init__(self, api_key: str, target: str = "simulator", noise_model: Optional[str] = None,
                 timeout: int = 300):
        self._sent_key = cirq_ionq_key(api_key)  # the key passed, or the one cirq-ionq reads instead
        self.api_key = api_key
        self.target = check_type(target, "target", str)
        self.noise_model = check_type(noise_model, "noise_model", str, optional=True)
        self.timeout = check_int(timeout, "timeout")
        self._service = None
        self._initialized = False

    def __repr__(self) -> str:
        return f"CirqVendorSdkDevice(target={self.target!r}, timeout={self.timeout})"

    def _start(self) -> None:
        import cirq  # noqa: F401  (proves the package is present)
        import cirq_ionq

        # The SDK retries 429/5xx answers for an hour unless told otherwise.
        self._service = cirq_ionq.Service(api_key=self.api_key, max_retry_seconds=retry_budget(self.timeout))

    def _forget_connection(self) -> None:
        self._service = None

    # Conversion ------------------------------------------------------------------

    def _convert_to_cirq(self, circuit: QuantumCircuit):
        """The circuit's gates on line qubits; measurements are left to the run."""
        import cirq

        qubits = cirq.LineQubit.range(circuit.n_qubits)
        cirq_circuit = cirq.Circuit()
        for gate in circuit.gates:
            operation = self._gate_to_cirq(gate, qubits)
            if operation is not None:
                cirq_circuit.append(operation)
        return cirq_circuit

    def _gate_to_cirq(self, gate: QuantumGate, qubits: list):
        import cirq

        # Indices resolve before the type is looked at, so a bad index fails for every gate.
        targets = [qubits[index] for index in gate.qubits]
        kind = gate.gate_type
        if kind == GateType.MEASURE:
            return None
        fixed = {GateType.HADAMARD: cirq.H, GateType.PAULI_X: cirq.X, GateType.PAULI_Y: cirq.Y,
                 GateType.PAULI_Z: cirq.Z, GateType.S: cirq.S, GateType.T: cirq.T}
        rotations = {GateType.RX: cirq.rx, GateType.RY: cirq.ry, GateType.RZ: cirq.rz}
        two_qubit = {GateType.CNOT: cirq.CNOT, GateType.CZ: cirq.CZ, GateType.SWAP: cirq.SWAP}
        if isinstance(kind, GateType):
            if kind in fixed:
                return fixed[kind](*targets)
            if kind in rotations:
                return rotations[kind](_lowering.device_angle(gate))(*targets)
            if kind in two_qubit:
                return two_qubit[kind](*targets)
        logger.warning(f"Unsupported gate type: {kind}")
        return None

    def _measured_cirq_circuit(self, circuit: QuantumCircuit):
        """The circuit as sent: converted, measured under "result", in gates cirq-ionq can serialise."""
        import cirq

        cirq_circuit = self._convert_to_cirq(circuit)
        cirq_circuit.append(cirq.measure(*cirq.LineQubit.range(circuit.n_qubits), key=_MEASUREMENT_KEY))
        # cirq-ionq cannot serialise CZ, which the device offers: it goes as an equivalent decomposition.
        return ionq_sendable(cirq_circuit)

    # Running ---------------------------------------------------------------------

    async def execute_circuit(self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any) -> ExecutionResult:
        shots = await self._checked_shots(shots)
        cirq_circuit = self._measured_cirq_circuit(circuit)
        limit = self._job_limit()
        try:
            return await run_in_worker(limit, self._run, cirq_circuit, shots, kwargs.get("name", _DEFAULT_JOB_NAME),
                                       circuit.n_qubits, limit)
        except Exception as e:
            error = self._failure("Circuit execution failed", e)
        raise error

    def _run(self, cirq_circuit: Any, shots: int, name: str, n_qubits: int, limit: JobLimit) -> ExecutionResult:
        """Submits, waits and counts: the blocking part of a run, for a worker thread."""
        job = self._create_job(cirq_circuit, shots, name, limit)
        return self._collect(job, n_qubits, shots, limit)

    def _create_job(self, cirq_circuit: Any, shots: int, name: str, limit: JobLimit) -> Any:
        return submit_cirq_job(self._service, limit, circuit=cirq_circuit, repetitions=shots, target=self.target,
                               name=name)

    def _collect(self, job: Any, n_qubits: Optional[int], shots: Optional[int], limit: JobLimit) -> ExecutionResult:
        """Waits for the job within `limit`, then counts its histogram: every qubit, qubit 0 leftmost.
        `n_qubits` and `shots` None are the job's own (read once it has run: the SDK refuses to read
        them from a failed job)."""
        job_id = job.job_id()
        status, _ = wait_for_cirq_job(job, job_id, limit, self._poll_interval, logger)
        if status != "completed":
            with limit.requests():
                job.results()  # raises the SDK's error for the job, with the service's reason
            raise RuntimeError(f"Job {job_id} {status}")
        if n_qubits is None:
            n_qubits = int(job.num_qubits())
        if shots is None:
            shots = job.repetitions() if _has(job, "repetitions") else 1000
        counts = histogram_counts(fetch_cirq_histogram(self._service, job_id, limit), n_qubits, shots, job_id)
        probabilities = {key: count / shots for key, count in counts.items()}
        return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=shots,
                               metadata=self._metadata())

    def _convert_result(self, cirq_result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]
                        ) -> ExecutionResult:
        """Counts and probabilities from any result form the SDK or a caller hands back.

        Probes, first match wins: `measurement_dict` holding "result" rows; else the SDK's
        simulator result (`probabilities()`) or hardware result (`counts()`), whose integer
        outcome keys become bitstrings; `measurements`; `data`; a plain dict. A result none of
        them can read is an error: no distribution is ever made up.
        """
        shots_data = None
        if _has(cirq_result, "measurement_dict"):
            measurement_dict = cirq_result.measurement_dict
            if isinstance(measurement_dict, dict) and _MEASUREMENT_KEY in measurement_dict:
                shots_data = measurement_dict[_MEASUREMENT_KEY]
            elif _has(cirq_result, "probabilities") and callable(cirq_result.probabilities):
                return self._from_probabilities(cirq_result, total_shots, original_circuit)
            elif _has(cirq_result, "counts") and callable(cirq_result.counts):
                return self._from_counts(cirq_result, total_shots, original_circuit)
            else:
                raise _unreadable(cirq_result)
        elif _has(cirq_result, "measurements"):
            measurements = cirq_result.measurements
            shots_data = measurements.get(_MEASUREMENT_KEY) if isinstance(measurements, dict) else measurements
        elif _has(cirq_result, "data"):
            shots_data = cirq_result.data.get(_MEASUREMENT_KEY, None)
        elif isinstance(cirq_result, dict):
            shots_data = cirq_result.get(_MEASUREMENT_KEY)
        if shots_data is None:
            raise _unreadable(cirq_result)
        return self._from_rows(shots_data, total_shots)

    def _metadata(self) -> dict[str, Any]:
        return {"backend": "cirq_ionq", "target": self.target, "noise_model": self.noise_model}

    def _from_rows(self, shots_data: Any, total_shots: int) -> ExecutionResult:
        counts, probabilities = tally_rows(np.asarray(shots_data), total_shots)
        return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=total_shots,
                               metadata=self._metadata())

    def _from_probabilities(self, result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]
                            ) -> ExecutionResult:
        try:
            raw = result.probabilities()
            if not isinstance(raw, Mapping):
                raise TypeError(f"probabilities() returned {type(raw).__name__}, not a mapping")
            if all(isinstance(key, str) for key in raw):
                probabilities = raw
            else:
                width = _bit_width(result, original_circuit)
                probabilities = {_outcome_key(key, width): value for key, value in raw.items()}
        except Exception as e:
            logger.warning(f"Could not call probabilities() method: {e}")
            raise _unreadable(result) from e
        # A distribution far from summing to one, or with a negative entry, is refused naming it.
        counts = counts_from_probabilities(probabilities, total_shots)
        return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=total_shots,
                               metadata=self._metadata())

    def _from_counts(self, result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]
                     ) -> ExecutionResult:
        raw = result.counts()
        width = _bit_width(result, original_circuit)
        counts: dict[str, int] = {}
        for key, count in raw.items():
            bits = _outcome_key(key, width)
            counts[bits] = counts.get(bits, 0) + int(count)
        probabilities = {key: count / total_shots for key, count in counts.items()}
        return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=total_shots,
                               metadata=self._metadata())

    # About the device --------------------------------------------------------------

    def is_available(self) -> bool:
        return self._initialized

    # Jobs --------------------------------------------------------------------------

    async def submit_job_async(self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any) -> str:
        shots = await self._checked_shots(shots)
        cirq_circuit = self._measured_cirq_circuit(circuit)
        limit = self._job_limit()
        try:
            default_name = f"quantum_ml_{asyncio.current_task().get_name()}"
            job = await run_in_worker(limit, self._create_job, cirq_circuit, shots, kwargs.get("name", default_name),
                                      limit)
            job_id = job.job_id()
            logger.debug(f"Submitted job: {job_id}")
            if type(job_id) is not str:
                raise TypeError(f"Expected str, got {type(job_id).__name__}")
            return job_id
        except Exception as e:
            error = self._failure("Job submission failed", e)
        raise error

    async def check_job_status(self, job_id: str) -> str:
        """One of "submitted", "running", "completed", "failed" (cancelled jobs count as failed)."""
        job_id = check_type(job_id, "job_id", str)
        await self._ensure_started()
        limit = self._job_limit()
        try:
            status = str(await run_in_worker(limit, self._read_status, job_id, limit)).lower()
            if "complete" in status or "success" in status:
                return "completed"
            if "fail" in status or "error" in status or "cancel" in status:
                return "failed"
            if "running" in status:
                return "running"
            return "submitted"
        except Exception as e:
            self._failure("Error checking job status", e)
            return "failed"

    async def get_job_result(self, job_id: str, original_circuit: Optional[QuantumCircuit] = None
                             ) -> ExecutionResult:
        """The job's result, once it has run: waits within the device's time limit."""
        job_id = check_type(job_id, "job_id", str)
        await self._ensure_started()
        limit = self._job_limit()
        try:
            return await run_in_worker(limit, self._fetch_result, job_id, limit)
        except Exception as e:
            error = self._failure("Error fetching job result", e)
        raise error

    def _get_job(self, job_id: str, limit: JobLimit) -> Any:
        with limit.requests(), naming_endpoint(f"GET /jobs/{job_id}"):
            return self._service.get_job(job_id)

    def _read_status(self, job_id: str, limit: JobLimit) -> Any:
        job = self._get_job(job_id, limit)
        with limit.requests(), naming_endpoint(f"GET /jobs/{job_id}"):
            return job.status()

    def _fetch_result(self, job_id: str, limit: JobLimit) -> ExecutionResult:
        return self._collect(self._get_job(job_id, limit), None, None, limit)

    def execute_circuit_sync(self, circuit: QuantumCircuit, shots: int = 1000) -> ExecutionResult:
        """Runs `execute_circuit` on this thread's event loop; only device circuits are accepted."""
        shots = check_int(shots, "shots", exact=True)
        if not isinstance(circuit, QuantumCircuit):
            logger.warning("Sync execution with native circuit - may not work correctly")
            raise NotImplementedError("Sync execution with native circuit not fully supported")
        return _aio.run_sync(self.execute_circuit(circuit, shots),
                             "execute_circuit_sync cannot run inside a running event loop; "
                             "await execute_circuit instead")


def _unreadable(result: Any) -> ValueError:
    return ValueError(f"Unexpected result format: {type(result)}; no counts or probabilities could be read from it")
