"""The variational quantum eigensolver, its state-vector evaluation and two ansatz factories.

Layout at this module's boundary: qubit q is bit q of a state index (qubit 0 the least
significant bit), and character k of a Pauli string acts on qubit k. The engine orders qubits
the other way round (qubit 0 the most significant bit); `_to_vqe_order` and `_engine_string`
convert, and nothing else here touches the engine's order.
"""

from __future__ import annotations

from dataclasses import dataclass
from types import SimpleNamespace
from typing import Callable, Protocol

import numpy as np

from tarnvale import _engine
from tarnvale._args import check_float, check_int, check_type
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, GateType


class StatevectorExecutor(Protocol):
    """Returns a program's state vector, qubit q being bit q of the index."""

    def execute(self, circuit: GateProgram) -> np.ndarray: ...


@dataclass
class VQEResult:
    eigenvalue: float
    optimal_parameters: np.ndarray
    optimal_circuit: GateProgram
    iteration_history: list
    n_iterations: int
    success: bool
    message: str


def _reverse_qubits(state: np.ndarray, n_qubits: int) -> np.ndarray:
    """Bit-reverses every index: swaps the engine's order and this module's (an involution)."""
    return np.ascontiguousarray(state.reshape((2,) * n_qubits).transpose(tuple(range(n_qubits - 1, -1, -1)))
                                .reshape(-1))


def _to_vqe_order(state: np.ndarray, n_qubits: int) -> np.ndarray:
    return _reverse_qubits(state, n_qubits)


def _engine_string(pauli_string: str, n_qubits: int) -> str:
    """The engine's string for a Pauli string of this module: other characters are I, short strings
    are padded with I, and an X or Y beyond the register is an IndexError."""
    letters = ["I"] * n_qubits
    for k, char in enumerate(pauli_string):
        if char in "XY" and k >= n_qubits:
            raise IndexError(f"Pauli {char} at position {k} is outside the {n_qubits}-qubit state")
        if k < n_qubits and char in "XYZ":
            letters[k] = char
    # Character k acts on qubit k, which is bit k here and bit k of the index in the engine's
    # reading of the string's character n-1-k.
    return "".join(reversed(letters))


def _n_qubits_of(state: np.ndarray) -> int:
    n = int(state.size).bit_length() - 1
    if state.size < 2 or 1 << n != state.size:
        raise ValueError(f"a state must have 2^n amplitudes with n >= 1, got {state.size}")
    return n


class VQE:
    """Minimises ⟨ψ(θ)|H|ψ(θ)⟩ over the ansatz parameters θ with SciPy's `minimize`."""

    def __init__(self, hamiltonian, ansatz_factory: Callable[[np.ndarray], GateProgram], optimizer_method="COBYLA",
                 max_iterations=1000, tol=1e-6):
        self.hamiltonian = check_type(hamiltonian, "hamiltonian", list)
        self.ansatz_factory = ansatz_factory
        self.optimizer_method = check_type(optimizer_method, "optimizer_method", str)
        self.max_iterations = check_int(max_iterations, "max_iterations")
        self.tol = check_float(tol, "tol")
        self.iteration_history: list = []
        self.n_evals = 0

    # Evaluation ----------------------------------------------------------------------------

    def _simulate_circuit(self, circuit) -> np.ndarray:
        """The program's final state from |0…0⟩, every gate type on the engine."""
        state = lower_gate_program(circuit).state()
        return _to_vqe_order(state, circuit.n_qubits)

    def _apply_gate(self, state, gate, n_qubits) -> np.ndarray:
        """A new state: `gate` applied to `state` (this module's layout)."""
        check_int(n_qubits, "n_qubits")
        state = np.asarray(state, dtype=np.complex128)
        n = _n_qubits_of(state)
        program = lower_gate_program(SimpleNamespace(n_qubits=n, gates=[gate]))
        return _to_vqe_order(program.state(initial=_reverse_qubits(state, n)), n)

    def _pauli_expectation(self, state, pauli_string) -> float:
        check_type(pauli_string, "pauli_string", str)
        state = np.ascontiguousarray(state, dtype=np.complex128)
        n = _n_qubits_of(state)
        value = _engine.pauli_expectation(state, [_engine_string(pauli_string, n)], np.ones(1, np.complex128))
        return float(value.real)

    def _energy(self, state) -> float:
        """Σ coefficient · ⟨P⟩ over the terms, in one engine call."""
        coefficients, strings = [], []
        for term in self.hamiltonian:
            coefficient, pauli_string = term
            check_type(pauli_string, "pauli_string", str)
            coefficients.append(coefficient)
            strings.append(pauli_string)
        if not strings:
            return 0.0
        state = np.ascontiguousarray(state, dtype=np.complex128)
        n = _n_qubits_of(state)
        value = _engine.pauli_expectation(state, [_engine_string(s, n) for s in strings],
                                          np.asarray(coefficients, dtype=np.complex128))
        return float(value.real)

    def _compute_expectation(self, parameters, backend: StatevectorExecutor | None = None) -> float:
        circuit = self.ansatz_factory(parameters)
        state = backend.execute(circuit) if backend is not None else self._simulate_circuit(circuit)
        return self._energy(state)

    # Optimisation ----------------------------------------------------------------------------

    def _start_vector(self) -> np.ndarray:
        count = getattr(self.ansatz_factory, "n_parameters", None)
        if count is None:
            try:
                probe = self.ansatz_factory(np.random.uniform(0, 2 * np.pi, 10))
                count = probe.n_parameters
            except Exception:
                count = 0
            if not count:
                raise ValueError("Cannot tell how many parameters the ansatz factory takes; "
                                 "pass initial_parameters")
        return np.random.uniform(0, 2 * np.pi, count)

    def run(self, initial_parameters=None, backend: StatevectorExecutor | None = None) -> VQEResult:
        from scipy.optimize import minimize

        start = self._start_vector() if initial_parameters is None else initial_parameters
        self.iteration_history = []
        self.n_evals = 0

        def objective(params):
            energy = self._compute_expectation(params, backend)
            self.iteration_history.append((np.array(params, copy=True), energy))
            self.n_evals += 1
            return energy

        result = minimize(objective, start, method=self.optimizer_method, tol=self.tol,
                          options={"maxiter": self.max_iterations})
        return VQEResult(
            eigenvalue=result.fun,
            optimal_parameters=result.x,
            optimal_circuit=self.ansatz_factory(result.x),
            iteration_history=self.iteration_history,
            n_iterations=self.n_evals,
            success=result.success,
            message=result.message,
        )


# Ansatz factories ------------------------------------------------------------------------------

def create_hardware_efficient_ansatz(n_qubits, n_layers) -> Callable[[np.ndarray], GateProgram]:
    """Layers of RY, RZ on every qubit and a CNOT chain; 2·n_qubits·n_layers parameters."""
    n_qubits = check_int(n_qubits, "n_qubits")
    n_layers = check_int(n_layers, "n_layers")

    def ansatz_factory(params) -> GateProgram:
        circuit = GateProgram(n_qubits)
        k = 0
        for _ in range(n_layers):
            for q in range(n_qubits):
                circuit.add_gate(GateType.RY, targets=[q], parameters={"angle": params[k]})
                circuit.add_gate(GateType.RZ, targets=[q], parameters={"angle": params[k + 1]})
                k += 2
            for q in range(n_qubits - 1):
                circuit.add_gate(GateType.CNOT, targets=[q, q + 1])
        return circuit

    ansatz_factory.n_parameters = max(0, 2 * n_qubits * n_layers) if n_qubits > 0 else 0
    return ansatz_factory


def create_uccsd_ansatz(n_qubits, n_electrons) -> Callable[[np.ndarray], GateProgram]:
    """Reference X gates on the first `n_electrons` qubits, then one single-excitation block per
    (occupied, virtual) pair; n_electrons·(n_qubits − n_electrons) parameters."""
    n_qubits = check_int(n_qubits, "n_qubits")
    n_electrons = check_int(n_electrons, "n_electrons")

    def ansatz_factory(params) -> GateProgram:
        circuit = GateProgram(n_qubits)
        for i in range(n_electrons):
            circuit.add_gate(GateType.X, targets=[i])
        k = 0
        for i in range(n_electrons):
            for a in range(n_electrons, n_qubits):
                circuit.add_gate(GateType.CNOT, targets=[i, a])
                circuit.add_gate(GateType.RY, targets=[a], parameters={"angle": params[k]})
                circuit.add_gate(GateType.CNOT, targets=[i, a])
                k += 1
        return circuit

    ansatz_factory.n_parameters = max(0, n_electrons) * max(0, n_qubits - n_electrons)
    return ansatz_factory
