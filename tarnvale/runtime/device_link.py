"""The job protocol: submit a batch of layer circuits, poll its status, fetch one record per circuit.

Two clients run here on the caller's event loop. Both simulate every circuit on the engine (see
`tarnvale._layer_lowering`): the data state of its "encoding" entry, then its gates; a plain dict,
or an object without `gates`, is the empty circuit on `n_qubits` (4 when absent), measured in
`measurement_bases` (["Z"] when absent).

- `SimulatorClient` answers exact ⟨X_q⟩, ⟨Y_q⟩, ⟨Z_q⟩ and counts sampled with its `shots`.
- `IonQClient` imitates the cloud service: each basis is estimated from 1,024 shots measured in
  that basis, and the counts are the Z sample.

Seeds for sampling come from numpy's global generator. A cancelled job stays cancelled: work not
yet started never starts, and work under way runs out without touching the record.
"""

from __future__ import annotations

import asyncio
import logging
import os
import time
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any, Callable, List, Optional

import numpy as np

from tarnvale._args import check_float, check_int, check_type, checked_coroutine, exactly
from tarnvale._layer_lowering import exact_results, plan_layer_circuit, sampled_results

logger = logging.getLogger(__name__)

_CLIENT_DEFAULT_BASES = ("Z",)


class DeviceLink(ABC):
    """The four job operations every client offers."""

    @abstractmethod
    async def submit_batch(self, circuits: list) -> str:
        pass

    @abstractmethod
    async def get_status(self, job_id: str) -> str:
        pass

    @abstractmethod
    async def get_results(self, job_id: str) -> list:
        pass

    @abstractmethod
    async def cancel_job(self, job_id: str) -> None:
        pass

    def forget_job(self, job_id: str) -> None:
        """Drops the record of a job whose outcome its caller has taken (or given up on); a job still
        running finishes unrecorded. A client that keeps no records has nothing to drop."""


@dataclass
class QuantumJob:
    job_id: str
    circuits: list
    status: str = "submitted"
    results: Optional[List[dict]] = None
    error: Optional[str] = None
    submitted_at: float = 0.0
    completed_at: Optional[float] = None


def _plans(circuits: list) -> list:
    return [plan_layer_circuit(c, _CLIENT_DEFAULT_BASES) for c in circuits]


def status_of(jobs: dict, job_id: str) -> str:
    job = jobs.get(job_id)
    return "not_found" if job is None else job.status


def _results_of(jobs: dict, job_id: str) -> list:
    """The shared `get_results` rule of the two clients (messages without the id but for unknown ones)."""
    job = jobs.get(job_id)
    if job is None:
        raise ValueError(f"Job {job_id} not found")
    if job.status == "completed":
        return job.results
    if job.status == "failed":
        raise RuntimeError(f"Job failed: {job.error}")
    raise RuntimeError(f"Job not completed yet (status: {job.status})")


class _JobTableClient(DeviceLink):
    """What both clients share: the job table's reads, the cancel mark and the background run."""

    jobs: dict

    @checked_coroutine(job_id=exactly(str))
    async def get_status(self, job_id: str) -> str:
        return status_of(self.jobs, job_id)

    @checked_coroutine(job_id=exactly(str))
    async def get_results(self, job_id: str) -> list:
        return _results_of(self.jobs, job_id)

    @checked_coroutine(job_id=exactly(str))
    async def cancel_job(self, job_id: str) -> None:
        job = self.jobs.get(job_id)
        if job is not None:
            job.status = "cancelled"
            self._cancelled(job_id)

    def _cancelled(self, job_id: str) -> None:
        pass

    def forget_job(self, job_id: str) -> None:
        self.jobs.pop(job_id, None)

    @staticmethod
    async def _run_job(job: QuantumJob, delay: Callable[[], float], work: Callable[[list], list]) -> None:
        """"running", the simulated delay, then the work; a cancelled job is never started or written."""
        if job.status == "cancelled":
            return
        job.status = "running"
        try:
            await asyncio.sleep(delay())
            if job.status == "cancelled":
                return
            results = work(job.circuits)
        except Exception as e:
            if job.status != "cancelled":
                job.status, job.error, job.completed_at = "failed", str(e), time.time()
            return
        if job.status != "cancelled":
            job.results, job.status, job.completed_at = results, "completed", time.time()


class SimulatorClient(_JobTableClient):
    """In-process job client: exact expectation values from the engine, 10 ms of latency per circuit."""

    def __init__(self, max_qubits: int = 20, shots: int = 1024, noise_model: Optional[str] = None, **kwargs: Any):
        self.max_qubits = check_int(max_qubits, "max_qubits")
        self.shots = check_int(shots, "shots")
        self.noise_model = check_type(noise_model, "noise_model", str, optional=True)
        self.jobs: dict[str, QuantumJob] = {}
        self._job_counter = 0

    @checked_coroutine(circuits=exactly(list))
    async def submit_batch(self, circuits: list) -> str:
        self._job_counter += 1
        job_id = f"sim_{self._job_counter}_{int(time.time())}"
        job = self.jobs[job_id] = QuantumJob(job_id=job_id, circuits=circuits, status="submitted",
                                             submitted_at=time.time())
        asyncio.create_task(self._simulate_circuits(job))
        return job_id

    async def _simulate_circuits(self, job: QuantumJob) -> None:
        # The record is held, not looked up: it may be forgotten before the run starts.
        await self._run_job(job, lambda: 0.01 * len(job.circuits), self._simulate_batch)

    def _simulate_batch(self, circuits: list) -> list:
        """Records of all circuits; circuits of one structure share one engine call."""
        return exact_results(_plans(circuits), self.shots, self._metadata)

    def _simulate_single_circuit(self, circuit: Any) -> dict:
        return self._simulate_batch([circuit])[0]

    def _metadata(self, n_qubits: int) -> dict:
        return {"backend": "simulator", "shots": self.shots, "n_qubits": n_qubits}


class IonQClient(_JobTableClient):
    """IonQ-shaped job client without a network: rate limit, job cap, queue delay, sampled results.

    The API key is required (argument, else IONQ_API_KEY) but never sent, logged or shown.
    A cancelled job gives its concurrency slot back at once; its run then ends without results.
    The rate limiter spaces submissions on the monotonic clock, so a wall-clock step cannot stall it.
    """

    SHOTS = 1024
    GATE_FIDELITY = 0.99

    def __init__(self, api_key: Optional[str] = None, backend: str = "simulator", max_concurrent_jobs: int = 10,
                 timeout: float = 300.0, **kwargs: Any):
        check_type(api_key, "api_key", str, optional=True)
        check_type(backend, "backend", str)
        max_concurrent_jobs = check_int(max_concurrent_jobs, "max_concurrent_jobs")
        timeout = check_float(timeout, "timeout")
        self.api_key = api_key if api_key else os.environ.get("IONQ_API_KEY")
        if not self.api_key:
            raise ValueError("IonQ API key required. Set IONQ_API_KEY environment variable.")
        self.backend = backend
        self.max_concurrent_jobs = max_concurrent_jobs
        self.timeout = timeout
        self.jobs: dict[str, QuantumJob] = {}
        self._active_jobs = 0
        self._last_submit = 0.0
        self._min_submit_interval = 0.1
        self._slot_holders: set[str] = set()

    def __repr__(self) -> str:
        return f"IonQClient(backend={self.backend!r}, max_concurrent_jobs={self.max_concurrent_jobs})"

    @checked_coroutine(circuits=exactly(list))
    async def submit_batch(self, circuits: list) -> str:
        await self._wait_for_rate_limit()
        if self._active_jobs >= self.max_concurrent_jobs:
            raise RuntimeError(f"Maximum concurrent jobs ({self.max_concurrent_jobs}) reached")
        job_id = self._new_job_id()
        job = self.jobs[job_id] = QuantumJob(job_id=job_id, circuits=circuits, status="submitted",
                                             submitted_at=time.time())
        self._active_jobs += 1
        self._slot_holders.add(job_id)
        asyncio.create_task(self._execute_on_ionq(job))
        return job_id

    def _new_job_id(self) -> str:
        # Same millisecond and same draw would replace a job: draw again instead.
        while True:
            job_id = f"ionq_{int(time.time() * 1000)}_{np.random.randint(1000, 9999)}"
            if job_id not in self.jobs and job_id not in self._slot_holders:
                return job_id

    def _cancelled(self, job_id: str) -> None:
        self._release_slot(job_id)

    def _release_slot(self, job_id: str) -> None:
        if job_id in self._slot_holders:
            self._slot_holders.discard(job_id)
            self._active_jobs -= 1

    async def _wait_for_rate_limit(self) -> None:
        elapsed = time.monotonic() - self._last_submit
        if elapsed < self._min_submit_interval:
            await asyncio.sleep(self._min_submit_interval - elapsed)
        self._last_submit = time.monotonic()

    async def _execute_on_ionq(self, job: QuantumJob) -> None:
        try:
            await self._run_job(job, lambda: np.random.uniform(0.5, 2.0) + 0.1 * len(job.circuits),
                                self._simulate_ionq_batch)
        finally:
            self._release_slot(job.job_id)

    def _simulate_ionq_batch(self, circuits: list) -> list:
        return sampled_results(_plans(circuits), self.SHOTS, self._metadata)

    def _simulate_ionq_execution(self, circuit: Any) -> dict:
        return self._simulate_ionq_batch([circuit])[0]

    def _metadata(self, n_qubits: int) -> dict:
        return {"backend": f"ionq_{self.backend}", "shots": self.SHOTS, "n_qubits": n_qubits,
                "gate_fidelity": self.GATE_FIDELITY}
