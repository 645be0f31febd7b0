"""A standalone IonQ device for Cirq circuits, and the state-preparation circuits it runs.

Not a contract device: it takes `cirq.Circuit`s, runs them synchronously through cirq-ionq and
answers `CircuitResult`s. Counts come from the job's histogram by the rule every IonQ device shares
(`histogram_counts`), read over the measurement keyed "result": character i of a bitstring is the
i-th qubit of that measurement, so circuits that measure their line qubits in ascending order read
qubit 0 leftmost. A run polls its job itself within `timeout` seconds (submission included); at the
limit the job is cancelled and TimeoutError raised. The key is masked in every error raised. Gates that cirq-ionq cannot send (the tunneling circuit's
multi-controlled Z, for one) go as an equivalent decomposition; the caller's circuit is never changed.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any

import cirq
import cirq_ionq
import numpy as np

from tarnvale._args import check_float, check_int, check_type
from tarnvale._redact import masked_error
from tarnvale.backends._vendor_sdk_common import (
    JobLimit,
    check_shots,
    cirq_ionq_key,
    fetch_cirq_histogram,
    histogram_counts,
    ionq_bits,
    ionq_sendable,
    measured_qubits,
    retry_budget,
    submit_cirq_job,
    tally_rows,
    wait_for_cirq_job,
)

logger = logging.getLogger(__name__)

_JOB_NAME = "tarnvale_query"
_MEASUREMENT_KEY = "result"
# cirq-ionq's service accepts only these as its default target; the full name goes with each job.
_SERVICE_TARGETS = ("qpu", "simulator")
# Seconds between two status reads of a job (cirq-ionq's own wait reads every second).
_POLL_INTERVAL_S = 1.0


@dataclass
class CircuitResult:
    counts: dict[str, int]
    total_shots: int
    probabilities: dict[str, float]


def _qubit_count(length: int) -> int:
    return int(np.ceil(np.log2(length)))


def _normalised(vector: Any) -> np.ndarray:
    vector = np.asarray(vector)
    norm = np.linalg.norm(vector)
    # A zero or non-finite norm would turn every rotation angle into NaN.
    if not np.isfinite(norm) or norm == 0:
        raise ValueError(f"Cannot amplitude-encode a vector of norm {norm}")
    return vector / norm


def _with_hadamard_before_measurement(circuit: cirq.Circuit) -> cirq.Circuit:
    """A copy of `circuit` with H on every qubit just before its terminal measurements."""
    if not circuit.are_all_measurements_terminal():
        raise ValueError("Measuring in the Hadamard basis needs every measurement at the end of the circuit")
    measurements = list(circuit.findall_operations(cirq.is_measurement))
    basis_changed = circuit.copy()
    basis_changed.batch_remove(measurements)
    basis_changed.append([cirq.H(q) for q in sorted(circuit.all_qubits())])
    basis_changed.append([operation for _, operation in measurements])
    return basis_changed


class IonQQuantumBackend:
    """Runs Cirq circuits on IonQ through cirq-ionq, blocking the calling thread."""

    def __init__(self, api_key: str, target: str = "simulator", timeout: int = 300):
        self._api_key = cirq_ionq_key(api_key)  # the key passed, or the one cirq-ionq reads instead
        self.target = check_type(target, "target", str)
        self.timeout = check_int(timeout, "timeout")
        family = target.split(".", 1)[0]
        self.service = cirq_ionq.Service(api_key=api_key,
                                         default_target=family if family in _SERVICE_TARGETS else None,
                                         max_retry_seconds=retry_budget(self.timeout))

    def __repr__(self) -> str:
        return f"IonQQuantumBackend(target={self.target!r}, timeout={self.timeout})"

    def execute_circuit(self, circuit: cirq.Circuit, repetitions: int = 1000) -> CircuitResult:
        repetitions = check_shots(repetitions, "repetitions")
        try:
            return self._run(circuit, repetitions, JobLimit(self.timeout, key=self._api_key))
        except Exception as e:
            error = masked_error(e, [self._api_key])
        # Raised out here, so that an error whose text shows the key is not carried along as context.
        raise error

    def _run(self, circuit: cirq.Circuit, repetitions: int, limit: JobLimit) -> CircuitResult:
        job = submit_cirq_job(self.service, limit, circuit=ionq_sendable(circuit), repetitions=repetitions,
                              name=_JOB_NAME, target=self.target)
        job_id = job.job_id()
        status, _ = wait_for_cirq_job(job, job_id, limit, _POLL_INTERVAL_S, logger)
        if status != "completed":
            with limit.requests():
                job.results()  # raises the SDK's error for the job, with the service's reason
            raise RuntimeError(f"Job {job_id} {status}")
        histogram = fetch_cirq_histogram(self.service, job_id, limit)
        read = measured_qubits(circuit, _MEASUREMENT_KEY)
        if read is None:  # nothing measured under "result": nothing to count
            return CircuitResult(counts={}, total_shots=repetitions, probabilities={})
        counts = histogram_counts(histogram, int(job.num_qubits()), repetitions, job_id,
                                  key=lambda outcome: ionq_bits(outcome, read))
        return CircuitResult(counts=counts, total_shots=repetitions,
                             probabilities={key: count / repetitions for key, count in counts.items()})

    def measure_in_basis(self, circuit: cirq.Circuit, basis: str = "computational") -> CircuitResult:
        """Runs 1000 shots; "hadamard" measures every qubit in the X basis. The caller's circuit is kept."""
        basis = check_type(basis, "basis", str)
        if basis == "hadamard":
            circuit = _with_hadamard_before_measurement(circuit)
        return self.execute_circuit(circuit)

    def _process_results(self, results: Any, total_shots: int) -> CircuitResult:
        counts, probabilities = tally_rows(results.measurements.get(_MEASUREMENT_KEY, []), total_shots)
        return CircuitResult(counts=counts, total_shots=total_shots, probabilities=probabilities)

    # State preparation ---------------------------------------------------------------

    def amplitude_encode(self, vector: np.ndarray) -> cirq.Circuit:
        """One RY for a two-entry vector (its sign lost); a uniform superposition for longer ones."""
        length = len(vector)
        n_qubits = _qubit_count(length)
        normalised = _normalised(vector)
        padded = np.pad(normalised, (0, 2**n_qubits - length))
        circuit = cirq.Circuit()
        circuit.append(self._decompose_to_native_gates(padded, cirq.LineQubit.range(n_qubits)))
        return circuit

    def _decompose_to_native_gates(self, state: np.ndarray, qubits: list) -> list:
        operations = []
        if len(qubits) == 1:
            # Rounding can push a normalised amplitude a hair past 1, outside arccos' domain.
            angle = 2 * np.arccos(np.clip(np.abs(state[0]), 0.0, 1.0))
            operations.append(cirq.ry(angle)(qubits[0]))
        else:
            operations.extend(cirq.H(q) for q in qubits)
        return operations

    def create_entangled_state(self, vectors: list) -> cirq.Circuit:
        """Each vector encoded on its own block of qubits, the blocks' first qubits chained by CNOTs."""
        check_type(vectors, "vectors", list)
        if not vectors:
            raise ValueError("create_entangled_state needs at least one vector")
        n_vectors = len(vectors)
        qubits_per_vector = _qubit_count(len(vectors[0]))
        if qubits_per_vector < 1:
            raise ValueError("The first vector must have at least two entries: it sizes every block of qubits")
        total_qubits = n_vectors * qubits_per_vector
        register = cirq.LineQubit.range(total_qubits)
        circuit = cirq.Circuit()
        for i, vector in enumerate(vectors):
            # A longer vector would spill past its block onto another vector's qubits.
            if _qubit_count(len(vector)) > qubits_per_vector:
                raise ValueError(f"Vector {i} has {len(vector)} entries, more than the first vector's block of "
                                 f"{qubits_per_vector} qubit(s) holds")
            start_qubit = i * qubits_per_vector
            block = register[start_qubit:start_qubit + qubits_per_vector]
            encoding = self.amplitude_encode(vector)
            qubit_map = {cirq.LineQubit(j): block[j] for j in range(len(block))}
            circuit.append(encoding.transform_qubits(qubit_map))
        circuit.append(cirq.H(register[0]))
        for i in range(n_vectors - 1):
            circuit.append(cirq.CNOT(register[i * qubits_per_vector], register[(i + 1) * qubits_per_vector]))
        return circuit

    def quantum_tunneling_circuit(self, source: np.ndarray, target: np.ndarray, barrier: float) -> cirq.Circuit:
        """Grover-style amplification of the encoded source with a barrier-dependent RY on every qubit,
        measured under "result". `target` takes no part in the circuit."""
        barrier = check_float(barrier, "barrier")
        # A negative (or NaN) barrier has no real decay constant and would give NaN rotations.
        if not barrier >= 0:
            raise ValueError(f"barrier must be a non-negative number, got {barrier}")
        n_qubits = _qubit_count(len(source))
        qubits = cirq.LineQubit.range(n_qubits)
        circuit = cirq.Circuit()
        circuit.append(self.amplitude_encode(source))
        iterations = int(np.pi / 4 * np.sqrt(2**n_qubits))
        kappa = np.sqrt(2 * barrier)
        transmission = np.exp(-2 * kappa)
        angle = 2 * np.arcsin(np.sqrt(transmission))
        for _ in range(iterations):
            circuit.append(cirq.Z(qubits[0]))
            circuit.append([cirq.H(q) for q in qubits])
            circuit.append([cirq.X(q) for q in qubits])
            if n_qubits > 1:
                circuit.append(cirq.Z(qubits[-1]).controlled_by(*qubits[:-1]))
            circuit.append([cirq.X(q) for q in qubits])
            circuit.append([cirq.H(q) for q in qubits])
            for q in qubits:
                circuit.append(cirq.ry(angle)(q))
        circuit.append(cirq.measure(*qubits, key=_MEASUREMENT_KEY))
        return circuit
