import math
import time

import numpy as np
import pytest

from tarnvale.profiling.pass_timer import OptimizationResult, PassTimer, profile_optimization


class Circuit:
    def __init__(self, gates, depth):
        self.gates, self.depth = [None] * gates, depth


def test_record_is_a_plain_dataclass():
    r = OptimizationResult(10, 7, 5, 4, 0.0, 3, 1, 30.0, 20.0, True)
    assert r == OptimizationResult(10, 7, 5, 4, 0.0, 3, 1, 30.0, 20.0, True)
    assert repr(r).startswith("OptimizationResult(original_gates=10, optimized_gates=7, original_depth=5,")
    with pytest.raises(TypeError):
        hash(r)


@pytest.mark.parametrize("before, after, verify, expected", [
    (Circuit(10, 5), Circuit(7, 4), None, (3, 1, 30.0, 20.0, True)),
    (Circuit(4, 2), Circuit(5, 2), None, (-1, 0, -25.0, 0.0, True)),
    (Circuit(0, 0), Circuit(3, 2), None, (-3, -2, 0.0, 0.0, True)),
    (Circuit(4, 2), Circuit(4, 2), lambda a, b: 1, (0, 0, 0.0, 0.0, 1)),
    (Circuit(4, 2), Circuit(4, 2), lambda a, b: 0, (0, 0, 0.0, 0.0, 0)),
    (Circuit(4, 2), Circuit(4, 2), 0, (0, 0, 0.0, 0.0, True)),
])
def test_profile_one_pass(before, after, verify, expected):
    timer = PassTimer()
    r = timer.profile_optimization(before, after, verify)
    assert (r.gate_reduction, r.depth_reduction, r.gate_reduction_pct, r.depth_reduction_pct,
            r.preserves_functionality) == expected
    assert r.optimization_time == 0.0 and timer.results == [r]


def test_raising_verification_and_timing():
    def fail(a, b):
        raise ValueError("no")

    timer = PassTimer()
    assert timer.profile_optimization(Circuit(2, 1), Circuit(1, 1), fail).preserves_functionality is False
    # The verification takes five times the bound: timing it too would fail.
    slow_verify = lambda a, b: (time.sleep(0.05), True)[1]
    r = timer.profile_optimization_with_timing(Circuit(4, 2), lambda c: Circuit(2, 1), slow_verify)
    assert 0 < r.optimization_time < 0.01 and timer.results[-1] is r
    with pytest.raises(RuntimeError):
        timer.profile_optimization_with_timing(Circuit(4, 2), lambda c: (_ for _ in ()).throw(RuntimeError("x")))
    assert len(timer.results) == 2
    first, second = profile_optimization(Circuit(2, 1), Circuit(1, 1)), profile_optimization(Circuit(2, 1), Circuit(1, 1))
    assert first == second and first is not second


def test_compare_optimizations():
    timer = PassTimer()
    assert timer.compare_optimizations(Circuit(10, 5), {}) == {} and timer.results == []
    result = timer.compare_optimizations(Circuit(10, 5), {"a": Circuit(8, 5), "b": Circuit(8, 3), "c": Circuit(9, 2)})
    assert list(result) == ["a", "b", "c", "best_gate_reduction", "best_depth_reduction"]
    assert result["best_gate_reduction"] == "a" and result["best_depth_reduction"] == "c"
    assert list(result["a"]) == ["gate_reduction", "gate_reduction_pct", "depth_reduction", "depth_reduction_pct",
                                 "final_gates", "final_depth", "preserves_functionality"]
    assert len(timer.results) == 3
    renamed = timer.compare_optimizations(Circuit(10, 5), {"best_gate_reduction": Circuit(8, 5), "x": Circuit(9, 4)})
    assert renamed["best_gate_reduction"] == "best_gate_reduction"

    class Dict(dict):
        pass

    with pytest.raises(TypeError, match="subclasses of built-in types are refused"):
        timer.compare_optimizations(Circuit(1, 1), Dict())
    with pytest.raises(TypeError, match="'optimizations'"):
        timer.compare_optimizations(Circuit(1, 1), [])


def test_statistics():
    timer = PassTimer()
    assert timer.get_statistics() == {}
    timer.profile_optimization(Circuit(10, 5), Circuit(7, 4))
    assert timer.get_statistics() == {
        "n_optimizations": 1, "avg_gate_reduction_pct": 30.0, "avg_depth_reduction_pct": 20.0,
        "avg_optimization_time": 0.0, "max_gate_reduction_pct": 30.0, "max_depth_reduction_pct": 20.0,
        "min_optimization_time": 0.0, "max_optimization_time": 0.0, "successful_optimizations": 1,
        "failed_optimizations": 0}
    timer.profile_optimization(Circuit(4, 4), Circuit(1, 1), lambda a, b: None)
    stats = timer.get_statistics()
    assert stats["avg_gate_reduction_pct"] == np.mean([30.0, 75.0]) and stats["failed_optimizations"] == 1


def test_benchmark():
    def verify(a, b):
        if len(a.gates) == 3:
            raise ValueError("bad")
        return True

    timer = PassTimer()
    result = timer.benchmark_optimization([Circuit(4, 2), Circuit(3, 3)], lambda c: Circuit(2, 1), verify)
    assert list(result) == ["n_circuits", "avg_gate_reduction_pct", "std_gate_reduction_pct",
                            "avg_depth_reduction_pct", "std_depth_reduction_pct", "avg_time", "std_time",
                            "total_time", "success_rate", "results"]
    assert result["success_rate"] == 0.5 and result["results"] == timer.results
    assert result["std_gate_reduction_pct"] == pytest.approx(np.std([50.0, 100 / 3]))
    with pytest.warns(RuntimeWarning):
        empty = PassTimer().benchmark_optimization([], lambda c: c)
    assert math.isnan(empty["avg_time"]) and empty["total_time"] == 0 and type(empty["total_time"]) is int
    assert (empty["success_rate"], empty["results"]) == (0.0, [])
    with pytest.raises(TypeError):
        timer.benchmark_optimization((Circuit(1, 1),), lambda c: c)


def test_report():
    r = OptimizationResult(10, 7, 5, 4, 0.0, 3, 1, 30.0, 2.5, 0)
    lines = PassTimer().generate_report(r).split("\n")
    assert lines == ["=" * 60, "OPTIMIZATION PROFILE REPORT", "=" * 60, "Original Gates: 10", "Optimized Gates: 7",
                     "Gate Reduction: 3 (30.00%)", "", "Original Depth: 5", "Optimized Depth: 4",
                     "Depth Reduction: 1 (2.50%)", "", "Optimization Time: 0.000000 seconds",
                     "Preserves Functionality: ✗ No", "=" * 60]
    r.preserves_functionality = True
    assert "Preserves Functionality: ✓ Yes" in PassTimer().generate_report(r)
    assert not PassTimer().generate_report(r).endswith("\n")
