"""One batch of circuits spread over several devices at once, with failover.

The circuits are dealt round robin over the enabled devices in ranking order (priority,
then availability); every share runs concurrently on the caller's event loop, and the
share of a failed device runs again on the next device of a fresh ranking.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import time
from dataclasses import dataclass
from typing import Any, Optional

from tarnvale._args import check_bool, check_float, check_int, check_type
from tarnvale.backends.device_contract import ExecutionResult, QuantumBackend, checked_result

logger = logging.getLogger(__name__)


@dataclass
class BackendConfig:
    backend: QuantumBackend
    name: str
    priority: int = 0
    max_circuits: int = 100
    enabled: bool = True


@dataclass
class BackendStats:
    total_circuits: int = 0
    total_time_ms: float = 0.0
    failures: int = 0
    average_time_ms: float = 0.0
    last_used: Optional[float] = None
    availability: float = 1.0

    def update(self, execution_time_ms: float, success: bool = True) -> None:
        """Records one run (its mean time per circuit); availability moves only on failures."""
        execution_time_ms = check_float(execution_time_ms, "execution_time_ms")
        success = check_bool(success)
        self.total_circuits += 1
        self.total_time_ms += execution_time_ms
        self.average_time_ms = self.total_time_ms / self.total_circuits
        self.last_used = time.time()
        if success:
            return
        self.failures += 1
        self.availability = max(0.1, 1.0 - self.failures / self.total_circuits)


def _elapsed_ms(start: float) -> float:
    return (time.time() - start) * 1000


class FleetDispatcher:
    """Runs a batch of circuits over the enabled devices of `backends` (the caller's own list)."""

    def __init__(self, backends: list[BackendConfig]):
        check_type(backends, "backends", list)
        if not backends:
            raise ValueError("At least one backend must be provided")
        self.backends = backends
        self.backend_stats: dict[str, BackendStats] = {}
        self._fresh_statistics()
        names = [config.name for config in backends]
        logger.info(f"Initialized fleet dispatcher with {len(backends)} backends: {names}")

    def _fresh_statistics(self) -> None:
        self.backend_stats = {config.name: BackendStats() for config in self.backends}
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0

    # Ranking and partitioning ---------------------------------------------------------

    def _get_enabled_backends(self) -> list[BackendConfig]:
        enabled = [config for config in self.backends if config.enabled]
        enabled.sort(key=lambda config: (-config.priority, -self.backend_stats[config.name].availability))
        return enabled

    def _partition_circuits(self, circuits: list, backends: list[BackendConfig]) -> list[list]:
        check_type(circuits, "circuits", list)
        check_type(backends, "backends", list)
        n = len(backends)
        partitions: list[list] = [[] for _ in range(n)]
        for i, circuit in enumerate(circuits):
            partitions[i % n].append(circuit)
        shares = ", ".join(f"{len(part)} to {config.name}" for part, config in zip(partitions, backends))
        logger.debug(f"Partitioned {len(circuits)} circuits: {shares}")
        return partitions

    # Execution ------------------------------------------------------------------------

    async def execute_distributed(
        self, circuits: list, shots: int = 1000, preserve_order: bool = True
    ) -> list[ExecutionResult]:
        check_type(circuits, "circuits", list)
        shots = check_int(shots, "shots")
        preserve_order = check_bool(preserve_order)
        if shots < 0:
            # The caller's mistake: no device should fail, and lose availability, for it.
            raise ValueError(f"shots must be non-negative, got {shots}")
        start = time.time()
        n = len(circuits)
        if n == 0:
            return []
        logger.info(f"Distributing {n} circuits across {len(self.backends)} backends (shots={shots})")
        enabled_backends = self._get_enabled_backends()
        if not enabled_backends:
            raise RuntimeError("No enabled backends available")
        partitions = self._partition_circuits(circuits, enabled_backends)
        runs = [
            self._execute_on_backend(config.backend, part, shots, config.name, k)
            for k, (config, part) in enumerate(zip(enabled_backends, partitions))
            if part
        ]
        outcomes = await asyncio.gather(*runs, return_exceptions=True)
        share_results: list[list[ExecutionResult]] = []
        for k, outcome in enumerate(outcomes):
            if isinstance(outcome, BaseException) and not isinstance(outcome, Exception):
                raise outcome
            if isinstance(outcome, Exception):
                logger.error(f"Backend {enabled_backends[k].name} failed: {outcome}")
                outcome = await self._execute_with_fallback(partitions[k], shots, enabled_backends[k])
            share_results.append(outcome)

        total = _elapsed_ms(start)
        self.total_circuits_executed += n
        self.total_time_ms += total
        logger.info(
            f"Distributed execution complete: {n} circuits, {total:.2f}ms total, {total / n:.2f}ms per circuit"
        )
        if not preserve_order:
            return [result for results in share_results for result in results]
        # Share k holds the circuits k, k + m, k + 2m, ...: put each result back at its circuit.
        m = len(enabled_backends)
        ordered: list[Any] = [None] * n
        for k, results in enumerate(share_results):
            ordered[k::m] = results
        return ordered

    async def _execute_on_backend(
        self, backend: QuantumBackend, circuits: list, shots: int, backend_name: str, partition_idx: int
    ) -> list[ExecutionResult]:
        if not circuits:
            return []
        start = time.time()
        k = len(circuits)
        logger.debug(f"Executing {k} circuits on {backend_name} (partition {partition_idx})")
        try:
            results = await self._backend_execute_batch(backend, circuits, shots)
            # A share that does not come back as one result per circuit is the device's failure:
            # taking it would hand other circuits' results to later positions.
            if not isinstance(results, list):
                raise TypeError(f"Backend {backend_name} returned {type(results).__name__}, expected a list of results")
            if len(results) != k:
                raise ValueError(f"Backend {backend_name} returned {len(results)} results for {k} circuits")
            for result in results:
                checked_result(result, f"Backend {backend_name}")
        except Exception as exc:
            t = _elapsed_ms(start)
            self.backend_stats[backend_name].update(t / max(k, 1), success=False)
            logger.error(f"Backend {backend_name} failed after {t:.2f}ms: {exc}")
            raise
        t = _elapsed_ms(start)
        self.backend_stats[backend_name].update(t / k, success=True)
        logger.debug(f"Backend {backend_name} completed {k} circuits in {t:.2f}ms")
        return results

    async def _backend_execute_batch(self, backend: QuantumBackend, circuits: list, shots: int) -> list[ExecutionResult]:
        # The device gets its own list: one that changes it must not change the share a fallback runs.
        circuits = list(circuits)
        if hasattr(backend, "execute_batch"):
            execute_batch = backend.execute_batch
            if inspect.iscoroutinefunction(execute_batch):
                return await execute_batch(circuits, shots)
            # A blocking batch runs in a worker thread so the other shares keep going.
            value = await asyncio.to_thread(execute_batch, circuits, shots)
            if inspect.isawaitable(value):
                value = await value
            return value
        return list(await asyncio.gather(*(backend.execute_circuit(circuit, shots) for circuit in circuits)))

    async def _execute_with_fallback(
        self, circuits: list, shots: int, failed_backend: BackendConfig
    ) -> list[ExecutionResult]:
        for config in self._get_enabled_backends():
            # By identity: a configuration that only shares the failed one's name is another device.
            if config is failed_backend:
                continue
            logger.info(f"Retrying {len(circuits)} circuits on fallback backend {config.name}")
            try:
                return await self._execute_on_backend(config.backend, circuits, shots, config.name, -1)
            except Exception as exc:
                logger.error(f"Fallback backend {config.name} also failed: {exc}")
        raise RuntimeError(f"All backends failed to execute {len(circuits)} circuits")

    # Statistics -----------------------------------------------------------------------

    def get_statistics(self) -> dict[str, Any]:
        average = self.total_time_ms / self.total_circuits_executed if self.total_circuits_executed > 0 else 0.0
        return {
            "total_circuits_executed": self.total_circuits_executed,
            "total_time_ms": self.total_time_ms,
            "average_time_per_circuit_ms": average,
            "backends": {
                name: {
                    "total_circuits": stats.total_circuits,
                    "average_time_ms": stats.average_time_ms,
                    "failures": stats.failures,
                    "availability": stats.availability,
                }
                for name, stats in self.backend_stats.items()
            },
        }

    def reset_statistics(self) -> None:
        self._fresh_statistics()
