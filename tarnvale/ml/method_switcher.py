"""Per-step choice between the SPSA and parameter-shift estimators: adaptive or by a fixed schedule.

Both classes build one `PerturbSlope` and one `QuantumShiftRuleEngine` from the caller's
device, await the chosen one and return its `GradientResult` unchanged. The two estimators
take different options (SPSA: `shots`, frozen indices as a set; parameter shift: no shot
count, frozen indices as a list), so each step's options are routed to the estimator it uses.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import check_float, check_int, check_type, checked_coroutine, scalar_number
from tarnvale.backends.backend_manager import BackendManager  # noqa: F401
from tarnvale.backends.device_contract import QuantumBackend
from tarnvale.ml.perturb_slope import GradientResult, PerturbSlope
from tarnvale.ml.shift_rule_engine import QuantumShiftRuleEngine

logger = logging.getLogger(__name__)

_HISTORY_CAP = 50
_DEFAULT_SCHEDULE = ((0, "spsa"), (50, "parameter_shift"), (100, "spsa"))


def _estimators(backend: QuantumBackend) -> dict[str, Any]:
    return {"spsa": PerturbSlope(backend), "parameter_shift": QuantumShiftRuleEngine(backend)}


async def _run_method(methods: dict[str, Any], method: str, circuit_builder: Callable, loss_function: Callable,
                      parameters: np.ndarray, spsa_options: dict, shift_options: dict) -> GradientResult:
    estimator = methods[method]
    if method == "spsa":
        return await estimator.estimate_gradient(circuit_builder, loss_function, parameters, **spsa_options)
    return await estimator.compute_gradients(circuit_builder, loss_function, parameters, **shift_options)


def _loss(result: GradientResult) -> Any:
    # The loss as its number: a parameter-shift step reports it as the loss function returned it,
    # and a 0-d tensor that requires grad is no value numpy can read or the histories should hold.
    return scalar_number(result.function_value)


def _refuse_non_finite(result: GradientResult, method: str) -> None:
    # Each gradient figure is computed from the one before, so one NaN would silence the noise
    # test for good: a non-finite step is refused and records nothing.
    if not (np.all(np.isfinite(result.gradients)) and np.isfinite(_loss(result))):
        raise ValueError(f"The {method} step gave a non-finite result (loss={result.function_value}, "
                         f"gradients={result.gradients}); the step is refused and nothing is recorded")


def _frozen_set(value: Any, name: str) -> Optional[set]:
    return check_type(value, name, set, optional=True)


class AdaptiveGradientOptimizer:
    """SPSA by default; parameter shift every tenth step and when the loss stalls or gradients look noisy."""

    def __init__(self, backend: QuantumBackend, initial_method: str = "spsa", enable_adaptation: bool = True):
        check_type(initial_method, "initial_method", str)
        self.backend = backend
        self.enable_adaptation = bool(enable_adaptation)
        self.methods = _estimators(backend)
        self.current_method = initial_method
        self.method_history: list[str] = []
        self.iteration = 0
        self.convergence_history: list[float] = []
        self.gradient_variance_history: list[float] = []
        logger.info(f"Initialized method switcher with method: {initial_method}")

    @checked_coroutine(frozen_indices=_frozen_set, shots=check_int)
    async def compute_gradients(self, circuit_builder: Callable, loss_function: Callable, parameters: np.ndarray,
                                frozen_indices: Optional[set] = None, shots: int = 1000) -> GradientResult:
        method = self._select_method() if self.enable_adaptation else self.current_method
        frozen_list = None if frozen_indices is None else list(frozen_indices)
        result = await _run_method(self.methods, method, circuit_builder, loss_function, parameters,
                                   {"shots": shots, "frozen_indices": frozen_indices},
                                   {"frozen_indices": frozen_list})
        # First: it refuses a non-finite step before anything is recorded.
        self._update_adaptation_state(result, method)
        self.method_history.append(method)
        self.current_method = method
        self.iteration += 1
        logger.debug(f"Iteration {self.iteration}: Used {method}, loss={result.function_value:.4f}, "
                     f"||∇||={np.linalg.norm(result.gradients):.4f}")
        return result

    def _select_method(self) -> str:
        if self.iteration < 10:
            return "spsa"
        if self.iteration % 10 == 0:
            logger.info(f"Iteration {self.iteration}: Using parameter shift for accuracy check")
            return "parameter_shift"
        if self._is_converging_slowly():
            logger.info("Slow convergence detected, switching to parameter shift")
            return "parameter_shift"
        if self._gradients_too_noisy():
            logger.info("High gradient variance, using parameter shift")
            return "parameter_shift"
        return "spsa"

    def _is_converging_slowly(self, window: int = 5) -> bool:
        window = check_int(window, "window")
        if len(self.convergence_history) < window + 1:
            return False
        recent = self.convergence_history[-window:]
        if len(recent) < 2:
            return False
        improvement = (recent[0] - recent[-1]) / (abs(recent[0]) + 1e-8)
        return improvement < 0.01

    def _gradients_too_noisy(self, threshold: float = 2.0) -> bool:
        threshold = check_float(threshold, "threshold")
        if len(self.gradient_variance_history) < 3:
            return False
        return float(np.mean(self.gradient_variance_history[-3:])) > threshold

    def _update_adaptation_state(self, result: GradientResult, method: str = "given") -> None:
        _refuse_non_finite(result, method)
        self.convergence_history.append(_loss(result))
        grad_norm = float(np.linalg.norm(result.gradients))
        if len(self.convergence_history) >= 2:
            prev_norm = abs(self.gradient_variance_history[-1]) if self.gradient_variance_history else 0
            self.gradient_variance_history.append(abs(grad_norm - prev_norm))
        else:
            self.gradient_variance_history.append(grad_norm)
        if len(self.convergence_history) > _HISTORY_CAP:
            self.convergence_history = self.convergence_history[-_HISTORY_CAP:]
        if len(self.gradient_variance_history) > _HISTORY_CAP:
            self.gradient_variance_history = self.gradient_variance_history[-_HISTORY_CAP:]

    def _estimate_convergence_rate(self) -> float:
        if len(self.convergence_history) < 2:
            return 0.0
        recent = np.asarray(self.convergence_history[-10:], dtype=float)
        slope = np.polyfit(np.arange(len(recent)), recent, 1)[0]
        return float(-slope)

    def get_statistics(self) -> dict[str, Any]:
        method_counts: dict[str, int] = {}
        for method in self.method_history:
            method_counts[method] = method_counts.get(method, 0) + 1
        recent = self.gradient_variance_history[-10:]
        return {
            "iteration": self.iteration,
            "current_method": self.current_method,
            "method_counts": method_counts,
            "convergence_rate": self._estimate_convergence_rate(),
            "gradient_variance": float(np.mean(recent)) if recent else 0,
            "adaptation_enabled": self.enable_adaptation,
        }

    def reset(self) -> None:
        self.iteration = 0
        self.method_history.clear()
        self.convergence_history.clear()
        self.gradient_variance_history.clear()
        for estimator in self.methods.values():
            if hasattr(estimator, "reset"):
                estimator.reset()
        logger.info("Reset method switcher")

    def force_method(self, method: str) -> None:
        check_type(method, "method", str)
        if method not in self.methods:
            raise ValueError(f"Unknown method: {method}")
        self.current_method = method
        self.enable_adaptation = False
        logger.info(f"Forced gradient method to: {method}")

    def enable_auto_adaptation(self) -> None:
        self.enable_adaptation = True
        logger.info("Enabled automatic method adaptation")


class GradientMethodScheduler:
    """The method of each step from a table of (step threshold, method) points; the last point reached wins."""

    def __init__(self, backend: QuantumBackend, schedule: Optional[list] = None):
        check_type(schedule, "schedule", list, optional=True)
        self.backend = backend
        self.schedule = sorted(schedule) if schedule is not None else list(_DEFAULT_SCHEDULE)
        self.iteration = 0
        self.methods = _estimators(backend)

    async def compute_gradients(self, circuit_builder: Callable, loss_function: Callable, parameters: np.ndarray,
                                **kwargs: Any) -> GradientResult:
        method = self.schedule[0][1]
        for threshold, point_method in self.schedule:
            if self.iteration >= threshold:
                method = point_method
        spsa_options, shift_options = _route_options(kwargs)
        result = await _run_method(self.methods, method, circuit_builder, loss_function, parameters,
                                   spsa_options, shift_options)
        self.iteration += 1
        return result

    def add_schedule_point(self, iteration: int, method: str) -> None:
        iteration = check_int(iteration, "iteration")
        check_type(method, "method", str)
        self.schedule.append((iteration, method))
        self.schedule = sorted(self.schedule)
        logger.info(f"Added schedule point: iteration {iteration} -> {method}")


def _route_options(kwargs: dict) -> tuple[dict, dict]:
    """Options for the SPSA estimator and for the parameter-shift engine from one step's keywords.

    `shots` goes to SPSA only (parameter shift runs at the device's default); frozen indices
    given as a set or a list reach SPSA as a set and parameter shift as a list; anything else
    is forwarded to both unchanged, for the estimator to accept or refuse.
    """
    spsa, shift = dict(kwargs), dict(kwargs)
    shift.pop("shots", None)
    frozen = kwargs.get("frozen_indices")
    if type(frozen) in (set, list):
        spsa["frozen_indices"] = set(frozen)
        shift["frozen_indices"] = list(frozen)
    return spsa, shift
