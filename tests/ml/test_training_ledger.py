import json
import logging
import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tarnvale.ml.training_ledger import (
    MetricEntry,
    MetricHistory,
    MetricsAnalyzer,
    TrainingLedger,
    create_training_ledger,
)

LOGGER = "tarnvale.ml.training_ledger"


def _ledger(**metrics):
    ledger = TrainingLedger()
    for name, values in metrics.items():
        for v in values:
            ledger.add_metric(name, v)
    return ledger


def test_history_steps_queries_and_statistics():
    h = MetricHistory("loss")
    h.add(0.5)
    h.add(0.4)
    assert (h.steps, h.get_latest(), h.get_all()) == ([0, 1], 0.4, [0.5, 0.4])
    h.get_all().append(9.0)
    assert len(h) == 2

    stepped = MetricHistory("x")
    stepped.add(1.0, step=100)
    stepped.add(2.0)  # continues from the previous step
    stepped.add(3.0, step=2.9, timestamp=12)
    stepped.add(4.0, step=5)
    stepped.add(5.0, step=5)
    assert stepped.steps == [100, 101, 2, 5, 5]
    assert stepped.timestamps[2] == 12.0
    assert stepped.get_at_step(5) == 4.0 and stepped.get_at_step(7) is None
    assert stepped.get_range(5, 5) == [(5, 4.0), (5, 5.0)]
    assert stepped.get_range(5, 1) == []
    assert stepped.get_range(0, 101) == [(100, 1.0), (101, 2.0), (2, 3.0), (5, 4.0), (5, 5.0)]

    stats = MetricHistory("s")
    for v in [1, 2, 3, 4]:
        stats.add(v)
    assert stats.get_statistics() == {
        "count": 4, "mean": 2.5, "std": math.sqrt(1.25), "min": 1.0, "max": 4.0, "median": 2.5, "latest": 4.0
    }
    assert list(stats.get_statistics()) == ["count", "mean", "std", "min", "max", "median", "latest"]
    stats.clear()
    assert (len(stats), stats.get_latest(), stats.get_statistics()) == (0, None, {})
    with pytest.raises(TypeError, match="Argument 'name'"):
        MetricHistory(None)
    with pytest.raises(TypeError):
        h.add("1.0")
    assert len(h) == 2
    assert MetricEntry("a", 1.0).metadata == {} and MetricEntry("a", 1.0).metadata is not MetricEntry("a", 1.0).metadata


def test_ledger_cap_cache_and_lines(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        ledger = TrainingLedger(history_limit=3)
        for v in range(5):
            ledger.add_metric("loss", v, metadata={"k": 1})
        ledger.reset_metric("nope")
        ledger.reset_metric("loss")
        ledger.reset_all()
    assert [r.message for r in caplog.records] == [
        "TrainingLedger initialized", "Reset metric: loss", "Reset all metrics"
    ]
    capped = TrainingLedger(history_limit=3)
    for v in range(5):
        capped.add_metric("loss", v)
    assert capped.get_history("loss").steps == [2, 3, 4]
    assert capped.get_all_values("loss") == [2.0, 3.0, 4.0]
    with pytest.raises(TypeError, match="Argument 'metadata'"):
        capped.add_metric("loss", 1.0, metadata=[1])
    assert len(capped.get_history("loss")) == 3

    unlimited = TrainingLedger(history_limit=-1)
    for v in range(50):
        unlimited.add_metric("x", v)
    assert len(unlimited.get_history("x")) == 50

    ledger = TrainingLedger()
    ledger.add_metric("loss", 1)
    assert ledger.get_latest("loss") == 1.0 and type(ledger.get_latest("loss")) is float
    first = ledger.get_statistics("loss")
    assert ledger.get_statistics("loss") is first
    ledger.add_metric("loss", 2.0)
    second = ledger.get_statistics("loss")
    assert second is not first and second["count"] == 2
    assert ledger.get_statistics("never") == {} and "never" not in ledger._stats_cache
    ledger.auto_compute_stats = False
    assert ledger.get_statistics("loss") is not ledger.get_statistics("loss")
    assert repr(ledger) == "TrainingLedger(1 metrics, 2 entries)"
    assert repr(TrainingLedger()) == "TrainingLedger(0 metrics, 0 entries)"


def test_compare_best_improvement():
    ledger = _ledger(a=[1, 2, 3], b=[2, 4, 6], c=[2, 4])
    cmp = ledger.compare_metrics("a", "b")
    assert list(cmp) == ["mean_diff", "std_diff", "correlation"]
    assert cmp["mean_diff"] == -2.0
    assert cmp["std_diff"] == pytest.approx(-math.sqrt(2 / 3), rel=1e-15)
    assert cmp["correlation"] == pytest.approx(1.0)
    assert ledger.compare_metrics("a", "c")["correlation"] is None
    assert ledger.compare_metrics("a", "zzz") == {}
    ledger.add_metric("k", 5.0)
    ledger.add_metric("k2", 5.0)
    assert math.isnan(ledger._compute_correlation("k", "k2"))
    ledger.reset_metric("b")
    assert ledger.compare_metrics("a", "b") == {}

    best = _ledger(m=[0.5, 0.3, 0.4])
    assert [best.get_best_value("m", mode) for mode in ("min", "max", "MIN")] == [0.3, 0.5, 0.5]
    assert best.get_best_value("none") is None

    falling = _ledger(m=list(range(20, 0, -1)))
    rising = _ledger(m=list(range(1, 21)))
    fifteen = _ledger(m=list(range(1, 16)))
    assert falling.get_improvement("m", 10) == 10.0
    assert rising.get_improvement("m", 10) == -10.0
    assert fifteen.get_improvement("m", 10) == np.mean([1, 2, 3, 4, 5]) - np.mean(range(6, 16))
    assert _ledger(m=list(range(9))).get_improvement("m") is None
    # Nothing earlier to compare with.
    assert _ledger(m=list(range(10))).get_improvement("m", 10) is None
    assert _ledger(m=list(range(10))).get_improvement("m", 0) is None


def test_add_metrics_and_factory():
    ledger = TrainingLedger()
    with pytest.raises(TypeError):
        ledger.add_metrics({"a": 1.0, "b": "bad", "c": 3.0}, step=4)
    assert ledger.get_all_metrics() == ["a"]
    with pytest.raises(TypeError, match="Argument 'metrics'"):
        ledger.add_metrics([("a", 1.0)])
    assert create_training_ledger(history_limit=1000).history_limit == 1000
    with pytest.raises(TypeError):
        create_training_ledger(True)


def test_dict_form_round_trip_and_import(caplog):
    ledger = TrainingLedger(history_limit=10)
    for i in range(12):
        ledger.add_metrics({"loss": 1.0 / (i + 1), "acc": i / 12}, step=i * 2)
    ledger.add_metric("loss", 0.01)
    ledger.add_metric("empty", 1.0)
    ledger.reset_metric("empty")
    exported = ledger.export_to_dict()
    assert exported["empty"] == {"values": [], "steps": [], "timestamps": [], "statistics": {}}
    assert exported["loss"]["values"] is ledger.get_history("loss").values
    restored = TrainingLedger(history_limit=10)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored.import_from_dict(json.loads(json.dumps(exported)))
    assert caplog.records[-1].message == "Imported 3 metrics"
    assert restored.get_all_metrics() == ledger.get_all_metrics()
    for name in ledger.get_all_metrics():
        a, b = ledger.get_history(name), restored.get_history(name)
        assert (a.values, a.steps, a.timestamps) == (b.values, b.steps, b.timestamps)
        assert restored.get_statistics(name) == ledger.get_statistics(name)
    assert restored.get_history("loss").steps[-1] == 23

    big = TrainingLedger(history_limit=10)
    big.add_metric("m", 0.0)
    big.get_statistics("m")
    big.import_from_dict({"m": {"values": [float(v) for v in range(50)], "steps": list(range(50)),
                                "timestamps": [0.0] * 50, "statistics": {"count": -1}}})
    assert big.get_statistics("m")["count"] == 50
    big.add_metric("m", 99.0)
    assert len(big.get_history("m")) == 10
    assert big.get_history("m").steps[-1] == 50

    with pytest.raises(TypeError, match="Argument 'data'"):
        big.import_from_dict([])
    with pytest.raises(KeyError):
        big.import_from_dict({"ok": {"values": [], "steps": [], "timestamps": []}, "bad": {"values": []}})
    assert "ok" in big.histories and "bad" not in big.histories


@pytest.mark.parametrize(
    "values, window, expected",
    [
        (list(np.linspace(1.0, 0.1, 10)), 10, "improving"),
        (list(np.linspace(0.1, 1.0, 10)), 10, "degrading"),
        ([0.5] * 10, 10, "stable"),
        ([0.0005 * i for i in range(10)], 10, "stable"),
        ([0.002 * i for i in range(10)], 10, "degrading"),
        (list(range(9)), 10, "insufficient_data"),
        ([9, 8, 7, 6, 5, 1, 2, 3, 4, 5], 5, "degrading"),
        ([1.0, 2.0, 3.0], 1, "insufficient_data"),
        ([1.0, 2.0, 3.0], 0, "insufficient_data"),
    ],
)
def test_trend(values, window, expected):
    analyzer = MetricsAnalyzer(_ledger(m=values))
    assert analyzer.detect_trend("m", window) == expected


def test_overfitting_and_convergence():
    ledger = _ledger(train=[0.25], val=[0.5], val2=[0.375], same=[0.25])
    a = MetricsAnalyzer(ledger)
    assert a.detect_overfitting("train", "val") is True
    assert a.detect_overfitting("val", "val") is False
    assert a.detect_overfitting("train", "val2", 0.125) is False
    assert a.detect_overfitting("train", "unknown") is False
    with pytest.raises(TypeError):
        a.detect_overfitting("train", None)

    assert MetricsAnalyzer(_ledger(m=[1.0] * 19)).get_convergence_status("m") == {
        "converged": False, "reason": "insufficient_data"
    }
    assert MetricsAnalyzer(_ledger(m=[0.5] * 20)).get_convergence_status("m") == {
        "converged": True, "variance": 0.0, "trend": "stable", "recent_mean": 0.5
    }
    report = MetricsAnalyzer(_ledger(m=[0, 1] * 10)).get_convergence_status("m")
    assert (report["converged"], report["variance"]) == (False, 0.25)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("values, mode, best", [
    ([1.0, 0.5, NAN, 0.7], "min", 0.5),        # the reported reproducer: NaN was the best for good
    ([1.0, 0.5, NAN, 0.7], "max", 1.0),
    ([NAN, 0.3, 0.4], "min", 0.3),
    ([NAN, 0.3, 0.4], "avg", 0.4),             # any other mode reads as "max"
    ([NAN, NAN], "min", None),
    ([NAN, -INF, 2.0], "min", -INF),
    ([0.5, INF, NAN], "max", INF),
])
def test_best_value_skips_nan(values, mode, best):
    ledger = TrainingLedger()
    for value in values:
        ledger.add_metric("loss", value)
    assert ledger.get_best_value("loss", mode) == best


@settings(max_examples=200)
@given(st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=1, max_size=12),
       st.sampled_from(["min", "max"]))
def test_best_value_is_the_best_number_whatever_the_nan_pattern(values, mode):
    ledger = TrainingLedger()
    for value in values:
        ledger.add_metric("m", value)
    numbers = [v for v in values if not math.isnan(v)]
    expected = (min(numbers) if mode == "min" else max(numbers)) if numbers else None
    assert ledger.get_best_value("m", mode) == expected
