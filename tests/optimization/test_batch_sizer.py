import math
import re

import cirq
import pytest

from tarnvale.optimization.batch_sizer import AdaptiveBatchScheduler, CircuitComplexityEstimator


def _calls(sched, depth, n, complexity=None):
    return [sched.get_batch_size(depth, complexity) for _ in range(n)]


def test_blend_sequences():
    assert AdaptiveBatchScheduler().get_batch_size(0) == 1
    seq = _calls(AdaptiveBatchScheduler(), 50, 40)
    assert seq[:12] == [5, 9, 13, 16, 19, 22, 24, 26, 28, 30, 32, 33]
    assert set(seq[19:]) == {41}
    seq = _calls(AdaptiveBatchScheduler(), 200, 80)
    assert seq[:8] == [10, 19, 27, 34, 40, 46, 51, 55] and seq[-1] == 91
    down = AdaptiveBatchScheduler()
    down.current_batch_size = 100
    seq = _calls(down, 50, 60)
    assert seq[:10] == [95, 90, 86, 82, 78, 75, 72, 69, 67, 65] and seq[-1] == 50 and 49 not in seq
    for depth in range(1, 10):
        assert _calls(AdaptiveBatchScheduler(), depth, 5) == [1] * 5
    assert AdaptiveBatchScheduler().get_batch_size(queue_depth=50, circuit_complexity=100) == 2
    assert AdaptiveBatchScheduler(learning_rate=2.0).get_batch_size(200) == 199
    assert AdaptiveBatchScheduler(min_batch_size=20, max_batch_size=10).get_batch_size(5) >= 20
    assert AdaptiveBatchScheduler(min_batch_size=3).get_batch_size(-4) == 3


@pytest.mark.parametrize("kwargs, depth, complexity, expected", [
    ({}, 3, None, 2), ({}, 9, None, 2), ({}, 10, None, 10), ({}, 49, None, 49), ({}, 50, None, 50),
    ({}, 150, None, 100), ({}, 200, None, 100), ({}, 50, 100, 18), ({"max_batch_size": 31}, 20, None, 15),
    ({}, 50, 0, 50), ({}, 10, -50, 16),
])
def test_learning_rate_one_gives_the_target(kwargs, depth, complexity, expected):
    assert AdaptiveBatchScheduler(learning_rate=1.0, **kwargs).get_batch_size(depth, complexity) == expected


@pytest.mark.parametrize("latency, records, results", [
    (40.0, 11, (60, 100)), (151.0, 11, (40, 80)), (150.0, 11, (50, 100)), (50.0, 11, (50, 100)),
    (151.0, 10, (50, 100)), (40.0, 10, (50, 100)),
])
def test_latency_rule(latency, records, results):
    got = []
    for depth in (50, 100):
        sched = AdaptiveBatchScheduler(learning_rate=1.0)
        for _ in range(records):
            sched.record_execution(10, latency)
        got.append(sched.get_batch_size(depth))
    assert tuple(got) == results


def test_statistics_history_and_reset():
    sched = AdaptiveBatchScheduler()
    assert sched.stats() == {"total_batches": 0, "total_circuits": 0, "avg_throughput": 0, "current_batch_size": 1}
    sched.record_execution(batch_size=10, latency_ms=50.0)
    assert sched.stats() == {"total_batches": 1, "total_circuits": 10, "total_time_sec": 0.05,
                             "avg_throughput": 200.0, "current_batch_size": 1, "recent_avg_latency_ms": 50.0,
                             "recent_avg_throughput": 200.0, "history_size": 1}
    assert list(sched.history[0]) == ["batch_size", "latency_ms", "circuit_complexity", "timestamp", "throughput"]
    with pytest.raises(ValueError, match="latency_ms"):
        sched.record_execution(batch_size=10, latency_ms=0.0)
    assert sched.stats()["total_batches"] == 1 and len(sched.history) == 1

    long = AdaptiveBatchScheduler()
    for i in range(150):
        long.record_execution(1, float(i + 1))
    stats = long.stats()
    assert (stats["history_size"], stats["total_batches"]) == (100, 150)
    assert stats["recent_avg_latency_ms"] == sum(range(131, 151)) / 20
    held = long.history
    long.get_batch_size(60)
    long.reset()
    assert long.history is held and held.maxlen == 100 and len(held) == 0
    assert (long.current_batch_size, long.total_batches, long.total_circuits, long.total_time_ms) == (1, 0, 0, 0)
    assert long.stats() == {"total_batches": 0, "total_circuits": 0, "avg_throughput": 0, "current_batch_size": 1}

    none_kept = AdaptiveBatchScheduler(history_size=0)
    none_kept.record_execution(5, 10.0)
    assert none_kept.total_batches == 1 and none_kept.stats()["total_batches"] == 0
    with pytest.raises(ValueError):
        AdaptiveBatchScheduler(history_size=-1)


def test_argument_errors_change_nothing():
    sched = AdaptiveBatchScheduler()
    with pytest.raises(TypeError, match=r"^Argument 'circuit_complexity' has incorrect type \(expected float, got str\)$"):
        sched.get_batch_size(50, "100")
    with pytest.raises(TypeError, match=r"^Argument 'queue_depth' has incorrect type \(expected int, got str\)$"):
        sched.get_batch_size("50")
    with pytest.raises(ValueError, match="circuit_complexity"):
        sched.get_batch_size(50, float("nan"))
    assert sched.current_batch_size == 1
    assert sched.get_batch_size(50, 100) == 2


@pytest.mark.parametrize("call, error", [
    (lambda s: s.get_batch_size(500, -1e6), None),
    (lambda s: s.get_batch_size(100, math.nan), "Argument 'circuit_complexity' must be a number or ±inf, got nan"),
    (lambda s: s.record_execution(4, 0.0), "Argument 'latency_ms' must not be 0"),
    (lambda s: s.record_execution(4, math.nan), "Argument 'latency_ms' must be a finite number, got nan"),
    (lambda s: s.record_execution(4, -math.inf), "Argument 'latency_ms' must be a finite number, got -inf"),
])
def test_edges_are_refused_by_name_or_clamped(call, error):
    sched = AdaptiveBatchScheduler()
    if error is None:
        # A factor that overflows is the largest size there is: the clamp makes it max_batch_size.
        assert call(sched) == 10 == int(0.9 * 1 + 0.1 * 100)
        return
    with pytest.raises(ValueError, match=re.escape(error)):
        call(sched)
    assert (sched.current_batch_size, sched.total_batches, len(sched.history)) == (1, 0, 0)


@pytest.mark.parametrize("kwargs, depth, complexity, expected", [
    ({}, 500, -1e6, 100), ({}, 500, -math.inf, 100), ({}, 500, math.inf, 1), ({}, 0, -math.inf, 100),
    ({"min_batch_size": 0}, 0, -math.inf, 0), ({"min_batch_size": 3}, -4, -1e6, 3),
])
def test_overflowing_complexity_factors_meet_the_clamp(kwargs, depth, complexity, expected):
    sched = AdaptiveBatchScheduler(learning_rate=1.0, **kwargs)
    for _ in range(11):
        sched.record_execution(1, 10.0)  # fast batches: the latency rule scales the size up too
    assert sched.get_batch_size(depth, complexity) == expected


def test_complexity_estimate():
    est = CircuitComplexityEstimator()
    q = cirq.LineQubit.range(3)
    assert est.estimate(cirq.Circuit([cirq.H(q[0]), cirq.H(q[1]), cirq.CNOT(q[0], q[1]), cirq.CNOT(q[1], q[2])])) == 44.0
    assert est.estimate(cirq.Circuit(cirq.X(q[0]))) == 1.0
    assert est.estimate(cirq.Circuit()) == 0.0
    # Cirq writes rotations as "Rx(...)": priced by "Rx", which is not "RX".
    assert est.estimate(cirq.Circuit(cirq.rx(0.3)(q[0]))) == 5.0
    assert est.estimate(cirq.Circuit(cirq.CCX(*q))) == 50 * math.log2(4)  # Cirq names it TOFFOLI
    assert est.estimate(object()) == 50.0
    est.gate_costs["Rx"] = 7
    assert est.estimate(cirq.Circuit(cirq.rx(0.3)(q[0]))) == 7.0
    assert "Rx" not in CircuitComplexityEstimator().gate_costs  # each estimator owns its table
