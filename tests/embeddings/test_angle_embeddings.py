"""Feature maps: the pinned gate sequences, their messages and argument checks."""

import numpy as np
import pytest

from tarnvale.core import GateProgram
from tarnvale.embeddings import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap

PI = np.pi


def layout(program):
    return [(g.gate_type.value, g.targets, (g.parameters or {}).get("angle")) for g in program.gates]


def test_zz_single_and_double_repetition():
    a, b = 0.5, 1.0
    pair = 2 * (PI - a) * (PI - b)
    one = [("H", [0], None), ("H", [1], None), ("RZ", [0], 1.0), ("RZ", [1], 2.0),
           ("CNOT", [0, 1], None), ("RZ", [1], pair), ("CNOT", [0, 1], None)]
    assert layout(ZZFeatureMap(2, reps=1).encode(np.array([a, b]))) == one
    assert layout(ZZFeatureMap(2).encode(np.array([a, b]))) == one + [("RZ", [0], 1.0), ("RZ", [1], 2.0)]


@pytest.mark.parametrize("reps, layers", [(0, 0), (-1, 0), (1, 1), (2, 1), (3, 2)])
def test_zz_interaction_layers_per_repetition(reps, layers):
    program = ZZFeatureMap(3, reps=reps).encode([0.1, 0.2, 0.3])
    assert sum(g.gate_type.value == "CNOT" for g in program.gates) == 2 * 3 * layers
    assert len(program) == 3 + 3 * max(reps, 0) + 9 * layers


@pytest.mark.parametrize("rule, n, pairs", [
    ("full", 4, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    ("linear", 4, [(0, 1), (1, 2), (2, 3)]),
    ("circular", 3, [(0, 1), (1, 2), (2, 0)]),
    ("circular", 2, [(0, 1)]),
    ("full", 1, []),
])
def test_zz_pair_rules(rule, n, pairs):
    assert ZZFeatureMap(n, entanglement=rule)._get_entangling_pairs() == pairs


def test_zz_data_map_and_unknown_rule():
    program = ZZFeatureMap(2, reps=1, data_map_func=lambda x: 3 * x).encode([0.2, 0.4])
    angles = [angle for _, _, angle in layout(program) if angle is not None]
    assert angles == pytest.approx([1.2, 2.4, 6 * (PI - 0.2) * (PI - 0.4)])
    assert layout(ZZFeatureMap(2, data_map_func=None).encode([0.0, 0.0]))[5][2] == pytest.approx(2 * PI ** 2)
    with pytest.raises(ValueError, match="^Unknown entanglement: Full$"):
        ZZFeatureMap(2, entanglement="Full").encode([0.1, 0.2])
    assert len(ZZFeatureMap(2, reps=0, entanglement="Full").encode([0.1, 0.2])) == 2


def test_pauli_default_example_and_words():
    a, b, c = 0.3, -0.7, 1.1
    block = [("RZ", [0], 2 * a), ("RZ", [1], 2 * b), ("RZ", [2], 2 * c),
             ("CNOT", [0, 1], None), ("RZ", [1], 2 * a * b), ("CNOT", [0, 1], None),
             ("CNOT", [1, 2], None), ("RZ", [2], 2 * b * c), ("CNOT", [1, 2], None)]
    hadamards = [("H", [q], None) for q in range(3)]
    assert layout(PauliFeatureMap(3).encode(np.array([a, b, c]))) == hadamards + block * 2
    words = PauliFeatureMap(2, paulis=["X", "Z", "X", "z", "XY", "ZZ"], reps=1, entanglement="circular")
    assert [g.gate_type.value for g in words.encode([0.0, 1.0]).gates] == ["H", "H", "RX", "RX", "RZ", "RZ", "RX", "RX"]
    assert len(PauliFeatureMap(4, entanglement="full", paulis=["ZZ"], reps=1).encode(np.zeros(4))) == 4 + 18
    with pytest.raises(TypeError):
        PauliFeatureMap(2, paulis=["Z", 3]).encode([0.1, 0.2])


def test_pauli_default_words_are_not_shared():
    first, second = PauliFeatureMap(2), PauliFeatureMap(2)
    first.paulis.append("X")
    assert second.paulis == ["Z", "ZZ"] and PauliFeatureMap(2).paulis == ["Z", "ZZ"]


def test_iqp_example_and_size():
    a, b = 0.4, -0.9
    assert layout(IQPFeatureMap(2, reps=1).encode([a, b])) == [
        ("H", [0], None), ("H", [1], None), ("RZ", [0], 2 * a), ("RZ", [1], 2 * b),
        ("H", [1], None), ("CNOT", [0, 1], None), ("RZ", [1], 2 * a * b), ("CNOT", [0, 1], None),
        ("H", [1], None), ("H", [0], None), ("H", [1], None)]
    assert len(IQPFeatureMap(3).encode([0.0, 0.0, 0.0])) == 42
    assert [g.gate_type.value for g in IQPFeatureMap(2, reps=0).encode([1, 2]).gates] == ["H"] * 4


@pytest.mark.parametrize("feature_map", [ZZFeatureMap(2), PauliFeatureMap(2), IQPFeatureMap(2)])
def test_data_length_and_empty_maps(feature_map):
    for data in ([0.1, 0.2, 0.3], [0.1]):
        with pytest.raises(ValueError, match=f"^Data dimension {len(data)} != n_features 2$"):
            feature_map.encode(np.array(data))
    feature_map.n_features = 0
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        feature_map.encode([])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_numpy_data_gives_angles(dtype):
    program = ZZFeatureMap(2, reps=1).encode(np.array([0.25, 0.5], dtype=dtype))
    assert all(g.parameters["angle"] is not None for g in program.gates if g.gate_type.value == "RZ")
    assert isinstance(program, GateProgram)


@pytest.mark.parametrize("build, message", [
    (lambda: ZZFeatureMap("2"), "Argument 'n_features' has incorrect type (expected int, got str)"),
    (lambda: ZZFeatureMap(2, entanglement=None), "Argument 'entanglement' has incorrect type (expected str, got NoneType)"),
    (lambda: PauliFeatureMap(2, paulis=("Z",)), "Argument 'paulis' has incorrect type (expected list, got tuple)"),
    (lambda: PauliFeatureMap(2, reps="2"), "Argument 'reps' has incorrect type (expected int, got str)"),
    (lambda: IQPFeatureMap(None), "Argument 'n_features' has incorrect type (expected int, got NoneType)"),
])
def test_argument_checks(build, message):
    with pytest.raises(TypeError) as err:
        build()
    assert str(err.value) == message
    assert ZZFeatureMap(3.9, reps=True).n_features == 3
