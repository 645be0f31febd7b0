"""Gate-by-gate profiling of a program: per-gate wall-clock times, counts, bottlenecks, summaries."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

from tarnvale._args import check_float
from tarnvale.core import GateProgram, GateType  # noqa: F401  the profiler's gate model

_PAUSE = 1e-6  # seconds, in place of executing a gate


@dataclass
class GateProfile:
    gate_type: GateType
    targets: list
    execution_time: float
    position: int


@dataclass
class CircuitProfile:
    n_qubits: int
    n_gates: int
    depth: int
    total_time: float
    gate_profiles: list = field(default_factory=list)
    gate_counts: dict = field(default_factory=dict)
    avg_gate_time: float = 0.0

    def __post_init__(self) -> None:
        # Holds for hand-built records too: the average is the total over the profiled gates.
        if self.gate_profiles:
            self.avg_gate_time = self.total_time / len(self.gate_profiles)


class GateCensus:
    """Profiles programs gate by gate and keeps every profile it made in `profiles`."""

    def __init__(self):
        self.profiles: list[CircuitProfile] = []

    def profile_circuit(self, circuit, execute_fn: Callable | None = None) -> CircuitProfile:
        clock = time.perf_counter
        start = clock()
        gate_profiles: list[GateProfile] = []
        counts: dict = {}
        for position, gate in enumerate(circuit.gates):
            gate_start = clock()
            if execute_fn:
                execute_fn(gate)
            else:
                time.sleep(_PAUSE)
            elapsed = clock() - gate_start
            gate_profiles.append(GateProfile(gate.gate_type, gate.targets, elapsed, position))
            counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
        total = clock() - start
        profile = CircuitProfile(circuit.n_qubits, len(circuit.gates), circuit.depth, total, gate_profiles, counts)
        self.profiles.append(profile)
        return profile

    def get_gate_time_distribution(self, profile) -> dict:
        distribution: dict = {}
        for entry in profile.gate_profiles:
            distribution[entry.gate_type] = distribution.get(entry.gate_type, 0.0) + entry.execution_time
        return distribution

    def get_bottlenecks(self, profile, threshold=0.1) -> list[GateProfile]:
        """Gates that took more than `threshold` of the total time, slowest first (stable for ties)."""
        threshold = check_float(threshold, "threshold")
        cutoff = profile.total_time * threshold
        slow = [entry for entry in profile.gate_profiles if entry.execution_time > cutoff]
        return sorted(slow, key=lambda entry: entry.execution_time, reverse=True)

    def compare_profiles(self, profile1, profile2) -> dict:
        t1, t2 = profile1.total_time, profile2.total_time
        return {
            "time_diff": t2 - t1,
            "time_ratio": t2 / t1 if t1 > 0 else float("inf"),
            "gate_count_diff": profile2.n_gates - profile1.n_gates,
            "depth_diff": profile2.depth - profile1.depth,
            "speedup": t1 / t2 if t2 > 0 else float("inf"),
        }

    def get_summary(self, profile) -> dict:
        times = [entry.execution_time for entry in profile.gate_profiles]
        return {
            "n_qubits": profile.n_qubits,
            "n_gates": profile.n_gates,
            "depth": profile.depth,
            "total_time": profile.total_time,
            "avg_gate_time": profile.avg_gate_time,
            "min_gate_time": min(times) if times else 0.0,
            "max_gate_time": max(times) if times else 0.0,
            "std_gate_time": float(np.std(times)) if times else 0.0,
            "gate_counts": profile.gate_counts,
            "time_per_qubit": profile.total_time / profile.n_qubits if profile.n_qubits > 0 else 0.0,
            "time_per_gate": profile.total_time / profile.n_gates if profile.n_gates > 0 else 0.0,
        }


def profile_circuit(circuit, execute_fn: Callable | None = None) -> CircuitProfile:
    return GateCensus().profile_circuit(circuit, execute_fn)
