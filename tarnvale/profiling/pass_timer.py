"""Profiling of circuit optimisation passes: gate and depth reductions, timing, verification."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from tarnvale._args import check_type

_RULE = "=" * 60


@dataclass
class OptimizationResult:
    original_gates: int
    optimized_gates: int
    original_depth: int
    optimized_depth: int
    optimization_time: float
    gate_reduction: int
    depth_reduction: int
    gate_reduction_pct: float
    depth_reduction_pct: float
    preserves_functionality: bool


def _check_exact(value, name: str, expected: type) -> None:
    """Exactly `expected`; a subclass is refused with a note saying why."""
    if isinstance(value, expected) and type(value) is not expected:
        raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, got "
                        f"{type(value).__name__}; subclasses of built-in types are refused)")
    check_type(value, name, expected)


def _percent(reduction, before) -> float:
    return 100 * reduction / before if before > 0 else 0.0


def _value_lists(records) -> tuple[list, list, list]:
    return ([r.gate_reduction_pct for r in records], [r.depth_reduction_pct for r in records],
            [r.optimization_time for r in records])


class PassTimer:
    """Profiles optimisation passes and keeps every record in `results`, in profiling order."""

    def __init__(self):
        self.results: list[OptimizationResult] = []

    def profile_optimization(self, original, optimized, verify_fn: Callable | None = None) -> OptimizationResult:
        gate_reduction = len(original.gates) - len(optimized.gates)
        depth_reduction = original.depth - optimized.depth
        gate_pct = _percent(gate_reduction, len(original.gates))
        depth_pct = _percent(depth_reduction, original.depth)
        outcome: Any = True
        if verify_fn:
            try:
                outcome = verify_fn(original, optimized)
            except Exception:
                outcome = False
        result = OptimizationResult(len(original.gates), len(optimized.gates), original.depth, optimized.depth, 0.0,
                                    gate_reduction, depth_reduction, gate_pct, depth_pct, outcome)
        self.results.append(result)
        return result

    def profile_optimization_with_timing(self, original, optimization_fn: Callable,
                                        verify_fn: Callable | None = None) -> OptimizationResult:
        start = time.perf_counter()
        optimized = optimization_fn(original)
        elapsed = time.perf_counter() - start
        result = self.profile_optimization(original, optimized, verify_fn)
        result.optimization_time = elapsed
        return result

    def compare_optimizations(self, original, optimizations) -> dict:
        _check_exact(optimizations, "optimizations", dict)
        comparison: dict = {}
        for name, optimized in optimizations.items():
            record = self.profile_optimization(original, optimized)
            comparison[name] = {
                "gate_reduction": record.gate_reduction,
                "gate_reduction_pct": record.gate_reduction_pct,
                "depth_reduction": record.depth_reduction,
                "depth_reduction_pct": record.depth_reduction_pct,
                "final_gates": record.optimized_gates,
                "final_depth": record.optimized_depth,
                "preserves_functionality": record.preserves_functionality,
            }
        valid = [(name, entry) for name, entry in comparison.items() if entry["preserves_functionality"]]
        if valid:
            comparison["best_gate_reduction"] = _first_max(valid, "gate_reduction_pct")
            comparison["best_depth_reduction"] = _first_max(valid, "depth_reduction_pct")
        return comparison

    def get_statistics(self) -> dict:
        if not self.results:
            return {}
        gate_pcts, depth_pcts, times = _value_lists(self.results)
        successes = sum(1 for r in self.results if r.preserves_functionality)
        return {
            "n_optimizations": len(self.results),
            "avg_gate_reduction_pct": np.mean(gate_pcts),
            "avg_depth_reduction_pct": np.mean(depth_pcts),
            "avg_optimization_time": np.mean(times),
            "max_gate_reduction_pct": max(gate_pcts),
            "max_depth_reduction_pct": max(depth_pcts),
            "min_optimization_time": min(times),
            "max_optimization_time": max(times),
            "successful_optimizations": successes,
            "failed_optimizations": len(self.results) - successes,
        }

    def benchmark_optimization(self, circuits, optimization_fn: Callable, verify_fn: Callable | None = None) -> dict:
        _check_exact(circuits, "circuits", list)
        records = [self.profile_optimization_with_timing(circuit, optimization_fn, verify_fn) for circuit in circuits]
        gate_pcts, depth_pcts, times = _value_lists(records)
        total_time = 0
        for t in times:
            total_time += t
        return {
            "n_circuits": len(circuits),
            "avg_gate_reduction_pct": np.mean(gate_pcts),
            "std_gate_reduction_pct": np.std(gate_pcts),
            "avg_depth_reduction_pct": np.mean(depth_pcts),
            "std_depth_reduction_pct": np.std(depth_pcts),
            "avg_time": np.mean(times),
            "std_time": np.std(times),
            "total_time": total_time,
            "success_rate": sum(1 for r in records if r.preserves_functionality) / len(records) if records else 0.0,
            "results": records,
        }

    def generate_report(self, result) -> str:
        verdict = "✓ Yes" if result.preserves_functionality else "✗ No"
        return "\n".join([
            _RULE,
            "OPTIMIZATION PROFILE REPORT",
            _RULE,
            f"Original Gates: {result.original_gates}",
            f"Optimized Gates: {result.optimized_gates}",
            f"Gate Reduction: {result.gate_reduction} ({result.gate_reduction_pct:.2f}%)",
            "",
            f"Original Depth: {result.original_depth}",
            f"Optimized Depth: {result.optimized_depth}",
            f"Depth Reduction: {result.depth_reduction} ({result.depth_reduction_pct:.2f}%)",
            "",
            f"Optimization Time: {result.optimization_time:.6f} seconds",
            f"Preserves Functionality: {verdict}",
            _RULE,
        ])


def _first_max(entries: list, key: str):
    best_name, best_value = entries[0][0], entries[0][1][key]
    for name, entry in entries[1:]:
        if entry[key] > best_value:
            best_name, best_value = name, entry[key]
    return best_name


def profile_optimization(original, optimized, verify_fn: Callable | None = None) -> OptimizationResult:
    return PassTimer().profile_optimization(original, optimized, verify_fn)
