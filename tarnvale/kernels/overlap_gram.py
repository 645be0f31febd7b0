"""The fidelity kernel and measures that compare states: fidelity, trace distance, the swap test
and the quantum Fisher information of a program's parameter."""

from __future__ import annotations

from typing import Callable, Sequence

import numpy as np

from tarnvale._args import check_bool, check_finite, check_finite_entries, check_int
from tarnvale._lowering import EngineProgram, lower_gate_program, sample_probabilities, simulate_programs
from tarnvale.core import GateProgram
from tarnvale.kernels.overlap_similarity import OverlapSimilarity, _batched, _point

# A fidelity of unit vectors may exceed 1 by rounding; beyond this it is a real excess.
_FIDELITY_ROUNDING = 1e-9


class FidelityOverlapSimilarity(OverlapSimilarity):
    """Kernel whose value is the fidelity |⟨ψ(x1)|ψ(x2)⟩|²; its qubit count is never settled.

    ``feature_map`` turns one point (a 1-D array) into a `GateProgram` preparing |ψ(x)⟩, for
    example ``ZZFeatureMap(n_features).encode`` from `tarnvale.embeddings` (feature values are
    rotation angles in radians). ``compute_matrix(X)`` returns the symmetric (len(X), len(X)) Gram
    matrix as float64 with ones on the diagonal; ``compute_matrix(X, Y)`` the (len(X), len(Y))
    matrix, the form `sklearn.svm.SVC(kernel="precomputed")` takes for prediction with Y the
    training points. ``evaluate(x1, x2)`` gives one value. States are exact (engine
    simulation); ``use_measurement`` is kept for compatibility and changes no value.
    """

    def __init__(self, feature_map: Callable[[np.ndarray], GateProgram], n_qubits: int | None = None,
                 use_measurement: bool = False):
        super().__init__(feature_map, n_qubits)
        self.use_measurement = check_bool(use_measurement)

    def _settle_qubits(self, n_qubits: int) -> None:
        pass

    @_batched
    def evaluate(self, x1: np.ndarray, x2: np.ndarray) -> float:
        circuit1 = self.feature_map(_point(x1, "x1"))
        circuit2 = self.feature_map(_point(x2, "x2"))
        if self.use_measurement:
            return self._estimate_fidelity_measurement(circuit1, circuit2)
        return self._compute_fidelity_statevector(circuit1, circuit2)

    def _compute_fidelity_statevector(self, circuit1: GateProgram, circuit2: GateProgram) -> float:
        return float(abs(self._compute_overlap(circuit1, circuit2)) ** 2)

    def _estimate_fidelity_measurement(self, circuit1: GateProgram, circuit2: GateProgram,
                                       n_shots: int = 1000) -> float:
        check_int(n_shots, "n_shots")
        return self._compute_fidelity_statevector(circuit1, circuit2)


def compute_overlap_gram(X: Sequence, feature_map: Callable[[np.ndarray], GateProgram], Y: Sequence | None = None,
                         use_measurement: bool = False) -> np.ndarray:
    return FidelityOverlapSimilarity(feature_map, use_measurement=use_measurement).compute_matrix(X, Y)


def average_fidelity(X: Sequence, feature_map: Callable[[np.ndarray], GateProgram]) -> float:
    K = FidelityOverlapSimilarity(feature_map).compute_matrix(X)
    n = len(X)
    if n <= 1:
        return 1.0
    return float((np.sum(K) - np.trace(K)) / (n * (n - 1)))


def state_fidelity(state1: np.ndarray, state2: np.ndarray) -> float:
    a = np.asarray(check_finite_entries(state1, "state1")).ravel()
    b = np.asarray(check_finite_entries(state2, "state2")).ravel()
    if a.size != b.size:
        raise ValueError(f"States have different sizes: {a.size} and {b.size}")
    return float(abs(np.vdot(a, b)) ** 2)


def trace_distance(state1: np.ndarray, state2: np.ndarray) -> float:
    fidelity = state_fidelity(state1, state2)
    if 1.0 < fidelity <= 1.0 + _FIDELITY_ROUNDING:
        return 0.0
    return float(np.sqrt(1.0 - fidelity))


def _check_same_qubits(circuit1: GateProgram, circuit2: GateProgram) -> int:
    if circuit1.n_qubits != circuit2.n_qubits:
        raise ValueError(f"Programs have different qubit counts: {circuit1.n_qubits} and {circuit2.n_qubits}")
    return circuit1.n_qubits


def swap_test_fidelity(circuit1: GateProgram, circuit2: GateProgram, n_shots: int = 1000) -> float:
    """Estimate of |⟨ψ1|ψ2⟩|² from `n_shots` runs of the swap test: the ancilla reads 0 with
    probability (1 + F)/2. The sampler's seed is one draw from numpy's global generator."""
    n_shots = check_int(n_shots, "n_shots")
    n = _check_same_qubits(circuit1, circuit2)
    if n_shots < 1:
        raise ValueError(f"n_shots must be at least 1, got {n_shots}")
    state1, state2 = simulate_programs([lower_gate_program(circuit1), lower_gate_program(circuit2)])
    # Ancilla is qubit 0 (the most significant bit), then the two registers.
    initial = np.kron([1.0, 0.0], np.kron(state1, state2))
    test = EngineProgram(2 * n + 1).add("H", [0])
    for k in range(n):
        test.add("CSWAP", [0, 1 + k, 1 + n + k])
    test.add("H", [0])
    seed = int(np.random.randint(0, 2**31 - 1))
    outcomes, counts = sample_probabilities(np.abs(test.state(initial)) ** 2, n_shots, seed)
    zeros = int(counts[outcomes < 1 << (2 * n)].sum())
    return float(np.clip(2.0 * zeros / n_shots - 1.0, 0.0, 1.0))


def quantum_fisher_information(circuit: GateProgram, parameter_idx: int, delta: float = 0.01) -> float:
    """4(⟨∂ψ|∂ψ⟩ − |⟨ψ|∂ψ⟩|²) for the parameter at `parameter_idx` of `get_parameter_names()`,
    with ∂ψ from central differences of step `delta` on bound copies."""
    parameter_idx = check_int(parameter_idx, "parameter_idx")
    # A step of 0 divides by 0, and an infinite one gives NaN.
    delta = check_finite(delta, "delta", nonzero=True)
    names = circuit.get_parameter_names()
    if not 0 <= parameter_idx < len(names):
        raise ValueError(f"parameter_idx {parameter_idx} is out of range for {len(names)} parameter(s)")
    name = names[parameter_idx]
    centre = lower_gate_program(circuit)
    value = circuit.parameters[name].value
    if value is None:
        raise ValueError(f"Parameter '{name}' has no value; bind it with bind_parameters first")
    value = float(value)  # shifted in double precision, whatever type it was bound as
    if value + delta == value or value - delta == value:
        # The shifted copies would not move: a derivative of 0 that reads as a result.
        raise ValueError(f"Argument 'delta' ({delta!r}) is lost in rounding against the parameter's value "
                         f"{value!r}; take a larger step")
    plus = lower_gate_program(circuit.bind_parameters({name: value + delta}))
    minus = lower_gate_program(circuit.bind_parameters({name: value - delta}))
    psi, psi_plus, psi_minus = simulate_programs([centre, plus, minus])
    derivative = (psi_plus - psi_minus) / (2.0 * delta)
    return float(4.0 * (np.vdot(derivative, derivative).real - abs(np.vdot(psi, derivative)) ** 2))
