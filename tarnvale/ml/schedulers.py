"""Learning-rate schedules for a training loop, free of any ML framework.

Every schedule computes on Python floats with `math`, in a fixed order of
operations, so the same index always yields the same rate to the last bit.
"""

from __future__ import annotations

import logging
import math
from abc import ABC, abstractmethod
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_bool, check_float, check_int, check_return_int, check_type

logger = logging.getLogger(__name__)

# Changes at or below this size are not worth a log line.
_CHANGE_TOLERANCE = 1e-8


class LRScheduler(ABC):
    """Base of every schedule: holds the rate and the implicit step counter."""

    def __init__(self, initial_lr: float, verbose: bool = False):
        initial_lr = check_float(initial_lr, "initial_lr")
        verbose = check_bool(verbose)
        self.initial_lr = initial_lr
        self.verbose = verbose
        self.current_lr = initial_lr
        self.step_count = 0

    @abstractmethod
    def step(self, epoch: Optional[int] = None) -> float:
        """Computes, stores and returns the rate for `epoch` (or the next implicit one)."""

    def reset(self) -> None:
        self.current_lr = self.initial_lr
        self.step_count = 0

    def get_lr(self) -> float:
        return self.current_lr

    def _index(self, index: Any, name: str) -> int:
        """The explicit index, or the counter's value (advancing the counter)."""
        if index is None:
            index = check_return_int(self.step_count)
            self.step_count += 1
            return index
        return check_int(index, name)

    def _change(self, new_lr: float, label: str, index: int, level: int, tolerance: Optional[float]) -> float:
        if tolerance is None:
            changed = new_lr != self.current_lr
        else:
            changed = abs(new_lr - self.current_lr) > tolerance
        if changed and self.verbose:
            logger.log(level, f"{label} {index}: LR {self.current_lr:.6f} -> {new_lr:.6f}")
        self.current_lr = new_lr
        return self.current_lr


class StepLR(LRScheduler):
    """Multiplies the rate by `gamma` once every `step_size` epochs."""

    def __init__(self, initial_lr: float, step_size: int, gamma: float = 0.1, verbose: bool = False):
        step_size = check_int(step_size, "step_size")
        gamma = check_float(gamma, "gamma")
        super().__init__(initial_lr, verbose)
        self.step_size = step_size
        self.gamma = gamma
        logger.info(f"Initialized StepLR: initial_lr={self.initial_lr}, step_size={step_size}, gamma={gamma}")

    def step(self, epoch: Optional[int] = None) -> float:
        epoch = self._index(epoch, "epoch")
        decay_steps = epoch // self.step_size
        new_lr = self.initial_lr * (self.gamma**decay_steps)
        return self._change(new_lr, "Epoch", epoch, logging.INFO, None)


class ExponentialLR(LRScheduler):
    """Multiplies the rate by `gamma` every epoch."""

    def __init__(self, initial_lr: float, gamma: float = 0.95, verbose: bool = False):
        gamma = check_float(gamma, "gamma")
        super().__init__(initial_lr, verbose)
        self.gamma = gamma
        logger.info(f"Initialized ExponentialLR: initial_lr={self.initial_lr}, gamma={gamma}")

    def step(self, epoch: Optional[int] = None) -> float:
        epoch = self._index(epoch, "epoch")
        new_lr = self.initial_lr * (self.gamma**epoch)
        return self._change(new_lr, "Epoch", epoch, logging.INFO, None)


class CosineAnnealingLR(LRScheduler):
    """Half a cosine from `initial_lr` down to `eta_min` over `T_max` epochs (periodic beyond)."""

    def __init__(self, initial_lr: float, T_max: int, eta_min: float = 0, verbose: bool = False):
        T_max = check_int(T_max, "T_max")
        eta_min = check_float(eta_min, "eta_min")
        super().__init__(initial_lr, verbose)
        self.T_max = T_max
        self.eta_min = eta_min
        logger.info(f"Initialized CosineAnnealingLR: initial_lr={self.initial_lr}, T_max={T_max}, eta_min={eta_min}")

    def step(self, epoch: Optional[int] = None) -> float:
        epoch = self._index(epoch, "epoch")
        a = math.pi * epoch
        b = a / self.T_max
        c = 1 + math.cos(b)
        d = (self.initial_lr - self.eta_min) * c
        new_lr = self.eta_min + d / 2
        return self._change(new_lr, "Epoch", epoch, logging.INFO, _CHANGE_TOLERANCE)


class CyclicLR(LRScheduler):
    """Triangular waves between `base_lr` and `max_lr`, optionally damped."""

    def __init__(
        self,
        base_lr: float,
        max_lr: float,
        step_size: int,
        mode: str = "triangular",
        gamma: float = 1.0,
        verbose: bool = False,
    ):
        base_lr = check_float(base_lr, "base_lr")
        max_lr = check_float(max_lr, "max_lr")
        step_size = check_int(step_size, "step_size")
        check_type(mode, "mode", str)
        gamma = check_float(gamma, "gamma")
        super().__init__(base_lr, verbose)
        self.base_lr = base_lr
        self.max_lr = max_lr
        self.step_size = step_size
        self.mode = mode
        self.gamma = gamma
        logger.info(
            f"Initialized CyclicLR: base_lr={base_lr}, max_lr={max_lr}, step_size={step_size}, mode={mode}"
        )

    def step(self, iteration: Optional[int] = None) -> float:
        iteration = self._index(iteration, "iteration")
        cycle = math.floor(1 + iteration / (2 * self.step_size))
        x = abs(iteration / self.step_size - 2 * cycle + 1)
        if self.mode == "triangular":
            scale_factor = 1.0
        elif self.mode == "triangular2":
            scale_factor = 1 / (2 ** (cycle - 1))
        elif self.mode == "exp_range":
            scale_factor = self.gamma**iteration
        else:
            raise ValueError(f"Unsupported mode: {self.mode}")
        new_lr = self.base_lr + (self.max_lr - self.base_lr) * max(0, 1 - x) * scale_factor
        return self._change(new_lr, "Iteration", iteration, logging.DEBUG, _CHANGE_TOLERANCE)


class OneCycleLR(LRScheduler):
    """One linear rise to `max_lr` and one linear fall to `max_lr / final_div_factor`.

    Past the end of the schedule the final rate is held: continuing the falling
    line would drive the rate below zero and turn descent into ascent.
    """

    def __init__(
        self,
        max_lr: float,
        total_steps: int,
        pct_start: float = 0.3,
        div_factor: float = 25,
        final_div_factor: float = 10000,
        verbose: bool = False,
    ):
        max_lr = check_float(max_lr, "max_lr")
        total_steps = check_int(total_steps, "total_steps")
        pct_start = check_float(pct_start, "pct_start")
        div_factor = check_float(div_factor, "div_factor")
        final_div_factor = check_float(final_div_factor, "final_div_factor")
        super().__init__(_true_divide(max_lr, div_factor), verbose)
        self.max_lr = max_lr
        self.total_steps = total_steps
        self.pct_start = pct_start
        self.div_factor = div_factor
        self.final_div_factor = final_div_factor
        self.step_size_up = int(total_steps * pct_start)
        self.step_size_down = total_steps - self.step_size_up
        logger.info(f"Initialized OneCycleLR: max_lr={max_lr}, total_steps={total_steps}, pct_start={pct_start}")

    def step(self, iteration: Optional[int] = None) -> float:
        iteration = self._index(iteration, "iteration")
        at = min(iteration, self.step_size_up + self.step_size_down)
        if at < self.step_size_up:
            pct = at / self.step_size_up
            new_lr = self.initial_lr + pct * (self.max_lr - self.initial_lr)
        else:
            pct = (at - self.step_size_up) / self.step_size_down
            final_lr = self.max_lr / self.final_div_factor
            new_lr = self.max_lr - pct * (self.max_lr - final_lr)
        return self._change(new_lr, "Iteration", iteration, logging.DEBUG, _CHANGE_TOLERANCE)


def _true_divide(a: float, b: float) -> float:
    """IEEE division: a zero divisor gives an infinity or NaN instead of an error."""
    if b == 0:
        with np.errstate(all="ignore"):
            return float(np.float64(a) / np.float64(b))
    return a / b


class ReduceLROnPlateau(LRScheduler):
    """Divides the rate by `1 / factor` when a metric stops improving for `patience` steps."""

    def __init__(
        self,
        initial_lr: float,
        mode: str = "min",
        factor: float = 0.1,
        patience: int = 10,
        threshold: float = 1e-4,
        min_lr: float = 1e-7,
        verbose: bool = False,
    ):
        check_type(mode, "mode", str)
        factor = check_float(factor, "factor")
        patience = check_int(patience, "patience")
        threshold = check_float(threshold, "threshold")
        min_lr = check_float(min_lr, "min_lr")
        super().__init__(initial_lr, verbose)
        if mode not in ("min", "max"):
            raise ValueError(f"mode must be 'min' or 'max', got {mode}")
        self.mode = mode
        self.factor = factor
        self.patience = patience
        self.threshold = threshold
        self.min_lr = min_lr
        self.best_metric: Optional[float] = None
        self.num_bad_epochs = 0
        logger.info(
            f"Initialized ReduceLROnPlateau: initial_lr={self.initial_lr}, mode={mode}, "
            f"factor={factor}, patience={patience}"
        )

    def step(self, metric: float) -> float:  # type: ignore[override]
        metric = check_float(metric, "metric")
        if self.best_metric is None:
            self.best_metric = metric
            return self.current_lr
        if self.mode == "min":
            improved = metric < self.best_metric - self.threshold
        else:
            improved = metric > self.best_metric + self.threshold
        if improved:
            self.best_metric = metric
            self.num_bad_epochs = 0
        else:
            self.num_bad_epochs += 1
        if self.num_bad_epochs >= self.patience:
            new_lr = max(self.current_lr * self.factor, self.min_lr)
            if new_lr != self.current_lr:
                if self.verbose:
                    logger.info(f"Metric plateau detected. Reducing LR: {self.current_lr:.6f} -> {new_lr:.6f}")
                self.current_lr = new_lr
                self.num_bad_epochs = 0
        return self.current_lr


class WarmupScheduler(LRScheduler):
    """Linear warm-up to `target_lr`, then the target or a wrapped schedule shifted to start at 0."""

    def __init__(
        self,
        target_lr: float,
        warmup_steps: int,
        base_scheduler: Optional[LRScheduler] = None,
        verbose: bool = False,
    ):
        target_lr = check_float(target_lr, "target_lr")
        warmup_steps = check_int(warmup_steps, "warmup_steps")
        super().__init__(0.0, verbose)
        self.target_lr = target_lr
        self.warmup_steps = warmup_steps
        self.base_scheduler = base_scheduler
        logger.info(f"Initialized WarmupScheduler: target_lr={target_lr}, warmup_steps={warmup_steps}")

    def step(self, step: Optional[int] = None) -> float:
        step = self._index(step, "step")
        if step < self.warmup_steps:
            new_lr = self.target_lr * (step + 1) / self.warmup_steps
        elif self.base_scheduler:
            new_lr = self.base_scheduler.step(step - self.warmup_steps)
        else:
            new_lr = self.target_lr
        return self._change(new_lr, "Step", step, logging.DEBUG, _CHANGE_TOLERANCE)


def create_scheduler(scheduler_type: str, initial_lr: float, **kwargs: Any) -> LRScheduler:
    """Builds one of the seven schedules from its type name and its main rate."""
    check_type(scheduler_type, "scheduler_type", str)
    initial_lr = check_float(initial_lr, "initial_lr")
    schedulers = {
        "step": StepLR,
        "exponential": ExponentialLR,
        "cosine": CosineAnnealingLR,
        "cyclic": CyclicLR,
        "onecycle": OneCycleLR,
        "plateau": ReduceLROnPlateau,
        "warmup": WarmupScheduler,
    }
    if scheduler_type not in schedulers:
        raise ValueError(f"Unsupported scheduler type: {scheduler_type}. Supported: {list(schedulers.keys())}")
    scheduler_cls = schedulers[scheduler_type]
    rate_name = {"cyclic": "base_lr", "onecycle": "max_lr", "warmup": "target_lr"}.get(scheduler_type)
    if rate_name is not None:
        kwargs[rate_name] = initial_lr
        return scheduler_cls(**kwargs)
    return scheduler_cls(initial_lr=initial_lr, **kwargs)
