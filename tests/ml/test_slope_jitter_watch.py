import logging

import numpy as np
import pytest

from tarnvale.ml.slope_jitter_watch import GradientStatistics, SlopeJitterWatch

LOGGER = "tarnvale.ml.slope_jitter_watch"


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def test_statistics_of_one_gradient(warnings):
    watch = SlopeJitterWatch()
    stats = watch.update(np.array([1.0, 2.0, 3.0, 4.0]), step=7.9)
    assert stats == GradientStatistics(step=7, gradient_norm=np.sqrt(30), gradient_variance=1.25, gradient_snr=0.0,
                                       gradient_max=4.0, gradient_min=1.0, mean_gradient_magnitude=2.5)
    assert warnings() == ["Step 7: High gradient variance (1.250). Consider adaptive measurement or more shots."]
    assert watch.stats_history == [stats]


@pytest.mark.parametrize("gradients, expected", [
    ([[1.0, 0.0], [3.0, 0.0]], (2 / (1 + 1e-8) + 0) / 2),
    ([[1.0, -2.0], [1.0, -2.0]], 1.5e8),
])
def test_snr_examples(gradients, expected):
    watch = SlopeJitterWatch(window_size=5, compute_snr_window=2)
    first = watch.update(np.array(gradients[0]), 0)
    second = watch.update(np.array(gradients[1]), 1)
    assert first.gradient_snr == 0.0
    assert second.gradient_snr == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("gradient, lines", [
    (np.array([0.0, 0.0]), ["Step 3: Very small gradient norm (0.00e+00). Possible barren plateau!"]),
    (np.array([1e-7]), ["Step 3: Very small gradient norm (1.00e-07). Possible barren plateau!"]),
    (np.array([1e-6]), []),  # a norm of exactly 1e-6
    (np.array([1.0, -1.0]), []),  # a variance of exactly 1.0
])
def test_fixed_warning_thresholds(warnings, gradient, lines):
    SlopeJitterWatch().update(gradient, 3)
    assert warnings() == lines


def test_low_snr_warning_after_the_warm_up(warnings):
    watch = SlopeJitterWatch(window_size=3, compute_snr_window=2)
    watch.update(np.array([0.1]), 1)
    stats = watch.update(np.array([-0.05]), 2)  # |mean| 0.025 over std 0.075: SNR 1/3
    assert stats.gradient_snr == pytest.approx(1 / 3, rel=1e-6)
    assert warnings() == ["Step 2: Low gradient SNR (0.333). Training may be unstable. Consider increasing SPSA "
                          "samples."]
    above = SlopeJitterWatch(window_size=3, compute_snr_window=2)
    above.update(np.array([0.1]), 1)
    assert above.update(np.array([-0.03]), 2).gradient_snr == pytest.approx(0.035 / 0.065)
    assert len(warnings()) == 1


def test_warm_up_windows_copies_and_reset(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    watch = SlopeJitterWatch()
    rng = np.random.default_rng(0)
    snrs = [watch.update(rng.normal(size=3), step).gradient_snr for step in range(150)]
    assert snrs[:9] == [0.0] * 9 and snrs[9] > 0
    assert (len(watch.gradient_history), len(watch.stats_history)) == (100, 150)
    assert watch.get_summary()["total_steps"] == 150

    gradient = np.array([1.0, 2.0, 3.0])
    watch.update(gradient, 150)
    gradient[0] = 99.0
    np.testing.assert_array_equal(watch.gradient_history[-1], [1.0, 2.0, 3.0])
    # Gradients of another shape cannot join the SNR window: the update fails and records nothing.
    with pytest.raises(ValueError):
        watch.update(np.array([1.0, 2.0]), 151)
    assert len(watch.stats_history) == 151

    watch.reset()
    assert (len(watch.gradient_history), watch.stats_history, watch.window_size) == (0, [], 100)
    assert watch.get_summary() == {"total_steps": 0}
    assert watch.update(np.array([1.0, 2.0, 3.0]), 0).gradient_snr == 0.0
    assert watch.get_summary()["total_steps"] == 1
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert messages == ["Initialized SlopeJitterWatch: window_size=100, snr_window=10", "Reset SlopeJitterWatch"]


def test_window_sizes():
    SlopeJitterWatch(window_size=10, compute_snr_window=10)
    with pytest.raises(ValueError, match=r"^compute_snr_window \(11\) must be <= window_size \(10\)$"):
        SlopeJitterWatch(window_size=10, compute_snr_window=11)
    with pytest.raises(TypeError, match="window_size"):
        SlopeJitterWatch(window_size="10")


def test_recent_averages_and_summary():
    watch = SlopeJitterWatch()
    assert watch.get_recent_statistics() == {}
    for step, g in enumerate(([1.0, 3.0], [2.0, 2.0], [0.0, 4.0])):
        watch.update(np.array(g), step)
    recent = watch.get_recent_statistics()
    assert list(recent) == ["avg_gradient_norm", "avg_gradient_variance", "avg_gradient_snr",
                            "avg_gradient_magnitude", "n_steps"]
    assert recent["n_steps"] == 3
    assert recent["avg_gradient_variance"] == pytest.approx((1 + 0 + 4) / 3)
    assert recent["avg_gradient_magnitude"] == pytest.approx(2.0)
    assert watch.get_recent_statistics(n_steps=1.5)["n_steps"] == 1
    summary = watch.get_summary()
    norms = [np.sqrt(10), np.sqrt(8), 4.0]
    assert summary == pytest.approx({"total_steps": 3, "mean_gradient_norm": np.mean(norms),
                                     "std_gradient_norm": np.std(norms), "mean_variance": 5 / 3, "mean_snr": 0.0,
                                     "min_gradient_norm": np.sqrt(8), "max_gradient_norm": 4.0})
    assert list(summary) == ["total_steps", "mean_gradient_norm", "std_gradient_norm", "mean_variance", "mean_snr",
                             "min_gradient_norm", "max_gradient_norm"]


def test_sample_advice():
    empty = SlopeJitterWatch()
    assert not empty.should_increase_samples() and not empty.should_decrease_samples()

    warm = SlopeJitterWatch(window_size=10, compute_snr_window=10)
    for step in range(9):
        warm.update(np.array([0.1, 0.1]), step)
    assert not warm.should_increase_samples() and not warm.should_decrease_samples(snr_threshold=0)
    warm.update(np.array([0.1, 0.1]), 9)  # constant gradients: a huge SNR, averaged with nine zeros
    assert warm.should_decrease_samples()
    assert not warm.should_increase_samples()

    low = SlopeJitterWatch(window_size=10, compute_snr_window=10)
    low.stats_history = [GradientStatistics(i, 1.0, 0.0, 2.0 if i == 9 else 0.0, 1, 1, 1) for i in range(10)]
    assert low.get_recent_statistics()["avg_gradient_snr"] == pytest.approx(0.2)
    assert low.should_increase_samples()

    noisy = SlopeJitterWatch()
    noisy.update(np.array([-2.0, 2.0]), 0)
    assert noisy.should_increase_samples() and not noisy.should_decrease_samples()


def test_plateau(warnings):
    watch = SlopeJitterWatch()
    for step in range(19):
        watch.update(np.array([1e-5]), step)
    assert not watch.detect_plateau()
    watch.update(np.array([1e-5]), 19)
    assert watch.detect_plateau()
    assert warnings()[-1] == "Training plateau detected: gradient norm < 0.0001 for 20 consecutive steps"
    assert watch.detect_plateau(window=5, threshold=1e-4 / 5)
    assert warnings()[-1] == "Training plateau detected: gradient norm < 2e-05 for 5 consecutive steps"
    watch.update(np.array([1e-4]), 20)
    assert not watch.detect_plateau()
    assert watch.detect_plateau(window=1, threshold=1)
    assert warnings()[-1] == "Training plateau detected: gradient norm < 1.0 for 1 consecutive steps"
