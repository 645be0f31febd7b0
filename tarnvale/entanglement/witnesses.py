"""Entanglement criteria (CHSH, Bell witness, PPT, CCNR) and a facade running them on one state."""

from __future__ import annotations

import math

import numpy as np

from tarnvale._args import check_int, check_type
from tarnvale.entanglement.measures import partial_transpose

_CLASSICAL_BOUND = 2.0
_BELL_WEIGHT = 0.5
_CCNR_BOUND = 1.0
# A product state lies exactly on the CCNR bound; rounding puts many just above it.
_CCNR_TOLERANCE = 1e-10
_THRESHOLD = -1e-06


def _split(dim: int) -> tuple[int, int]:
    dim_a = int(math.sqrt(dim))
    dim_b = dim // dim_a
    if dim_a * dim_b != dim:
        raise ValueError("Cannot determine subsystem dimensions")
    return dim_a, dim_b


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
        if state.shape[0] != 4:
            raise ValueError("Bell witness requires two-qubit state")
        phi_plus = np.array([1, 0, 0, 1]) / np.sqrt(2)
        witness = _BELL_WEIGHT * np.eye(4) - np.outer(phi_plus, phi_plus.conj())
        return float(np.real(np.trace(witness @ state)))
    raise ValueError(f"Unknown witness type: {witness_type}")


def ppt_criterion(state, subsystem=0) -> float:
    """The smallest eigenvalue of the partial transpose; negative means entanglement detected."""
    subsystem = check_int(subsystem, "subsystem")
    dim_a, dim_b = _split(state.shape[0])
    rho_pt = partial_transpose(state, dim_a, dim_b, subsystem)
    return float(np.linalg.eigvalsh(rho_pt)[0])


def ccnr_criterion(state) -> bool:
    """True when the realigned matrix has trace norm at most 1 (within 1e-10): the state passes."""
    dim_a, dim_b = _split(state.shape[0])
    # R[a·da + a′, b·db + b′] = state[a·db + b, a′·db + b′]
    realigned = np.asarray(state, dtype=complex).reshape(dim_a, dim_b, dim_a, dim_b).transpose(0, 2, 1, 3)
    singular_values = np.linalg.svd(realigned.reshape(dim_a * dim_a, dim_b * dim_b), compute_uv=False)
    return bool(singular_values.sum() <= _CCNR_BOUND + _CCNR_TOLERANCE)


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
