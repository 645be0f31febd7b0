"""Natural gradient with a synthetic, cached Fisher matrix.

The plain gradient comes from 2n shifted loss evaluations whose circuits run on the device
(all started together); the Fisher matrix is synthesised from the parameter values and count,
without running a circuit, and cached first-in, first-out under the MD5 of
"{builder __name__}_{n}" (a builder without a name, such as a `functools.partial` or a callable
object, is keyed by its identity).

Non-finite values are refused with ValueError before they reach the cache: parameters at the
call, before any run, and shifted losses or the function value once computed. A refused call
leaves the cache and its counters as they were.
"""

from __future__ import annotations

import asyncio
import hashlib
import logging
import time
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import check_finite, check_int, checked_coroutine, float_parameters, scalar_number
from tarnvale.backends.device_contract import QuantumBackend, QuantumCircuit  # noqa: F401
from tarnvale.ml.shift_rule_engine import GradientResult

logger = logging.getLogger(__name__)


@dataclass
class QFIMResult:
    qfim: np.ndarray
    computation_time_ms: float
    n_circuit_executions: int
    cache_hit: bool = False


def _synthetic_fisher(parameters: np.ndarray) -> np.ndarray:
    """Diagonal 1 + 0.1·|θ_i|; off-diagonal 0.1·exp(−|i − j| / n)."""
    n = len(parameters)
    if n == 0:
        return np.zeros((0, 0))
    index = np.arange(n)
    fisher = 0.1 * np.exp(-np.abs(index[:, None] - index[None, :]) / n)
    np.fill_diagonal(fisher, 1.0 + 0.1 * np.abs(np.asarray(parameters, dtype=float)))
    return fisher


def _finite_parameters(value: Any, name: str) -> np.ndarray:
    # A non-finite parameter gives a non-finite matrix, which the cache would then serve to every
    # later vector of the same length.
    parameters = float_parameters(value, name)
    if not np.all(np.isfinite(parameters)):
        raise ValueError(f"Argument '{name}' must hold finite numbers, got {parameters}")
    return parameters


def _floats(value: Any) -> np.ndarray:
    # A 0-d tensor is read as its number: numpy cannot read one that requires grad, and hands
    # all() to torch for the others.
    return np.asarray(scalar_number(value), dtype=float)


def _refuse_non_finite(what: str, value: Any) -> None:
    if not np.all(np.isfinite(_floats(value))):
        raise ValueError(f"loss_fn gave a non-finite {what} ({value}); the estimate is refused")


class FisherSlope:
    def __init__(self, backend: QuantumBackend, regularization: float = 0.01, cache_size: int = 100,
                 parameter_shift_delta: float = np.pi / 2, use_qfim_cache: bool = True):
        self.backend = backend
        self.regularization = check_finite(regularization, "regularization")
        self.cache_size = check_int(cache_size, "cache_size")
        # The plain gradient shifts by δ and divides by 2δ.
        self.parameter_shift_delta = check_finite(parameter_shift_delta, "parameter_shift_delta", nonzero=True)
        self.use_qfim_cache = bool(use_qfim_cache)
        self.qfim_cache: OrderedDict[str, QFIMResult] = OrderedDict()
        self.cache_hits = 0
        self.cache_misses = 0
        # Builders without a name, keyed by identity: held while their entry is cached, so that a
        # new object cannot take the id of a collected one and its entry.
        self._unnamed_builders: dict[str, Callable] = {}
        logger.info(f"Initialized fisher slope: regularization={self.regularization}, cache_size={self.cache_size}")

    @checked_coroutine(shots=check_int, parameters=_finite_parameters)
    async def estimate_natural_gradient(self, circuit_fn: Callable[[np.ndarray], Any], parameters: np.ndarray,
                                        loss_fn: Callable[[np.ndarray], float], shots: int = 1000,
                                        batch_x: Optional[Any] = None, batch_y: Optional[Any] = None) -> GradientResult:
        start = time.time()
        n_params = len(parameters)
        logger.debug(f"Computing natural gradient for {n_params} parameters (shots={shots})")
        gradient, n_executions = await self._parameter_shift_gradient(circuit_fn, parameters, loss_fn, shots)
        _refuse_non_finite("gradient", gradient)
        # The function value is taken before the cache is touched, so that a non-finite one is
        # refused with the cache unchanged; its time stays out of the measured time, as before.
        value_start = time.time()
        function_value = loss_fn(parameters)
        value_time = time.time() - value_start
        _refuse_non_finite("function value", function_value)
        qfim_result = await self._compute_qfim(circuit_fn, parameters, shots)
        natural = self._invert_qfim(qfim_result.qfim) @ gradient
        computation_time = (time.time() - start - value_time) * 1000
        total_executions = n_executions + qfim_result.n_circuit_executions
        logger.debug(f"Natural gradient computed: {total_executions} circuit executions, {computation_time:.2f}ms, "
                     f"QFIM cache_hit={qfim_result.cache_hit}")
        return GradientResult(gradients=natural, function_value=function_value,
                              n_circuit_executions=total_executions, computation_time_ms=computation_time)

    @checked_coroutine(shots=check_int, parameters=float_parameters)
    async def _parameter_shift_gradient(self, circuit_fn: Callable, parameters: np.ndarray, loss_fn: Callable,
                                        shots: int) -> tuple[np.ndarray, int]:
        delta = self.parameter_shift_delta
        n = len(parameters)
        evaluations = []
        for i in range(n):
            plus = parameters.copy()
            plus[i] += delta
            minus = parameters.copy()
            minus[i] -= delta
            evaluations.append(self._evaluate_loss(circuit_fn, plus, loss_fn, shots))
            evaluations.append(self._evaluate_loss(circuit_fn, minus, loss_fn, shots))
        losses = np.array([_floats(loss) for loss in await asyncio.gather(*evaluations)])
        gradient = np.zeros(n)
        if n:
            gradient = (losses[0::2] - losses[1::2]) / (2 * delta)
        return gradient, 2 * n

    async def _evaluate_loss(self, circuit_fn: Callable, parameters: np.ndarray, loss_fn: Callable,
                             shots: int) -> float:
        circuit = circuit_fn(parameters)
        await self.backend.execute_circuit(circuit, shots)
        return loss_fn(parameters)

    async def _compute_qfim(self, circuit_fn: Callable, parameters: np.ndarray, shots: int) -> QFIMResult:
        cache_key = None
        if self.use_qfim_cache:
            cache_key = self._get_cache_key(circuit_fn, parameters)
            cached = self.qfim_cache.get(cache_key)
            if cached is not None:
                self.cache_hits += 1
                logger.debug(f"QFIM cache hit (key={cache_key[:8]}...)")
                return QFIMResult(qfim=cached.qfim.copy(), computation_time_ms=0.0, n_circuit_executions=0,
                                  cache_hit=True)
            self.cache_misses += 1
        start = time.time()
        n = len(parameters)
        qfim = _synthetic_fisher(parameters)
        computation_time = (time.time() - start) * 1000
        result = QFIMResult(qfim=qfim, computation_time_ms=computation_time, n_circuit_executions=n, cache_hit=False)
        if self.use_qfim_cache:
            self.qfim_cache[cache_key] = result
            if not isinstance(getattr(circuit_fn, "__name__", None), str):
                self._unnamed_builders[cache_key] = circuit_fn
            if len(self.qfim_cache) > self.cache_size:
                evicted, _ = self.qfim_cache.popitem(last=False)
                self._unnamed_builders.pop(evicted, None)
        logger.debug(f"QFIM computed: {n}×{n} matrix, {n} executions, {computation_time:.2f}ms")
        return result

    def _invert_qfim(self, qfim: np.ndarray) -> np.ndarray:
        regularized = qfim + self.regularization * np.eye(len(qfim))
        try:
            return np.linalg.inv(regularized)
        except np.linalg.LinAlgError:
            logger.warning("QFIM inversion failed, using pseudo-inverse")
            return np.linalg.pinv(regularized)

    def _get_cache_key(self, circuit_fn: Callable, parameters: np.ndarray) -> str:
        name = getattr(circuit_fn, "__name__", None)
        if not isinstance(name, str):
            name = f"<{type(circuit_fn).__qualname__} object at {id(circuit_fn):#x}>"
        return hashlib.md5(f"{name}_{len(parameters)}".encode("utf-8"), usedforsecurity=False).hexdigest()

    def get_statistics(self) -> dict[str, Any]:
        total = self.cache_hits + self.cache_misses
        return {
            "cache_size": len(self.qfim_cache),
            "cache_hits": self.cache_hits,
            "cache_misses": self.cache_misses,
            "cache_hit_rate": self.cache_hits / total if total > 0 else 0.0,
            "regularization": self.regularization,
        }

    def clear_cache(self) -> None:
        self.qfim_cache.clear()
        self._unnamed_builders.clear()
        self.cache_hits = 0
        self.cache_misses = 0
