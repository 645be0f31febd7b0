"""SPSA gradient estimates: two circuit runs per estimate, whatever the number of parameters.

`PerturbSlope` draws a ±1 direction Δ, runs the circuits at θ + c_k·Δ and θ − c_k·Δ
together and returns g = (L+ − L−) / (2·c_k) · Δ. It never changes θ; the caller
applies its own update, with the step size a_k the record reports.
`SPSAOptimizerWithAdaptiveGains` retunes one estimator's starting gains from its history.
"""

from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import check_finite, check_float, check_int, check_type, checked_coroutine, float_parameters
from tarnvale.ml._spsa import checked_spsa_slope, spsa_direction, spsa_points
from tarnvale.backends.device_contract import ExecutionResult, QuantumBackend, QuantumCircuit

logger = logging.getLogger(__name__)

CircuitBuilderFn = Callable[[np.ndarray], QuantumCircuit]
LossFn = Callable[[ExecutionResult], float]


@dataclass
class GradientResult:
    """One gradient estimate, as every estimator of the library reports it."""

    gradients: np.ndarray
    function_value: float
    n_circuit_executions: int
    computation_time_ms: float
    method: str = "spsa"
    metadata: Optional[dict[str, Any]] = None


def spsa_gains(settings: Any, iteration: int) -> tuple[float, float]:
    """The SPSA schedule for the zero-based estimate `iteration`: c / k^γ and a / k^α, k = iteration + 1,
    read from the `c_initial`, `c_decay`, `a_initial` and `a_decay` of `settings`."""
    k = iteration + 1
    return (float(settings.c_initial / k**settings.c_decay), float(settings.a_initial / k**settings.a_decay))


def _frozen_set(value: Any, name: str) -> Optional[set]:
    return check_type(value, name, set, optional=True)


class PerturbSlope:
    """SPSA estimator with the decaying gains c_k = c / k^γ (floored) and a_k = a / k^α."""

    def __init__(self, backend: QuantumBackend, c_decay: float = 0.101, a_decay: float = 0.602,
                 c_initial: float = 0.1, a_initial: float = 0.01, min_perturbation: float = 1e-4):
        self.backend = backend
        # c_k = c / k^γ (floored) is both the shift and half the divisor of every estimate, and
        # a_k = a / k^α divides by k^α: these must be finite, and c non-zero.
        self.c_decay = check_finite(c_decay, "c_decay")
        self.a_decay = check_finite(a_decay, "a_decay")
        self.c_initial = check_finite(c_initial, "c_initial", nonzero=True)
        self.a_initial = check_float(a_initial, "a_initial")
        self.min_perturbation = check_finite(min_perturbation, "min_perturbation")
        self.iteration = 0
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0

    def get_gain_parameters(self, iteration: int) -> tuple[float, float]:
        """(c_k, a_k) of the estimate with the zero-based number `iteration`."""
        c_k, a_k = spsa_gains(self, check_int(iteration, "iteration"))
        if self.min_perturbation > c_k:
            c_k = self.min_perturbation
        return float(c_k), a_k

    @checked_coroutine(shots=check_int, frozen_indices=_frozen_set, parameters=float_parameters)
    async def estimate_gradient(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                parameters: np.ndarray, shots: int = 1000,
                                frozen_indices: Optional[set] = None) -> GradientResult:
        start = time.time()
        c_k, a_k = self.get_gain_parameters(self.iteration)
        delta = spsa_direction(len(parameters))
        if frozen_indices:
            delta[list(frozen_indices)] = 0
        params_plus, params_minus = spsa_points(parameters, c_k, delta)
        circuit_plus = circuit_builder(params_plus)
        circuit_minus = circuit_builder(params_minus)
        logger.debug(f"SPSA iteration {self.iteration}: Executing 2 circuits with c_k={c_k:.6f}")
        result_plus, result_minus = await asyncio.gather(
            self.backend.execute_circuit(circuit_plus, shots=shots),
            self.backend.execute_circuit(circuit_minus, shots=shots),
        )
        loss_plus = loss_function(result_plus)
        loss_minus = loss_function(result_minus)
        gradient, avg_loss = checked_spsa_slope(loss_plus, loss_minus, c_k, delta.astype(float))
        self.iteration += 1
        self.total_circuits_executed += 2
        computation_time = (time.time() - start) * 1000
        self.total_time_ms += computation_time
        logger.info(f"SPSA gradient computed: loss={avg_loss:.4f}, ||∇||={np.linalg.norm(gradient):.4f}, "
                    f"time={computation_time:.2f}ms, circuits=2")
        return GradientResult(
            gradients=gradient,
            function_value=avg_loss,
            n_circuit_executions=2,
            computation_time_ms=computation_time,
            method="spsa",
            metadata={
                "iteration": self.iteration,
                "c_k": c_k,
                "a_k": a_k,
                "loss_plus": loss_plus,
                "loss_minus": loss_minus,
                "perturbation_norm": float(np.linalg.norm(delta)),
                "total_circuits": self.total_circuits_executed,
            },
        )

    @checked_coroutine(momentum=check_finite, shots=check_int)
    async def estimate_gradient_with_momentum(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                              parameters: np.ndarray, momentum: float = 0.9,
                                              shots: int = 1000) -> GradientResult:
        result = await self.estimate_gradient(circuit_builder, loss_function, parameters, shots)
        if hasattr(self, "_momentum_buffer"):
            result.gradients = momentum * self._momentum_buffer + (1 - momentum) * result.gradients
        # The buffer is the estimator's own copy: a caller who clips the returned array in place
        # must not steer the next estimate.
        self._momentum_buffer = result.gradients.copy()
        return result

    def reset(self) -> None:
        self.iteration = 0
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0
        if hasattr(self, "_momentum_buffer"):
            del self._momentum_buffer

    def get_statistics(self) -> dict[str, Any]:
        c_k, a_k = self.get_gain_parameters(self.iteration)
        return {
            "iteration": self.iteration,
            "total_circuits_executed": self.total_circuits_executed,
            "total_time_ms": self.total_time_ms,
            "avg_time_per_gradient_ms": self.total_time_ms / self.iteration if self.iteration > 0 else 0,
            "current_c_k": c_k,
            "current_a_k": a_k,
        }


class SPSAOptimizerWithAdaptiveGains:
    """An SPSA estimator whose starting gains are retuned every `adapt_every` estimates.

    Before each estimate whose number is a positive multiple of `adapt_every`, the last
    ten gradients and losses decide: a widely varying gradient norm widens c, a steady one
    narrows it, and a loss that hardly moved raises a.
    """

    def __init__(self, backend: QuantumBackend, adapt_every: int = 10):
        self.backend = backend
        self.adapt_every = check_int(adapt_every, "adapt_every")
        # A period below 1 would make the due test divide by zero (or never fire).
        if self.adapt_every < 1:
            raise ValueError(f"adapt_every must be at least 1, got {self.adapt_every}")
        self.spsa = PerturbSlope(backend)
        self.gradient_history: list[np.ndarray] = []
        self.loss_history: list[float] = []

    async def estimate_gradient(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                parameters: np.ndarray, **kwargs: Any) -> GradientResult:
        gains = (self.spsa.c_initial, self.spsa.a_initial)
        if self.spsa.iteration > 0 and self.spsa.iteration % self.adapt_every == 0:
            self._adapt_gains()
        try:
            result = await self.spsa.estimate_gradient(circuit_builder, loss_function, parameters, **kwargs)
        except BaseException:
            # A failed or refused estimate changes nothing: the next call is due again and retunes
            # from the same gains, instead of compounding the factors.
            self.spsa.c_initial, self.spsa.a_initial = gains
            raise
        # Copies: a caller who changes the returned array in place must not change the history.
        self.gradient_history.append(result.gradients.copy())
        self.loss_history.append(result.function_value)
        return result

    def _adapt_gains(self) -> None:
        if len(self.gradient_history) < 2:
            return
        recent_grads = self.gradient_history[-10:]
        grad_variance = np.var([np.linalg.norm(g) for g in recent_grads])
        recent_losses = self.loss_history[-10:]
        if grad_variance > 1.0:
            self.spsa.c_initial *= 1.1
            logger.info("SPSA: Increased c_initial due to high gradient variance")
        elif grad_variance < 0.1:
            self.spsa.c_initial *= 0.9
            logger.info("SPSA: Decreased c_initial due to low gradient variance")
        # A window that starts at a loss of 0 has no relative improvement: the step is left alone.
        if recent_losses[0] == 0:
            return
        loss_improvement = (recent_losses[0] - recent_losses[-1]) / recent_losses[0]
        if abs(loss_improvement) < 0.01:
            self.spsa.a_initial *= 1.1
            logger.info("SPSA: Increased a_initial due to slow convergence")

    def reset(self) -> None:
        self.spsa.reset()
        self.gradient_history.clear()
        self.loss_history.clear()

    def get_statistics(self) -> dict[str, Any]:
        stats = self.spsa.get_statistics()
        stats["gradient_history_length"] = len(self.gradient_history)
        stats["loss_history_length"] = len(self.loss_history)
        return stats
