"""How many circuits to run next: from queue depth, circuit complexity and measured latency."""

from __future__ import annotations

import math
import time
from collections import deque
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_float, check_int, check_interval

_GATE_COSTS = {
    "X": 1, "Y": 1, "Z": 1, "H": 1,
    "RX": 2, "RY": 2, "RZ": 2,
    "CNOT": 10, "CZ": 10, "SWAP": 15, "TOFFOLI": 50,
}


def _truncate(size: float) -> float:
    """A size truncated toward zero; an overflowed size stays infinite for the clamp to settle."""
    return int(size) if math.isfinite(size) else size


class AdaptiveBatchScheduler:
    """Blends each call's target size into the running size with weight `learning_rate`."""

    def __init__(
        self,
        min_batch_size: int = 1,
        max_batch_size: int = 100,
        target_latency_ms: float = 100.0,
        learning_rate: float = 0.1,
        history_size: int = 100,
    ):
        min_batch_size = check_int(min_batch_size, "min_batch_size")
        max_batch_size = check_int(max_batch_size, "max_batch_size")
        target_latency_ms = check_float(target_latency_ms, "target_latency_ms")
        learning_rate = check_float(learning_rate, "learning_rate")
        history_size = check_int(history_size, "history_size")
        history: deque[dict[str, Any]] = deque(maxlen=history_size)
        self.min_batch_size = min_batch_size
        self.max_batch_size = max_batch_size
        self.target_latency_ms = target_latency_ms
        self.learning_rate = learning_rate
        self.history_size = history_size
        self.current_batch_size = min_batch_size
        self.history = history
        self.total_batches = 0
        self.total_circuits = 0
        self.total_time_ms: float = 0

    def get_batch_size(self, queue_depth: int, circuit_complexity: Optional[float] = None) -> int:
        queue_depth = check_int(queue_depth, "queue_depth")
        circuit_complexity = check_float(circuit_complexity, "circuit_complexity", optional=True)
        if circuit_complexity is not None and math.isnan(circuit_complexity):
            raise ValueError("Argument 'circuit_complexity' must be a number or ±inf, got nan")
        if queue_depth == 0:
            base_size = self.min_batch_size
        elif queue_depth < 10:
            base_size = min(queue_depth, 2 * self.min_batch_size)
        elif queue_depth < 50:
            base_size = min(queue_depth, self.max_batch_size // 2)
        else:
            base_size = min(queue_depth, self.max_batch_size)
        if circuit_complexity is not None:
            with np.errstate(over="ignore"):
                complexity_factor = np.exp(-circuit_complexity / 100)
            # An empty batch stays empty, however large the factor (0 · inf would be NaN).
            base_size = _truncate(base_size * float(complexity_factor)) if base_size else 0
        if len(self.history) > 10:
            avg_latency = np.mean([record["latency_ms"] for record in self.history])
            if avg_latency > 1.5 * self.target_latency_ms:
                base_size = _truncate(base_size * 0.8)
            elif avg_latency < 0.5 * self.target_latency_ms:
                base_size = _truncate(base_size * 1.2)
        base_size = int(max(self.min_batch_size, min(self.max_batch_size, base_size)))
        self.current_batch_size = int(
            (1 - self.learning_rate) * self.current_batch_size + self.learning_rate * base_size
        )
        return max(self.min_batch_size, self.current_batch_size)

    def record_execution(self, batch_size: int, latency_ms: float, circuit_complexity: Optional[float] = None) -> None:
        batch_size = check_int(batch_size, "batch_size")
        latency_ms = check_interval(latency_ms, "latency_ms")
        if latency_ms == 0:
            # Throughput is circuits per second of latency: a zero latency has none.
            raise ValueError("Argument 'latency_ms' must not be 0 (throughput divides by it)")
        circuit_complexity = check_float(circuit_complexity, "circuit_complexity", optional=True)
        record = {
            "batch_size": batch_size,
            "latency_ms": latency_ms,
            "circuit_complexity": circuit_complexity,
            "timestamp": time.time(),
            "throughput": batch_size / (latency_ms / 1000.0),
        }
        self.history.append(record)
        self.total_batches += 1
        self.total_circuits += batch_size
        self.total_time_ms += latency_ms

    def stats(self) -> dict[str, Any]:
        if not self.history:
            return {
                "total_batches": 0,
                "total_circuits": 0,
                "avg_throughput": 0,
                "current_batch_size": self.current_batch_size,
            }
        recent = list(self.history)[-20:]
        seconds = self.total_time_ms / 1000
        return {
            "total_batches": self.total_batches,
            "total_circuits": self.total_circuits,
            "total_time_sec": seconds,
            "avg_throughput": self.total_circuits / seconds if self.total_time_ms > 0 else 0,
            "current_batch_size": self.current_batch_size,
            "recent_avg_latency_ms": float(np.mean([r["latency_ms"] for r in recent])),
            "recent_avg_throughput": float(np.mean([r["throughput"] for r in recent])),
            "history_size": len(self.history),
        }

    def reset(self) -> None:
        self.current_batch_size = self.min_batch_size
        self.history.clear()
        self.total_batches = 0
        self.total_circuits = 0
        self.total_time_ms = 0


class CircuitComplexityEstimator:
    """Weighted gate count × log2(qubits + 1), read from a Cirq-like circuit by duck typing."""

    def __init__(self) -> None:
        self.gate_costs = dict(_GATE_COSTS)

    def estimate(self, circuit: Any) -> float:
        try:
            n_qubits = len(circuit.all_qubits())
            weighted_gate_count = 0
            for moment in circuit:
                for operation in moment:
                    gate_name = str(operation.gate).partition("(")[0]
                    weighted_gate_count += self.gate_costs.get(gate_name, 5)
            return float(weighted_gate_count * np.log2(n_qubits + 1))
        except Exception:
            return 50.0
