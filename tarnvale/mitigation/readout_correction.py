"""Readout-error mitigation: calibrate confusion matrices through a caller's executor, then
correct measured counts with them.

Bit order here differs from the rest of the library: qubit q is the (q+1)-th character of a
count key from the right, so a key read as a base-2 number has qubit q at bit q. The dense
matrices are indexed the same way, rows by measured state and columns by prepared state, and the
tensored product has qubit 0's matrix as its rightmost factor.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import scipy.linalg

from tarnvale._args import check_bool, check_int, check_type
from tarnvale.core import GateProgram, GateType

logger = logging.getLogger(__name__)

_HIGH_CONDITION = 100.0
_PROBABILITY_FLOOR = 1e-10


@dataclass
class CalibrationData:
    """Calibration data for measurement error mitigation."""

    confusion_matrix: np.ndarray
    mitigation_matrix: np.ndarray
    n_qubits: int
    condition_number: float
    tensored: bool


@dataclass
class MitigationResult:
    """Result from measurement error mitigation."""

    mitigated_probabilities: np.ndarray
    raw_probabilities: np.ndarray
    total_variation_distance: float
    condition_number: float
    metadata: dict[str, Any]


def _key_value(key: Any) -> int:
    """A count key read as a base-2 number; the empty key is 0."""
    if not isinstance(key, str) or (key and not set(key) <= {"0", "1"}):
        raise ValueError(f"Count key {key!r} is not a base-2 number")
    return int(key, 2) if key else 0


def _indexed_counts(counts: dict) -> tuple[np.ndarray, np.ndarray]:
    """(basis-state indices, shot counts) of a count map, keys read by value.

    Keys of equal value ("1" and "01") stay separate entries here and add up where they land.
    A negative count is refused: it would pass for a distribution (a map of only negative counts
    normalises to one) and turn the correction into nonsense.
    """
    indices = np.fromiter((_key_value(key) for key in counts), dtype=np.int64, count=len(counts))
    shots = np.fromiter(counts.values(), dtype=np.float64, count=len(counts))
    negative = np.flatnonzero(shots < 0)
    if negative.size:
        key = list(counts)[negative[0]]
        raise ValueError(f"Counts must not be negative: {key!r} has {counts[key]}")
    return indices, shots


def _distribution(counts: dict, size: int) -> np.ndarray:
    """Counts as a probability vector of `size` entries (zero for an empty map)."""
    indices, shots = _indexed_counts(counts)
    vector = np.zeros(size)
    if indices.size == 0:
        return vector
    total = shots.sum()
    if total == 0:
        raise ZeroDivisionError("Counts sum to zero")
    if indices.max() >= size:
        raise IndexError(f"Count key of value {int(indices.max())} is out of range for {size} basis states")
    np.add.at(vector, indices, shots / total)
    return vector


def _probability_of_zero(counts: dict, qubit: int) -> float:
    indices, shots = _indexed_counts(counts)
    total = float(shots.sum())
    if total == 0:
        raise ZeroDivisionError(f"Counts for qubit {qubit} calibration sum to zero")
    zeros = float(shots[((indices >> qubit) & 1) == 0].sum())
    return zeros / total


def _check_bit_order(counts: dict, qubit: int, n_qubits: int) -> None:
    """Refuses the counts of the run that prepares `qubit` alone in |1⟩ when they read 1 at the
    mirrored character (q + 1 from the left) more often than at q + 1 from the right.

    The library's devices write qubit 0 leftmost, the reverse of the order read here; without
    this check their counts would calibrate the wrong qubits without a sign of it.
    """
    if 2 * qubit == n_qubits - 1:
        return  # the middle qubit of an odd register reads the same either way
    if not all(isinstance(key, str) and len(key) == n_qubits for key in counts):
        return  # keys read by value (leading zeros left out) have no mirrored position
    indices, shots = _indexed_counts(counts)
    right, left = (shots[((indices >> bit) & 1) == 1].sum() for bit in (qubit, n_qubits - 1 - qubit))
    if left > right:
        raise ValueError(
            f"Calibration counts look bit-reversed: the run that prepares qubit {qubit} in |1> reads 1 at "
            f"character {qubit + 1} from the left more often than at character {qubit + 1} from the right. "
            f"Readout mitigation reads qubit 0 as the rightmost character; the library's devices write it "
            f"leftmost. Reverse the keys, in the executor and in the counts to mitigate: "
            f"{{key[::-1]: count for key, count in counts.items()}}")


def _basis_program(n_qubits: int, state: int) -> GateProgram:
    program = GateProgram(n_qubits=n_qubits)
    for q in range(n_qubits):
        if (state >> q) & 1:
            program.add_gate(GateType.X, targets=[q])
    return program


class MeasurementErrorMitigator:
    """Learns a device's readout confusion matrix and undoes it on measured counts.

    ``MeasurementErrorMitigator(n_qubits, tensored=True)``. ``calibrate(executor)`` runs the
    calibration programs (`get_calibration_circuits`: 2 per qubit when ``tensored``, one per basis
    state otherwise) through ``executor``, a plain function (not a coroutine) from a `GateProgram`
    to a counts dict {bit string: count} that chooses its own shots; it keeps and returns a
    `CalibrationData` (``confusion_matrix``, ``condition_number``). ``mitigate(counts,
    method="least_squares" or "inversion")`` returns a `MitigationResult`: ``raw_probabilities`` and
    ``mitigated_probabilities`` (2^n entries, clipped at 0 and summing to 1) and
    ``total_variation_distance`` between them. Calling it before `calibrate` is a ValueError.

    Bit order: qubit q is the (q+1)-th character of a count key from the right (qubit 0
    rightmost), and basis-state index i of the probability vectors is the key read as a
    base-2 number. The library's devices write qubit 0 leftmost, so reverse their keys, both
    in the calibration executor and in the counts to mitigate, where `run` returns a device's
    counts for a program::

        executor = lambda program: {key[::-1]: n for key, n in run(program).items()}

    Index i of a mitigated distribution is then the device's key for i, reversed.
    `calibrate` refuses counts that look bit-reversed with a ValueError.
    """

    def __init__(self, n_qubits: int, tensored: bool = True, shots_per_calibration: int = 10000):
        self.n_qubits = check_int(n_qubits, "n_qubits")
        self.tensored = check_bool(tensored)
        self.shots_per_calibration = check_int(shots_per_calibration, "shots_per_calibration")
        self.calibration_data: CalibrationData | None = None

    # Calibration -------------------------------------------------------------

    def calibrate_single_qubit(self, qubit_index: int, executor: Callable[[GateProgram], dict]) -> np.ndarray:
        q = check_int(qubit_index, "qubit_index")
        matrix = np.zeros((2, 2))
        p0 = _probability_of_zero(executor(GateProgram(n_qubits=self.n_qubits)), q)
        matrix[0, 0], matrix[1, 0] = p0, 1 - p0
        flipped = GateProgram(n_qubits=self.n_qubits)
        flipped.add_gate(GateType.X, targets=[q])
        counts = executor(flipped)
        _check_bit_order(counts, q, self.n_qubits)
        p1 = _probability_of_zero(counts, q)
        matrix[0, 1], matrix[1, 1] = p1, 1 - p1
        return matrix

    def calibrate_tensored(self, executor: Callable[[GateProgram], dict]) -> CalibrationData:
        n = self.n_qubits
        logger.info(f"Calibrating {n} qubits (tensored mode)")
        if n < 1:
            raise ValueError("Circuit must have at least 1 qubit")
        confusion = None
        for q in range(n):
            matrix = self.calibrate_single_qubit(q, executor)
            logger.debug(f"Qubit {q} confusion matrix:\n{matrix}")
            confusion = matrix if confusion is None else np.kron(matrix, confusion)
        mitigation, condition = _invert(confusion)
        return CalibrationData(confusion, mitigation, n, condition, True)

    def calibrate_full(self, executor: Callable[[GateProgram], dict]) -> CalibrationData:
        n = self.n_qubits
        dim = 2 ** n
        confusion = np.zeros((dim, dim))
        logger.info(f"Calibrating {n} qubits (full mode, {dim} states)")
        for k in range(dim):
            counts = executor(_basis_program(n, k))
            if k and k & (k - 1) == 0:  # one qubit prepared in |1>
                _check_bit_order(counts, k.bit_length() - 1, n)
            confusion[:, k] = _distribution(counts, dim)
        mitigation, condition = _invert(confusion)
        return CalibrationData(confusion, mitigation, n, condition, False)

    def calibrate(self, executor: Callable[[GateProgram], dict]) -> CalibrationData:
        result = self.calibrate_tensored(executor) if self.tensored else self.calibrate_full(executor)
        self.calibration_data = result
        return result

    def get_calibration_circuits(self) -> list[GateProgram]:
        n = self.n_qubits
        if self.tensored:
            circuits = []
            for q in range(n):
                circuits.append(GateProgram(n_qubits=n))
                circuits.append(_basis_program(n, 1 << q))
            return circuits
        return [_basis_program(n, k) for k in range(2 ** n)]

    # Correction --------------------------------------------------------------

    def _counts_to_probabilities(self, counts: dict) -> np.ndarray:
        check_type(counts, "counts", dict)
        return _distribution(counts, 2 ** self.n_qubits)

    def _probabilities_to_counts(self, probabilities, shots: int) -> dict[str, int]:
        shots = check_int(shots, "shots")
        p = np.asarray(probabilities, dtype=np.float64)
        kept = np.flatnonzero(p > _PROBABILITY_FLOOR)
        values = np.trunc(p[kept] * shots).astype(np.int64)
        width = f"0{self.n_qubits}b"
        return {format(i, width): c for i, c in zip(kept.tolist(), values.tolist())}

    def mitigate_counts(self, measured_counts: dict, method: str = "least_squares") -> MitigationResult:
        data = self.calibration_data
        if data is None:
            raise ValueError("Must calibrate before mitigation")
        check_type(measured_counts, "measured_counts", dict)
        measured = self._counts_to_probabilities(measured_counts)
        if not measured_counts:
            raise ValueError("Cannot mitigate an empty count map")
        check_type(method, "method", str)
        if method == "inversion":
            corrected = data.mitigation_matrix @ measured
        elif method == "least_squares":
            corrected = scipy.linalg.lstsq(data.confusion_matrix, measured)[0]
        else:
            raise ValueError(f"Unknown method: {method}")
        corrected = np.maximum(corrected, 0)
        total = corrected.sum()
        if not total > 0:
            raise ValueError("Mitigated distribution is zero after clipping negative entries")
        corrected = corrected / total
        tvd = float(0.5 * np.abs(corrected - measured).sum())
        logger.info(f"Mitigation: TVD={tvd:.4f}, condition={data.condition_number:.2f}")
        return MitigationResult(
            mitigated_probabilities=corrected,
            raw_probabilities=measured,
            total_variation_distance=tvd,
            condition_number=data.condition_number,
            metadata={"method": method, "n_qubits": self.n_qubits, "tensored": data.tensored},
        )

    def mitigate(self, measured_counts: dict, method: str = "least_squares") -> MitigationResult:
        return self.mitigate_counts(measured_counts, method)


def _invert(confusion: np.ndarray) -> tuple[np.ndarray, float]:
    """(inverse or pseudo-inverse, 2-norm condition number or inf), with the warnings."""
    try:
        mitigation = scipy.linalg.inv(confusion)
        condition = float(np.linalg.cond(confusion))
    except np.linalg.LinAlgError:
        logger.warning("Confusion matrix singular, using pseudo-inverse")
        mitigation = np.linalg.pinv(confusion)
        condition = float("inf")
    if condition > _HIGH_CONDITION:
        logger.warning(f"High condition number {condition:.2f} - mitigation may amplify statistical noise")
    return mitigation, condition


def create_measurement_mitigator(n_qubits: int, tensored: bool = True,
                                 shots_per_calibration: int = 10000) -> MeasurementErrorMitigator:
    return MeasurementErrorMitigator(n_qubits=check_int(n_qubits, "n_qubits"), tensored=bool(tensored),
                                     shots_per_calibration=check_int(shots_per_calibration,
                                                                     "shots_per_calibration"))
