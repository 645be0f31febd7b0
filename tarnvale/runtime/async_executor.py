"""The executor the layers run their circuits through: one job client behind a submit-and-wait call.

Which client serves it:
- `backend="simulator"`: `SimulatorClient` (exact expectation values on the engine);
- `backend="ionq"`: `IonQClient` (its key rule applies: `api_key=` or IONQ_API_KEY);
- a `VendorQpuDevice` as `backend_instance`: `VendorAsyncShim` around it.
Further keyword arguments go to the client (for example `shots`, `api_key`).

`submit_batch` submits one job, polls its status every `poll_interval` seconds and returns
`get_results` (whose errors propagate). After `timeout` seconds (inf: never) it cancels the job and
raises TimeoutError; a caller cancelled while it waits cancels the job too. Either way the job's
record leaves the client once the call ends, so the client holds only jobs in flight. At most
`max_concurrent` jobs are in flight per event loop. Nothing is bound to an event loop between
calls, so one executor serves passes on successive fresh loops and keeps none of them alive.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import time
import weakref
from typing import Any, AsyncIterator, Optional

from tarnvale._args import check_int, check_interval, check_time_limit, check_type, checked_coroutine, exactly
from tarnvale.runtime.device_link import DeviceLink, IonQClient, SimulatorClient

logger = logging.getLogger(__name__)

_BACKENDS = {"simulator": SimulatorClient, "ionq": IonQClient}
_UNFINISHED = ("submitted", "running")


class AsyncQuantumExecutor:
    """Runs batches of layer circuits through a job client and waits for their records."""

    def __init__(self, backend: str = "simulator", backend_instance: Any = None, max_concurrent: int = 10,
                 poll_interval: float = 0.005, timeout: float = 300.0, **kwargs: Any):
        check_type(backend, "backend", str)
        self.backend = backend
        self.max_concurrent = check_int(max_concurrent, "max_concurrent")
        if self.max_concurrent < 1:
            raise ValueError(f"max_concurrent must be at least 1, got {self.max_concurrent}")
        self.poll_interval = check_interval(poll_interval, "poll_interval")
        self.timeout = check_time_limit(timeout, "timeout")
        self.client: DeviceLink = self._make_client(backend, backend_instance, kwargs)
        self._limits: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, weakref.ref[asyncio.Semaphore]]" = (
            weakref.WeakKeyDictionary())

    @staticmethod
    def _make_client(backend: str, backend_instance: Any, kwargs: dict) -> DeviceLink:
        if backend_instance is not None:
            from tarnvale.backends.vendor_qpu_device import VendorQpuDevice
            from tarnvale.runtime.vendor_async_shim import VendorAsyncShim

            if isinstance(backend_instance, VendorQpuDevice):
                shim_options = {k: kwargs[k] for k in ("max_workers", "shots") if k in kwargs}
                return VendorAsyncShim(backend_instance, **shim_options)
            raise ValueError(f"Unsupported backend_instance {type(backend_instance).__name__}: expected a "
                             f"VendorQpuDevice, or None with backend 'simulator' or 'ionq'")
        client = _BACKENDS.get(backend)
        if client is None:
            raise ValueError(f"Unknown backend {backend!r}: expected 'simulator' or 'ionq', "
                             f"or a VendorQpuDevice as backend_instance")
        return client(**kwargs)

    def __repr__(self) -> str:
        return f"AsyncQuantumExecutor(client={self.client!r}, max_concurrent={self.max_concurrent})"

    @contextlib.asynccontextmanager
    async def _slot(self) -> AsyncIterator[None]:
        # One semaphore per event loop, since a semaphore that had to wait is bound to its loop. Only
        # the calls in flight on that loop hold it; the table holds it weakly: as the value of its own
        # loop's key it would keep that loop alive, and so every finished loop the limit was reached
        # in, even one closed with its calls still pending.
        loop = asyncio.get_running_loop()
        held = self._limits.get(loop)
        semaphore = held() if held is not None else None
        if semaphore is None:
            semaphore = asyncio.Semaphore(self.max_concurrent)
            self._limits[loop] = weakref.ref(semaphore)
        await semaphore.acquire()
        try:
            yield
        finally:
            # A call ended by the collection of a loop closed mid-run has no waiter left to wake, and
            # waking one would schedule on the closed loop.
            if not loop.is_closed():
                semaphore.release()

    @checked_coroutine(circuits=exactly(list))
    async def submit_batch(self, circuits: list) -> list:
        """One record per circuit, in the order given."""
        async with self._slot():
            job_id = await self.client.submit_batch(circuits)
            try:
                deadline = time.monotonic() + self.timeout
                while await self.client.get_status(job_id) in _UNFINISHED:
                    if time.monotonic() >= deadline:
                        await self.client.cancel_job(job_id)
                        raise TimeoutError(f"Job {job_id} did not finish within {self.timeout} s; it was cancelled")
                    await asyncio.sleep(self.poll_interval)
                return await self.client.get_results(job_id)
            except asyncio.CancelledError:
                # Nobody waits for the job any more: it must not run on holding one of the client's slots.
                try:
                    await self.client.cancel_job(job_id)
                except Exception as error:
                    logger.warning(f"Cancelling job {job_id} failed: {error}")
                raise
            finally:
                self.client.forget_job(job_id)
