"""The job protocol in front of the blocking IonQ hardware device (`VendorQpuDevice`).

Each batch runs the device's `execute_batch` on a worker thread of the event loop's default
executor. Layer circuits are converted on the loop, at submission, by the one layer conversion
(`tarnvale._layer_lowering`): their data state becomes RY and CNOT gates, every gate program type
is carried, and a gate type that cannot be converted fails the job.

Measured bases: a converted program carries its circuit's `measurement_bases` (["Z", "X", "Y"]
when it has none) as its `measurement_bases` attribute. The device batch holds, per program, the
program itself and then, for each "X" or "Y" basis in order, the program followed by H (X) or
RX(π/2) (Y) on every qubit. Each basis's values are ⟨Z⟩ of its own run's counts; a record's
"counts" and "metadata" are those of the unrotated run.
"""

from __future__ import annotations

import asyncio
import logging
import time
import uuid
from dataclasses import dataclass
from typing import Any, List, Optional

from tarnvale._args import check_int, check_type, checked_coroutine, exactly
from tarnvale._layer_lowering import BASIS_CHANGE, gate_program_ops, plan_layer_circuit
from tarnvale._readout import z_from_counts
from tarnvale.core import GateProgram, GateType
from tarnvale.runtime.device_link import DeviceLink, status_of

logger = logging.getLogger(__name__)

_DEFAULT_BASES = ("Z", "X", "Y")
_FINISHED = ("completed", "failed", "cancelled")


@dataclass
class AdapterJob:
    job_id: str
    circuits: list
    status: str
    results: Optional[List[Any]] = None
    error: Optional[str] = None
    submitted_at: float = 0.0
    completed_at: Optional[float] = None


def _bases_of(program: Any) -> list:
    return list(getattr(program, "measurement_bases", _DEFAULT_BASES))


def _rotated_bases(bases: list) -> list:
    """The bases that need a run of their own, each once, in first-seen order."""
    return [b for i, b in enumerate(bases) if b in BASIS_CHANGE and b not in bases[:i]]


def _device_runs(programs: list) -> list:
    runs = []
    for program in programs:
        runs.append(program)
        for basis in _rotated_bases(_bases_of(program)):
            kind, parameters = BASIS_CHANGE[basis]
            rotated = program.copy()
            for q in range(rotated.n_qubits):
                rotated.add_gate(GateType[kind], targets=[q], parameters=dict(parameters) or None)
            runs.append(rotated)
    return runs


class VendorAsyncShim(DeviceLink):
    """Runs `VendorQpuDevice.execute_batch` off the event loop, behind the job protocol."""

    def __init__(self, vendor_sdk_device: Any, max_workers: int = 10, shots: int = 1024):
        self.vendor_sdk_device = vendor_sdk_device
        self.max_workers = check_int(max_workers, "max_workers")
        self.shots = check_int(shots, "shots")
        self._jobs: dict[str, AdapterJob] = {}
        logger.info(f"VendorAsyncShim initialized (target={vendor_sdk_device.target}, "
                    f"max_workers={self.max_workers}, shots={self.shots})")

    @checked_coroutine(circuits=exactly(list))
    async def submit_batch(self, circuits: list) -> str:
        job_id = self._generate_job_id()
        try:
            converted = [self._convert_to_gate_program(c) for c in circuits]
        except Exception as e:
            logger.error(f"Circuit conversion failed: {e}")
            self._jobs[job_id] = AdapterJob(job_id=job_id, circuits=circuits, status="failed",
                                            error=f"Circuit conversion failed: {e}", submitted_at=time.time())
            self._jobs[job_id].completed_at = time.time()
            return job_id
        job = self._jobs[job_id] = AdapterJob(job_id=job_id, circuits=converted, status="submitted",
                                              submitted_at=time.time())
        logger.debug(f"Job {job_id} submitted ({len(circuits)} circuits)")
        asyncio.create_task(self._execute_in_thread(job))
        return job_id

    async def _execute_in_thread(self, job: AdapterJob) -> None:
        # The record is held, not looked up: it may be forgotten before the run starts.
        job_id = job.job_id
        if job.status == "cancelled":
            return  # never reaches the device
        job.status = "running"
        logger.debug(f"Job {job_id} executing in thread pool")
        try:
            results = await asyncio.to_thread(self.vendor_sdk_device.execute_batch, circuits=_device_runs(job.circuits),
                                              shots=self.shots, max_workers=self.max_workers, use_parallel=True)
            if job.status == "cancelled":
                return
            job.results = results
            job.status = "completed"
            job.completed_at = time.time()
            elapsed = job.completed_at - job.submitted_at
            logger.info(f"Job {job_id} completed successfully ({len(results)} results, {elapsed:.1f}s)")
        except Exception as e:
            if job.status == "cancelled":
                return
            job.error = str(e)
            job.status = "failed"
            job.completed_at = time.time()
            logger.error(f"Job {job_id} failed: {e}", exc_info=True)

    @checked_coroutine(job_id=exactly(str))
    async def get_status(self, job_id: str) -> str:
        return status_of(self._jobs, job_id)

    @checked_coroutine(job_id=exactly(str))
    async def get_results(self, job_id: str) -> list:
        job = self._jobs.get(job_id)
        if job is None:
            raise ValueError(f"Job {job_id} not found")
        if job.status == "completed":
            return self._format_results(job.results, job.circuits)
        if job.status == "failed":
            raise RuntimeError(f"Job {job_id} failed: {job.error}")
        raise RuntimeError(f"Job {job_id} not completed yet (status: {job.status})")

    @checked_coroutine(job_id=exactly(str))
    async def cancel_job(self, job_id: str) -> None:
        job = self._jobs.get(job_id)
        if job is not None and job.status in ("submitted", "running"):
            job.status = "cancelled"
            job.completed_at = time.time()
            logger.info(f"Job {job_id} marked as cancelled")

    def forget_job(self, job_id: str) -> None:
        self._jobs.pop(job_id, None)

    def _generate_job_id(self) -> str:
        while True:
            job_id = f"ionq_hw_{int(time.time() * 1000)}_{uuid.uuid4().hex[:8]}"
            if job_id not in self._jobs:
                return job_id

    # Conversion and formatting ------------------------------------------------

    def _convert_to_gate_program(self, circuit: Any) -> GateProgram:
        """A `GateProgram` as is; a layer circuit as a new program carrying its bases."""
        if isinstance(circuit, GateProgram):
            return circuit
        if not hasattr(circuit, "n_qubits") or not hasattr(circuit, "gates"):
            raise TypeError(f"Cannot convert {type(circuit).__name__} to GateProgram. Expected GateProgram or "
                            f"QuantumCircuit with n_qubits and gates attributes.")
        program = GateProgram(n_qubits=circuit.n_qubits)
        logger.info(f"Converting circuit with {circuit.n_qubits} qubits, {len(circuit.gates)} gates")
        if circuit.n_qubits <= 4 and hasattr(circuit, "parameters"):
            logger.info(f"Circuit parameters: {list(circuit.parameters.keys())[:10]}")
        plan = plan_layer_circuit(circuit, _DEFAULT_BASES, log=logger)
        for kind, targets, parameters in gate_program_ops(plan):
            program.add_gate(GateType[kind], targets=targets, parameters=parameters or None)
        program.measurement_bases = plan.bases
        logger.info(f"Gate types seen: {plan.gate_types_seen}")
        logger.info(f"Converted circuit has {len(program.gates)} gates")
        return program

    def _format_results(self, execution_results: list, circuits: list) -> list:
        """One record per circuit from its runs (see the module docstring for their layout)."""
        check_type(execution_results, "execution_results", list)
        check_type(circuits, "circuits", list)
        needed = sum(1 + len(_rotated_bases(_bases_of(c))) for c in circuits)
        if len(execution_results) != needed:
            raise RuntimeError(f"Device returned {len(execution_results)} results for {needed} runs")
        formatted = []
        position = 0
        for circuit in circuits:
            bases = _bases_of(circuit)
            base = execution_results[position]
            runs = {"Z": base}
            for offset, basis in enumerate(_rotated_bases(bases), start=1):
                runs[basis] = execution_results[position + offset]
            position += len(runs)
            expectations: dict = {}
            for basis in bases:
                run = runs[basis]
                expectations.update(self._extract_expectations(run.counts, run.total_shots, [basis]))
            formatted.append({"expectations": expectations, "counts": base.counts, "metadata": base.metadata})
        return formatted

    def _extract_expectations(self, counts: dict, total_shots: int, measurement_bases: list) -> dict:
        """⟨Z_q⟩ of counts measured for each label: Σ count·(±1) / `total_shots`, clipped to [−1, 1].

        The counts must already be in the label's basis; the first key's length is the qubit count.
        """
        check_type(counts, "counts", dict)
        total_shots = check_int(total_shots, "total_shots")
        check_type(measurement_bases, "measurement_bases", list)
        if not counts:
            return {b: [] for b in measurement_bases}
        n = len(next(iter(counts)))
        values = z_from_counts(counts, n, total_shots).clip(-1.0, 1.0).tolist()
        return {b: list(values) for b in measurement_bases}

    # Bookkeeping -----------------------------------------------------------------

    def get_stats(self) -> dict:
        jobs = list(self._jobs.values())
        return {
            "total_jobs": len(jobs),
            "active_jobs": sum(1 for j in jobs if j.status == "running"),
            "completed_jobs": sum(1 for j in jobs if j.status == "completed"),
            "failed_jobs": sum(1 for j in jobs if j.status == "failed"),
            "cancelled_jobs": sum(1 for j in jobs if j.status == "cancelled"),
        }

    def cleanup_old_jobs(self, max_age_seconds: int = 3600) -> None:
        max_age_seconds = check_int(max_age_seconds, "max_age_seconds")
        now = time.time()
        old = [job_id for job_id, job in self._jobs.items()
               if job.status in _FINISHED and job.completed_at and now - job.completed_at > max_age_seconds]
        for job_id in old:
            del self._jobs[job_id]
        if old:
            logger.debug(f"Cleaned up {len(old)} old jobs")
