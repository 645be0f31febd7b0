import importlib
import logging
import re

import numpy as np
import pytest

from tarnvale._lowering import lower_gate_program
from tarnvale.backends.device_contract import GateType
from tarnvale.ml.feature_loader import QuantumFeatureLoader, QuantumFeatureMap

LOGGER = "tarnvale.ml.feature_loader"
H, X, RY, RZ, CX = GateType.HADAMARD, GateType.PAULI_X, GateType.RY, GateType.RZ, GateType.CNOT


def gates(circuit):
    """(type, qubits, angle or None) per gate."""
    return [(g.gate_type, g.qubits, None if g.parameters is None else g.parameters["angle"]) for g in circuit.gates]


def same(got, want):
    assert [(t, q) for t, q, _ in got] == [(t, q) for t, q, _ in want]
    assert [a for *_, a in got if a is not None] == pytest.approx([a for *_, a in want if a is not None], abs=1e-12)


LOADER = QuantumFeatureLoader()


@pytest.mark.parametrize("call, n_qubits, want", [
    (lambda: LOADER.amplitude_encode(np.array([7.0])), 0, []),
    (lambda: LOADER.amplitude_encode(np.array([3.0, 4.0])), 1, [(RY, [0], 2 * np.arcsin(0.6))]),
    (lambda: LOADER.amplitude_encode(np.array([1.0, -2.0, 2.0])), 2,
     [(RY, [0], 2 * np.arcsin(1 / 3)), (RY, [1], 2 * np.arcsin(2 / 3)), (CX, [0, 1], None)]),
    (lambda: LOADER.amplitude_encode(np.arange(1.0, 9.0)), 3,
     [(RY, [0], 2 * np.arcsin(1 / np.sqrt(204))), (RY, [1], 2 * np.arcsin(2 / np.sqrt(204))),
      (RY, [2], 2 * np.arcsin(3 / np.sqrt(204))), (CX, [0, 1], None), (CX, [1, 2], None)]),
    (lambda: LOADER.amplitude_encode(np.array([2.0, 0.5]), normalize=False), 1, [(RY, [0], np.pi)]),
    (lambda: LOADER.amplitude_encode(np.array([1e-10, 1.0]), normalize=False), 1, []),
    (lambda: LOADER.angle_encode(np.array([0.5, 1.0])), 2, [(RY, [0], np.pi / 2), (RY, [1], np.pi), (CX, [0, 1], None)]),
    (lambda: LOADER.angle_encode(np.array([0.2, 0.4]), n_qubits=4.7), 4,
     [(RY, [0], 0.2 * np.pi), (RY, [1], 0.4 * np.pi), (CX, [0, 1], None), (CX, [1, 2], None), (CX, [2, 3], None)]),
    (lambda: LOADER.angle_encode(np.array([0.1, 0.2, 0.3]), n_qubits=1), 1, [(RY, [0], 0.1 * np.pi)]),
    (lambda: LOADER.basis_encode(np.array([0.2, 0.5, 0.9])), 3, [(X, [2], None)]),
    (lambda: LOADER.basis_encode(np.array([])), 0, []),
    (lambda: QuantumFeatureLoader("basis").encode(np.array([1.0, 0.0]), n_qubits=5), 2, [(X, [0], None)]),
    (lambda: QuantumFeatureLoader("angle").encode(np.array([1.0]), n_qubits=3), 3,
     [(RY, [0], np.pi), (CX, [0, 1], None), (CX, [1, 2], None)]),
    (lambda: QuantumFeatureLoader("amplitude").encode(np.array([3.0, 4.0]), n_qubits=5), 1,
     [(RY, [0], 2 * np.arcsin(0.6))]),
])
def test_encodings(call, n_qubits, want):
    circuit = call()
    assert circuit.n_qubits == n_qubits
    same(gates(circuit), want)


def test_amplitude_loader_is_not_a_state_preparation():
    # Signs are dropped and entries past the first n_qubits are never read.
    assert gates(LOADER.amplitude_encode(np.array([-0.6, 0.8]))) == gates(LOADER.amplitude_encode(np.array([0.6, 0.8])))
    assert gates(LOADER.amplitude_encode(np.array([1.0, 1.0, 1.0, 0.0]))) == gates(
        LOADER.amplitude_encode(np.array([1.0, 1.0, 0.0, 1.0])))


def test_the_exact_preparation_the_loader_points_to_is_exact():
    # The loader's docstring sends users elsewhere for an exact state: that place must be exact.
    pointer = re.search(r"exact preparation use `([\w.]+)`", QuantumFeatureLoader.amplitude_encode.__doc__)
    module, name = pointer.group(1).rsplit(".", 1)
    encode = getattr(importlib.import_module(module), name)
    data = np.array([0.3, -0.5, 0.1, 0.8])
    state = lower_gate_program(encode(data)).state()
    assert abs(np.vdot(state, data / np.linalg.norm(data))) == pytest.approx(1.0, abs=1e-12)


# The norm was taken of the raw entries: squares of 1e300 overflowed (every rotation lost) and
# squares of 1e-170 underflowed ("Cannot normalize zero vector" for a vector that is not zero).
@pytest.mark.parametrize("scale", [1e300, 1e-170])
@pytest.mark.parametrize("data", [[3.0, 4.0], [1.0, -2.0, 2.0]])
def test_normalised_amplitudes_of_any_magnitude(caplog, data, scale):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    scaled = np.array(data) * scale
    want = gates(LOADER.amplitude_encode(np.array(data)))
    same(gates(LOADER.amplitude_encode(scaled)), want)
    assert caplog.records == []


def test_zero_and_empty_vectors(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    circuit = LOADER.amplitude_encode(np.zeros(4))
    assert gates(circuit) == [(CX, [0, 1], None)]
    assert [r.getMessage() for r in caplog.records] == ["Cannot normalize zero vector"]
    with pytest.raises(OverflowError):
        LOADER.amplitude_encode(np.array([]))


def test_dispatch_errors_and_batches():
    with pytest.raises(ValueError, match="^Unknown encoding type: Angle$"):
        QuantumFeatureLoader("Angle").encode(np.array([1.0]))
    with pytest.raises(ValueError, match="Unknown encoding type"):
        QuantumFeatureLoader("Angle").encode_batch(np.ones((2, 2)))
    with pytest.raises(TypeError):
        QuantumFeatureLoader(None)
    with pytest.raises(TypeError):
        LOADER.angle_encode(np.array([1.0]), n_qubits="2")
    assert QuantumFeatureLoader("angle").encode_batch(np.zeros((0, 2))) == []
    batch = QuantumFeatureLoader("angle").encode_batch(np.array([[0.5, 1.0], [1.0, 0.0]]))
    assert [gates(c)[0][2] for c in batch] == pytest.approx([np.pi / 2, np.pi])


def zz_repetition(n, x):
    feature = lambda k: x[k] if k < len(x) else 0.0  # noqa: E731
    out = [(H, [q], None) for q in range(n)] + [(RZ, [i], x[i]) for i in range(min(n, len(x)))]
    for i in range(n - 1):
        out += [(CX, [i, i + 1], None), (RZ, [i + 1], feature(i) * feature(i + 1)), (CX, [i, i + 1], None)]
    return out


@pytest.mark.parametrize("n, data, reps", [
    (3, [0.3, -1.2, 2.0], 2),
    (3, [0.3, -1.2], 2),  # the pair (1, 2) keeps its zero-angle RZ
    (2, [0.1, 0.2, 0.3, 0.4, 0.5], 2),
    (1, [0.7], 3),
    (0, [0.7], 2),
    (3, [0.3], 0),
])
def test_zz_feature_map(n, data, reps):
    circuit = QuantumFeatureMap(n).zz_feature_map(np.array(data), reps=reps)
    same(gates(circuit), zz_repetition(n, data) * reps)


def test_feature_map_counts_and_dispatch():
    data = np.array([0.3, -1.2, 2.0])
    assert len(QuantumFeatureMap(3).map_features(data).gates) == 24
    assert gates(QuantumFeatureMap(3, "PauliFeatureMap").map_features(data)) == gates(
        QuantumFeatureMap(3, "ZZFeatureMap").map_features(data))
    first_order = gates(QuantumFeatureMap(3).pauli_feature_map(data[:2], "Z"))
    same(first_order, [(H, [0], None), (H, [1], None), (H, [2], None), (RZ, [0], 0.3), (RZ, [1], -1.2)])
    fallback = gates(QuantumFeatureMap(4, "angle").map_features(np.array([0.5, 0.25])))
    same(fallback, [(RY, [0], np.pi / 2), (RY, [1], np.pi / 4), (CX, [0, 1], None), (CX, [1, 2], None),
                    (CX, [2, 3], None)])
    assert QuantumFeatureMap(2.9).n_qubits == 2
    for bad in (lambda: QuantumFeatureMap(2, None), lambda: QuantumFeatureMap(2).pauli_feature_map(data, 1),
                lambda: QuantumFeatureMap(2).zz_feature_map(data, reps="2")):
        with pytest.raises(TypeError):
            bad()
