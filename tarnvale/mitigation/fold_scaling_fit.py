"""Zero-noise extrapolation: fold a gate program to amplify its noise, run it through a caller's
executor at several noise scales, and read a fitted model at zero noise."""

from __future__ import annotations

import logging
import warnings
from dataclasses import dataclass
from enum import Enum
from typing import Any, Callable

import numpy as np
from scipy.optimize import OptimizeWarning, curve_fit

from tarnvale._args import check_float, check_int, check_type
from tarnvale._lowering import _program_value
from tarnvale.core import GateProgram, GateType
from tarnvale.core.gate_program import Gate, Parameter
from tarnvale.optimization._rebuild import empty_like

logger = logging.getLogger(__name__)

_DEFAULT_FACTORS = (1.0, 2.0, 3.0)
_SELF_INVERSE = frozenset({GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.CNOT, GateType.CZ,
                           GateType.SWAP})
_ROTATIONS = frozenset({GateType.RX, GateType.RY, GateType.RZ})


class ExtrapolationMethod(Enum):
    """Methods for extrapolating to zero noise."""

    LINEAR = "linear"
    POLYNOMIAL = "polynomial"
    EXPONENTIAL = "exponential"
    RICHARDSON = "richardson"


@dataclass
class ZNEResult:
    """Result from zero-noise extrapolation."""

    mitigated_value: float
    raw_values: list[float]
    noise_factors: list[float]
    extrapolation_method: str
    fit_quality: float
    metadata: dict[str, Any]


def exp_func(x, a, b, c):
    return a * np.exp(-b * x) + c


def _r_squared(y: np.ndarray, fitted: np.ndarray) -> float:
    ss_res = float(np.sum((y - fitted) ** 2))
    ss_tot = float(np.sum((y - np.mean(y)) ** 2))
    return 1.0 - ss_res / ss_tot if ss_tot > 0 else 0.0


def _angle_of(gate: Gate) -> Any:
    return gate.parameters.get("angle") if gate.parameters else None


class ZeroNoiseExtrapolator:
    """Folds programs to chosen noise factors and extrapolates measured values to zero noise."""

    def __init__(self, noise_factors: list[float] | None = None,
                 extrapolation_method: ExtrapolationMethod = ExtrapolationMethod.LINEAR,
                 polynomial_degree: int = 2):
        check_type(noise_factors, "noise_factors", list, optional=True)
        factors = list(noise_factors) if noise_factors else list(_DEFAULT_FACTORS)
        self.extrapolation_method = extrapolation_method
        self.polynomial_degree = check_int(polynomial_degree, "polynomial_degree")
        for factor in factors:
            if not factor >= 1.0:
                raise ValueError("All noise factors must be >= 1.0")
        if not any(factor == 1.0 for factor in factors):
            logger.warning("Adding baseline noise factor 1.0")
            factors = [1.0, *factors]
        distinct: list[float] = []
        for factor in factors:
            if not any(factor == kept for kept in distinct):
                distinct.append(factor)
        self.noise_factors = sorted(distinct)

    # Folding -----------------------------------------------------------------

    def amplify_noise(self, circuit: GateProgram, noise_factor: float) -> GateProgram:
        """G becomes G (G⁻¹ G)^k with k = ⌊(factor − 1)/2⌋; gates without an inverse stay single.

        The folded program holds the input's gates, parameter table, metadata and attributes, so
        names it still leaves symbolic can be bound afterwards. A rotation is inverted by its number:
        a bound angle folds, an unbound one is refused as the lowering refuses it (ValueError).
        The inserted pairs hold that number, so binding a name again later still folds rightly.
        """
        noise_factor = check_float(noise_factor, "noise_factor")
        if noise_factor == 1.0:
            return circuit
        n_folds = int((noise_factor - 1) * 0.5)
        if n_folds < 1:
            logger.warning(f"Noise factor {noise_factor!r} too small, using factor 1.0")
            return circuit
        folded = empty_like(circuit)
        for index, gate in enumerate(circuit.gates):
            folded.gates.append(gate)
            for _ in range(n_folds):
                inverse = self._get_inverse_gate(gate, index)
                if inverse is not None:
                    # An angle held by a parameter is folded as the number it is bound to now, so the
                    # inserted pair cancels whatever the name is bound to later; the input's gate keeps it.
                    held = isinstance(_angle_of(gate), Parameter)
                    folded.gates.extend((inverse, self._rotation(gate, index, 1.0) if held else gate))
        return folded

    def _get_inverse_gate(self, gate: Gate, index: int = 0) -> Gate | None:
        """`index` is the gate's place in its program, for the message of a refused angle."""
        if gate.gate_type in _SELF_INVERSE:
            return gate
        if gate.gate_type in _ROTATIONS:
            return self._rotation(gate, index, -1.0)
        logger.debug(f"Cannot fold gate {gate.gate_type}, skipping")
        return None

    @staticmethod
    def _rotation(gate: Gate, index: int, sign: float) -> Gate:
        """The rotation `gate` (sign 1) or its inverse (-1), its angle the number it reads as now."""
        parameters = None
        if gate.parameters:
            parameters = {"angle": sign * _program_value(gate, index, "angle", 0.0)}
        return Gate(gate_type=gate.gate_type, targets=gate.targets, controls=gate.controls, parameters=parameters)

    # Fits --------------------------------------------------------------------

    def extrapolate(self, noise_factors: list[float], measured_values: list[float]) -> tuple[float, float]:
        x = np.asarray(noise_factors, dtype=np.float64)
        y = np.asarray(measured_values, dtype=np.float64)
        method = self.extrapolation_method
        if method == ExtrapolationMethod.LINEAR:
            return self._linear_extrapolation(x, y)
        if method == ExtrapolationMethod.POLYNOMIAL:
            return self._polynomial_extrapolation(x, y)
        if method == ExtrapolationMethod.EXPONENTIAL:
            return self._exponential_extrapolation(x, y)
        if method == ExtrapolationMethod.RICHARDSON:
            return self._richardson_extrapolation(x, y)
        raise ValueError(f"Unknown extrapolation method: {method}")

    def _linear_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        coefficients = np.polyfit(x, y, 1)
        return float(coefficients[1]), _r_squared(y, np.polyval(coefficients, x))

    def _polynomial_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        with warnings.catch_warnings():
            # An underdetermined fit is allowed: numpy still gives its least-squares solution.
            warnings.simplefilter("ignore", np.exceptions.RankWarning)
            coefficients = np.polyfit(x, y, self.polynomial_degree)
        return float(coefficients[-1]), _r_squared(y, np.polyval(coefficients, x))

    def _exponential_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        try:
            p0 = [y[0] - y[-1], 0.5, y[-1]]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", OptimizeWarning)  # the covariance is not used
                (a, b, c), _ = curve_fit(exp_func, x, y, p0=p0, maxfev=10000)
            quality = _r_squared(y, exp_func(x, a, b, c))
            return float(a + c), float(quality)
        except Exception as exc:
            logger.warning(f"Exponential fit failed: {exc}, falling back to linear")
            return self._linear_extrapolation(x, y)

    def _richardson_extrapolation(self, x: np.ndarray, y: np.ndarray) -> tuple[float, float]:
        """Neville's table of the interpolating polynomials, each read at zero."""
        n = len(x)
        if n < 2:
            return float(y[0]), 1.0
        table = np.zeros((n, n))
        table[:, 0] = y
        with np.errstate(divide="ignore", invalid="ignore"):
            for i in range(1, n):
                low, high = x[:n - i], x[i:]
                table[:n - i, i] = (high * table[:n - i, i - 1] - low * table[1:n - i + 1, i - 1]) / (high - low)
        value = float(table[0, n - 1])
        if n == 2:
            return value, 0.8
        quality = 1.0 - abs(value - table[0, n - 2]) / (abs(value) + 1e-10)
        return value, float(quality) if quality > 0.0 else 0.0

    # Run ---------------------------------------------------------------------

    def mitigate(self, circuit: GateProgram, executor: Callable[[GateProgram], float],
                 metadata: dict[str, Any] | None = None) -> ZNEResult:
        """Each run is fitted at the scale its folded program really has (its gate count over the
        input's), so factors that fold alike (below 3, or 4 like 3) are one point, their mean."""
        factors = list(self.noise_factors)
        programs = [self.amplify_noise(circuit, factor) for factor in factors]
        base = len(circuit.gates)
        scales = [len(program.gates) / base if base else 1.0 for program in programs]
        distinct = sorted(set(scales))
        if len(distinct) < 2:
            raise ValueError(f"Noise factors {factors} fold this circuit to fewer than two distinct noise "
                             f"scales ({distinct}); extrapolation needs at least two")
        values = []
        for factor, program in zip(factors, programs):
            value = executor(program)
            values.append(value)
            logger.debug(f"Noise factor {factor}: value = {value}")
        scale_array = np.asarray(scales)
        value_array = np.asarray(values, dtype=np.float64)
        means = [float(value_array[scale_array == s].mean()) for s in distinct]
        mitigated, quality = self.extrapolate(distinct, means)
        raw = values[0]
        logger.info(f"ZNE: raw={raw:.4f}, mitigated={mitigated:.4f}, improvement={abs(mitigated - raw):.4f}")
        return ZNEResult(
            mitigated_value=mitigated,
            raw_values=values,
            noise_factors=scales,
            extrapolation_method=self.extrapolation_method.value,
            fit_quality=quality,
            metadata=metadata if metadata else {},
        )


def create_zne_mitigator(noise_factors: list[float] | None = None, method: str = "linear",
                         polynomial_degree: int = 2) -> ZeroNoiseExtrapolator:
    check_type(method, "method", str)
    try:
        member = ExtrapolationMethod(method)
    except ValueError:
        logger.warning(f"Unknown method '{method}', using 'linear'")
        member = ExtrapolationMethod.LINEAR
    return ZeroNoiseExtrapolator(noise_factors=noise_factors, extrapolation_method=member,
                                 polynomial_degree=polynomial_degree)
