"""State fidelity measures: fidelity and trace distance of vectors, the swap test run on the
engine, and the quantum Fisher information of a program's parameter."""

import warnings

import numpy as np
import pytest

from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram
from tarnvale.embeddings import ZZFeatureMap
from tarnvale.kernels import (FidelityOverlapSimilarity, quantum_fisher_information, state_fidelity,
                              swap_test_fidelity, trace_distance)


@pytest.mark.parametrize("a, b, fidelity, distance", [
    ([1, 0], [0, 1], 0.0, 1.0),
    ([1, 0], [1, 0], 1.0, 0.0),
    ([1, 0], [1j, 0], 1.0, 0.0),
    ([1, 1], [1, -1], 0.0, 1.0),
])
def test_fidelity_and_trace_distance(a, b, fidelity, distance):
    assert state_fidelity(np.array(a), np.array(b)) == pytest.approx(fidelity)
    assert trace_distance(np.array(a) / np.linalg.norm(a), np.array(b) / np.linalg.norm(b)) == pytest.approx(distance)


def test_fidelity_edges():
    assert state_fidelity(np.array([2, 0]), np.array([2, 0])) == 16.0
    assert state_fidelity(np.array([[1, 0], [0, 0]]), np.array([1, 0, 0, 0])) == 1.0
    with pytest.raises(ValueError):
        state_fidelity(np.array([1, 0]), np.array([1, 0, 0]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(trace_distance(np.array([2, 0]), np.array([2, 0])))
    # Unit vectors whose fidelity rounds to just above 1.
    above = next(v for v in (np.full(n, 1 / np.sqrt(n)) for n in range(2, 400)) if state_fidelity(v, v) > 1.0)
    assert trace_distance(above, above) == 0.0


def encoded_point(rng, n):
    """The ZZ feature map of a random point: a state without a simple form."""
    return ZZFeatureMap(n, reps=2).encode(rng.uniform(-1, 1, n))


def exact_fidelity(a, b):
    return abs(np.vdot(lower_gate_program(a).state(), lower_gate_program(b).state())) ** 2


def test_swap_test_estimates_the_fidelity():
    rng = np.random.RandomState(2)
    shots = 4000
    for _ in range(3):
        a, b = encoded_point(rng, 2), encoded_point(rng, 2)
        fidelity = exact_fidelity(a, b)
        p0 = (1 + fidelity) / 2
        sigma = 2 * np.sqrt(p0 * (1 - p0) / shots)
        assert abs(swap_test_fidelity(a, b, shots) - fidelity) <= 5 * sigma + 1e-12
    assert swap_test_fidelity(a, a.copy(), 50) == 1.0
    np.random.seed(9)
    first = swap_test_fidelity(a, b, 300)
    np.random.seed(9)
    assert swap_test_fidelity(a, b, 300.7) == first


def test_swap_test_reads_both_programs():
    zero, one = GateProgram(1), GateProgram(1).add_gate("X", 0)
    # Orthogonal states: the ancilla reads 0 half the time, so the estimate stays near 0.
    assert swap_test_fidelity(zero, one, 2000) < 5 * 2 * np.sqrt(0.25 / 2000)
    assert swap_test_fidelity(zero, zero, 2000) == 1.0


@pytest.mark.parametrize("args, error, message", [
    ((GateProgram(1), GateProgram(2)), ValueError, "^Programs have different qubit counts: 1 and 2$"),
    ((GateProgram(1), GateProgram(1), 0), ValueError, "n_shots must be at least 1"),
    ((GateProgram(1), GateProgram(1), "10"), TypeError, "Argument 'n_shots' has incorrect type"),
])
def test_swap_test_failures(args, error, message):
    with pytest.raises(error, match=message):
        swap_test_fidelity(*args)


def program(*gates):
    p = GateProgram(2)
    for kind, qubit, angle in gates:
        p.add_gate(kind, qubit, parameters=None if angle is None else {"angle": angle})
    return p


@pytest.mark.parametrize("circuit, index, expected", [
    (program(("RY", 0, "t"), ("RY", 1, "t")).bind_parameters({"t": 0.4}), 0, 2.0),
    (program(("RZ", 0, "t")).bind_parameters({"t": 0.9}), 0, 0.0),
    (program(("H", 0, None), ("RZ", 0, "a"), ("RY", 0, "b")).bind_parameters({"a": 0.7, "b": -0.3}), 1,
     np.cos(0.7) ** 2),
    (program(("H", 0, None), ("RZ", 0, "a"), ("RY", 0, "b")).bind_parameters({"a": 0.7, "b": -0.3}), 0, 1.0),
])
def test_quantum_fisher_information(circuit, index, expected):
    before = circuit.to_dict()
    assert quantum_fisher_information(circuit, index) == pytest.approx(expected, abs=1e-3)
    assert circuit.to_dict() == before


def test_quantum_fisher_information_failures():
    unbound = program(("RY", 0, "t"), ("RX", 1, "s")).bind_parameters({"t": 0.1})
    with pytest.raises(ValueError, match="unbound symbolic angle 's'"):
        quantum_fisher_information(unbound, 0)
    bound = unbound.bind_parameters({"s": 0.2})
    for index in (2, -1):
        with pytest.raises(ValueError, match="out of range"):
            quantum_fisher_information(bound, index)
    with pytest.raises(TypeError, match="Argument 'parameter_idx' has incorrect type"):
        quantum_fisher_information(bound, "0")
    with pytest.raises(TypeError, match="Argument 'delta' has incorrect type"):
        quantum_fisher_information(bound, 0, delta="small")


@pytest.mark.parametrize("angle, delta, message", [
    (0.3, 0.0, "must be non-zero, got 0.0"),
    (0.3, np.nan, "must be a finite number, got nan"),
    (0.3, -np.inf, "must be a finite number, got -inf"),
    (0.3, 1e-300, r"\(1e-300\) is lost in rounding against the parameter's value 0.3"),
    (1e6, 1e-11, r"\(1e-11\) is lost in rounding against the parameter's value 1000000.0"),
])
def test_a_step_that_cannot_move_the_parameter_is_refused(angle, delta, message):
    circuit = program(("RY", 0, "t")).bind_parameters({"t": angle})
    with pytest.raises(ValueError, match=f"^Argument 'delta' {message}"):
        quantum_fisher_information(circuit, 0, delta=delta)


@pytest.mark.parametrize("angle, delta", [(0.0, 1e-300), (np.float32(0.3), 1e-6), (-2.0, -0.01)])
def test_small_and_negative_steps_that_move_the_parameter_are_taken(angle, delta):
    # RY's information is 1 at any angle; a single-precision value is shifted in double precision.
    circuit = program(("RY", 0, "t")).bind_parameters({"t": angle})
    assert quantum_fisher_information(circuit, 0, delta=delta) == pytest.approx(1.0, abs=1e-4)


def test_measurement_mode_agrees():
    kernel = FidelityOverlapSimilarity(ZZFeatureMap(2).encode, use_measurement=1)
    a, b = ZZFeatureMap(2).encode([0.1, 0.9]), ZZFeatureMap(2).encode([0.5, -0.4])
    assert kernel.use_measurement is True
    assert kernel._estimate_fidelity_measurement(a, b, n_shots=3.5) == kernel._compute_fidelity_statevector(a, b)
    assert kernel.evaluate([0.1, 0.9], [0.5, -0.4]) == pytest.approx(exact_fidelity(a, b), abs=1e-12)
    with pytest.raises(TypeError, match="Argument 'n_shots' has incorrect type"):
        kernel._estimate_fidelity_measurement(a, b, n_shots=None)
