"""Parameter-shift, finite-difference and natural gradients of circuit losses.

Every computer runs circuits with ``await backend.execute_circuit(circuit)`` (the device's
default shot count), fills the four measurement fields of a `GradientResult` and never
changes the caller's parameters.
"""

from __future__ import annotations

import asyncio
import logging
import time
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_finite, check_int, checked_coroutine, float_parameters, type_error
from tarnvale.backends.device_contract import ExecutionResult, QuantumBackend, QuantumCircuit  # noqa: F401
from tarnvale.ml._shift_rule import check_shift, shift_derivative
from tarnvale.ml.perturb_slope import CircuitBuilderFn, GradientResult, LossFn

__all__ = ["GradientResult", "QuantumShiftRuleEngine", "FiniteDifferenceGradient", "NaturalShiftRuleEngine"]

logger = logging.getLogger(__name__)

_HESSIAN_STEP = 0.01
_FISHER_SHIFT = np.pi / 2


def _frozen_collection(value: Any, name: str) -> Optional[list | set]:
    if value is None or type(value) in (list, set):
        return value
    raise type_error(name, "list or set", value)


async def _loss_at(backend: QuantumBackend, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                   params: np.ndarray) -> Any:
    result = await backend.execute_circuit(circuit_builder(params))
    return loss_function(result)


def _shifted(parameters: np.ndarray, index: int, amount: float) -> np.ndarray:
    params = parameters.copy()
    params[index] += amount
    return params


class QuantumShiftRuleEngine:
    """Parameter-shift gradients: two runs per parameter at θ_i ± shift.

    The derivative is (L+ − L−) / (2·sin(shift)), exact for exp(−iθP/2) gates at any shift.
    """

    def __init__(self, backend: QuantumBackend, shift_amount: float = np.pi / 2):
        self.backend = backend
        self.shift = check_shift(shift_amount)
        self._cache: dict = {}

    @checked_coroutine(param_idx=check_int, parameters=float_parameters)
    async def _compute_single_gradient(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                       parameters: np.ndarray, param_idx: int) -> tuple[Any, int]:
        loss_plus = await _loss_at(self.backend, circuit_builder, loss_function,
                                   _shifted(parameters, param_idx, self.shift))
        loss_minus = await _loss_at(self.backend, circuit_builder, loss_function,
                                    _shifted(parameters, param_idx, -self.shift))
        return shift_derivative(loss_plus, loss_minus, self.shift), 2

    @checked_coroutine(frozen_indices=_frozen_collection, parameters=float_parameters)
    async def compute_gradients(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                parameters: np.ndarray, frozen_indices: Optional[list | set] = None) -> GradientResult:
        start = time.time()
        gradients = np.zeros_like(parameters)
        frozen = set(frozen_indices or ())
        n_executions = 0
        param_indices = [i for i in range(len(parameters)) if i not in frozen]
        pending = [self._compute_single_gradient(circuit_builder, loss_function, parameters, i)
                   for i in param_indices]
        for i, (derivative, runs) in zip(param_indices, await asyncio.gather(*pending)):
            gradients[i] = derivative
            n_executions += runs
        function_value = await _loss_at(self.backend, circuit_builder, loss_function, parameters)
        n_executions += 1
        computation_time = (time.time() - start) * 1000
        logger.debug(f"Computed {len(param_indices)} gradients with {n_executions} circuit executions in "
                     f"{computation_time:.2f}ms")
        return GradientResult(gradients=gradients, function_value=function_value,
                              n_circuit_executions=n_executions, computation_time_ms=computation_time)

    @checked_coroutine(batch_size=check_int, parameters=float_parameters)
    async def compute_gradient_stochastic(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                          parameters: np.ndarray, batch_size: int = 4) -> GradientResult:
        start = time.time()
        gradients = np.zeros_like(parameters)
        n = len(parameters)
        drawn = np.random.choice(n, size=min(batch_size, n), replace=False)
        n_executions = 0
        for i in drawn:
            derivative, runs = await self._compute_single_gradient(circuit_builder, loss_function, parameters, i)
            gradients[i] = derivative
            n_executions += runs
        function_value = await _loss_at(self.backend, circuit_builder, loss_function, parameters)
        n_executions += 1
        return GradientResult(gradients=gradients, function_value=function_value,
                              n_circuit_executions=n_executions,
                              computation_time_ms=(time.time() - start) * 1000)

    @checked_coroutine(parameters=float_parameters)
    async def compute_hessian_diagonal(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                       parameters: np.ndarray) -> np.ndarray:
        """Central differences of the shift-rule derivative, step 0.01: four runs per parameter."""
        hessian = np.zeros_like(parameters)
        for i in range(len(parameters)):
            grad_plus, _ = await self._compute_single_gradient(
                circuit_builder, loss_function, _shifted(parameters, i, _HESSIAN_STEP), i)
            grad_minus, _ = await self._compute_single_gradient(
                circuit_builder, loss_function, _shifted(parameters, i, -_HESSIAN_STEP), i)
            hessian[i] = (grad_plus - grad_minus) / (2 * _HESSIAN_STEP)
        return hessian

    def clear_cache(self) -> None:
        self._cache.clear()


class FiniteDifferenceGradient:
    """Forward differences, for circuits the shift rule does not fit: n + 1 runs, one at a time."""

    def __init__(self, backend: QuantumBackend, epsilon: float = 1e-4):
        self.backend = backend
        self.epsilon = check_finite(epsilon, "epsilon", nonzero=True)

    @checked_coroutine(parameters=float_parameters)
    async def compute_gradients(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                parameters: np.ndarray) -> GradientResult:
        start = time.time()
        gradients = np.zeros_like(parameters)
        base_loss = await _loss_at(self.backend, circuit_builder, loss_function, parameters)
        n_executions = 1
        for i in range(len(parameters)):
            loss = await _loss_at(self.backend, circuit_builder, loss_function, _shifted(parameters, i, self.epsilon))
            gradients[i] = (loss - base_loss) / self.epsilon
            n_executions += 1
        return GradientResult(gradients=gradients, function_value=base_loss, n_circuit_executions=n_executions,
                              computation_time_ms=(time.time() - start) * 1000)


class NaturalShiftRuleEngine:
    """The parameter-shift gradient preconditioned by the regularised classical Fisher information.

    F_ij = Σ_x ∂_i p(x) ∂_j p(x) / p(x) over the outcomes the unshifted run observed, with
    p(x) read from the runs' `probabilities` (from their counts when a device gives none) and
    ∂_i p from runs at θ_i ± π/2 (2n + 1 runs, started together). The result is the solution x
    of (F + λI)·x = g; an exactly singular matrix, or results that carry neither probabilities
    nor counts, fall back to g with a warning.
    """

    def __init__(self, backend: QuantumBackend, regularization: float = 1e-8):
        self.backend = backend
        self.regularization = check_finite(regularization, "regularization")
        self.shift_rule_engine = QuantumShiftRuleEngine(backend)

    @checked_coroutine(parameters=float_parameters)
    async def compute_natural_gradients(self, circuit_builder: CircuitBuilderFn, loss_function: LossFn,
                                        parameters: np.ndarray) -> GradientResult:
        start = time.time()
        standard = await self.shift_rule_engine.compute_gradients(circuit_builder, loss_function, parameters)
        n = len(parameters)
        try:
            fisher = await self._compute_fisher_matrix(circuit_builder, parameters)
            natural = np.linalg.solve(fisher + self.regularization * np.eye(n), standard.gradients)
        except np.linalg.LinAlgError:
            logger.warning("Fisher matrix singular, using standard gradients")
            natural = standard.gradients
        except _NoDistribution as exc:
            logger.warning(f"{exc}, using standard gradients")
            natural = standard.gradients
        return GradientResult(gradients=natural, function_value=standard.function_value,
                              n_circuit_executions=standard.n_circuit_executions + 2 * n + 1,
                              computation_time_ms=(time.time() - start) * 1000)

    @checked_coroutine(parameters=float_parameters)
    async def _compute_fisher_matrix(self, circuit_builder: CircuitBuilderFn, parameters: np.ndarray) -> np.ndarray:
        """The n × n classical Fisher information of the measured distribution (2n + 1 runs)."""
        n = len(parameters)
        param_sets = [parameters]
        for i in range(n):
            param_sets += [_shifted(parameters, i, _FISHER_SHIFT), _shifted(parameters, i, -_FISHER_SHIFT)]
        results = await asyncio.gather(*(self.backend.execute_circuit(circuit_builder(p)) for p in param_sets))
        return _classical_fisher(results, n)

    @checked_coroutine(i=check_int, j=check_int, parameters=float_parameters)
    async def _compute_parameter_overlap(self, circuit_builder: CircuitBuilderFn, parameters: np.ndarray,
                                         i: int, j: int) -> float:
        """One element F_ij of the Fisher matrix (2n + 1 runs, as for the whole matrix)."""
        return float((await self._compute_fisher_matrix(circuit_builder, parameters))[i, j])


class _NoDistribution(ValueError):
    """A result with neither probabilities nor counts: no Fisher information can be read from it."""


def _distribution(result: ExecutionResult) -> dict:
    """The outcome probabilities of a result: its own, else its counts over their total. A device
    that reports counts alone would otherwise give an all-zero matrix, and g / λ as the answer."""
    if result.probabilities:
        return result.probabilities
    total = sum(result.counts.values()) if result.counts else 0
    if total <= 0:
        raise _NoDistribution("Results carry neither probabilities nor counts")
    return {key: count / total for key, count in result.counts.items()}


def _classical_fisher(results: list[ExecutionResult], n: int) -> np.ndarray:
    """Fisher information from the unshifted result followed by n (plus, minus) pairs at ±π/2."""
    if n == 0:
        return np.zeros((0, 0))
    base = _distribution(results[0])
    outcomes = [key for key, p in base.items() if p > 0]
    if not outcomes:
        return np.zeros((n, n))
    p = np.array([base[key] for key in outcomes], dtype=float)
    # Each result's distribution once: from counts it is a new dict, not to be rebuilt for every outcome.
    distributions = [_distribution(r) for r in results[1:]]
    shifted = np.array([[d.get(key, 0.0) for key in outcomes] for d in distributions], dtype=float)
    dp = shift_derivative(shifted[0::2], shifted[1::2], _FISHER_SHIFT)
    weighted = dp / p
    return weighted @ dp.T
