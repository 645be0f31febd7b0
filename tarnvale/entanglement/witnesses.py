"""Entanglement criteria (CHSH, Bell witness, PPT, CCNR) and a facade running them on one state.

The criteria take a density matrix: a square array (or nested lists) that is Hermitian and has
trace 1, each within 1e-8 (or within the rounding of its float type, n·ε, when that is larger:
about 1e-7 in single precision). Anything else is refused with ValueError naming `state`, not
rescaled: eigvalsh would read one triangle of a non-Hermitian matrix, and the verdicts compare
with bounds made for unit trace. Divide a matrix by its trace first to judge it.
"""

from __future__ import annotations

import math

import numpy as np

from tarnvale._args import check_int, check_type, numeric_array, within_rounding
from tarnvale.entanglement.measures import partial_transpose

_CLASSICAL_BOUND = 2.0
_BELL_WEIGHT = 0.5
_CCNR_BOUND = 1.0
# A product state lies exactly on the CCNR bound; rounding puts many just above it.
_CCNR_TOLERANCE = 1e-10
_THRESHOLD = -1e-06
# How far from Hermitian (largest entry of |ρ − ρ^H|) and from trace 1 a density matrix may be:
# well below the threshold above, so no verdict turns on it.
_STATE_TOLERANCE = 1e-8


def _split(dim: int) -> tuple[int, int]:
    dim_a = int(math.sqrt(dim))
    dim_b = dim // dim_a
    if dim_a * dim_b != dim:
        raise ValueError("Cannot determine subsystem dimensions")
    return dim_a, dim_b


def _matrix(state) -> np.ndarray:
    return numeric_array(state, "state", square=True, finite=True)


def _require_density(rho: np.ndarray) -> None:
    tolerance = within_rounding(_STATE_TOLERANCE, rho)
    asymmetry = float(np.max(np.abs(rho - rho.conj().T)))
    if asymmetry > tolerance:
        raise ValueError(f"Argument 'state' is not Hermitian (|ρ − ρ^H| reaches {asymmetry:.3g}): "
                         f"it is no density matrix")
    trace = complex(np.trace(rho))
    if abs(trace - 1.0) > tolerance:
        # Ten digits: a trace refused for 2e-8 must not read "trace 1, not 1".
        shown = f"{trace.real:.10g}" if trace.imag == 0 else f"{trace:.10g}"
        raise ValueError(f"Argument 'state' has trace {shown}, not 1: divide it by its trace")


def _bipartite_density(state) -> tuple[np.ndarray, int, int]:
    """The density matrix and its split (dim_a, dim_b); the split is tested before the matrix."""
    rho = _matrix(state)
    dims = _split(rho.shape[0])
    _require_density(rho)
    return (rho, *dims)


def bell_inequality_test(measurements, inequality="CHSH") -> tuple[float, bool]:
    """(S, S > 2) for S = |E(a,b) − E(a,b′) + E(a′,b) + E(a′,b′)|; missing correlations count 0."""
    check_type(measurements, "measurements", dict)
    check_type(inequality, "inequality", str)
    if inequality != "CHSH":
        raise ValueError(f"Unknown inequality type: {inequality}")
    s = float(abs(measurements.get("AB", 0.0) - measurements.get("AB_prime", 0.0)
                  + measurements.get("A_primeB", 0.0) + measurements.get("A_primeB_prime", 0.0)))
    return s, s > _CLASSICAL_BOUND


def witness_operator(state, witness_type="PPT") -> float:
    """A witness value; negative means entanglement detected."""
    check_type(witness_type, "witness_type", str)
    if witness_type == "PPT":
        return ppt_criterion(state)
    if witness_type == "Bell":
        state = _matrix(state)
        if state.shape[0] != 4:
            raise ValueError("Bell witness requires two-qubit state")
        _require_density(state)
        phi_plus = np.array([1, 0, 0, 1]) / np.sqrt(2)
        witness = _BELL_WEIGHT * np.eye(4) - np.outer(phi_plus, phi_plus.conj())
        return float(np.real(np.trace(witness @ state)))
    raise ValueError(f"Unknown witness type: {witness_type}")


def ppt_criterion(state, subsystem=0) -> float:
    """The smallest eigenvalue of the partial transpose; negative means entanglement detected."""
    subsystem = check_int(subsystem, "subsystem")
    state, dim_a, dim_b = _bipartite_density(state)
    rho_pt = partial_transpose(state, dim_a, dim_b, subsystem)
    return float(np.linalg.eigvalsh(rho_pt)[0])


def ccnr_criterion(state) -> bool:
    """True when the realigned matrix has trace norm at most 1 (within 1e-10, or n·ε of the matrix's
    float type when that is larger): the state passes.

    The bound is the state's trace, 1 within 1e-8: a pure product state sits exactly on it, and
    a trace a hair above 1 would otherwise fail it.
    """
    state, dim_a, dim_b = _bipartite_density(state)
    bound = _CCNR_BOUND * float(np.trace(state).real)
    # R[a·da + a′, b·db + b′] = state[a·db + b, a′·db + b′]
    realigned = state.astype(complex).reshape(dim_a, dim_b, dim_a, dim_b).transpose(0, 2, 1, 3)
    singular_values = np.linalg.svd(realigned.reshape(dim_a * dim_a, dim_b * dim_b), compute_uv=False)
    return bool(singular_values.sum() <= bound + within_rounding(_CCNR_TOLERANCE, state))


class EntanglementWitness:
    """Runs the criteria on one density matrix, turning their errors into reported results."""

    def __init__(self, state):
        self.state = state
        self.dim = state.shape[0]

    def apply_all_tests(self) -> dict:
        report: dict = {}
        try:
            value = ppt_criterion(self.state)
            report["ppt_criterion"] = {"min_eigenvalue": value, "is_entangled": value < _THRESHOLD}
        except Exception as exc:
            report["ppt_criterion"] = {"error": str(exc)}
        try:
            separable = ccnr_criterion(self.state)
            report["ccnr_criterion"] = {"is_separable": separable, "is_entangled": not separable}
        except Exception as exc:
            report["ccnr_criterion"] = {"error": str(exc)}
        if self.dim == 4:
            try:
                value = witness_operator(self.state, "Bell")
                report["bell_witness"] = {"value": value, "is_entangled": value < _THRESHOLD}
            except Exception as exc:
                report["bell_witness"] = {"error": str(exc)}
        return report

    def is_entangled(self) -> bool:
        try:
            return bool(ppt_criterion(self.state) < _THRESHOLD)
        except Exception:
            return False

    def separability_test(self) -> tuple[bool | None, str]:
        """(False, which test rejected), (True, "All criteria satisfied"), or (None, "Undetermined: …")
        when no test rejected and one could not judge the state."""
        error: Exception | None = None
        try:
            if ppt_criterion(self.state) < _THRESHOLD:
                return False, "PPT criterion violated"
        except Exception as exc:
            error = exc
        try:
            if not ccnr_criterion(self.state):
                return False, "CCNR criterion violated"
        except Exception as exc:
            error = error or exc
        if error is not None:
            return None, f"Undetermined: {error}"
        return True, "All criteria satisfied"
