"""Readout calibration and correction against a device simulated on the engine with per-qubit
readout flips (asymmetric rates, so a reversed bit order cannot agree with itself)."""

import logging

import numpy as np
import pytest

from tarnvale._lowering import lower_gate_program, sample_probabilities
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.core import GateProgram
from tarnvale.mitigation import (CalibrationData, MeasurementErrorMitigator, MitigationResult,
                                 create_measurement_mitigator)

# (P(1|0), P(0|1)) per qubit: every rate distinct.
FLIPS = [(0.02, 0.07), (0.05, 0.11), (0.09, 0.03)]
SHOTS = 20000


def flip_matrix(p10, p01):
    """Rows measured, columns prepared."""
    return np.array([[1 - p10, p01], [p10, 1 - p01]])


def model_confusion(flips):
    """The readout model's confusion matrix: qubit 0's matrix is the rightmost factor."""
    confusion = np.ones((1, 1))
    for p10, p01 in flips:
        confusion = np.kron(flip_matrix(p10, p01), confusion)
    return confusion


class NoisyReadout:
    """An executor: the program's engine distribution seen through per-qubit readout flips.

    Engine outcomes put qubit 0 leftmost; readout keys put it rightmost, so keys are reversed here.
    `exact` gives expected counts, otherwise `SHOTS` samples drawn on the engine.
    """

    def __init__(self, flips, exact=False, seed=7, strip_zeros=False):
        self.flips = flips
        self.exact = exact
        self.rng = np.random.RandomState(seed)
        self.strip_zeros = strip_zeros
        self.programs = []

    def distribution(self, program):
        n = program.n_qubits
        probs = lower_gate_program(program).probabilities().reshape((2,) * n)
        for q, (p10, p01) in enumerate(self.flips):  # axis q is qubit q in the engine's order
            probs = np.moveaxis(np.tensordot(flip_matrix(p10, p01), probs, axes=([1], [q])), 0, q)
        return probs.ravel()

    def key(self, index, n):
        key = format(index, f"0{n}b")[::-1]
        return (key.lstrip("0") or "0") if self.strip_zeros else key

    def __call__(self, program):
        self.programs.append(program)
        probs = self.distribution(program)
        n = program.n_qubits
        if self.exact:
            return {self.key(i, n): p * SHOTS for i, p in enumerate(probs) if p > 0}
        outcomes, counts = sample_probabilities(probs, SHOTS, self.rng.randint(2**31))
        return {self.key(o, n): int(c) for o, c in zip(outcomes.tolist(), counts.tolist())}


def perfect(program):
    key = ["0"] * program.n_qubits
    for gate in program.gates:
        key[-1 - gate.targets[0]] = "1"
    return {"".join(key): 1000}


@pytest.mark.parametrize("tensored", [True, False])
@pytest.mark.parametrize("strip_zeros", [False, True])
def test_exact_counts_reproduce_the_model(tensored, strip_zeros):
    mitigator = MeasurementErrorMitigator(3, tensored=tensored)
    executor = NoisyReadout(FLIPS, exact=True, strip_zeros=strip_zeros)
    data = mitigator.calibrate(executor)
    assert mitigator.calibration_data is data
    assert (data.n_qubits, data.tensored) == (3, tensored)
    expected = model_confusion(FLIPS)
    np.testing.assert_allclose(data.confusion_matrix, expected, atol=1e-12)
    np.testing.assert_allclose(data.mitigation_matrix, np.linalg.inv(expected), atol=1e-10)
    assert data.condition_number == pytest.approx(np.linalg.cond(expected), rel=1e-12)
    assert [p.to_dict() for p in executor.programs] == [p.to_dict() for p in mitigator.get_calibration_circuits()]


@pytest.mark.parametrize("tensored", [True, False])
def test_sampled_counts_estimate_the_model(tensored):
    data = MeasurementErrorMitigator(3, tensored=tensored).calibrate(NoisyReadout(FLIPS, seed=3))
    expected = model_confusion(FLIPS)
    # Each entry is a binomial estimate (or a product of three) from SHOTS shots.
    sigma = np.sqrt(expected * (1 - expected) / SHOTS) * (3 if tensored else 1) + 1e-4
    assert np.all(np.abs(data.confusion_matrix - expected) <= 5 * sigma)
    np.testing.assert_allclose(data.mitigation_matrix, np.linalg.inv(data.confusion_matrix), atol=1e-10)
    assert data.condition_number == pytest.approx(np.linalg.cond(data.confusion_matrix))


def ghz(n):
    program = GateProgram(n).add_gate("H", [0])
    for q in range(1, n):
        program.add_gate("CNOT", [0, q])
    return program


@pytest.mark.parametrize("method", ["inversion", "least_squares"])
@pytest.mark.parametrize("tensored", [True, False])
def test_noisy_ghz_is_corrected_to_the_ideal_distribution(method, tensored):
    mitigator = MeasurementErrorMitigator(3, tensored=tensored)
    device = NoisyReadout(FLIPS, exact=True)
    data = mitigator.calibrate(device)
    sampled = NoisyReadout(FLIPS, seed=11)
    measured = sampled(ghz(3))
    result = mitigator.mitigate(measured, method=method)
    assert isinstance(result, MitigationResult)
    ideal = np.zeros(8)
    ideal[[0, 7]] = 0.5
    # Multinomial covariance of the measured frequencies, carried through the inverse.
    p = data.confusion_matrix @ ideal
    cov = (np.diag(p) - np.outer(p, p)) / SHOTS
    inverse = data.mitigation_matrix
    sigma = np.sqrt(np.diag(inverse @ cov @ inverse.T))
    assert np.all(np.abs(result.mitigated_probabilities - ideal) <= 5 * sigma + 1e-3)
    assert result.mitigated_probabilities.sum() == pytest.approx(1.0)
    raw = mitigator._counts_to_probabilities(measured)
    np.testing.assert_array_equal(result.raw_probabilities, raw)
    assert result.total_variation_distance == pytest.approx(0.5 * np.abs(result.mitigated_probabilities - raw).sum())
    assert list(result.metadata.items()) == [("method", method), ("n_qubits", 3), ("tensored", tensored)]


# The mock's depolarising part is correlated noise, which the tensored model leaves in part.
@pytest.mark.parametrize("tensored, noise, tolerance", [(True, 0.0, 1e-12), (False, 0.0, 1e-12),
                                                        (True, 0.04, 0.06), (False, 0.04, 0.02)])
def test_device_counts_are_refused_until_their_keys_are_reversed(tensored, noise, tolerance):
    # The library's devices write qubit 0 leftmost; read as they come, a calibration would
    # silently belong to the mirrored qubits.
    np.random.seed(11)
    device = MockQuantumBackend(noise_level=noise)

    def run(program):
        return device.execute_circuit_sync(program, shots=SHOTS).counts

    def reverse(counts):
        return {key[::-1]: n for key, n in counts.items()}

    mitigator = MeasurementErrorMitigator(3, tensored=tensored)
    with pytest.raises(ValueError, match="bit-reversed.*key\\[::-1\\]"):
        mitigator.calibrate(run)
    assert mitigator.calibration_data is None
    mitigator.calibrate(lambda program: reverse(run(program)))
    # X on qubits 0 and 1: the device's key "110", index 0b011 here.
    result = mitigator.mitigate(reverse(run(GateProgram(3).add_gate("X", 0).add_gate("X", 1))))
    expected = np.eye(8)[0b011]
    assert np.abs(result.mitigated_probabilities - expected).sum() <= tolerance
    assert np.abs(result.raw_probabilities - expected).sum() >= (0.2 if noise else 0.0)


def test_per_qubit_matrix_and_keys_by_value():
    mitigator = MeasurementErrorMitigator(3)
    answers = iter([{"000": 90, "001": 10}, {"001": 1000}, {"0": 50, "000": 50}, {"100": 100}])
    np.testing.assert_allclose(mitigator.calibrate_single_qubit(0, lambda p: next(answers)), [[0.9, 0.0], [0.1, 1.0]])
    # A device that drops leading zeros: "0" reads 0 on qubit 2, like "000".
    np.testing.assert_allclose(mitigator.calibrate_single_qubit(2, lambda p: next(answers)), [[1.0, 0.0], [0.0, 1.0]])
    one = MeasurementErrorMitigator(1)
    answers = iter([{"0": 900, "1": 100}, {"0": 200, "1": 800}])
    np.testing.assert_allclose(one.calibrate_single_qubit(0, lambda p: next(answers)), [[0.9, 0.2], [0.1, 0.8]])


def test_keys_of_equal_value_add_up():
    mitigator = MeasurementErrorMitigator(2, tensored=False)
    runs = iter([{"1": 30, "01": 70}, {"01": 100}, {"10": 100}, {"11": 100}])
    data = mitigator.calibrate(lambda p: next(runs))
    assert data.confusion_matrix[1, 0] == 1.0
    np.testing.assert_array_equal(mitigator._counts_to_probabilities({"1": 25, "01": 25, "10": 50}), [0, 0.5, 0.5, 0])
    runs = iter([{"0": 40, "00": 40, "1": 20}, {"01": 100}])
    np.testing.assert_allclose(mitigator.calibrate_single_qubit(0, lambda p: next(runs)), [[0.8, 0.0], [0.2, 1.0]])


@pytest.mark.parametrize("key", ["2", "0b1", " 1", "1_0", "x"])
def test_keys_that_are_not_base_2_are_refused(key):
    mitigator = MeasurementErrorMitigator(2)
    with pytest.raises(ValueError, match="not a base-2 number"):
        mitigator.calibrate_single_qubit(0, lambda p: {key: 10})
    with pytest.raises(ValueError, match="not a base-2 number"):
        mitigator._counts_to_probabilities({key: 10})


def test_tensored_product_puts_qubit_0_rightmost():
    a = [[0.9, 0.2], [0.1, 0.8]]
    b = [[0.95, 0.1], [0.05, 0.9]]
    answers = iter([{"00": 90, "01": 10}, {"00": 20, "01": 80}, {"00": 95, "10": 5}, {"00": 10, "10": 90}])
    data = MeasurementErrorMitigator(2).calibrate_tensored(lambda p: next(answers))
    np.testing.assert_allclose(data.confusion_matrix, np.kron(b, a), atol=1e-15)
    assert data.confusion_matrix[1, 0] == pytest.approx(0.95 * 0.1)
    assert data.confusion_matrix[2, 0] == pytest.approx(0.05 * 0.9)


@pytest.mark.parametrize("tensored", [True, False])
def test_perfect_device_gives_identity_without_warnings(tensored, caplog):
    with caplog.at_level(logging.WARNING):
        data = MeasurementErrorMitigator(2, tensored=tensored).calibrate(perfect)
    np.testing.assert_array_equal(data.confusion_matrix, np.eye(4))
    np.testing.assert_array_equal(data.mitigation_matrix, np.eye(4))
    assert data.condition_number == pytest.approx(1.0)
    assert caplog.records == []


def test_calibration_circuit_order():
    def gates(programs):
        return [[g.targets[0] for g in p.gates] for p in programs]

    full = MeasurementErrorMitigator(2, tensored=False)
    assert gates(full.get_calibration_circuits()) == [[], [0], [1], [0, 1]]
    tensored = MeasurementErrorMitigator(2)
    circuits = tensored.get_calibration_circuits()
    assert gates(circuits) == [[], [0], [], [1]]
    assert circuits[0] is not circuits[2]
    assert MeasurementErrorMitigator(0).get_calibration_circuits() == []


def test_singular_and_ill_conditioned_matrices_warn(caplog):
    blind = MeasurementErrorMitigator(2)
    with caplog.at_level(logging.WARNING, logger="tarnvale.mitigation.readout_correction"):
        data = blind.calibrate(lambda program: {"00": 100})
    assert [r.getMessage() for r in caplog.records] == [
        "Confusion matrix singular, using pseudo-inverse",
        "High condition number inf - mitigation may amplify statistical noise",
    ]
    assert data.condition_number == float("inf")
    np.testing.assert_allclose(data.mitigation_matrix, np.linalg.pinv(data.confusion_matrix))

    # Diagonal d, off-diagonal 1 - d: condition 1 / (2d - 1), 250 at d = 0.502.
    caplog.clear()
    answers = iter([{"0": 502, "1": 498}, {"0": 498, "1": 502}])
    with caplog.at_level(logging.WARNING, logger="tarnvale.mitigation.readout_correction"):
        data = MeasurementErrorMitigator(1).calibrate(lambda p: next(answers))
    assert [r.getMessage() for r in caplog.records] == [
        "High condition number 250.00 - mitigation may amplify statistical noise"]


def test_failures_leave_the_calibration_in_place():
    mitigator = MeasurementErrorMitigator(2)
    with pytest.raises(ValueError, match="^Must calibrate before mitigation$"):
        mitigator.mitigate({"00": 1}, method="bogus")
    first = mitigator.calibrate(perfect)

    calls = []

    def failing(program):
        calls.append(program)
        if len(calls) == 3:
            raise RuntimeError("device lost")
        return perfect(program)

    with pytest.raises(RuntimeError, match="device lost"):
        mitigator.calibrate(failing)
    assert mitigator.calibration_data is first
    with pytest.raises(ValueError, match="^Unknown method: hinge$"):
        mitigator.mitigate_counts({"00": 1}, method="hinge")
    with pytest.raises(ValueError, match="empty count map"):
        mitigator.mitigate({})
    with pytest.raises(IndexError):
        mitigator.mitigate({"100": 1})
    with pytest.raises(ZeroDivisionError):
        mitigator.mitigate({"00": 0})
    with pytest.raises(TypeError, match="Argument 'measured_counts' has incorrect type"):
        mitigator.mitigate([("00", 1)])
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        mitigator.mitigate({"00": 1}, method=None)
    with pytest.raises(ValueError, match="Qubit indices must be in range"):
        mitigator.calibrate_single_qubit(2, perfect)
    assert mitigator.calibration_data is first


def test_correction_clipped_to_nothing_is_an_error():
    mitigator = MeasurementErrorMitigator(1)
    mitigator.calibration_data = CalibrationData(np.eye(2), -np.eye(2), 1, 1.0, True)
    with pytest.raises(ValueError, match="zero after clipping"):
        mitigator.mitigate({"0": 3, "1": 1}, method="inversion")


def test_correction_clips_negative_entries_and_renormalises():
    mitigator = MeasurementErrorMitigator(1)
    confusion = np.array([[0.8, 0.3], [0.2, 0.7]])
    mitigator.calibration_data = CalibrationData(confusion, np.linalg.inv(confusion), 1, 2.0, False)
    result = mitigator.mitigate({"0": 90, "1": 10}, method="inversion")
    np.testing.assert_allclose(result.mitigated_probabilities, [1.0, 0.0])
    assert result.metadata == {"method": "inversion", "n_qubits": 1, "tensored": False}


def test_probabilities_to_counts_truncates_and_round_trips():
    mitigator = MeasurementErrorMitigator(2)
    assert mitigator._probabilities_to_counts([0.5, 0.3, 0.2, 0.0], 1000) == {"00": 500, "01": 300, "10": 200}
    assert mitigator._probabilities_to_counts([0.75, 0.05, 1e-10, 0.2], 10.9) == {"00": 7, "01": 0, "11": 2}
    counts = mitigator._probabilities_to_counts([0.1, 0.2, 0.3, 0.4], 1000)
    np.testing.assert_allclose(mitigator._counts_to_probabilities(counts), [0.1, 0.2, 0.3, 0.4])


def test_factory_and_argument_checks():
    mitigator = create_measurement_mitigator(3.9)
    assert (mitigator.n_qubits, mitigator.tensored, mitigator.shots_per_calibration) == (3, True, 10000)
    assert mitigator.calibration_data is None
    assert create_measurement_mitigator(2, tensored=0, shots_per_calibration=500.5).shots_per_calibration == 500
    for bad in [dict(n_qubits="3"), dict(n_qubits=2, shots_per_calibration="many")]:
        with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
            MeasurementErrorMitigator(**bad)


@pytest.mark.parametrize("counts", [{"0": -600, "1": -400}, {"0": 600, "1": -300}, {"1": 10, "0": -0.5}])
@pytest.mark.parametrize("method", ["least_squares", "inversion"])
def test_negative_counts_are_refused(counts, method):
    # All-negative counts normalise to a distribution; mixed ones give probabilities outside [0, 1].
    mitigator = MeasurementErrorMitigator(1)
    mitigator.calibrate(lambda program: {"1": 1000} if program.gates else {"0": 1000})
    with pytest.raises(ValueError, match="Counts must not be negative"):
        mitigator.mitigate(counts, method=method)


@pytest.mark.parametrize("tensored", [True, False])
def test_negative_calibration_counts_are_refused(tensored):
    mitigator = MeasurementErrorMitigator(1, tensored=tensored)
    with pytest.raises(ValueError, match="Counts must not be negative: '1' has -5"):
        mitigator.calibrate(lambda program: {"0": 1000, "1": -5})
    assert mitigator.calibration_data is None
