"""Runs a batch of IonQ JSON circuits on the IonQ cloud in one awaited call.

Pipeline: optional compilation to native gates, one concurrent submission of the whole batch
through `VendorJobPool`, parallel polling of its jobs, conversion to plain result dicts, and the
bookkeeping of timings and counters with an advisory batch size. The structure memo it creates
only contributes statistics: no circuit passes through it.
"""

from __future__ import annotations

import asyncio
import logging
import os
import time
from dataclasses import dataclass
from typing import Any, Optional

from tarnvale.ml.vendor_job_pool import BatchJobResult, JobStatus, VendorJobPool
from tarnvale.ml.ionq_native_gate_compiler import IonQNativeGateCompiler
from tarnvale.ml.structure_memo import StructureMemo
from tarnvale._args import check_bool, check_float, check_int, check_type, type_error

logger = logging.getLogger(__name__)

_TARGET_TIME_MS = 4000
_LOWER_MS = 0.7 * _TARGET_TIME_MS
_UPPER_MS = 1.3 * _TARGET_TIME_MS
_STEP = 5
_FLOOR = 10
_HISTORY = 5
_RULE = "=" * 72
_PLACEHOLDER_KEY = "your-ionq-api-key"


@dataclass
class PerformanceMetrics:
    total_circuits: int = 0
    total_batches: int = 0
    circuit_prep_time_ms: float = 0.0
    compilation_time_ms: float = 0.0
    submission_time_ms: float = 0.0
    execution_time_ms: float = 0.0
    total_time_ms: float = 0.0
    cache_hits: int = 0
    cache_misses: int = 0
    gates_compiled: int = 0
    gates_reduced: int = 0
    api_calls_made: int = 0
    api_calls_saved: int = 0

    def get_throughput(self) -> float:
        """Circuits per second of batch time, over all batches."""
        if self.total_time_ms > 0:
            return self.total_circuits / (self.total_time_ms / 1000.0)
        return 0.0

    def get_avg_batch_time_ms(self) -> float:
        if self.total_batches > 0:
            return self.total_time_ms / self.total_batches
        return 0.0


class TurboJobGrouper:
    """Batch manager for IonQ JSON circuits. Entering the context opens the job pool's session and
    leaving closes it; the grouper has no close of its own."""

    def __init__(self, api_key: str, use_batch_api: bool = True, use_native_gates: bool = True,
                 use_smart_caching: bool = True, adaptive_batch_sizing: bool = False, connection_pool_size: int = 5,
                 max_batch_size: int = 50, target: str = "simulator"):
        self.api_key = check_type(api_key, "api_key", str)
        self.use_batch_api = check_bool(use_batch_api)
        self.use_native_gates = check_bool(use_native_gates)
        self.use_smart_caching = check_bool(use_smart_caching)
        self.adaptive_batch_sizing = check_bool(adaptive_batch_sizing)
        connection_pool_size = check_int(connection_pool_size, "connection_pool_size")
        self.max_batch_size = check_int(max_batch_size, "max_batch_size")
        self.target = check_type(target, "target", str)
        self.batch_client: Optional[VendorJobPool] = None
        self.native_compiler: Optional[IonQNativeGateCompiler] = None
        self.circuit_cache: Optional[StructureMemo] = None
        if self.use_batch_api:
            self.batch_client = VendorJobPool(api_key=self.api_key, max_connections=connection_pool_size)
        if self.use_native_gates:
            self.native_compiler = IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)
        if self.use_smart_caching:
            self.circuit_cache = StructureMemo(max_templates=100, max_bound_circuits=1000)
        self.metrics = PerformanceMetrics()
        self.current_batch_size = self.max_batch_size
        self.batch_history: list[float] = []

    def __repr__(self) -> str:
        return (f"TurboJobGrouper(target={self.target!r}, use_batch_api={self.use_batch_api}, "
                f"use_native_gates={self.use_native_gates}, use_smart_caching={self.use_smart_caching})")

    async def __aenter__(self) -> "TurboJobGrouper":
        if self.batch_client is not None:
            await self.batch_client.__aenter__()
        return self

    async def __aexit__(self, exc_type, exc_val, exc_tb) -> None:
        if self.batch_client is not None:
            await self.batch_client.__aexit__(exc_type, exc_val, exc_tb)

    # The pipeline ---------------------------------------------------------------------------

    def _uses_pool(self) -> bool:
        return self.use_batch_api and self.batch_client is not None

    async def execute_batch(self, circuits: list, shots: int = 1000, compile_to_native: Optional[bool] = None,
                            name_prefix: str = "batch") -> list[dict]:
        """One result dict per circuit, in circuit order. An empty list returns [] with no request and
        no change of the metrics."""
        circuits = check_type(circuits, "circuits", list)
        shots = check_int(shots, "shots")
        if compile_to_native is not None and type(compile_to_native) is not bool:
            raise type_error("compile_to_native", "bool", compile_to_native)
        name_prefix = check_type(name_prefix, "name_prefix", str)
        if not circuits:
            return []
        batch_start = time.time()
        n_circuits = len(circuits)
        logger.info(f"Executing batch of {n_circuits} circuits (v3.4 mode)")

        prep_start = time.time()
        if self.use_native_gates if compile_to_native is None else compile_to_native:
            circuits = self._compile_circuits_to_native(circuits)
        prep_time = (time.time() - prep_start) * 1000

        submit_start = time.time()
        if self._uses_pool():
            job_ids = await self.batch_client.submit_batch(circuits, target=self.target, shots=shots,
                                                           name_prefix=name_prefix)
        else:
            job_ids = await self._submit_sequential(circuits, shots, name_prefix)
        submit_time = (time.time() - submit_start) * 1000

        poll_start = time.time()
        if self._uses_pool():
            batch_results = await self._collect(job_ids)
            results = self._convert_batch_results(batch_results)
        else:
            results = await self._poll_sequential(job_ids)
        poll_time = (time.time() - poll_start) * 1000

        total_time = (time.time() - batch_start) * 1000
        self._update_metrics(n_circuits, prep_time, submit_time, poll_time, total_time)
        if self.adaptive_batch_sizing:
            self._adjust_batch_size(total_time, n_circuits)
        throughput = self.metrics.get_throughput()
        logger.info(f"Batch complete: {n_circuits} circuits in {total_time:.0f}ms "
                    f"({total_time / n_circuits:.0f}ms per circuit, {throughput:.2f} circuits/sec)")
        return results

    async def _collect(self, job_ids: list) -> list[BatchJobResult]:
        """Polls the batch's jobs. When polling fails or is cancelled, the submitted jobs would run on
        unseen, so they are cancelled (best effort) before the error goes on."""
        try:
            return await self.batch_client.get_results_parallel(job_ids)
        except BaseException as error:
            logger.warning(f"Polling ended early ({type(error).__name__}): cancelling {len(job_ids)} submitted jobs")
            try:
                await self.batch_client.cancel_jobs(list(job_ids))
            except Exception as cancel_error:
                logger.warning(f"Cancelling the submitted jobs failed: {cancel_error}")
            raise

    def _compile_circuits_to_native(self, circuits: list) -> list:
        if self.native_compiler is None:
            return circuits
        # The compiler's figures are running totals: this batch adds only what it moved them by.
        before = self.native_compiler.get_stats()
        compiled = [self.native_compiler.compile_circuit(circuit) for circuit in circuits]
        stats = self.native_compiler.get_stats()
        self.metrics.gates_compiled += stats["total_gates_compiled"] - before.get("total_gates_compiled", 0)
        self.metrics.gates_reduced += stats["total_gates_reduced"] - before.get("total_gates_reduced", 0)
        return compiled

    async def _submit_sequential(self, circuits: list, shots: int, name_prefix: str) -> list:
        logger.warning("Using sequential submission (batch API disabled)")
        raise NotImplementedError("Sequential submission not implemented in v3.4. Please enable use_batch_api=True")

    async def _poll_sequential(self, job_ids: list) -> list:
        logger.warning("Using sequential polling (batch API disabled)")
        raise NotImplementedError("Sequential polling not implemented in v3.4. Please enable use_batch_api=True")

    def _convert_batch_results(self, batch_results: list) -> list[dict]:
        results = []
        for record in batch_results:
            if record.status == JobStatus.COMPLETED:
                results.append({"job_id": record.job_id, "status": "completed",
                                "measurements": record.measurements or {},
                                "execution_time_ms": record.execution_time_ms or 0.0})
            else:
                results.append({"job_id": record.job_id, "status": record.status.value, "error": record.error,
                                "measurements": {}})
        return results

    # Metrics and adaptive sizing ------------------------------------------------------------------

    def _update_metrics(self, n_circuits: int, prep_time: float, submit_time: float, poll_time: float,
                        total_time: float) -> None:
        n_circuits = check_int(n_circuits, "n_circuits")
        prep_time = check_float(prep_time, "prep_time")
        submit_time = check_float(submit_time, "submit_time")
        poll_time = check_float(poll_time, "poll_time")
        total_time = check_float(total_time, "total_time")
        metrics = self.metrics
        metrics.total_circuits += n_circuits
        metrics.total_batches += 1
        metrics.circuit_prep_time_ms += prep_time
        metrics.submission_time_ms += submit_time
        metrics.execution_time_ms += poll_time
        metrics.total_time_ms += total_time
        if self.circuit_cache is not None:
            stats = self.circuit_cache.get_stats()
            metrics.cache_hits = stats["template_hits"]
            metrics.cache_misses = stats["template_misses"]
        if self.batch_client is not None:
            stats = self.batch_client.get_stats()
            metrics.api_calls_made = stats["total_api_calls"]
            metrics.api_calls_saved = stats.get("api_calls_saved", 0)

    def _adjust_batch_size(self, batch_time_ms: float, n_circuits: int) -> None:
        """Follows the mean of the last five batch times toward 4 s a batch, in steps of 5 circuits.

        The size moves only in the direction the rule names and stays within
        [min(10, max_batch_size), max_batch_size]; a size already outside that range is left alone by
        a rule that would move it the other way.
        """
        batch_time_ms = check_float(batch_time_ms, "batch_time_ms")
        check_int(n_circuits, "n_circuits")
        self.batch_history.append(batch_time_ms)
        if len(self.batch_history) > _HISTORY:
            self.batch_history.pop(0)
        avg_time = sum(self.batch_history) / len(self.batch_history)
        old = self.current_batch_size
        if avg_time < _LOWER_MS:
            new_size = min(old + _STEP, self.max_batch_size)
            if new_size > old:
                logger.info(f"Adaptive: Increasing batch size {old} → {new_size}")
                self.current_batch_size = new_size
        elif avg_time > _UPPER_MS:
            new_size = max(old - _STEP, min(_FLOOR, self.max_batch_size))
            if new_size < old:
                logger.info(f"Adaptive: Decreasing batch size {old} → {new_size}")
                self.current_batch_size = new_size

    def get_recommended_batch_size(self) -> int:
        return self.current_batch_size if self.adaptive_batch_sizing else self.max_batch_size

    # Statistics and report ---------------------------------------------------------------------------

    def get_performance_stats(self) -> dict[str, Any]:
        metrics = self.metrics
        return {
            "total_circuits": metrics.total_circuits,
            "total_batches": metrics.total_batches,
            "total_time_s": metrics.total_time_ms / 1000.0,
            "avg_batch_time_ms": metrics.get_avg_batch_time_ms(),
            "throughput_circuits_per_sec": metrics.get_throughput(),
            "features_enabled": {
                "batch_api": self.use_batch_api,
                "native_gates": self.use_native_gates,
                "smart_caching": self.use_smart_caching,
                "adaptive_batch_sizing": self.adaptive_batch_sizing,
            },
            "circuit_cache": self.circuit_cache.get_stats() if self.circuit_cache is not None else None,
            "native_compiler": self.native_compiler.get_stats() if self.native_compiler is not None else None,
            "batch_client": self.batch_client.get_stats() if self.batch_client is not None else None,
        }

    def log_performance_report(self) -> None:
        stats = self.get_performance_stats()
        write = logger.info
        write(_RULE)
        write("TURBO JOB GROUPER - PERFORMANCE REPORT")
        write(_RULE)
        write("Execution Summary:")
        write(f"  Total Circuits: {stats['total_circuits']}")
        write(f"  Total Batches: {stats['total_batches']}")
        write(f"  Total Time: {stats['total_time_s']:.1f}s")
        write(f"  Avg Batch Time: {stats['avg_batch_time_ms']:.0f}ms")
        write(f"  Avg Throughput: {stats['throughput_circuits_per_sec']:.2f} circuits/sec")
        write("Features Enabled:")
        for key, enabled in stats["features_enabled"].items():
            write(f"  {key.replace('_', ' ').title()}: {enabled}")
        cache = stats["circuit_cache"]
        if cache:
            write("Circuit Cache:")
            write(f"  Template Hit Rate: {cache['template_hit_rate']:.1%}")
            write(f"  Bound Hit Rate: {cache['bound_hit_rate']:.1%}")
            write(f"  Time Saved: {cache['total_time_saved_ms']:.0f}ms")
        compiler = stats["native_compiler"]
        if compiler:
            write("Native Gate Compiler:")
            write(f"  Gates Compiled: {compiler['total_gates_compiled']}")
            write(f"  Gate Reduction: {compiler['avg_reduction_pct']:.1f}%")
        client = stats["batch_client"]
        if client:
            write("Batch Client:")
            write(f"  API Calls: {client['total_api_calls']}")
            write(f"  Circuits Submitted: {client['total_circuits_submitted']}")
            write(f"  Avg Circuits/Call: {client['avg_circuits_per_call']:.1f}")
        write(_RULE)

    def print_performance_report(self) -> None:
        logger.warning("print_performance_report() is deprecated, use log_performance_report() instead")
        self.log_performance_report()


async def example_v3_4_execution() -> None:
    """20 small circuits through the whole pipeline; the key comes from IONQ_API_KEY."""
    circuit = {"qubits": 4, "circuit": [{"gate": "h", "target": 0}, {"gate": "ry", "target": 1, "rotation": 0.5},
                                        {"gate": "cnot", "control": 0, "target": 1},
                                        {"gate": "rz", "target": 2, "rotation": 1.2}]}
    circuits = [dict(circuit) for _ in range(20)]
    api_key = os.environ.get("IONQ_API_KEY", _PLACEHOLDER_KEY)
    async with TurboJobGrouper(api_key=api_key, use_batch_api=True, use_native_gates=True, use_smart_caching=True,
                               adaptive_batch_sizing=False) as grouper:
        start = time.time()
        results = await grouper.execute_batch(circuits, shots=1000)
        elapsed = time.time() - start
        logger.info(f"Completed {len(results)} circuits in {elapsed:.1f}s")
        logger.info("Expected v3.3.1 time: ~35s")
        logger.info(f"v3.4 time: {elapsed:.1f}s")
        logger.info(f"Speedup: {35 / elapsed:.1f}x")
        grouper.log_performance_report()


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO)
    asyncio.run(example_v3_4_execution())
