"""Runs a batch of device circuits on one device and hands back one result per circuit.

A device that offers `submit_job_async` gets every circuit as a device job, submitted one after
another and then polled to completion; any other device runs the whole batch at once through
`execute_circuit` under one time limit. Either way the caller receives the device's own
`ExecutionResult` objects in circuit order, or an exception: never a list with gaps.

On the job path the time limit runs from the start of the batch, and every device call (submission,
status probe, result fetch) gets only the time left, so a device that hangs cannot hold a batch past
its limit. Jobs that fail leave `_active_jobs` for the bounded history, as completed ones do.

The caller of a batch that ends without a result (it reaches its limit, a device call fails, or the
caller's own await of it is cancelled) gets an exception and no job ids, so the manager itself cancels
the batch's jobs still pending, on a device that offers `cancel_job`: all at once, within
`_CANCEL_TIME_LIMIT` (10 s) of their own, shielded from the caller's cancellation, before the batch's
exception goes on unchanged. A job that is cancelled is kept as "cancelled"; one whose cancellation
fails stays active for `cancel_all`; on a device without `cancel_job` it is kept as "failed" and a
warning names it.

Optional device operations are found with ``hasattr`` at every use, so only a missing attribute
counts as absent.
"""

from __future__ import annotations

import asyncio
import collections
import logging
import math
import time
from dataclasses import dataclass
from typing import Any, Awaitable, Optional, TypeVar

from tarnvale._args import check_bool, check_int, check_interval, check_time_limit, check_type
from tarnvale.backends.device_contract import ExecutionResult, QuantumBackend, QuantumCircuit, checked_result  # noqa: F401

logger = logging.getLogger(__name__)

_COMPLETED_JOBS_KEPT = 1000

# Seconds for all cancellations of one batch given up: at its limit the batch's own time is spent.
_CANCEL_TIME_LIMIT = 10.0

T = TypeVar("T")


@dataclass
class CircuitJob:
    """One circuit submitted as a device job. `circuit` is the caller's object, not a copy."""

    job_id: str
    circuit: QuantumCircuit
    shots: int
    status: str  # "submitted", "completed", "failed" or "cancelled"
    submit_time: float
    complete_time: Optional[float] = None
    result: Optional[ExecutionResult] = None
    error: Optional[str] = None


class _Limit:
    """One batch's time limit: each device call is awaited within the time left."""

    def __init__(self, start: float, timeout: float, n: int):
        self.start, self.timeout, self.n = start, timeout, n
        # Tells the limit's own TimeoutError from one that a device raised.
        self.reached = False

    def left(self) -> float:
        return self.start + self.timeout - time.time()

    async def run(self, call: Awaitable[T]) -> T:
        left = self.left()
        try:
            async with asyncio.timeout(left if math.isfinite(left) else None) as scope:
                return await call
        except TimeoutError:
            if not scope.expired():
                raise
        message = f"Batch execution timeout after {self.timeout!r}s for {self.n} circuits"
        logger.error(message)
        self.reached = True
        raise TimeoutError(message)


class JobGrouper:
    """Batch manager for one device, which it holds by reference and never starts or closes.

    `max_batch_size` is stored only: a batch of any length runs whole.
    """

    def __init__(self, backend: Any, max_batch_size: int = 100, polling_interval: float = 0.5,
                 timeout: float = 120.0):
        self.backend = backend
        self.max_batch_size = check_int(max_batch_size, "max_batch_size")
        self.polling_interval = check_interval(polling_interval, "polling_interval")
        self.timeout = check_time_limit(timeout, "timeout")
        self._active_jobs: dict[str, CircuitJob] = {}
        self._completed_jobs: collections.deque[CircuitJob] = collections.deque(maxlen=_COMPLETED_JOBS_KEPT)
        self.total_circuits_submitted = 0
        self.total_circuits_completed = 0
        self.total_submission_time_ms = 0.0
        self.total_execution_time_ms = 0.0

    def _limit(self, timeout: Optional[float]) -> float:
        # 0 means "the default", as None does.
        return timeout if timeout else self.timeout

    # Batches -------------------------------------------------------------------------

    async def execute_batch(self, circuits: list, shots: int = 1000, wait_for_results: bool = True,
                            timeout: Optional[float] = None) -> list:
        """One `ExecutionResult` per circuit in circuit order; job ids instead when the device takes
        jobs and `wait_for_results` is false."""
        circuits = check_type(circuits, "circuits", list)
        shots = check_int(shots, "shots")
        wait_for_results = check_bool(wait_for_results)
        timeout = check_time_limit(timeout, "timeout", optional=True)
        if not circuits:
            return []
        start = time.time()
        limit = self._limit(timeout)
        if hasattr(self.backend, "submit_job_async"):
            results = await self._execute_batch_async(circuits, shots, wait_for_results, limit)
        else:
            results = await self._execute_batch_parallel(circuits, shots, limit)
        elapsed_ms = (time.time() - start) * 1000
        n = len(circuits)
        logger.info(f"Batch execution complete: {n} circuits in {elapsed_ms:.2f}ms "
                    f"({elapsed_ms / n:.2f}ms per circuit)")
        return results

    async def _execute_batch_async(self, circuits: list, shots: int, wait_for_results: bool,
                                   timeout: float) -> list:
        """Job path: sequential submissions, then one shared poll, all within `timeout` from the start."""
        submission_start = time.time()
        limit = _Limit(submission_start, timeout, len(circuits))
        n = len(circuits)
        logger.debug(f"Submitting {n} circuits asynchronously...")
        job_ids = []
        try:
            for circuit in circuits:
                job_id = await limit.run(self.backend.submit_job_async(circuit, shots))
                if job_id in self._active_jobs:
                    # Polling goes by id: a second circuit under a held id would get the first one's result.
                    raise RuntimeError(f"Device returned job id {job_id!r} twice: it is already held for "
                                       f"another circuit")
                job_ids.append(job_id)
                self._active_jobs[job_id] = CircuitJob(job_id=job_id, circuit=circuit, shots=shots,
                                                       status="submitted", submit_time=time.time())
            submission_ms = (time.time() - submission_start) * 1000
            self.total_submission_time_ms += submission_ms
            self.total_circuits_submitted += n
            logger.debug(f"Submitted {n} circuits in {submission_ms:.2f}ms ({submission_ms / n:.2f}ms per circuit)")
            if not wait_for_results:
                return job_ids
            return await self._poll_for_results(job_ids, timeout, _limit=limit)
        except (Exception, asyncio.CancelledError) as e:
            if limit.reached:
                reason = "at the time limit"
            elif isinstance(e, asyncio.CancelledError):
                reason = "as the batch was cancelled"
            else:
                reason = f"as the batch raised {type(e).__name__}"
            # The caller gets no job ids: a second cancellation of the caller must not cut this short.
            await asyncio.shield(self._cancel_given_up(job_ids, reason))
            raise

    async def _execute_batch_parallel(self, circuits: list, shots: int, timeout: float) -> list:
        """Concurrent path. After a first failure the other executions run on and still count; at the
        time limit the unfinished ones are cancelled."""
        n = len(circuits)
        logger.debug(f"Executing {n} circuits in parallel (backend doesn't support async submission)")
        executions = [self._execute_single_circuit(circuit, shots) for circuit in circuits]
        try:
            return await asyncio.wait_for(asyncio.gather(*executions), timeout)
        except TimeoutError:
            # Also a device's own TimeoutError: asyncio.TimeoutError is TimeoutError here.
            logger.error(f"Batch execution timeout after {timeout!r}s for {n} circuits")
            raise

    async def _execute_single_circuit(self, circuit: QuantumCircuit, shots: int) -> ExecutionResult:
        try:
            result = checked_result(await self.backend.execute_circuit(circuit, shots), "Device")
        except Exception as e:
            logger.error(f"Circuit execution failed: {e}")
            raise
        self.total_circuits_completed += 1
        return result

    # Polling -------------------------------------------------------------------------

    async def _poll_for_results(self, job_ids: list, timeout: float, *, _limit: Optional[_Limit] = None) -> list:
        """One result per element of `job_ids`, in order; TimeoutError at the limit, RuntimeError when
        any job ended without a result. One failed probe or fetch gives a job up without retry.

        `_limit` is the batch's own, when the limit started before the submissions.
        """
        job_ids = check_type(job_ids, "job_ids", list)
        timeout = check_time_limit(timeout, "timeout")
        start = time.time()
        limit = _limit if _limit is not None else _Limit(start, timeout, len(job_ids))
        results: dict[str, Any] = {}
        # An ordered set: each pass probes the jobs in the order they were given.
        pending = dict.fromkeys(job_ids)
        n = len(job_ids)
        logger.debug(f"Polling for {n} job results...")
        # At the limit the jobs still pending stay as they are: the batch cancels its own, and the
        # caller of `wait_for_job` holds the id.
        while pending:
            elapsed = time.time() - limit.start
            if elapsed > timeout:
                p = len(pending)
                logger.error(f"Polling timeout after {elapsed:.2f}s, {p}/{n} jobs still pending")
                limit.reached = True
                raise TimeoutError(f"Batch execution timeout: {p} jobs incomplete")
            for job_id in list(pending):
                try:
                    await self._probe(job_id, results, pending, limit)
                except Exception as e:
                    if limit.reached:
                        raise
                    logger.warning(f"Error checking job {job_id}: {e}")
                    if job_id not in results:
                        results[job_id] = None
                    pending.pop(job_id, None)
                    self._retire(job_id, "failed")
            if pending:
                # A pause never runs past the limit: the next pass then ends the poll on time.
                await asyncio.sleep(min(self.polling_interval, max(limit.left(), 0.0)))
                if len(pending) < n:
                    logger.debug(f"Polling progress: {n - len(pending)}/{n} complete")
        poll_ms = (time.time() - start) * 1000
        self.total_execution_time_ms += poll_ms
        logger.debug(f"Polling complete: {n} results in {poll_ms:.2f}ms")
        ordered = [results.get(job_id) for job_id in job_ids]
        failed = sum(result is None for result in ordered)
        if failed > 0:
            logger.error(f"{failed}/{n} jobs failed")
            raise RuntimeError(f"{failed} out of {n} jobs failed during execution")
        return ordered

    async def _probe(self, job_id: str, results: dict, pending: dict, limit: _Limit) -> None:
        if hasattr(self.backend, "check_job_status"):
            status = await limit.run(self.backend.check_job_status(job_id))
        else:
            status = "completed"
        if status == "completed":
            result = await limit.run(self.backend.get_job_result(job_id))
            pending.pop(job_id, None)
            if not isinstance(result, ExecutionResult):
                # A job without a result, or with something else in its place, counts as failed.
                if result is not None:
                    logger.warning(f"Job {job_id} returned {type(result).__name__}, expected ExecutionResult")
                results[job_id] = None
                self._retire(job_id, "failed")
                return
            results[job_id] = result
            job = self._active_jobs.pop(job_id, None)
            if job is not None:
                job.status = "completed"
                job.complete_time = time.time()
                job.result = result
                self._completed_jobs.append(job)
            self.total_circuits_completed += 1
        elif status == "failed":
            logger.error(f"Job {job_id} failed")
            pending.pop(job_id, None)
            self._retire(job_id, "failed")
            results[job_id] = None

    def _retire(self, job_id: str, status: str) -> None:
        """A held job leaves the active jobs for the bounded history with its final status."""
        job = self._active_jobs.pop(job_id, None)
        if job is not None:
            job.status = status
            self._completed_jobs.append(job)

    async def _cancel_given_up(self, job_ids: list, reason: str) -> None:
        """Cancels on the device, all at once within `_CANCEL_TIME_LIMIT`, the jobs of a batch still held
        when the batch ended without a result; a warning names those that may still run."""
        held = [job_id for job_id in job_ids if job_id in self._active_jobs]
        if not held:
            return
        if not hasattr(self.backend, "cancel_job"):
            for job_id in held:
                self._retire(job_id, "failed")
            logger.warning(f"Device cannot cancel jobs; given up {reason}, they may still run: "
                           f"{', '.join(str(job_id) for job_id in held)}")
            return
        deadline = asyncio.get_running_loop().time() + _CANCEL_TIME_LIMIT

        async def cancel(job_id: str) -> Optional[str]:
            """None once cancelled, else why the job may still run."""
            try:
                async with asyncio.timeout_at(deadline) as scope:
                    await self.backend.cancel_job(job_id)
            except TimeoutError as e:
                if scope.expired():
                    return f"no answer within {_CANCEL_TIME_LIMIT!r}s"
                return f"{type(e).__name__}: {e}"
            except Exception as e:
                return f"{type(e).__name__}: {e}"
            return None

        outcomes = await asyncio.gather(*(cancel(job_id) for job_id in held))
        running = []
        for job_id, failure in zip(held, outcomes):
            if failure is None:
                self._retire(job_id, "cancelled")
            else:
                # The job stays active, so `cancel_job` and `cancel_all` can try again.
                running.append(f"{job_id} ({failure})")
        cancelled = len(held) - len(running)
        if cancelled:
            logger.info(f"Cancelled {cancelled} job(s) given up {reason}")
        if running:
            logger.warning(f"Cancelling failed; given up {reason}, they may still run: {', '.join(running)}")

    # Single jobs ---------------------------------------------------------------------

    async def wait_for_job(self, job_id: str, timeout: Optional[float] = None) -> ExecutionResult:
        """Polls one job whether or not this manager submitted it; a completed job counts again."""
        job_id = check_type(job_id, "job_id", str)
        timeout = check_time_limit(timeout, "timeout", optional=True)
        return (await self._poll_for_results([job_id], self._limit(timeout)))[0]

    def get_job_status(self, job_id: str) -> Optional[str]:
        """The manager's own record of the job (the device is not asked); None when it has none."""
        job_id = check_type(job_id, "job_id", str)
        job = self._active_jobs.get(job_id)
        if job is not None:
            return job.status
        for job in self._completed_jobs:
            if job.job_id == job_id:
                return job.status
        return None

    async def cancel_job(self, job_id: str) -> None:
        """Marks an active job "cancelled" and forgets it, asking the device to cancel it when it can.

        A device without `cancel_job` keeps running the job; a warning says so.
        """
        job_id = check_type(job_id, "job_id", str)
        job = self._active_jobs.get(job_id)
        if job is None:
            return
        if hasattr(self.backend, "cancel_job"):
            await self.backend.cancel_job(job_id)
        else:
            logger.warning(f"Device cannot cancel job {job_id}: only the manager's record is cancelled, "
                           f"the job may still run")
        job.status = "cancelled"
        self._active_jobs.pop(job_id, None)

    async def cancel_all(self) -> None:
        for job_id in list(self._active_jobs):
            await self.cancel_job(job_id)

    def get_stats(self) -> dict[str, float]:
        submitted = self.total_circuits_submitted
        completed = self.total_circuits_completed
        avg_submission = self.total_submission_time_ms / submitted if submitted > 0 else 0
        avg_execution = self.total_execution_time_ms / completed if completed > 0 else 0
        return {
            "circuits_submitted": submitted,
            "circuits_completed": completed,
            "active_jobs": len(self._active_jobs),
            "total_submission_time_ms": self.total_submission_time_ms,
            "total_execution_time_ms": self.total_execution_time_ms,
            "avg_submission_ms": avg_submission,
            "avg_execution_ms": avg_execution,
            "avg_total_ms": avg_submission + avg_execution,
        }
