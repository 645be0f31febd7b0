import logging

import pytest

from tarnvale.ml.schedulers import (
    CosineAnnealingLR,
    CyclicLR,
    ExponentialLR,
    LRScheduler,
    OneCycleLR,
    ReduceLROnPlateau,
    StepLR,
    WarmupScheduler,
    create_scheduler,
)

LOGGER = "tarnvale.ml.schedulers"


def _rates(make, indices):
    sched = make()
    return [sched.step(i) for i in indices]


@pytest.mark.parametrize(
    "make, indices, expected",
    [
        (lambda: StepLR(0.1, 30), [0, 29, 30, 60], [0.1, 0.1, 0.010000000000000002, 0.0010000000000000002]),
        (lambda: StepLR(0.1, 30), [-1], [0.1 * 0.1**-1]),
        (lambda: ExponentialLR(0.1), [0, 1, 10], [0.1, 0.095, 0.05987369392383787]),
        (lambda: CosineAnnealingLR(0.1, 100), [0, 50, 100, 150, 200], [0.1, 0.05, 0.0, 0.04999999999999999, 0.1]),
        (lambda: CyclicLR(0.001, 0.1, 500), [0, 250, 500, 750, 1000, 1500], [0.001, 0.0505, 0.1, 0.0505, 0.001, 0.1]),
        (lambda: CyclicLR(0.001, 0.1, 500, "triangular2"), [1500, 2000, 2500], [0.0505, 0.001, 0.025750000000000002]),
        (lambda: CyclicLR(0.001, 0.1, 500, "exp_range", 0.999), [500], [0.06103151554125729]),
        (lambda: CyclicLR(0.001, 0.1, 500, "exp_range"), [0, 250, 500, 750], [0.001, 0.0505, 0.1, 0.0505]),
        (lambda: OneCycleLR(0.1, 100), [0, 15, 30, 65, 100], [0.004, 0.052000000000000005, 0.1, 0.050005, 9.999999999996123e-06]),
        # Past the end the final rate is held instead of falling below zero.
        (lambda: OneCycleLR(0.1, 100), [101, 170, 10_000], [9.999999999996123e-06] * 3),
        (lambda: OneCycleLR(0.1, 3), [0], [0.1]),
        (lambda: WarmupScheduler(0.1, 10), [0, 4, 9, 10, 50], [0.01, 0.05, 0.1, 0.1, 0.1]),
    ],
)
def test_rates_are_exact(make, indices, expected):
    rates = _rates(make, indices)
    assert rates == expected
    assert all(type(r) is float for r in rates)


def test_one_cycle_phases_and_start_rate():
    sched = OneCycleLR(0.1, 100)
    assert (sched.get_lr(), sched.step_size_up, sched.step_size_down) == (0.004, 30, 70)
    assert OneCycleLR(0.1, 3).step_size_up == 0
    assert OneCycleLR(0.1, 10).step_size_up == 3
    assert OneCycleLR(0.1, 10, div_factor=0).initial_lr == float("inf")


@pytest.mark.parametrize(
    "kwargs, metrics, expected",
    [
        (dict(initial_lr=0.01, patience=2), [1.0, 1.0, 0.99995, 0.5], [0.01, 0.01, 0.001, 0.001]),
        (dict(initial_lr=0.01, patience=1), [1.0, 0.9999], [0.01, 0.001]),  # exactly the threshold: not better
        (dict(initial_lr=0.1, patience=0), [1.0, 0.5, 0.25], [0.1, 0.010000000000000002, 0.0010000000000000002]),
        (dict(initial_lr=1e-6, patience=1), [1.0] * 5, [1e-6, 1e-07, 1e-07, 1e-07, 1e-07]),
        (dict(initial_lr=0.01, mode="max", patience=1), [0.5, 0.50005, 0.6], [0.01, 0.001, 0.001]),
    ],
)
def test_plateau(kwargs, metrics, expected):
    sched = ReduceLROnPlateau(**kwargs)
    assert [sched.step(m) for m in metrics] == expected


def test_plateau_floor_and_reset_state(caplog):
    sched = ReduceLROnPlateau(1e-6, patience=1, verbose=True)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        for _ in range(5):
            sched.step(1.0)
    reductions = [r.message for r in caplog.records if r.message.startswith("Metric plateau")]
    assert reductions == ["Metric plateau detected. Reducing LR: 0.000001 -> 0.000000"]
    assert sched.num_bad_epochs == 3
    sched.reset()
    assert (sched.get_lr(), sched.best_metric, sched.num_bad_epochs) == (1e-6, 1.0, 3)
    nan_first = ReduceLROnPlateau(0.1, patience=100)
    nan_first.step(float("nan"))
    nan_first.step(0.0)
    assert nan_first.num_bad_epochs == 1


def test_step_protocol():
    sched = StepLR(0.1, 30)
    assert sched.step() == 0.1 and sched.step_count == 1
    fresh = StepLR(0.1, 30)
    fresh.step(50)
    assert fresh.step_count == 0
    assert fresh.step() == 0.1 and fresh.step_count == 1
    assert fresh.step(59.9) == 0.010000000000000002  # truncated to 59
    fresh.step_count = 30.7
    assert fresh.step() == 0.010000000000000002 and fresh.step_count == 31.7
    for _ in range(3):
        fresh.step()
    fresh.reset()
    assert (fresh.get_lr(), fresh.step_count, fresh.step_size, fresh.gamma) == (0.1, 0, 30, 0.1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: StepLR(0.1, 30).step("3"), TypeError, "Argument 'epoch' has incorrect type (expected int, got str)"),
        (lambda: StepLR(0.1, "30"), TypeError, "Argument 'step_size' has incorrect type (expected int, got str)"),
        (lambda: CyclicLR(0.1, 1.0, 5, mode=None), TypeError, "Argument 'mode' has incorrect type (expected str, got NoneType)"),
        (lambda: ReduceLROnPlateau(0.1, mode="MIN"), ValueError, "mode must be 'min' or 'max', got MIN"),
        (lambda: create_scheduler(None, 0.1), TypeError, "Argument 'scheduler_type' has incorrect type (expected str, got NoneType)"),
        (
            lambda: create_scheduler("Cosine", 0.1),
            ValueError,
            "Unsupported scheduler type: Cosine. Supported: "
            "['step', 'exponential', 'cosine', 'cyclic', 'onecycle', 'plateau', 'warmup']",
        ),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_bad_step_count_and_arithmetic_failures():
    sched = StepLR(0.1, 30)
    sched.step_count = "x"
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        sched.step()
    with pytest.raises(TypeError):
        LRScheduler(0.1)
    zero = StepLR(0.1, 0)
    with pytest.raises(ZeroDivisionError):
        zero.step()
    assert (zero.get_lr(), zero.step_count) == (0.1, 1)
    cyclic = CyclicLR(0.001, 0.1, 500, "Triangular")
    with pytest.raises(ValueError, match=r"^Unsupported mode: Triangular$"):
        cyclic.step()
    assert (cyclic.step_count, cyclic.current_lr) == (1, 0.001)


def test_construction_and_change_lines(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        CosineAnnealingLR(1, 100)
        StepLR(0.1, 30, verbose=False).step(30)
        verbose_step = StepLR(0.1, 30, verbose=True)
        for epoch in range(0, 61):
            verbose_step.step(epoch)
        verbose_step.step(60)
        cyclic = CyclicLR(0.001, 0.1, 500, verbose=True)
        cyclic.step()
        cyclic.step()
        ReduceLROnPlateau(0.01)
        WarmupScheduler(0.1, 10)
        OneCycleLR(0.1, 100)
    lines = [(r.levelno, r.message) for r in caplog.records]
    assert lines == [
        (logging.INFO, "Initialized CosineAnnealingLR: initial_lr=1.0, T_max=100, eta_min=0.0"),
        (logging.INFO, "Initialized StepLR: initial_lr=0.1, step_size=30, gamma=0.1"),
        (logging.INFO, "Initialized StepLR: initial_lr=0.1, step_size=30, gamma=0.1"),
        (logging.INFO, "Epoch 30: LR 0.100000 -> 0.010000"),
        (logging.INFO, "Epoch 60: LR 0.010000 -> 0.001000"),
        (logging.INFO, "Initialized CyclicLR: base_lr=0.001, max_lr=0.1, step_size=500, mode=triangular"),
        (logging.DEBUG, "Iteration 1: LR 0.001000 -> 0.001198"),
        (logging.INFO, "Initialized ReduceLROnPlateau: initial_lr=0.01, mode=min, factor=0.1, patience=10"),
        (logging.INFO, "Initialized WarmupScheduler: target_lr=0.1, warmup_steps=10"),
        (logging.INFO, "Initialized OneCycleLR: max_lr=0.1, total_steps=100, pct_start=0.3"),
    ]


def test_small_cosine_changes_are_not_logged(caplog):
    sched = CosineAnnealingLR(0.1, 10**9, verbose=True)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        sched.step(1)
    assert not [r for r in caplog.records if r.message.startswith("Epoch")]


def test_warmup_wraps_cosine_without_moving_its_counter():
    cosine = CosineAnnealingLR(0.1, 100)
    warm = WarmupScheduler(0.1, 10, cosine)
    assert warm.get_lr() == 0.0
    assert warm.step(10) == 0.1
    assert warm.step(60) == 0.05
    assert cosine.step_count == 0 and cosine.current_lr == 0.05
    plateau = ReduceLROnPlateau(0.01)
    WarmupScheduler(0.1, 2, plateau).step(5)
    assert plateau.best_metric == 3.0  # the post-warm-up index arrives as the metric


def test_factory():
    cosine = create_scheduler("cosine", 0.01, T_max=100)
    assert type(cosine) is CosineAnnealingLR and (cosine.initial_lr, cosine.T_max) == (0.01, 100)
    assert type(create_scheduler("step", 0.1, step_size=30)) is StepLR
    cyclic = create_scheduler("cyclic", 0.001, max_lr=0.1, step_size=500, base_lr=0.5)
    assert cyclic.base_lr == 0.001
    one = create_scheduler("onecycle", 0.1, total_steps=100)
    assert (one.max_lr, one.initial_lr, one.get_lr()) == (0.1, 0.004, 0.004)
    inner = StepLR(0.1, 3)
    warm = create_scheduler("warmup", 0.1, warmup_steps=10, base_scheduler=inner)
    assert (warm.target_lr, warm.base_scheduler) == (0.1, inner)
    plateau = create_scheduler("plateau", 0.01)
    assert (plateau.mode, plateau.factor, plateau.patience, plateau.threshold, plateau.min_lr) == ("min", 0.1, 10, 1e-4, 1e-7)
    expo = create_scheduler("exponential", 1)
    assert type(expo.initial_lr) is float and expo.initial_lr == 1.0
    with pytest.raises(TypeError):
        create_scheduler("cyclic", 0.001)
    with pytest.raises(TypeError):
        create_scheduler("step", 0.1, 30)
