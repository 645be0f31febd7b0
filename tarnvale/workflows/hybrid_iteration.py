"""The hybrid optimisation loop: update rules, a convergence test and the loop that joins them.

The user's loss and gradient functions run the circuits; this module only orchestrates them.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import (check_bool, check_double, check_finite, check_finite_entries, check_float, check_int,
                            check_type, float_parameters)

logger = logging.getLogger(__name__)

_BETA = 0.9
_BETA1 = 0.9
_BETA2 = 0.999
_EPSILON = 1e-8


def _read_gradient(gradients: Any, parameters: Any) -> np.ndarray:
    """The gradient as float64, of the parameters' own shape: broadcasting would silently give
    parameters of another shape."""
    gradients = float_parameters(gradients, "gradients")
    if gradients.shape != np.shape(parameters):
        raise ValueError(f"Gradient shape {gradients.shape} does not match the parameters' shape "
                         f"{np.shape(parameters)}")
    return gradients


def _check_buffer(buffer: Optional[np.ndarray], parameters: np.ndarray, rule: str) -> None:
    # A buffer of one entry would broadcast over any number of parameters.
    if buffer is not None and buffer.shape != parameters.shape:
        raise ValueError(f"The {rule} state has shape {buffer.shape}, the parameters {parameters.shape}: "
                         f"reset() before changing the number of parameters")


class ParameterUpdate:
    """One step of gradient descent, momentum or Adam; momentum and Adam keep their buffers."""

    def __init__(self, learning_rate: float = 0.01, method: str = "gradient_descent"):
        # A NaN or infinite rate turns every parameter it steps into NaN.
        learning_rate = check_finite(learning_rate, "learning_rate")
        check_type(method, "method", str)
        self.learning_rate = learning_rate
        self.method = method
        self.velocity: Optional[np.ndarray] = None
        self.m: Optional[np.ndarray] = None
        self.v: Optional[np.ndarray] = None
        self.t = 0

    def update(self, parameters: Any, gradients: Any = None, loss_change: Optional[float] = None) -> np.ndarray:
        check_float(loss_change, "loss_change", optional=True)  # accepted for callers, not used
        # A NaN or infinite entry would come back in the parameters and stay in momentum or Adam state.
        theta = float_parameters(parameters, "parameters", finite=True)
        g = None if gradients is None else _read_gradient(gradients, theta)
        if g is not None:
            check_finite_entries(g, "gradients")
        eta = self.learning_rate
        if self.method == "gradient_descent":
            if g is None:
                raise ValueError("Gradient descent requires gradients")
            return theta - eta * g
        if self.method == "momentum":
            if g is None:
                raise ValueError("Momentum requires gradients")
            _check_buffer(self.velocity, theta, "momentum")
            if self.velocity is None:
                self.velocity = np.zeros_like(theta)
            self.velocity = _BETA * self.velocity + (1 - _BETA) * g
            return theta - eta * self.velocity
        if self.method == "adam":
            if g is None:
                raise ValueError("Adam requires gradients")
            _check_buffer(self.m, theta, "Adam")
            if self.m is None:
                self.m = np.zeros_like(theta)
                self.v = np.zeros_like(theta)
            self.t += 1
            self.m = _BETA1 * self.m + (1 - _BETA1) * g
            self.v = _BETA2 * self.v + (1 - _BETA2) * g**2
            m_hat = self.m / (1 - _BETA1**self.t)
            v_hat = self.v / (1 - _BETA2**self.t)
            return theta - (eta * m_hat) / (np.sqrt(v_hat) + _EPSILON)
        raise ValueError(f"Unknown update method: {self.method}")

    def reset(self) -> None:
        self.velocity = None
        self.m = None
        self.v = None
        self.t = 0


class ConvergenceChecker:
    """Stops on `patience` checks without improvement, a small gradient, or a small loss change."""

    def __init__(self, tolerance: float = 1e-6, patience: int = 10, check_gradient: bool = False):
        # A NaN tolerance makes every loss "no improvement": patience would stop any run as converged.
        self.tolerance = check_finite(tolerance, "tolerance")
        self.patience = check_int(patience, "patience")
        self.check_gradient = check_bool(check_gradient)
        self.best_loss = float("inf")
        self.no_improvement_count = 0
        self.loss_history: list[float] = []

    def check(self, loss: float, parameters: Any = None, gradients: Any = None) -> bool:
        loss = check_double(loss, "loss")
        if self.check_gradient and gradients is not None:
            # Read before anything is recorded; a NaN gradient is never small.
            gradients = float_parameters(gradients, "gradients")
        self.loss_history.append(loss)
        if loss < self.best_loss - self.tolerance:
            self.best_loss = loss
            self.no_improvement_count = 0
        else:
            self.no_improvement_count += 1
        if self.no_improvement_count >= self.patience:
            return True
        if self.check_gradient and gradients is not None:
            if np.linalg.norm(gradients) < self.tolerance:
                return True
        if len(self.loss_history) < 2:
            return False
        return abs(self.loss_history[-1] - self.loss_history[-2]) < self.tolerance

    def reset(self) -> None:
        self.best_loss = float("inf")
        self.no_improvement_count = 0
        self.loss_history = []


def _non_finite(loss: Any, gradients: Optional[np.ndarray]) -> Optional[str]:
    """What is not a finite number in this iteration's loss or (float64) gradient, or None. A loss that
    does not read as a number (text among them, though float() reads "nan") is left to the
    convergence checker to judge."""
    try:
        value = check_double(loss, "loss")
    except (TypeError, ValueError, RuntimeError):
        value = 0.0
    if not math.isfinite(value):
        return f"the loss is {value}"
    if gradients is not None:
        bad = ~np.isfinite(gradients)
        if bad.any():
            return f"the gradient holds {int(bad.sum())} non-finite value(s), first {gradients[bad].flat[0]}"
    return None


class HybridIteration:
    """Loss, gradient, convergence test, update, callback, repeated up to `max_iterations` times."""

    def __init__(
        self,
        loss_function: Callable[[Any], Any],
        parameter_updater: Any,
        convergence_checker: Optional[ConvergenceChecker] = None,
        max_iterations: int = 100,
    ):
        max_iterations = check_int(max_iterations, "max_iterations")
        self.loss_function = loss_function
        self.parameter_updater = parameter_updater
        self.convergence_checker = convergence_checker if convergence_checker else ConvergenceChecker()
        self.max_iterations = max_iterations

    def run(
        self,
        initial_parameters: Any,
        gradient_function: Optional[Callable[[Any], Any]] = None,
        callback: Optional[Callable[[int, Any, Any], Any]] = None,
    ) -> dict[str, Any]:
        # Refused before the first loss evaluation, which may cost device runs.
        parameters = float_parameters(initial_parameters, "initial_parameters", finite=True).copy()
        losses: list[Any] = []
        iteration = None
        failed = False
        for iteration in range(self.max_iterations):
            loss = self.loss_function(parameters)
            losses.append(loss)
            gradients = gradient_function(parameters) if gradient_function is not None else None
            if gradients is not None:
                gradients = _read_gradient(gradients, parameters)
            problem = _non_finite(loss, gradients)
            if problem:
                # A NaN never improves, so the checker would stop on patience and call it convergence.
                logger.warning(f"Iteration {iteration}: {problem}; the run ends without converging")
                failed = True
                break
            if self.convergence_checker.check(loss, parameters, gradients):
                break
            parameters = self.parameter_updater.update(parameters, gradients=gradients)
            if callback is not None:
                callback(iteration, parameters, loss)
        converged = not failed and iteration is not None and iteration < self.max_iterations - 1
        return {
            "parameters": parameters,
            "loss": losses[-1] if losses else None,
            "loss_history": losses,
            "iterations": len(losses),
            "converged": converged,
        }


def run_hybrid_iteration(
    loss_function: Callable[[Any], Any],
    initial_parameters: Any,
    learning_rate: float = 0.01,
    max_iterations: int = 100,
    tolerance: float = 1e-6,
    gradient_function: Optional[Callable[[Any], Any]] = None,
) -> dict[str, Any]:
    """Adam with a gradient function; without one there is no rule that can step."""
    updater = ParameterUpdate(learning_rate=learning_rate, method="adam" if gradient_function else "gradient_descent")
    checker = ConvergenceChecker(tolerance=tolerance, patience=10)
    loop = HybridIteration(
        loss_function=loss_function,
        parameter_updater=updater,
        convergence_checker=checker,
        max_iterations=max_iterations,
    )
    if not gradient_function and loop.max_iterations >= 1:
        # Fail before the first loss evaluation, which may cost device runs.
        raise ValueError("Gradient descent requires gradients")
    return loop.run(initial_parameters=initial_parameters, gradient_function=gradient_function)
