import logging
import math
import warnings

import numpy as np
import pytest
import torch
from hypothesis import given, settings, strategies as st

from tarnvale.ml.patience_halt import ConvergenceDetector, PatienceHalt, create_patience_halt

LOGGER = "tarnvale.ml.patience_halt"


def _feed(halt, values, start=1):
    return [halt.should_stop(start + i, v) for i, v in enumerate(values)]


@pytest.mark.parametrize(
    "kwargs, best, value, improves",
    [
        (dict(mode="min", min_delta=0.25), 1.0, 0.75, False),
        (dict(mode="min", min_delta=0.25), 1.0, 0.74, True),
        (dict(mode="max", min_delta=0.25), 0.5, 0.75, False),
        (dict(mode="max", min_delta=0.25), 0.5, 0.76, True),
        (dict(mode="min"), 1.0, 1.0, False),
        (dict(mode="min"), 1.0, float("nan"), False),
        (dict(mode="max"), None, -1e300, True),
    ],
)
def test_improvement_is_strict(kwargs, best, value, improves):
    halt = PatienceHalt(**kwargs)
    if best is not None:
        halt.best_value = best
    assert halt._is_improvement(value) is improves


def test_patience_run_is_not_latched(caplog):
    halt = PatienceHalt(patience=3)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        answers = _feed(halt, [0.123456789, 0.2, 0.2, 0.2, 0.2])
    assert answers == [False, False, False, True, True]
    assert (halt.wait, halt.stopped_epoch, halt.best_epoch) == (4, 5, 1)
    assert [r.message for r in caplog.records][:5] == [
        "Epoch 1: min improved to 0.123457",
        "Epoch 2: No improvement for 1 epochs (patience: 3)",
        "Epoch 3: No improvement for 2 epochs (patience: 3)",
        "Epoch 4: No improvement for 3 epochs (patience: 3)",
        "Patience halt triggered at epoch 4. Best epoch: 1 with value: 0.123457",
    ]
    assert halt.should_stop(6, 0.01) is False and halt.wait == 0

    zero = PatienceHalt(patience=0)
    assert _feed(zero, [3.0, 2.0, 2.0]) == [False, False, True]
    nan = PatienceHalt(patience=2)
    assert _feed(nan, [float("nan"), float("nan")]) == [False, True]
    assert nan.best_value == math.inf


def test_baseline_is_a_bar(caplog):
    halt = PatienceHalt(patience=3, baseline=0.5)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        answers = _feed(halt, [0.6, 0.55, 0.52])
    assert answers == [False, False, True]
    assert (halt.best_value, halt.best_epoch) == (0.5, 0)
    assert caplog.records[-1].message.endswith("with value: 0.500000")
    assert PatienceHalt(mode="max", baseline=2).best_value == 2.0
    never = PatienceHalt(patience=1, mode="max")
    never.should_stop(1, float("nan"))
    assert never.best_value == -math.inf and never.wait == 1


def test_weights_reset_and_state(caplog):
    weights = [1.0, 2.0]
    halt = PatienceHalt(patience=2, baseline=None)
    halt.should_stop(1, 1.0, weights)
    halt.should_stop(2, 0.5)  # improving without weights keeps the kept object
    assert halt.get_best_weights() is weights
    weights.append(3.0)
    assert halt.best_weights == [1.0, 2.0, 3.0]
    off = PatienceHalt(restore_best_weights=False)
    off.should_stop(1, 1.0, weights)
    assert off.get_best_weights() is None
    _feed(halt, [0.9, 0.9], start=3)
    halt.reset()
    assert halt.get_state() == {"wait": 0, "stopped_epoch": 0, "best_epoch": 0, "best_value": math.inf,
                                "patience": 2, "min_delta": 0.0, "mode": "min"}
    assert halt.best_weights is None and halt.monitor_op is np.less
    assert PatienceHalt(mode="max").monitor_op is np.greater
    assert list(PatienceHalt().get_state()) == ["wait", "stopped_epoch", "best_epoch", "best_value", "patience",
                                                 "min_delta", "mode"]
    assert PatienceHalt(patience=5.9).patience == 5

    with caplog.at_level(logging.INFO, logger=LOGGER):
        caplog.clear()
        quiet = PatienceHalt(patience=1, verbose=False)
        _feed(quiet, [1.0, 2.0, 3.0])
        quiet.reset()
    assert [r.message for r in caplog.records] == ["Initialized PatienceHalt: patience=1, min_delta=0.0, mode=min"]


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: PatienceHalt(mode="MAX"), ValueError, "Mode must be 'min' or 'max', got: MAX"),
        (lambda: PatienceHalt(patience=-1, mode="x"), ValueError, "Mode must be 'min' or 'max', got: x"),
        (lambda: PatienceHalt(patience=-1), ValueError, "Patience must be non-negative, got: -1"),
        (lambda: PatienceHalt(patience=-1, min_delta=-1), ValueError, "Patience must be non-negative, got: -1"),
        (lambda: PatienceHalt(min_delta=-0.5), ValueError, "min_delta must be non-negative, got: -0.5"),
        (lambda: PatienceHalt(patience="3"), TypeError, "Argument 'patience' has incorrect type (expected int, got str)"),
        (lambda: PatienceHalt(mode=1), TypeError, "Argument 'mode' has incorrect type (expected str, got int)"),
        # NaN settings make every comparison false: the halt stopped an improving run, the detector
        # never saw a plateau. Infinite ones are no margin or bar either.
        (lambda: PatienceHalt(min_delta=math.nan), ValueError, "Argument 'min_delta' must be a finite number, got nan"),
        (lambda: PatienceHalt(min_delta=math.inf), ValueError, "Argument 'min_delta' must be a finite number, got inf"),
        (lambda: PatienceHalt(baseline=math.nan), ValueError, "Argument 'baseline' must be a finite number, got nan"),
        (lambda: PatienceHalt(mode="max", baseline=-math.inf), ValueError,
         "Argument 'baseline' must be a finite number, got -inf"),
        (lambda: ConvergenceDetector(plateau_threshold=math.nan), ValueError,
         "Argument 'plateau_threshold' must be a finite number, got nan"),
        (lambda: ConvergenceDetector(divergence_threshold=math.inf), ValueError,
         "Argument 'divergence_threshold' must be a finite number, got inf"),
        (lambda: ConvergenceDetector().is_oscillating(math.nan), ValueError,
         "Argument 'oscillation_threshold' must be a finite number, got nan"),
        (lambda: ConvergenceDetector(window_size=1), ValueError, "window_size must be at least 2, got: 1"),
        (lambda: ConvergenceDetector(mode="avg", window_size=1), ValueError, "Mode must be 'min' or 'max', got: avg"),
        (lambda: create_patience_halt("Patience"), ValueError,
         "Unsupported strategy: Patience. Use 'patience' or 'convergence'"),
    ],
)
def test_construction_errors(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("number", [torch.tensor, np.float32, np.array], ids=["0-d tensor", "float32", "0-d array"])
def test_metrics_are_read_as_the_numbers_they_hold(number):
    # A loss is often a 0-d tensor; it was refused as no float.
    values = [1.0, 0.5, 0.5, 0.25, 0.25, 0.25]
    halt, plain = PatienceHalt(patience=2, verbose=False), PatienceHalt(patience=2, verbose=False)
    assert _feed(halt, [number(v) for v in values]) == _feed(plain, values) == [False, False, False, False, False, True]
    assert halt.get_state() == plain.get_state() and type(halt.best_value) is float
    detector = _detector([number(v) for v in values], window_size=3)
    assert detector.get_statistics() == _detector(values, window_size=3).get_statistics()
    assert all(type(v) is float for v in detector.history)


def _detector(values, **kwargs):
    det = ConvergenceDetector(**kwargs)
    for i, v in enumerate(values):
        det.update(i, v)
    return det


def test_detector_before_a_full_window():
    det = _detector([1.0] * 9)
    assert (det.has_plateaued(), det.is_diverging(), det.is_oscillating()) == (False, False, False)
    assert det.get_trend_direction() == "insufficient_data"
    assert det.get_statistics() == {"status": "insufficient_data", "samples": 9, "required": 10}
    assert ConvergenceDetector().get_statistics() == {"status": "insufficient_data", "samples": 0, "required": 10}
    det.update(9, 1.0)
    assert det.has_plateaued() is True


@pytest.mark.parametrize(
    "values, kwargs, plateau, diverging, oscillating, direction",
    [
        ([5.0] * 10, {}, True, False, False, "stable"),
        ([0.0] * 10, {}, True, False, False, "stable"),
        (list(range(10)), {}, False, True, False, "degrading"),
        (list(range(10)), {"mode": "max"}, False, False, False, "improving"),
        ([1, 2] * 5, {}, False, False, True, "degrading"),
        ([5.0] * 10, {"plateau_threshold": 0}, False, False, False, "degrading"),
        ([5.0] * 10, {"plateau_threshold": 0, "mode": "max"}, False, False, False, "degrading"),
        ([1.0, 2.0], {"window_size": 2}, False, True, False, "degrading"),
    ],
)
def test_judgements(values, kwargs, plateau, diverging, oscillating, direction):
    det = _detector(values, **kwargs)
    assert (det.has_plateaued(), det.is_diverging(), det.is_oscillating(), det.get_trend_direction()) == (
        plateau, diverging, oscillating, direction)


def test_oscillation_threshold_is_strict_and_counts_flats():
    det = _detector([1, 2] * 5)
    assert det.is_oscillating(1.0) is False
    flat = _detector([0, 1, 1, 1, 1, 1, 1, 1, 1, 1])
    # rising then flat is one change out of eight
    assert flat.is_oscillating(0.1) is True and flat.is_oscillating(0.125) is False


def test_statistics_against_numpy_and_rolling_history():
    rng = np.random.default_rng(5)
    values = list(rng.normal(size=25))
    det = _detector(values, window_size=10)
    stats = det.get_statistics()
    window = np.array(values[-10:])
    assert stats["trend"] == pytest.approx(np.polyfit(np.arange(10), window, 1)[0], rel=1e-12, abs=1e-14)
    assert stats["std"] == np.std(window)
    assert stats["mean"] == float(np.mean(window))
    assert (stats["min"], stats["max"], stats["samples_analyzed"]) == (window.min(), window.max(), 10)
    assert list(stats) == ["current_value", "best_value", "mean", "std", "min", "max", "trend", "trend_direction",
                           "has_plateaued", "is_diverging", "is_oscillating", "samples_analyzed"]

    rising = _detector([float(v) for v in range(1, 41)], window_size=10)
    assert (len(rising.history), len(rising.epochs), rising.epochs[0]) == (30, 30, 10)
    assert (rising.get_statistics()["best_value"], rising.get_statistics()["current_value"]) == (11.0, 40.0)
    assert _detector(range(31)).history.__len__() == 30
    assert ConvergenceDetector()._calculate_trend([3.0]) == 0.0


def test_detector_lines(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        det = _detector(list(range(10)))
        det.get_statistics()
        det.get_statistics()
        det.reset()
        quiet = _detector(list(range(10)), verbose=False)
        quiet.get_statistics()
        quiet.reset()
    lines = [(r.levelno, r.message) for r in caplog.records]
    divergence = (logging.WARNING, "Divergence detected: trend=1.000000, threshold=0.1")
    assert lines == [
        (logging.INFO, "Initialized ConvergenceDetector: window_size=10, plateau_threshold=0.0001, mode=min"),
        divergence,
        divergence,
        (logging.INFO, "Convergence detector state reset"),
        (logging.INFO, "Initialized ConvergenceDetector: window_size=10, plateau_threshold=0.0001, mode=min"),
    ]
    assert det.history == [] and det.epochs == []
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        _detector([1, 2] * 5).is_oscillating()
        _detector([5.0] * 10).has_plateaued()
    assert [r.message for r in caplog.records][1::2] == [
        "Oscillation detected: ratio=1.00, changes=8/8", "Plateau detected: CV=0.000000 < threshold=0.0001"]


def test_factory():
    det = create_patience_halt("convergence", window_size=15)
    assert type(det) is ConvergenceDetector and det.window_size == 15
    assert type(create_patience_halt()) is PatienceHalt
    assert create_patience_halt(strategy="patience", patience=2).patience == 2
    with pytest.raises(TypeError):
        create_patience_halt("patience", window_size=5)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("values, mode, diverging", [
    ([1, 2, 4, 8, 16, 1e3, INF], "min", True),      # the reported blow-up
    ([1, 2, 4, 8, 16, 1e3, NAN], "min", True),
    ([5, 4, 3, 2, 1, 0.5, NAN], "max", True),
    ([5, 4, 3, NAN, 3, 3, 3], "min", True),          # NaN inside the window, not only last
    ([5, 4, 3, 2, 1, 0, -INF], "max", True),
    ([5, 4, 3, 2, 1, 0, -INF], "min", False),         # minus infinity is a loss going the right way
    ([1, 2, 3, 4, 5, 6, INF], "max", False),
    ([NAN, 1, 1, 1, 1, 1, 1], "min", False),          # the NaN has left the window of five
])
def test_non_finite_window_is_diverging(values, mode, diverging, recwarn):
    det = ConvergenceDetector(window_size=5, mode=mode, verbose=False)
    for epoch, value in enumerate(values):
        det.update(epoch, value)
    assert det.is_diverging() is diverging
    stats = det.get_statistics()
    assert stats["is_diverging"] is diverging
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


@settings(max_examples=200)
@given(st.lists(st.floats(allow_nan=True, allow_infinity=True, width=32), min_size=3, max_size=12),
       st.sampled_from(["min", "max"]), st.integers(2, 6))
def test_divergence_over_any_series(values, mode, window_size):
    det = ConvergenceDetector(window_size=window_size, mode=mode, verbose=False)
    for epoch, value in enumerate(values):
        det.update(epoch, value)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        stats = det.get_statistics()
        diverging = det.is_diverging()
    if len(values) < window_size:
        assert diverging is False
        return
    window = np.array(values[-window_size:])
    worst = INF if mode == "min" else -INF
    if np.isnan(window).any() or (window == worst).any():
        assert diverging is True
    elif np.isfinite(window).all() and np.abs(window).max() < 1e100:
        slope = np.polyfit(np.arange(window_size), window, 1)[0]
        # Away from the threshold by more than round-off in values of that size.
        if abs(abs(slope) - 0.1) > 1e-6 + 1e-9 * np.abs(window).max():
            assert diverging is bool(slope > 0.1 if mode == "min" else slope < -0.1)
    numbers = [v for v in det.history if not math.isnan(v)]
    if numbers:
        assert stats["best_value"] == (min(numbers) if mode == "min" else max(numbers))
