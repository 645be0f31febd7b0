"""Training metrics of quantum circuits: expressibility, entanglement entropy, gradient SNR.

Circuits and gates are read by probing attribute names, so circuits of the library and of other
libraries are accepted alike. In a state index here qubit q is bit q from the least significant
end (Qiskit's order); `_partial_trace` converts to the engine's order for its one engine call.
"""

import logging
from typing import Any

import numpy as np

from tarnvale._args import check_int, check_type, numeric_array

logger = logging.getLogger(__name__)

_MAX_EXACT_QUBITS = 6
_MAX_TRACED = 2
_EIGENVALUE_CUTOFF = 1e-12
_SNR_GUARD = 1e-8


def _present(obj: Any, name: str) -> bool:
    try:
        getattr(obj, name)
    except AttributeError:
        return False
    return True


def _state_array(state_vector) -> np.ndarray:
    """A state vector (an array or a list) as a one-dimensional array of finite numbers."""
    return numeric_array(state_vector, "state_vector", ndim=1, finite=True)


def _qubit_count(state_vector) -> int:
    """int(log2(length)); an empty vector has none."""
    length = len(state_vector)
    if length == 0:
        raise ValueError("Argument 'state_vector' is empty: it has no qubit count")
    return int(np.log2(length))


def _as_int(value):
    if value is None:
        return None
    return check_int(value, "value")


class ExpressivityMeter:
    """Expressibility, entanglement entropy and gradient signal-to-noise of a training run."""

    def __init__(self):
        logger.info("Initialized ExpressivityMeter")

    # Expressibility ------------------------------------------------------------------------

    def compute_expressibility(self, circuit, method="heuristic") -> float:
        check_type(method, "method", str)
        if method == "heuristic":
            return self._compute_expressibility_heuristic(circuit)
        if method == "sampling":
            raise NotImplementedError("Sampling-based expressibility will be implemented in v4.2")
        raise ValueError(f"Unknown method: {method}")

    def _compute_expressibility_heuristic(self, circuit) -> float:
        n_qubits = self._get_n_qubits(circuit)
        depth = self._get_circuit_depth(circuit)
        n_entangling = self._count_entangling_gates(circuit)
        depth_score = depth / 10 if depth / 10 < 1.0 else 1.0
        if n_qubits > 0:
            ratio = n_entangling / (n_qubits * 3)
            entanglement_score = ratio if ratio < 1.0 else 1.0
        else:
            entanglement_score = 0.0
        expressibility = (depth_score + entanglement_score) / 2
        logger.debug(f"Expressibility (heuristic): {expressibility:.3f} (depth={depth}, entangling={n_entangling}, "
                     f"qubits={n_qubits})")
        return float(expressibility)

    # Entanglement entropy --------------------------------------------------------------------

    def compute_entanglement_entropy(self, state_vector, subsystem_qubits, method="exact") -> float:
        check_type(subsystem_qubits, "subsystem_qubits", list)
        check_type(method, "method", str)
        state_vector = _state_array(state_vector)
        n_qubits = _qubit_count(state_vector)
        if n_qubits > _MAX_EXACT_QUBITS:
            logger.warning(f"System too large ({n_qubits} qubits) for exact entropy computation. Returning NaN. "
                           f"Approximation methods coming in v4.2.")
            return float("nan")
        if method == "exact":
            return self._compute_entropy_exact(state_vector, subsystem_qubits, n_qubits)
        raise NotImplementedError(f"Method '{method}' not yet implemented")

    def _compute_entropy_exact(self, state_vector, subsystem_qubits, n_qubits) -> float:
        """Entropy in bits of the kept qubits of the state, normalised first.

        ValueError for a vector with a NaN or infinite entry, or a zero one; any other magnitude
        is fine: the vector is divided by its largest modulus before its norm is taken, so the
        norm neither overflows nor underflows.
        """
        check_type(subsystem_qubits, "subsystem_qubits", list)
        n_qubits = check_int(n_qubits, "n_qubits")
        state = _state_array(state_vector)
        if len(state) != 2 ** n_qubits:
            raise ValueError(f"A state of {n_qubits} qubits has {2 ** n_qubits} amplitudes, got {len(state)}")
        largest = float(np.max(np.abs(state)))
        if largest == 0.0:
            raise ValueError("The state vector is zero and has no entropy")
        state = state / largest
        state = state / np.linalg.norm(state)
        density_matrix = np.outer(state, state.conj())
        reduced_dm = self._partial_trace(density_matrix, keep_qubits=subsystem_qubits, total_qubits=n_qubits)
        eigenvalues = np.linalg.eigvalsh(reduced_dm)
        eigenvalues = eigenvalues[eigenvalues > _EIGENVALUE_CUTOFF]
        if eigenvalues.size == 0:
            return 0.0
        entropy = float(-np.sum(eigenvalues * np.log2(eigenvalues)))
        logger.debug(f"Entanglement entropy: {entropy:.3f} (subsystem size: {len(subsystem_qubits)})")
        return entropy

    def _partial_trace(self, density_matrix, keep_qubits, total_qubits) -> np.ndarray:
        """Reduced density matrix of the kept qubits; bit i of its index is keep_qubits[i]."""
        from tarnvale import _engine

        check_type(keep_qubits, "keep_qubits", list)
        total_qubits = check_int(total_qubits, "total_qubits")
        k = len(keep_qubits)
        if k > _MAX_TRACED:
            raise NotImplementedError("Partial trace for large subsystems not yet optimized. Coming in v4.2.")
        if k != 1:
            logger.warning(f"Using general partial trace for {k} qubits. May be slow.")
        keep = [check_int(q, "keep_qubits") for q in keep_qubits]
        for q in keep:
            if q < 0:
                raise ValueError(f"negative shift count (qubit {q})")
            if q >= total_qubits:
                raise IndexError(f"qubit {q} is outside the {total_qubits}-qubit state")
        rho = np.ascontiguousarray(density_matrix, dtype=np.complex128)
        if rho.shape != (2 ** total_qubits, 2 ** total_qubits):
            raise ValueError(f"A {total_qubits}-qubit density matrix is {2 ** total_qubits} x {2 ** total_qubits}, "
                             f"got shape {rho.shape}")
        if total_qubits == 0:
            return rho.copy()
        # Here qubit q is bit q; in the engine it is bit n−1−q, and the first kept qubit is the
        # reduced index's most significant bit: pass the kept qubits reversed.
        engine_keep = [total_qubits - 1 - q for q in reversed(keep)]
        return _engine.partial_trace(rho, engine_keep)

    def _insert_bit(self, number, position, bit, total_bits) -> int:
        """`number` with `bit` inserted at `position` (from the least significant end)."""
        number = check_int(number, "number")
        position = check_int(position, "position")
        bit = check_int(bit, "bit")
        check_int(total_bits, "total_bits")
        mask = (1 << position) - 1
        lower = number & mask
        upper = (number >> position) << (position + 1)
        return upper | (bit << position) | lower

    # Gradient signal-to-noise ----------------------------------------------------------------

    def compute_gradient_snr(self, gradient_history, window_size=10) -> float:
        check_type(gradient_history, "gradient_history", list)
        window_size = check_int(window_size, "window_size")
        if len(gradient_history) < 2:
            return 0.0
        recent = np.array(gradient_history[-window_size:])
        mean = np.mean(recent, axis=0)
        std = np.std(recent, axis=0)
        return float(np.mean(np.abs(mean) / (std + _SNR_GUARD)))

    # Circuit probes ---------------------------------------------------------------------------

    def _get_n_qubits(self, circuit):
        if _present(circuit, "n_qubits"):
            return _as_int(circuit.n_qubits)
        if _present(circuit, "num_qubits"):
            return _as_int(circuit.num_qubits)
        return 0

    def _get_circuit_depth(self, circuit):
        if _present(circuit, "depth"):
            if callable(circuit.depth):
                return _as_int(circuit.depth())
            return _as_int(circuit.depth)
        if _present(circuit, "gates"):
            return len(circuit.gates)
        return 0

    def _count_entangling_gates(self, circuit) -> int:
        if not _present(circuit, "gates"):
            return 0
        return sum(1 for gate in circuit.gates if self._is_two_qubit_gate(gate))

    def _is_two_qubit_gate(self, gate):
        """Two or more qubits: by `num_qubits`, `qubits`, a gate program's targets and controls,
        or a (name, qubits) tuple, in that order."""
        if _present(gate, "num_qubits"):
            return gate.num_qubits >= 2
        if _present(gate, "qubits"):
            return len(gate.qubits) >= 2
        if _present(gate, "targets"):
            return len(set(gate.targets) | set(gate.controls or [])) >= 2
        if isinstance(gate, (list, tuple)) and len(gate) >= 2 and isinstance(gate[1], (list, tuple)):
            return len(gate[1]) >= 2
        return False


def compute_all_quantum_metrics(circuit, state_vector=None, gradient_history=None) -> dict:
    check_type(gradient_history, "gradient_history", list, optional=True)
    computer = ExpressivityMeter()
    metrics: dict = {}
    metrics["expressibility"] = computer.compute_expressibility(circuit)
    metrics["circuit_depth"] = computer._get_circuit_depth(circuit)
    metrics["entangling_gates"] = computer._count_entangling_gates(circuit)
    metrics["n_qubits"] = computer._get_n_qubits(circuit)
    if state_vector is not None:
        n_qubits = _qubit_count(state_vector)
        if n_qubits <= _MAX_EXACT_QUBITS:
            try:
                metrics["entanglement_entropy"] = computer.compute_entanglement_entropy(state_vector,
                                                                                      subsystem_qubits=[0])
            except Exception as exc:
                logger.warning(f"Could not compute entanglement entropy: {exc}")
                metrics["entanglement_entropy"] = None
        else:
            metrics["entanglement_entropy"] = None
    else:
        metrics["entanglement_entropy"] = None
    if gradient_history is not None and len(gradient_history) > 0:
        metrics["gradient_snr"] = computer.compute_gradient_snr(gradient_history)
    else:
        metrics["gradient_snr"] = None
    return metrics
