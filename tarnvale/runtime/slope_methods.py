"""Gradient strategies on a loss of the parameter vector, behind one asynchronous interface.

A strategy evaluates ``loss_fn(params)`` (a plain function or a coroutine function) at
perturbed parameter vectors; whatever circuits the loss runs are its own business.
"""

from __future__ import annotations

import asyncio
import logging
import time
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import check_finite, check_float, check_int, check_type, float_parameters
from tarnvale.backends.device_contract import QuantumCircuit
from tarnvale.ml._spsa import checked_spsa_slope, spsa_direction, spsa_points
from tarnvale.ml.perturb_slope import PerturbSlope as BaseSPSAEstimator  # noqa: F401

logger = logging.getLogger(__name__)

__all__ = ["GradientEstimate", "GradientStrategy", "PerturbSlope", "AdaptiveGradientEstimator",
           "ParameterShiftGradientEstimator", "FisherSlope"]

_HISTORY_LIMIT = 100
_ADAPT_WINDOW = 10
_MAX_SAMPLES = 5


@dataclass
class GradientEstimate:
    gradient: np.ndarray
    variance: float
    n_circuit_executions: int
    computation_time_ms: float
    strategy_name: str
    metadata: Optional[dict[str, Any]] = None


class GradientStrategy(ABC):
    @abstractmethod
    async def estimate_gradient(self, circuit: QuantumCircuit, params: np.ndarray,
                                loss_fn: Callable[[np.ndarray], float], **kwargs: Any) -> GradientEstimate:
        """The gradient of `loss_fn` at `params`."""

    @property
    @abstractmethod
    def name(self) -> str:
        """The strategy's name, for logging and tracking."""


def _check_samples(samples: int) -> int:
    # No sample means no evaluation: the "estimate" would be 0/0 or a silent zero.
    if samples < 1:
        raise ValueError(f"samples_per_gradient must be at least 1, got {samples}")
    return samples


class PerturbSlope(GradientStrategy):
    """SPSA on a loss of the parameters: the mean of `samples_per_gradient` two-point estimates.

    With `adaptive_epsilon` the perturbation decays as ε / (1 + iteration / 100).
    """

    def __init__(self, epsilon: float = 0.1, samples_per_gradient: int = 1, adaptive_epsilon: bool = True,
                 backend: str = "simulator"):
        # Every sample shifts by ε and divides by 2ε.
        self.epsilon = check_finite(epsilon, "epsilon", nonzero=True)
        self.samples_per_gradient = _check_samples(check_int(samples_per_gradient, "samples_per_gradient"))
        self.adaptive_epsilon = bool(adaptive_epsilon)
        check_type(backend, "backend", str)
        self.iteration = 0
        logger.info(f"Initialized SPSA gradient estimator: epsilon={self.epsilon}, "
                    f"samples={self.samples_per_gradient}, adaptive={self.adaptive_epsilon}")

    @property
    def name(self) -> str:
        return "SPSA"

    async def estimate_gradient(self, circuit: QuantumCircuit, params: np.ndarray,
                                loss_fn: Callable[[np.ndarray], Any], **kwargs: Any) -> GradientEstimate:
        start = time.time()
        params = float_parameters(params, "params")
        n = len(params)
        gradient_sum = np.zeros(n)
        n_evaluations = 0
        samples = []
        epsilon = self.epsilon / (1 + self.iteration / 100) if self.adaptive_epsilon else self.epsilon
        is_coroutine = asyncio.iscoroutinefunction(loss_fn)
        for _ in range(_check_samples(self.samples_per_gradient)):
            delta = spsa_direction(n)
            params_plus, params_minus = spsa_points(params, epsilon, delta)
            if is_coroutine:
                loss_plus, loss_minus = await asyncio.gather(loss_fn(params_plus), loss_fn(params_minus))
            else:
                loss_plus = loss_fn(params_plus)
                loss_minus = loss_fn(params_minus)
            sample, _ = checked_spsa_slope(loss_plus, loss_minus, epsilon, delta, "loss_fn")
            samples.append(sample)
            gradient_sum += sample
            n_evaluations += 2
        gradient = gradient_sum / self.samples_per_gradient
        variance = float(np.mean(np.var(samples, axis=0))) if len(samples) >= 2 else 0.0
        self.iteration += 1
        elapsed_ms = (time.time() - start) * 1000
        return GradientEstimate(
            gradient=gradient,
            variance=variance,
            n_circuit_executions=n_evaluations,
            computation_time_ms=elapsed_ms,
            strategy_name=self.name,
            metadata={"epsilon": epsilon, "iteration": self.iteration, "samples": self.samples_per_gradient},
        )


class AdaptiveGradientEstimator(GradientStrategy):
    """Wraps an SPSA strategy and moves its sample count (1 to 5) with the recent estimate variance."""

    def __init__(self, spsa_estimator: Any, variance_threshold: float = 0.1, depth_threshold: int = 10):
        self.spsa = spsa_estimator
        self.variance_threshold = check_float(variance_threshold, "variance_threshold")
        self.depth_threshold = check_int(depth_threshold, "depth_threshold")
        self.variance_history: list[float] = []
        logger.info(f"Initialized adaptive gradient estimator: variance_threshold={self.variance_threshold}, "
                    f"depth_threshold={self.depth_threshold}")

    @property
    def name(self) -> str:
        return "Adaptive"

    async def estimate_gradient(self, circuit: QuantumCircuit, params: np.ndarray,
                                loss_fn: Callable[[np.ndarray], Any], **kwargs: Any) -> GradientEstimate:
        estimate = await self.spsa.estimate_gradient(circuit, params, loss_fn, **kwargs)
        # One NaN variance would hold the recent mean at NaN for ten estimates, and no rule fires.
        if not (np.isfinite(estimate.variance) and np.all(np.isfinite(estimate.gradient))):
            raise ValueError(f"The wrapped strategy gave a non-finite estimate (variance={estimate.variance}, "
                             f"gradient={estimate.gradient}); it is refused and nothing is recorded")
        self.variance_history.append(estimate.variance)
        if len(self.variance_history) > _HISTORY_LIMIT:
            self.variance_history.pop(0)
        if len(self.variance_history) >= _ADAPT_WINDOW:
            recent_variance = float(np.mean(self.variance_history[-_ADAPT_WINDOW:]))
            old_samples = self.spsa.samples_per_gradient
            if recent_variance > self.variance_threshold:
                self.spsa.samples_per_gradient = min(old_samples + 1, _MAX_SAMPLES)
                if self.spsa.samples_per_gradient != old_samples:
                    logger.info(f"Increased SPSA samples: {old_samples} → {self.spsa.samples_per_gradient} "
                                f"(variance={recent_variance:.4f})")
            elif recent_variance < self.variance_threshold / 2:
                self.spsa.samples_per_gradient = max(old_samples - 1, 1)
                if self.spsa.samples_per_gradient != old_samples:
                    logger.info(f"Reduced SPSA samples: {old_samples} → {self.spsa.samples_per_gradient} "
                                f"(variance={recent_variance:.4f})")
        if not estimate.metadata:
            estimate.metadata = {}
        estimate.metadata["adaptive_strategy"] = True
        estimate.metadata["variance_history_size"] = len(self.variance_history)
        return estimate

    def get_statistics(self) -> dict[str, Any]:
        if not self.variance_history:
            return {}
        history = np.asarray(self.variance_history, dtype=float)
        return {
            "variance_history_size": len(self.variance_history),
            "mean_variance": float(history.mean()),
            "std_variance": float(history.std()),
            "current_spsa_samples": self.spsa.samples_per_gradient,
        }


class ParameterShiftGradientEstimator(GradientStrategy):
    """Placeholder: the parameter-shift strategy is planned."""

    def __init__(self) -> None:
        raise NotImplementedError("Parameter-shift gradient estimator will be implemented in v4.2")

    @property
    def name(self) -> str:
        return "ParameterShift"

    async def estimate_gradient(self, circuit: QuantumCircuit, params: np.ndarray,
                                loss_fn: Callable[[np.ndarray], Any], **kwargs: Any) -> GradientEstimate:
        raise NotImplementedError("Not yet implemented")


class FisherSlope(GradientStrategy):
    """Placeholder: the natural-gradient strategy is planned."""

    def __init__(self) -> None:
        raise NotImplementedError("Natural gradient estimator is in research phase")

    @property
    def name(self) -> str:
        return "NaturalGradient"

    async def estimate_gradient(self, circuit: QuantumCircuit, params: np.ndarray,
                                loss_fn: Callable[[np.ndarray], Any], **kwargs: Any) -> GradientEstimate:
        raise NotImplementedError("Not yet implemented")
