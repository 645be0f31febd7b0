"""IonQ's cloud simulator and trapped-ion hardware as a contract device, through qiskit-ionq.

Builder circuits become Qiskit circuits with one classical bit per qubit (qubit i read into bit
i), measured at the end. Counts keep Qiskit's bit order: classical bit 0, hence qubit 0, is the
rightmost character of a key.

Qiskit and qiskit-ionq are imported by the operations that need them, never at load, so this
module loads without them; their absence shows when the device is started. A run's SDK calls block,
so they run in a worker thread and the caller's loop goes on. The device polls its job itself,
within its `timeout` (seconds, submission and waiting together): at the limit the job is cancelled
and TimeoutError raised, and a caller that cancels its task ends the polling too. Counts come from
the job's histogram by the rule every IonQ device shares (`histogram_counts`), never from the
SDK's own rounding or sampling.
"""

from __future__ import annotations

import logging
import os
import threading
from typing import Any, Callable, Optional

from tarnvale import _lowering
from tarnvale._args import check_header_secret, check_int, check_type
from tarnvale.backends._vendor_sdk_common import (
    JobLimit,
    RequestDeadlineExceeded,
    VendorSdkBackend,
    counts_from_probabilities,
    histogram_counts,
    ionq_bits,
    run_in_worker,
    submit_within,
)
from tarnvale.backends.device_contract import ExecutionResult, GateType, QuantumCircuit, QuantumGate

logger = logging.getLogger(__name__)

_SUPPORTED_GATES = (GateType.HADAMARD, GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.RX,
                    GateType.RY, GateType.RZ, GateType.PHASE, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.S,
                    GateType.T, GateType.TOFFOLI, GateType.MEASURE)


_CLIENT_MODULE = "qiskit_ionq.ionq_client"
# The check a run in this thread applies to the histogram its client fetches, before qiskit-ionq
# reads it (qiskit-ionq would fold an outcome beyond the qubits into another, and fail on an empty
# histogram with a bare IndexError).
_histogram_check = threading.local()


def _check_fetched_histograms(client: Any) -> None:
    """Makes `client.get_results` hand each histogram to this thread's check first (once per client)."""
    if getattr(client, "_tarnvale_checked", False):
        return
    fetch = client.get_results

    def get_results(*args: Any, **kwargs: Any) -> Any:
        histogram = fetch(*args, **kwargs)
        check = getattr(_histogram_check, "check", None)
        if check is not None:
            check(histogram)
        return histogram

    client.get_results = get_results
    client._tarnvale_checked = True


def _qiskit_key(circuit: QuantumCircuit) -> Callable[[int], str]:
    """An IonQ outcome as the key Qiskit counts it under: one character per classical bit, bit 0
    (qubit 0) rightmost; qubits without a measurement read 0, and a circuit that measures none has
    every qubit read (as qiskit-ionq does)."""
    measured = {q for gate in circuit.gates if gate.gate_type == GateType.MEASURE for q in gate.qubits}
    order = range(circuit.n_qubits - 1, -1, -1)

    def key(outcome: int) -> str:
        bits = ionq_bits(outcome, order)
        if not measured:
            return bits
        return "".join(bit if qubit in measured else "0" for qubit, bit in zip(order, bits))

    return key


def _backend_name(target: str) -> str:
    """The qiskit-ionq backend name of an IonQ target."""
    if target == "simulator":
        return "ionq_simulator"
    if "qpu" in target:
        return target.replace("qpu.", "ionq_qpu.")
    return target


class QiskitVendorSdkDevice(VendorSdkBackend):
    """IonQ through qiskit-ionq; the provider starts on first use and again after `close`."""

    _SDK = "qiskit"
    _SDK_TITLE = "Qiskit"
    _PACKAGE = "qiskit-ionq"
    _LABEL = "Qiskit-IonQ"
    _SUPPORTED_GATES = _SUPPORTED_GATES
    _logger = logger
    _CLIENT_MODULE = _CLIENT_MODULE

    def __init__(self, api_key: Optional[str] = None, target: str = "simulator", noise_model: Optional[str] = None,
                 timeout: int = 300):
        api_key = check_header_secret(api_key, "api_key", optional=True)
        self.api_key = api_key if api_key else check_header_secret(os.environ.get("IONQ_API_KEY"), "IONQ_API_KEY",
                                                                   optional=True)
        self._sent_key = self.api_key
        self.target = check_type(target, "target", str)
        self.noise_model = check_type(noise_model, "noise_model", str, optional=True)
        self.timeout = check_int(timeout, "timeout")
        self._provider = None
        self._backend = None
        self._initialized = False

    def __repr__(self) -> str:
        return f"QiskitVendorSdkDevice(target={self.target!r}, timeout={self.timeout})"

    def _start(self) -> None:
        from qiskit_ionq import IonQProvider

        if not self.api_key:
            raise ValueError("IonQ API key required (pass api_key or set IONQ_API_KEY env var)")
        self._provider = IonQProvider(self.api_key)
        self._backend = self._provider.get_backend(_backend_name(self.target))
        _check_fetched_histograms(self._backend.client)

    def _forget_connection(self) -> None:
        self._provider = None
        self._backend = None

    # Conversion ------------------------------------------------------------------

    def _convert_to_qiskit(self, circuit: QuantumCircuit):
        """Gates in order, then one measurement of each qubit named by a MEASURE gate."""
        from qiskit import QuantumCircuit as QiskitCircuit

        qiskit_circuit = QiskitCircuit(circuit.n_qubits, circuit.n_qubits)
        measured_qubits: set[int] = set()
        for gate in circuit.gates:
            if gate.gate_type == GateType.MEASURE:
                measured_qubits.update(gate.qubits)
            else:
                self._add_gate_to_qiskit(qiskit_circuit, gate)
        for qubit in sorted(measured_qubits):
            qiskit_circuit.measure(qubit, qubit)
        return qiskit_circuit

    def _add_gate_to_qiskit(self, qiskit_circuit, gate: QuantumGate) -> None:
        qubits = gate.qubits
        kind = gate.gate_type
        fixed = {GateType.HADAMARD: qiskit_circuit.h, GateType.PAULI_X: qiskit_circuit.x,
                 GateType.PAULI_Y: qiskit_circuit.y, GateType.PAULI_Z: qiskit_circuit.z,
                 GateType.S: qiskit_circuit.s, GateType.T: qiskit_circuit.t}
        angled = {GateType.RX: qiskit_circuit.rx, GateType.RY: qiskit_circuit.ry, GateType.RZ: qiskit_circuit.rz,
                  GateType.PHASE: qiskit_circuit.p}
        two_qubit = {GateType.CNOT: qiskit_circuit.cx, GateType.CZ: qiskit_circuit.cz,
                     GateType.SWAP: qiskit_circuit.swap}
        if isinstance(kind, GateType):
            if kind in fixed:
                fixed[kind](_qubit(qubits, 0, kind))
                return
            if kind in angled:
                angled[kind](_lowering.device_angle(gate), _qubit(qubits, 0, kind))
                return
            if kind in two_qubit:
                two_qubit[kind](_qubit(qubits, 0, kind), _qubit(qubits, 1, kind))
                return
            if kind == GateType.TOFFOLI:
                qiskit_circuit.ccx(_qubit(qubits, 0, kind), _qubit(qubits, 1, kind), _qubit(qubits, 2, kind))
                return
        logger.warning(f"Unsupported gate type: {kind}")

    # Running ---------------------------------------------------------------------

    async def execute_circuit(self, circuit: QuantumCircuit, shots: int = 1000, **kwargs: Any) -> ExecutionResult:
        shots = await self._checked_shots(shots)
        qiskit_circuit = self._convert_to_qiskit(circuit)
        limit = self._job_limit()
        try:
            result, counts = await run_in_worker(limit, self._run, qiskit_circuit, shots, _qiskit_key(circuit),
                                                 circuit.n_qubits, limit)
            return self._result(counts, total_shots=shots, qiskit_result=result)
        except Exception as e:
            error = self._failure("Circuit execution failed", e)
        raise error

    def _run(self, qiskit_circuit: Any, shots: int, key: Callable[[int], str], n_qubits: int,
             limit: JobLimit) -> tuple[Any, dict[str, int]]:
        """Submits, waits within `limit` and counts the job's histogram: the blocking part of a run."""
        from qiskit.providers import JobStatus

        job = submit_within(limit, lambda: self._backend.run(qiskit_circuit, shots=shots))
        job_id = job.job_id()
        while True:
            limit.close_if_due(job_id, job.cancel, logger)
            try:
                with limit.requests():
                    status = job.status()  # raises the SDK's error, with the service's reason, for a failed job
            except RequestDeadlineExceeded:
                continue  # the next pass ends the wait
            if status in (JobStatus.DONE, JobStatus.CANCELLED, JobStatus.ERROR):
                break
            limit.pause(self._poll_interval)
        counts: dict[str, int] = {}

        def check(histogram: Any) -> None:
            counts.update(histogram_counts(histogram, n_qubits, shots, job_id, key=key))

        _histogram_check.check = check
        try:
            with limit.requests():
                result = job.result()  # a cancelled job raises the SDK's error here
        except RequestDeadlineExceeded as e:
            raise limit.timed_out(job_id, e) from e
        finally:
            _histogram_check.check = None
        return result, counts

    def _result(self, counts: dict[str, int], total_shots: int, qiskit_result: Any) -> ExecutionResult:
        probabilities = {bits: count / total_shots for bits, count in counts.items()}
        job_id = getattr(qiskit_result, "job_id", None)
        return ExecutionResult(counts=counts, probabilities=probabilities, total_shots=total_shots,
                               metadata={"backend": "qiskit_ionq", "target": self.target, "job_id": job_id})

    def _convert_result(self, qiskit_result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]
                        ) -> ExecutionResult:
        # Qiskit separates classical registers with spaces; keys carry bits only.
        counts = {bits.replace(" ", ""): count for bits, count in qiskit_result.get_counts().items()}
        if sum(counts.values()) != total_shots and callable(getattr(qiskit_result, "get_probabilities", None)):
            # Counts rounded one by one from probabilities miss the shots (3 × 333 of 1000).
            probabilities = {bits.replace(" ", ""): float(p)
                             for bits, p in qiskit_result.get_probabilities().items()}
            counts = {bits: n for bits, n in counts_from_probabilities(probabilities, total_shots).items() if n}
        return self._result(counts, total_shots, qiskit_result)

    # About the device --------------------------------------------------------------

    def is_available(self) -> bool:
        return self._initialized and self._backend is not None


def _qubit(qubits: list, position: int, kind: GateType) -> int:
    # The builder always writes enough indices; a hand-made gate short of them is refused clearly.
    if position >= len(qubits):
        raise IndexError(f"{kind} needs at least {position + 1} qubit(s), got {list(qubits)}")
    return qubits[position]
