import logging

import numpy as np
import pytest

from tarnvale.ml.sample_count_planner import SampleCountPlanner

LOGGER = "tarnvale.ml.sample_count_planner"
HIGH = [np.array([3.0, 4.0]), np.array([0.0, 0.0])]
LOW = [np.array([1.0, 1.0]), np.array([1.0, 1.0])]


@pytest.mark.parametrize("epoch, total, gradients, expected", [
    (0, 10, None, 500), (2, 10, None, 500), (3, 10, None, 1000), (6, 10, None, 1000),
    (7, 10, None, 2000), (12, 10, None, 2000), (-1, 10, None, 500),
    (0, 0, None, 500), (1, 0, None, 2000),
    (5, 10, HIGH, 1500), (5, 10, LOW, 750), (0, 10, LOW, 500), (9, 10, HIGH, 2000),
    (8, 10, LOW, 1500), (0, 10, HIGH, 750), (5, 10, [], 1000), (5, 10, HIGH[:1], 1000),
])
def test_phase_table(epoch, total, gradients, expected):
    assert SampleCountPlanner().get_shots_for_batch(epoch, total, gradients) == expected


def test_debug_lines(caplog):
    planner = SampleCountPlanner()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        planner.get_shots_for_batch(0, 10)
        planner.get_shots_for_batch(1, 0)
        planner.get_shots_for_batch(5, 10, HIGH)
        planner.get_shots_for_batch(5, 10, LOW)
        SampleCountPlanner(min_shots=600.9, high_variance_multiplier=2).get_shots_for_batch(5, 10, HIGH)
    assert [r.message for r in caplog.records] == [
        "Shot allocation: epoch 0/10 (progress=0.00%) → 500 shots",
        "Shot allocation: epoch 1/0 (progress=100.00%) → 2000 shots",
        "High gradient variance (2.5000) → increasing shots by 1.5x",
        "Shot allocation: epoch 5/10 (progress=50.00%) → 1500 shots",
        "Low gradient variance (0.0000) → decreasing shots by 0.75x",
        "Shot allocation: epoch 5/10 (progress=50.00%) → 750 shots",
        "Initialized sample count planner: shots 600-2000, base=1000",
        "High gradient variance (2.5000) → increasing shots by 2.0x",
        "Shot allocation: epoch 5/10 (progress=50.00%) → 2000 shots",
    ]


def test_stored_history_rule_and_window():
    planner = SampleCountPlanner()
    planner.update_gradient_history(HIGH[0])
    planner.update_gradient_history(HIGH[1])
    assert planner.get_shots_for_batch(5, 10) == 1000  # two stored gradients: no adjustment
    planner.update_gradient_history(np.array([1.0, 0.0]))
    assert planner.get_shots_for_batch(5, 10) == 1500
    assert planner.get_shots_for_batch(5, 10, []) == 1500
    assert planner.get_shots_for_batch(5, 10, LOW[:1]) == 1000  # one recent gradient wins over the store

    grads = [np.full(2, float(i)) for i in range(11)]
    planner = SampleCountPlanner()
    for g in grads[:10]:
        planner.update_gradient_history(g)
    assert len(planner.gradient_history) == 10
    planner.update_gradient_history(grads[10])
    assert [g[0] for g in planner.gradient_history] == [6.0, 7.0, 8.0, 9.0, 10.0]
    grads[10][:] = 99.0
    assert planner.gradient_history[-1][0] == 10.0

    one = SampleCountPlanner(variance_window=1)
    for g in HIGH + HIGH:
        one.update_gradient_history(g)
    assert one.get_shots_for_batch(5, 10) == 1000

    class Doubling(SampleCountPlanner):
        def _adjust_for_variance(self, base_shots, gradients):
            return base_shots * 2

    assert Doubling().get_shots_for_batch(5, 10, LOW) == 2000
    assert SampleCountPlanner(min_shots=2000, max_shots=500).get_shots_for_batch(0, 10) == 500


def test_statistics_and_reset():
    planner = SampleCountPlanner()
    assert planner.get_statistics() == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 0}
    for epoch, grads in [(0, None), (5, None), (5, LOW)]:
        planner.get_shots_for_batch(epoch, 10, grads)
    planner.update_gradient_history(np.array([3.0, 4.0]))
    stats = planner.get_statistics()
    assert stats == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 3,
                     "average_shots": 750.0, "current_shots": 750, "shot_range": (500, 1000),
                     "gradient_variance": 0.0, "gradient_mean_norm": 5.0}
    held = planner.shot_history
    planner.reset()
    assert held == [] and planner.get_statistics()["total_allocations"] == 0 and planner.base_shots == 1000


@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.get_shots_for_batch(0, 10, (1,)), TypeError,
     "Argument 'recent_gradients' has incorrect type (expected list, got tuple)"),
    (lambda p: p.get_shots_for_batch(0, 10, np.zeros(2)), TypeError,
     "Argument 'recent_gradients' has incorrect type (expected list, got ndarray)"),
    (lambda p: p.get_shots_for_batch("0", 10), TypeError, "Argument 'epoch' has incorrect type (expected int, got str)"),
    (lambda p: p._adjust_for_variance(10, None), TypeError,
     "Argument 'gradients' has incorrect type (expected list, got NoneType)"),
    (lambda p: SampleCountPlanner(variance_window=0), ValueError, "variance_window must be at least 1, got 0"),
])
def test_errors(call, error, message):
    planner = SampleCountPlanner()
    with pytest.raises(error) as info:
        call(planner)
    assert str(info.value) == message
    assert planner.shot_history == []
