"""Client of the IonQ cloud REST jobs API: concurrent submission with retries, parallel polling
and cancellation over one pooled HTTP session.

The service has no batch endpoint, so a batch of n circuits becomes n jobs. Submissions and polls
run concurrently; the session's connection pool (`max_connections`) caps the requests in flight.
What the service reports (histograms, execution times) is stored exactly as sent; any text of
the service's that the pool raises, logs or returns (a reason phrase, a header, a job's status or
failure, a redirect target) has the pool's key masked, since a proxy may echo its Authorization
header.
"""

from __future__ import annotations

import asyncio
import logging
import os
import time
from dataclasses import dataclass
from enum import Enum
from typing import Any, Optional
from urllib.parse import quote

import aiohttp
from multidict import CIMultiDict, CIMultiDictProxy
from yarl import URL

from tarnvale._args import check_float, check_int, check_interval, check_time_limit, check_type
from tarnvale._redact import mask_url, masked_error, redact

logger = logging.getLogger(__name__)

DEFAULT_BASE_URL = "https://api.ionq.co/v0.4"
_PLACEHOLDER_KEY = "your-ionq-api-key"
_MAX_POLLING_INTERVAL = 5.0


class JobStatus(Enum):
    READY = "ready"
    SUBMITTED = "submitted"
    RUNNING = "running"
    COMPLETED = "completed"
    CANCELED = "canceled"
    FAILED = "failed"


_FINAL_STATUSES = (JobStatus.COMPLETED, JobStatus.FAILED, JobStatus.CANCELED)


@dataclass
class BatchJobResult:
    """The outcome of one IonQ job; `measurements` and `execution_time_ms` are the service's values as sent."""

    job_id: str
    status: JobStatus
    measurements: Optional[dict[str, int]] = None
    error: Optional[str] = None
    execution_time_ms: Optional[float] = None


def _shown_status_error(error: aiohttp.ClientResponseError, key: str) -> aiohttp.ClientResponseError:
    """`error` as callers may see it: the same type, status, reason and response headers, `key`
    masked in the reason, the URLs and the headers' values, with request info that keeps the method
    and the masked URL but no request header (the session's carry the API key, and the error's repr shows
    them) and no redirect history (each response in it holds its request's headers too)."""
    info = error.request_info
    # A redirect the client followed names the URL it ended at, which the service chose.
    request_info = aiohttp.RequestInfo(_masked(info.url, key), info.method, CIMultiDictProxy(CIMultiDict()),
                                       _masked(info.real_url, key))
    headers = error.headers
    if headers is not None:
        headers = CIMultiDictProxy(CIMultiDict((name, redact(value, [key])) for name, value in headers.items()))
    message = redact(error.message, [key]) if isinstance(error.message, str) else error.message
    fields = {"status": error.status, "message": message, "headers": headers}
    try:
        return type(error)(request_info, (), **fields)
    except TypeError:  # a subclass built another way
        return aiohttp.ClientResponseError(request_info, (), **fields)


def _masked(url: URL, key: str) -> URL:
    return URL(redact(mask_url(str(url)), [key]), encoded=True)


class VendorJobPool:
    """IonQ REST job client. The session opens on first use (or on entering the context) and again
    after `close`; the API key travels only in the Authorization header."""

    def __init__(self, api_key: str, max_connections: int = 5, timeout: float = 120.0, retry_attempts: int = 3,
                 base_url: str = DEFAULT_BASE_URL):
        self.api_key = check_type(api_key, "api_key", str)
        self.base_url = check_type(base_url, "base_url", str)
        self.timeout = aiohttp.ClientTimeout(total=check_float(timeout, "timeout"))
        self.retry_attempts = check_int(retry_attempts, "retry_attempts")
        self.session: Optional[aiohttp.ClientSession] = None
        self._session_loop: Optional[asyncio.AbstractEventLoop] = None
        self.max_connections = check_int(max_connections, "max_connections")
        self.total_api_calls = 0
        self.total_circuits_submitted = 0
        self.api_calls_saved = 0

    def __repr__(self) -> str:
        return (f"VendorJobPool(base_url={mask_url(self.base_url)!r}, max_connections={self.max_connections}, "
                f"retry_attempts={self.retry_attempts})")

    # Session ---------------------------------------------------------------------------

    async def __aenter__(self) -> "VendorJobPool":
        await self._ensure_session()
        return self

    async def __aexit__(self, exc_type, exc, tb) -> None:
        await self.close()

    async def _ensure_session(self) -> None:
        # A session belongs to the loop that opened it: one opened in another loop (a finished
        # asyncio.run, say) counts as closed, and a new one opens in the running loop.
        # Nothing is awaited before the new session is stored, so concurrent callers share it.
        loop = asyncio.get_running_loop()
        stale, stale_loop = self.session, self._session_loop
        if stale is not None and not stale.closed and self._in_loop(loop):
            return
        connector = aiohttp.TCPConnector(limit=self.max_connections)
        self.session = aiohttp.ClientSession(
            connector=connector, timeout=self.timeout,
            headers={"Authorization": f"Bearer {self.api_key}", "Content-Type": "application/json"})
        self._session_loop = loop
        if stale is not None and not stale.closed:
            await self._release_stale_session(stale, stale_loop)

    def _in_loop(self, loop: asyncio.AbstractEventLoop) -> bool:
        # A session handed in from outside has no recorded loop and is taken as the caller's.
        return self._session_loop is None or self._session_loop is loop

    @staticmethod
    async def _release_stale_session(session: aiohttp.ClientSession, loop: asyncio.AbstractEventLoop) -> None:
        """Closes a session whose loop has closed; one whose loop is still open may yet be used there
        (or only closes there), so it is left alone. Never raises."""
        if not loop.is_closed():
            return
        try:
            await session.close()
        except Exception as error:
            logger.debug(f"Closing the session of a closed event loop failed: {error}")

    async def close(self) -> None:
        session = self.session
        if session is None or session.closed:
            return
        if self._in_loop(asyncio.get_running_loop()):
            await session.close()
        else:
            await self._release_stale_session(session, self._session_loop)

    def _job_url(self, job_id: str) -> URL:
        """The job's URL, its id one percent-encoded segment. yarl would resolve "." and ".." (even
        encoded) as dot segments and address another resource, so those ids are refused."""
        job_id = check_type(job_id, "job_id", str)
        if job_id in ("", ".", ".."):
            raise ValueError(f"Invalid job id {job_id!r}")
        return URL(f"{self.base_url}/jobs/{quote(job_id, safe='')}", encoded=True)

    # Submission ------------------------------------------------------------------------

    async def submit_batch(self, circuits: list, target: str = "simulator", shots: int = 1000,
                           name_prefix: str = "batch") -> list[str]:
        """One job per circuit; the job ids come back in circuit order. An empty list sends nothing."""
        circuits = check_type(circuits, "circuits", list)
        target = check_type(target, "target", str)
        shots = check_int(shots, "shots")
        name_prefix = check_type(name_prefix, "name_prefix", str)
        if not circuits:
            return []
        await self._ensure_session()
        start = time.time()
        n = len(circuits)
        logger.info(f"Submitting batch of {n} circuits to {target} (shots={shots})")
        job_ids = await self._submit_concurrent(circuits, target, shots, name_prefix)
        elapsed_ms = (time.time() - start) * 1000
        self.total_circuits_submitted += n
        self.total_api_calls += n
        logger.info(f"Batch submission complete: {n} circuits, {elapsed_ms:.2f}ms total, "
                    f"{elapsed_ms / n:.2f}ms per circuit")
        return job_ids

    async def _submit_concurrent(self, circuits: list, target: str, shots: int, name_prefix: str) -> list[str]:
        # Every circuit is checked before any request leaves.
        for circuit in circuits:
            check_type(circuit, "circuit", dict)
        outcomes = await asyncio.gather(
            *(self._submit_single_with_retry(circuit, target, shots, f"{name_prefix}_{i}")
              for i, circuit in enumerate(circuits)),
            return_exceptions=True)
        failed_at = next((i for i, outcome in enumerate(outcomes) if isinstance(outcome, BaseException)), None)
        if failed_at is None:
            return list(outcomes)
        # The batch fails as a whole: the jobs it did create would run unseen, so they are withdrawn.
        created = [outcome for outcome in outcomes if not isinstance(outcome, BaseException)]
        if created:
            logger.warning(f"Cancelling {len(created)} jobs created by the failed batch")
            await self.cancel_jobs(created)
        error = outcomes[failed_at]
        logger.error(f"Circuit {failed_at} submission failed: {error}")
        raise error

    async def _submit_single_with_retry(self, circuit: dict, target: str, shots: int, name: str) -> str:
        for attempt in range(self.retry_attempts):
            try:
                return await self._submit_single(circuit, target, shots, name)
            except Exception as error:
                if attempt < self.retry_attempts - 1:
                    wait_time = 2 ** attempt
                    logger.warning(f"Submission failed (attempt {attempt + 1}), retrying in {wait_time}s: {error}")
                    await asyncio.sleep(wait_time)
                else:
                    logger.error(f"Submission failed after {self.retry_attempts} attempts")
                    raise
        raise RuntimeError(f"No submission attempted: retry_attempts is {self.retry_attempts}")

    async def _submit_single(self, circuit: dict, target: str, shots: int, name: str) -> str:
        body = {"target": target, "shots": shots, "name": name, "input": circuit}
        return (await self._request(self.session.post, URL(f"{self.base_url}/jobs", encoded=True), json=body))["id"]

    async def _request(self, send, url: URL, read_body: bool = True, **kwargs) -> Any:
        """One request through `send` (a session's post, get or delete); a status of 400 or more
        raises. The HTTP client's status errors come out without the request's headers, and any
        error with the key masked."""
        try:
            async with send(url, **kwargs) as response:
                response.raise_for_status()
                return await response.json(content_type=None) if read_body else None
        except aiohttp.ClientResponseError as error:
            shown = _shown_status_error(error, self.api_key)
        except Exception as error:  # a redirect to a URL the client cannot follow names that URL, say
            shown = masked_error(error, [self.api_key])
            if shown is error:
                raise
        # Raised out here, not in the handler, so the original is not its context.
        raise shown

    def _masked_text(self, text: str) -> str:
        return redact(text, [self.api_key])

    # Polling ---------------------------------------------------------------------------

    async def get_results_parallel(self, job_ids: list, polling_interval: float = 0.2,
                                   timeout: float = 120.0) -> list[BatchJobResult]:
        """One record per id, in order; a job that fails, times out or cannot be read is a FAILED record.
        An infinite `timeout` waits for as long as the jobs take."""
        job_ids = check_type(job_ids, "job_ids", list)
        polling_interval = check_interval(polling_interval, "polling_interval")
        timeout = check_time_limit(timeout, "timeout")
        await self._ensure_session()
        start = time.time()
        n = len(job_ids)
        logger.info(f"Polling for {n} job results...")
        outcomes = await asyncio.gather(
            *(self._poll_single_job(job_id, polling_interval, timeout) for job_id in job_ids),
            return_exceptions=True)
        batch_results = []
        for job_id, outcome in zip(job_ids, outcomes):
            if isinstance(outcome, BaseException):
                logger.error(f"Job {job_id} polling failed: {outcome}")
                outcome = BatchJobResult(job_id=job_id, status=JobStatus.FAILED, error=str(outcome))
            batch_results.append(outcome)
        poll_ms = (time.time() - start) * 1000
        completed = sum(result.status == JobStatus.COMPLETED for result in batch_results)
        logger.info(f"Polling complete: {completed}/{n} successful, {poll_ms:.2f}ms total")
        return batch_results

    async def _poll_single_job(self, job_id: str, polling_interval: float, timeout: float) -> BatchJobResult:
        self._job_url(job_id)  # an id no URL can carry fails this job at once, not every cycle
        start = time.time()
        current_interval = polling_interval
        while True:
            if time.time() - start > timeout:
                return BatchJobResult(job_id=job_id, status=JobStatus.FAILED,
                                      error=f"Timeout after {float(timeout)}s")
            try:
                status = await self._get_job_status(job_id)
                if status in _FINAL_STATUSES:
                    return await self._get_job_result(job_id, status)
                await asyncio.sleep(current_interval)
                current_interval = min(current_interval * 1.5, _MAX_POLLING_INTERVAL)
            except Exception as error:
                logger.error(f"Error polling job {job_id}: {error}")
                await asyncio.sleep(current_interval)

    async def _read_job(self, job_id: str) -> Any:
        return await self._request(self.session.get, self._job_url(job_id))

    async def _get_job_status(self, job_id: str) -> JobStatus:
        status = (await self._read_job(job_id))["status"]
        try:
            return JobStatus(status)
        except ValueError as error:
            shown = ValueError(self._masked_text(str(error)))
        raise shown

    async def _get_job_result(self, job_id: str, status: JobStatus) -> BatchJobResult:
        """`status` is the final status already read; this second response's own status is not read."""
        body = await self._read_job(job_id)
        measurements = execution_time = error = None
        if status == JobStatus.COMPLETED and "data" in body:
            measurements = body["data"].get("histogram", {})
            execution_time = body.get("execution_time")
        if status == JobStatus.FAILED and isinstance(body.get("failure"), dict):
            error = body["failure"].get("error")
            if error is not None:
                error = self._masked_text(error if isinstance(error, str) else str(error))
        return BatchJobResult(job_id=job_id, status=status, measurements=measurements, error=error,
                              execution_time_ms=execution_time)

    # Cancellation and statistics ---------------------------------------------------------

    async def cancel_jobs(self, job_ids: list) -> None:
        """Cancels every job at once; a failed cancellation is logged as a warning, never raised."""
        job_ids = check_type(job_ids, "job_ids", list)
        await self._ensure_session()
        outcomes = await asyncio.gather(*(self._cancel_single_job(job_id) for job_id in job_ids),
                                        return_exceptions=True)
        canceled = 0
        for job_id, outcome in zip(job_ids, outcomes):
            if isinstance(outcome, BaseException):
                logger.warning(f"Failed to cancel job {job_id}: {outcome}")
            else:
                canceled += 1
        logger.info(f"Canceled {canceled} jobs")

    async def _cancel_single_job(self, job_id: str) -> None:
        await self._request(self.session.delete, self._job_url(job_id), read_body=False)

    def get_stats(self) -> dict[str, Any]:
        calls = self.total_api_calls
        return {
            "total_api_calls": calls,
            "total_circuits_submitted": self.total_circuits_submitted,
            "api_calls_saved": self.api_calls_saved,
            "avg_circuits_per_call": self.total_circuits_submitted / calls if calls > 0 else 0,
        }


async def example_batch_submission() -> None:
    """20 Bell circuits submitted to the simulator and collected; the key comes from IONQ_API_KEY."""
    circuits = [{"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
                for _ in range(20)]
    api_key = os.environ.get("IONQ_API_KEY", _PLACEHOLDER_KEY)
    async with VendorJobPool(api_key, max_connections=5) as pool:
        job_ids = await pool.submit_batch(circuits, target="simulator", shots=1000)
        results = await pool.get_results_parallel(job_ids)
    completed = sum(result.status == JobStatus.COMPLETED for result in results)
    logger.info(f"Completed {completed} circuits")


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO)
    asyncio.run(example_batch_submission())
