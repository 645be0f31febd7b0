"""SPSA gradients of a whole mini-batch's mean loss: one ±1 direction, 2B circuits in one batch call.

The model is anything with a layer (``model.qubit_stage``, else the model itself) that has
``parameters`` (a numpy array) and ``build_circuit(x)`` (built from the current parameters),
and optionally ``_process_measurements(result)``; the model may give ``output_dim``. The
estimators set θ ± c_k·Δ on the layer only while they build circuits and always put the
caller's values back, also when building fails.
"""

from __future__ import annotations

import logging
import time
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_finite, check_float, check_int, checked_coroutine, float_parameters
from tarnvale.backends.device_contract import ExecutionResult, QuantumBackend, QuantumCircuit  # noqa: F401
from tarnvale.ml._spsa import checked_spsa_slope, spsa_direction, spsa_points
from tarnvale.ml.job_grouper import JobGrouper
from tarnvale.ml.perturb_slope import GradientResult, spsa_gains

__all__ = ["GradientResult", "BatchPerturbSlope", "SPSABatchGradientEstimator", "SubsampledSPSAEstimator"]

logger = logging.getLogger(__name__)

_MISSING = object()


def _member(obj: Any, name: str) -> Any:
    """The attribute, or _MISSING when reading it raises AttributeError (other errors propagate)."""
    try:
        return getattr(obj, name)
    except AttributeError:
        return _MISSING


def _layer_of(model: Any) -> Any:
    stage = _member(model, "qubit_stage")
    return model if stage is _MISSING else stage


def _check_targets(batch_y: Any, batch_size: int) -> Any:
    """`batch_y` with one target per sample; a mismatch would silently skew the mean loss."""
    targets = batch_y if hasattr(batch_y, "__len__") else list(batch_y)
    if len(targets) != batch_size:
        raise ValueError(f"batch_y has {len(targets)} targets but batch_x has {batch_size} samples")
    return targets


def _counts_distribution(result: Any) -> np.ndarray:
    """Outcome frequencies indexed by the bitstring read as binary, first character most significant."""
    counts = result.counts
    if not counts:
        raise RuntimeError("Cannot process a result with empty counts: no bit width to read")
    n = len(next(iter(counts)))
    total = sum(counts.values())
    output = np.zeros(2**n)
    for bitstring, count in counts.items():
        output[int(bitstring, 2)] = count / total
    return output


class BatchPerturbSlope:
    """Batch-loss SPSA: g = (L+ − L−) / (2·c_k) · Δ from 2B circuits, B the batch size."""

    def __init__(self, backend: QuantumBackend, batch_manager: Optional[Any] = None, c_decay: float = 0.101,
                 a_decay: float = 0.602, c_initial: float = 0.1, a_initial: float = 0.01):
        self.backend = backend
        self.batch_manager = batch_manager if batch_manager else JobGrouper(backend)
        # c_k = c / k^γ is the shift and half the divisor of every estimate; a_k divides by k^α.
        self.c_decay = check_finite(c_decay, "c_decay")
        self.a_decay = check_finite(a_decay, "a_decay")
        self.c_initial = check_finite(c_initial, "c_initial", nonzero=True)
        self.a_initial = check_float(a_initial, "a_initial")
        self.iteration = 0
        self.total_circuits = 0
        self.total_time_ms = 0.0

    def get_gain_parameters(self, iteration: int) -> tuple[float, float]:
        """(c_k, a_k), the SPSA schedule without a floor on c_k."""
        return spsa_gains(self, check_int(iteration, "iteration"))

    def _perturbed_circuits(self, model: Any, samples: Any) -> tuple[list, np.ndarray, float, float]:
        """θ+ circuits then θ− circuits for every sample; the layer keeps its values on every path."""
        self._current_full_model = model
        layer = _layer_of(model)
        original = layer.parameters
        # Perturbed in float64 whatever the layer holds (a list, integers); put back in its own form.
        theta = float_parameters(original, "parameters")
        saved = original.copy() if hasattr(original, "copy") else original
        c_k, a_k = self.get_gain_parameters(self.iteration)
        delta = spsa_direction(len(theta))
        theta_plus, theta_minus = spsa_points(theta, c_k, delta)
        plus, minus = [], []
        try:
            for x in samples:
                layer.parameters = theta_plus
                plus.append(layer.build_circuit(x))
                layer.parameters = theta_minus
                minus.append(layer.build_circuit(x))
        finally:
            layer.parameters = saved
        return plus + minus, delta, c_k, a_k

    def _score(self, model: Any, results: list, targets: Any, loss_function: Any, k: int, delta: np.ndarray,
               c_k: float, start: float) -> tuple[float, float, np.ndarray, float, float]:
        """Mean losses of the θ+ and θ− halves, the gradient and the mean loss; counts the estimate."""
        sides = []
        for side in (results[:k], results[k:]):
            total = 0.0
            for result, target in zip(side, targets):
                total += loss_function(self._process_result(model, result), target)
            sides.append(total / k)
        loss_plus, loss_minus = sides
        gradient, value = checked_spsa_slope(loss_plus, loss_minus, c_k, delta)
        self.iteration += 1
        self.total_circuits += 2 * k
        elapsed_ms = (time.time() - start) * 1000
        self.total_time_ms += elapsed_ms
        return loss_plus, loss_minus, gradient, value, elapsed_ms

    @checked_coroutine(shots=check_int)
    async def estimate_batch_gradient(self, model: Any, batch_x: Any, batch_y: Any, loss_function: Any,
                                      shots: int = 1000) -> GradientResult:
        start = time.time()
        batch_size = len(batch_x)
        targets = _check_targets(batch_y, batch_size)
        logger.debug(f"Building {2 * batch_size} circuits for batch gradient...")
        circuits, delta, c_k, a_k = self._perturbed_circuits(model, batch_x)
        n_circuits = len(circuits)
        if batch_size == 0:
            raise ZeroDivisionError("an empty batch has no mean loss")
        logger.info(f"SPSA batch gradient: Submitting {n_circuits} circuits (batch_size={batch_size}, "
                    f"perturbations=2)")
        results = await self.batch_manager.execute_batch(circuits=circuits, shots=shots, wait_for_results=True)
        loss_plus, loss_minus, gradient, avg_loss, elapsed_ms = self._score(
            model, results, targets, loss_function, batch_size, delta, c_k, start)
        rate = n_circuits / (elapsed_ms / 1000) if elapsed_ms > 0 else float("inf")
        logger.info(f"SPSA batch gradient: loss={avg_loss:.4f}, ||∇||={np.linalg.norm(gradient):.4f}, "
                    f"time={elapsed_ms:.2f}ms, circuits={n_circuits}, throughput={rate:.1f} circuits/s")
        return GradientResult(
            gradients=gradient,
            function_value=avg_loss,
            n_circuit_executions=n_circuits,
            computation_time_ms=elapsed_ms,
            method="spsa_parallel_batch",
            metadata={
                "iteration": self.iteration,
                "c_k": c_k,
                "a_k": a_k,
                "batch_size": batch_size,
                "loss_plus": loss_plus,
                "loss_minus": loss_minus,
                "perturbation_norm": float(np.linalg.norm(delta)),
            },
        )

    def _process_result(self, model: Any, result: ExecutionResult) -> Any:
        """The model output of one result: the layer's hook, else the counts as a distribution."""
        full_model = getattr(self, "_current_full_model", model)
        layer = _layer_of(full_model)
        hook = _member(layer, "_process_measurements")
        if hook is not _MISSING:
            output = hook(result)
        elif _member(result, "counts") is not _MISSING:
            output = _counts_distribution(result)
        else:
            raise ValueError("Cannot process result without counts or _process_measurements method")
        output_dim = _member(full_model, "output_dim")
        if output_dim is not _MISSING and len(output) != output_dim:
            output = output[:output_dim]
        return output


SPSABatchGradientEstimator = BatchPerturbSlope


class SubsampledSPSAEstimator(BatchPerturbSlope):
    """Batch SPSA over k = min(`subsample_size`, B) samples drawn without replacement: 2k circuits."""

    def __init__(self, backend: QuantumBackend, batch_manager: Optional[Any] = None, subsample_size: int = 5,
                 **kwargs: Any):
        super().__init__(backend, batch_manager, **kwargs)
        self.subsample_size = check_int(subsample_size, "subsample_size")

    @checked_coroutine(shots=check_int)
    async def estimate_batch_gradient(self, model: Any, batch_x: Any, batch_y: Any, loss_function: Any,
                                      shots: int = 1000) -> GradientResult:
        start = time.time()
        batch_size = len(batch_x)
        _check_targets(batch_y, batch_size)
        k = min(self.subsample_size, batch_size)
        rows = np.random.choice(batch_size, size=k, replace=False)
        if not isinstance(batch_x, np.ndarray) or not isinstance(batch_y, np.ndarray):
            raise TypeError("batch_x and batch_y must be numpy arrays to draw a subsample")
        samples, targets = batch_x[rows], batch_y[rows]
        logger.debug(f"Subsampled {k}/{batch_size} samples for gradient estimation")
        circuits, delta, c_k, a_k = self._perturbed_circuits(model, samples)
        n_circuits = len(circuits)
        if k == 0:
            raise ZeroDivisionError("an empty subsample has no mean loss")
        logger.info(f"SPSA subsampled gradient: {n_circuits} circuits (subsample={k}/{batch_size})")
        results = await self.batch_manager.execute_batch(circuits, shots=shots)
        _, _, gradient, avg_loss, elapsed_ms = self._score(model, results, targets, loss_function, k, delta, c_k,
                                                           start)
        logger.info(f"SPSA subsampled: loss={avg_loss:.4f}, ||∇||={np.linalg.norm(gradient):.4f}, "
                    f"time={elapsed_ms:.2f}ms, circuits={n_circuits}")
        return GradientResult(
            gradients=gradient,
            function_value=avg_loss,
            n_circuit_executions=n_circuits,
            computation_time_ms=elapsed_ms,
            method="spsa_subsampled",
            metadata={
                "iteration": self.iteration,
                "subsample_size": k,
                "full_batch_size": batch_size,
                "subsample_ratio": k / batch_size,
                "c_k": c_k,
                "a_k": a_k,
            },
        )

    def adjust_subsample_size(self, gradient_variance: float, target_variance: float = 0.1) -> None:
        """One step toward the target: +1 (at most 10) above it, −1 (at least 2) below half of it."""
        gradient_variance = check_float(gradient_variance, "gradient_variance")
        target_variance = check_float(target_variance, "target_variance")
        size = self.subsample_size
        if gradient_variance > target_variance:
            new = min(size + 1, 10)
            if new != size:
                logger.info(f"Increasing subsample size: {size} → {new} (variance={gradient_variance:.4f})")
                self.subsample_size = new
        elif gradient_variance < 0.5 * target_variance:
            new = max(size - 1, 2)
            if new != size:
                logger.info(f"Decreasing subsample size: {size} → {new} (variance={gradient_variance:.4f})")
                self.subsample_size = new
