import json
import math

import numpy as np
import pytest
import torch

from program_checks import assert_same_unitary
from tarnvale.core import GatePruner
from tarnvale.core.gate_program import Gate, GateProgram, GateType, Parameter


# Gate types and gates ----------------------------------------------------------

def test_gate_type_is_a_string_enum_with_qualified_format():
    assert [m.value for m in GateType] == ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP",
                                           "GPI", "GPI2", "MS", "CCX", "CSWAP"]
    assert GateType("CNOT") is GateType.CNOT and GateType(GateType.H) is GateType.H
    assert GateType.CNOT == "CNOT" and {"CNOT": 1}[GateType.CNOT] == 1
    assert str(GateType.CNOT) == f"{GateType.CNOT}" == "GateType.CNOT"
    with pytest.raises(ValueError, match="'cnot' is not a valid GateType"):
        GateType("cnot")


_ALL_GATE_TYPES = "H, X, Y, Z, S, T, RX, RY, RZ, CNOT, CZ, SWAP, GPI, GPI2, MS, CCX, CSWAP"


@pytest.mark.parametrize("make, rejected", [
    (lambda: GateType("MEASURE"), "'MEASURE'"),
    (lambda: GateProgram(2).add_gate("measure", [0]), "'measure'"),
    (lambda: GateProgram(2).add_parameterized_layer("Rx", "theta"), "'Rx'"),
    (lambda: Gate.from_dict({"gate_type": "U3", "targets": [0]}), "'U3'"),
])
def test_unknown_gate_type_names_the_valid_ones(make, rejected):
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == f"{rejected} is not a valid GateType; valid gate types: {_ALL_GATE_TYPES}"


@pytest.mark.parametrize("gate_type, targets, message", [
    ("CNOT", [0], "GateType.CNOT requires exactly 2 target qubits"),
    (GateType.MS, [0, 1, 2], "GateType.MS requires exactly 2 target qubits"),
    ("H", [0, 1], "GateType.H requires exactly 1 target qubit"),
    ("GPI2", [], "GateType.GPI2 requires exactly 1 target qubit"),
])
def test_gate_target_count_errors(gate_type, targets, message):
    with pytest.raises(ValueError) as err:
        Gate(gate_type, targets)
    assert str(err.value) == message


def test_gate_normalises_type_and_single_target():
    gate = Gate("RX", 0, parameters={"angle": 0.5})
    assert gate.gate_type is GateType.RX and gate.targets == [0] and gate.parameters == {"angle": 0.5}
    assert Gate("H", [0]) == Gate(GateType.H, [0])
    # Controls are not counted; CCX and CSWAP are not checked at all.
    Gate("H", [0], controls=[1])
    Gate("CCX", [])
    Gate("CSWAP", [0, 1, 2, 3])
    assert Gate("SWAP", (0, 1)).targets == (0, 1)
    with pytest.raises(ValueError):
        Gate("cnot", [0, 1])
    # A plain string stored after construction renders as itself in the check's message.
    gate = Gate("X", [0])
    gate.gate_type, gate.targets = "H", [0, 1]
    with pytest.raises(ValueError) as err:
        gate._validate_gate()
    assert str(err.value) == "H requires exactly 1 target qubit"


# Building a program --------------------------------------------------------------

@pytest.mark.parametrize("n_qubits, expected", [(3, 3), (2.9, 2), (True, 1), (np.int64(4), 4)])
def test_constructor_truncates_numbers(n_qubits, expected):
    program = GateProgram(n_qubits)
    assert program.n_qubits == expected and type(program.n_qubits) is int


@pytest.mark.parametrize("n_qubits, error, message", [
    (0, ValueError, "Circuit must have at least 1 qubit"),
    (0.5, ValueError, "Circuit must have at least 1 qubit"),
    ("2", TypeError, "Argument 'n_qubits' has incorrect type (expected int, got str)"),
])
def test_constructor_rejects(n_qubits, error, message):
    with pytest.raises(error) as err:
        GateProgram(n_qubits)
    assert str(err.value) == message


def test_new_program_is_empty():
    program = GateProgram(1)
    assert (len(program), program.depth, program.n_parameters, bool(program)) == (0, 0, 0, False)


@pytest.mark.parametrize("targets, controls", [([2], None), ([-1], None), ([0, 1], 2), ([0], [1, -1])])
def test_add_gate_range_check_leaves_program_unchanged(targets, controls):
    program = GateProgram(2).add_gate("H", [0])
    gate_type = "CNOT" if len(targets) == 2 else "H"
    with pytest.raises(ValueError) as err:
        program.add_gate(gate_type, targets, controls=controls, parameters={"angle": "phi"})
    assert str(err.value) == "Qubit indices must be in range [0, 2)"
    assert len(program) == 1 and program.parameters == {}


def test_add_gate_wraps_ints_chains_and_shares_symbols():
    program = GateProgram(3)
    assert program.add_gate("H", 0) is program
    program.add_gate("CNOT", [0, 1], controls=2)
    program.add_gate("RY", [1], parameters={"angle": "theta"}).add_gate("RY", [2], parameters={"angle": "theta"})
    h, cnot, ry1, ry2 = program.gates
    assert h.targets == [0] and cnot.controls == [2]
    assert program.n_parameters == 1 and ry1.parameters["angle"] is ry2.parameters["angle"] is program.parameters["theta"]
    assert program.parameters["theta"] == Parameter("theta", None, True)
    assert program.depth == 3  # qubit 2 is busy during the CNOT


def test_add_gate_registers_symbols_even_when_the_gate_fails():
    program = GateProgram(2)
    with pytest.raises(ValueError, match="GateType.CNOT requires exactly 2 target qubits"):
        program.add_gate("CNOT", [0], parameters={"angle": "phi"})
    assert len(program) == 0 and program.get_parameter_names() == ["phi"]


@pytest.mark.parametrize("value, kept", [
    (0.5, 0.5), (2, 2), (True, True),
    # numpy reals become the Python number of the same value.
    (np.float32(0.25), 0.25), (np.int64(3), 3), (np.float64(0.1), 0.1), (np.float16(0.25), 0.25),
    (np.longdouble(0.1), 0.1),
])
def test_add_gate_keeps_numbers(value, kept):
    gate = GateProgram(1).add_gate("RX", [0], parameters={"angle": value}).gates[0]
    stored = gate.parameters["angle"]
    assert stored == kept and type(stored) is type(kept)


def test_add_gate_drops_none():
    gate = GateProgram(1).add_gate("RX", [0], parameters={"angle": None, "phi": 0.1}).gates[0]
    assert gate.parameters == {"phi": 0.1}


@pytest.mark.parametrize("value", [1j, [0.5]])
def test_add_gate_refuses_other_values(value):
    # Dropped, the gate would run with its default angle.
    with pytest.raises(ValueError, match=r"RX gate on qubits \[0\] has a non-numeric 'angle'"):
        GateProgram(1).add_gate("RX", [0], parameters={"angle": value, "phi": 0.1})


def test_numpy_angles_survive_json():
    program = GateProgram(1).add_gate("RX", [0], parameters={"angle": np.float32(0.5)})
    assert GateProgram.from_json(program.to_json()).gates[0].parameters == {"angle": 0.5}


def test_add_gate_parameter_objects_and_empty_map():
    program = GateProgram(1)
    theta = Parameter("theta", None, True)
    program.add_gate("RX", [0], parameters={"angle": theta})
    other = Parameter("theta", None, True)
    program.add_gate("RX", [0], parameters={"angle": other})
    program.add_gate("RX", [0], parameters={"angle": Parameter("fixed", 0.3)})
    program.add_gate("H", [0], parameters={})
    assert program.parameters == {"theta": theta} and program.parameters["theta"] is theta
    assert program.gates[1].parameters["angle"] is other
    assert program.gates[3].parameters == {}


@pytest.mark.parametrize("call, message", [
    (lambda p: p.add_gate("H", [0], parameters=[("angle", 1)]), "Argument 'parameters' has incorrect type"),
    (lambda p: p.add_gate("H", [0], name=3), "Argument 'name' has incorrect type"),
    (lambda p: p.add_parameterized_layer("RY", None), "Argument 'param_prefix' has incorrect type"),
    (lambda p: p.add_parameterized_layer("RY", "t", qubits=(0, 1)), "Argument 'qubits' has incorrect type"),
    (lambda p: p.add_entangling_layer(pattern=None), "Argument 'pattern' has incorrect type"),
    (lambda p: p.bind_parameters([("t", 1)]), "Argument 'values' has incorrect type"),
])
def test_argument_checks(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(")):
        call(GateProgram(2))


def test_parameterized_layer_names_carry_the_qubit():
    program = GateProgram(3).add_parameterized_layer("RY", "theta")
    assert program.get_parameter_names() == ["theta_0", "theta_1", "theta_2"]
    program.add_parameterized_layer(GateType.RZ, "phi", qubits=[2, 0]).add_parameterized_layer("RY", "theta")
    assert program.get_parameter_names() == ["theta_0", "theta_1", "theta_2", "phi_2", "phi_0"]
    assert len(program) == 8


@pytest.mark.parametrize("n, pattern, pairs", [
    (3, "linear", [[0, 1], [1, 2]]),
    (2, "circular", [[0, 1]]),
    (3, "circular", [[0, 1], [1, 2], [2, 0]]),
    (4, "full", [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]),
    (1, "full", []),
])
def test_entangling_layer_patterns(n, pattern, pairs):
    program = GateProgram(n).add_entangling_layer(pattern=pattern)
    assert [g.targets for g in program.gates] == pairs
    assert all(g.gate_type is GateType.CNOT and g.parameters is None for g in program.gates)


def test_entangling_layer_unknown_pattern():
    program = GateProgram(3)
    with pytest.raises(ValueError) as err:
        program.add_entangling_layer(GateType.CZ, "Linear")
    assert str(err.value) == "Unknown entanglement pattern: Linear" and len(program) == 0


def test_depth_is_cached_until_add_gate():
    program = GateProgram(3).add_gate("H", [0]).add_gate("CNOT", [0, 1]).add_gate("H", [2]).add_gate("CNOT", [1, 2])
    assert program.depth == 3
    program.gates.append(Gate("CNOT", [0, 1]))
    assert program.depth == 3
    program.add_gate("H", [0])
    assert program.depth == 5
    program.gates.append(Gate("CCX", []))
    program._depth = None
    with pytest.raises(ValueError):
        _ = program.depth


def test_bind_parameters_returns_a_bound_copy():
    program = GateProgram(2).add_gate("RY", [0], parameters={"angle": "theta"}) \
        .add_gate("RY", [1], parameters={"angle": "theta"})
    program._metadata["k"] = [1]
    bound = program.bind_parameters({"theta": 0.5, "unknown": 1.0})
    assert [g.parameters["angle"].value for g in bound.gates] == [0.5, 0.5]
    assert bound.parameters["theta"] == Parameter("theta", 0.5, False)
    assert bound.n_parameters == 1 and bound.get_parameter_names() == ["theta"]
    assert program.parameters["theta"] == Parameter("theta", None, True)
    assert program.gates[0].parameters["angle"].value is None
    assert bound._metadata == {"k": [1]} and bound._metadata["k"] is not program._metadata["k"]
    same = program.bind_parameters({"nothing": 1})
    assert same is not program and same.to_json() == program.to_json()


def test_copy_is_deep_and_keeps_extra_attributes():
    program = GateProgram(2).add_gate("RX", [0], parameters={"angle": "a"})
    program.note = ["x"]
    clone = program.copy()
    assert clone.note == ["x"] and clone.note is not program.note
    assert clone.gates[0].parameters["angle"] is clone.parameters["a"] is not program.parameters["a"]
    assert clone.gates[0].gate_type is GateType.RX


def test_a_program_bound_to_a_tensor_of_an_autograd_graph_copies():
    # An element of trainable weights, or a value computed from them, is a 0-d tensor inside the
    # autograd graph, which torch refuses to deep-copy. Copying and binding again must still work.
    weights = torch.tensor([0.3, 0.4], requires_grad=True)
    program = GateProgram(1).add_gate("RX", [0], parameters={"angle": "a"}).add_gate("RY", [0], parameters={"angle": "b"})
    bound = program.bind_parameters({"a": weights[0] * 2})
    twice = bound.bind_parameters({"b": weights[1]})
    for result in (bound.copy(), twice, GatePruner("none").optimize(bound)):
        assert result.parameters["a"].value == pytest.approx(0.6)
        assert result.gates[0].parameters["angle"] is result.parameters["a"] is not bound.parameters["a"]
    assert bound.parameters["a"].value.grad_fn is not None  # the source keeps its own value
    assert_same_unitary(twice, program.bind_parameters({"a": 0.6, "b": 0.4}), atol=1e-6)


def test_summaries():
    program = GateProgram(3).add_gate("H", [0]).add_gate("CNOT", [0, 1]).add_gate("H", [2]).add_gate("CNOT", [1, 2])
    assert repr(program) == "GateProgram(n_qubits=3, n_gates=4, n_parameters=0, depth=3)"
    program.add_gate("RX", [0], parameters={"angle": "theta_2"}).add_gate("RX", [1], parameters={"angle": "theta_10"})
    program.add_gate("RX", [1], parameters={"angle": "b"})
    assert str(program) == ("GateProgram:\n  Qubits: 3\n  Gates: 7\n  Depth: 5\n  Parameters: 3\n"
                            "  Parameter names:\n    - b\n    - theta_10\n    - theta_2")
    assert str(GateProgram(1)) == "GateProgram:\n  Qubits: 1\n  Gates: 0\n  Depth: 0\n  Parameters: 0"


# Dict and JSON form ---------------------------------------------------------------

def test_empty_program_text():
    assert GateProgram(1).to_json() == '{\n  "n_qubits": 1,\n  "gates": [],\n  "parameters": {},\n  "metadata": {}\n}'


def test_gate_entries_and_shared_parameter_text():
    program = GateProgram(2).add_gate("H", [0]).add_gate("CNOT", [0, 1], controls=[], name="entangle") \
        .add_gate("RY", [0], parameters={"angle": "theta"}).add_gate("RY", [1], parameters={"angle": "theta"})
    data = program.to_dict()
    assert list(data) == ["n_qubits", "gates", "parameters", "metadata"]
    assert data["gates"][0] == {"gate_type": "H", "targets": [0]}
    assert data["gates"][1] == {"gate_type": "CNOT", "targets": [0, 1], "controls": [], "name": "entangle"}
    assert data["gates"][1]["targets"] is program.gates[1].targets  # shallow
    text = program.to_json()
    assert text.count('"name": "theta"') == 3 and '"targets": [\n        0,\n        1\n      ]' in text
    bound = program.bind_parameters({"theta": 0.5})
    assert bound.to_json().count('"value": 0.5,\n') == 3 and '"is_symbolic": true' not in bound.to_json()


def test_json_round_trip_keeps_content_and_stays_bindable():
    program = GateProgram(3).add_parameterized_layer("RY", "theta").add_entangling_layer(pattern="circular") \
        .add_gate("MS", [0, 2], parameters={"angle": 0.3, "phi0": 0.1}).add_gate("GPI", 1, parameters={"phi": 1})
    program._metadata.update({"source": "caf\u00e9", "nan": float("nan")})
    text = program.to_json()
    loaded = GateProgram.from_json(text)
    assert loaded.to_json() == text and "caf\\u00e9" in text and "NaN" in text
    assert loaded.gates == program.gates and loaded.parameters == program.parameters
    assert math.isnan(loaded._metadata["nan"]) and loaded._metadata["source"] == "caf\u00e9"
    # Each gate holds the program's own Parameter, so binding reaches it.
    bound = loaded.bind_parameters({"theta_0": 0.1, "theta_1": 0.2, "theta_2": 0.3})
    assert [g.parameters["angle"].value for g in bound.gates[:3]] == [0.1, 0.2, 0.3]
    assert all(not g.parameters["angle"].is_symbolic for g in bound.gates[:3])
    # A bound program read back can be rebound as well.
    rebound = GateProgram.from_json(bound.to_json()).bind_parameters({"theta_0": 0.9})
    assert rebound.gates[0].parameters["angle"].value == 0.9


def test_from_dict_does_not_merge_differing_parameters():
    # A gate that held its own object under an already registered name keeps it.
    program = GateProgram(1).add_gate("RX", [0], parameters={"angle": "t"})
    program.add_gate("RX", [0], parameters={"angle": Parameter("t", None, True)})
    program = program.bind_parameters({"t": 1.0})
    loaded = GateProgram.from_json(program.to_json())
    assert loaded.gates == program.gates
    assert loaded.gates[0].parameters["angle"] is loaded.parameters["t"]
    assert loaded.gates[1].parameters["angle"] is not loaded.parameters["t"]


def test_reading_edge_cases():
    data = {
        "n_qubits": 2, "extra": 1, "metadata": None,
        "parameters": {"a": {"name": "a"}},
        "gates": [{"gate_type": "X", "targets": 1, "parameters": {"angle": {"name": "q", "value": 1.0},
                                                                  "other": {"x": 1}}},
                  {"gate_type": "SWAP", "targets": (0, 1)}],
    }
    program = GateProgram.from_dict(data)
    assert program.parameters == {"a": Parameter("a", None, False)}
    assert program.gates[0].targets == [1] and program.gates[0].parameters == {
        "angle": Parameter("q", 1.0, False), "other": {"x": 1}}
    assert program._metadata is None and '"metadata": null' in program.to_json()
    assert program._depth is None
    assert GateProgram.from_json(json.dumps({"n_qubits": 2, "gates": [{"gate_type": "SWAP", "targets": (0, 1)}],
                                             "parameters": {}})).gates[0].targets == [0, 1]


@pytest.mark.parametrize("data, error, match", [
    (None, TypeError, "Argument 'data' has incorrect type"),
    ({"gates": [], "parameters": {}}, KeyError, "n_qubits"),
    ({"n_qubits": 1, "gates": []}, KeyError, "parameters"),
    ({"n_qubits": 1, "parameters": {}}, KeyError, "gates"),
    ({"n_qubits": 0, "gates": [], "parameters": {}}, ValueError, "Circuit must have at least 1 qubit"),
    ({"n_qubits": 1, "gates": [], "parameters": None}, AttributeError, "items"),
    ({"n_qubits": 1, "gates": [["H"]], "parameters": {}}, TypeError, "Argument 'data' has incorrect type"),
    ({"n_qubits": 1, "gates": [{"gate_type": "H", "targets": [0], "qubit": 0}], "parameters": {}}, TypeError, "qubit"),
    ({"n_qubits": 1, "gates": [], "parameters": {"a": {"name": "a", "bad": 1}}}, TypeError, "bad"),
    ({"n_qubits": 1, "gates": [{"gate_type": "h", "targets": [0]}], "parameters": {}}, ValueError, "GateType"),
    ({"n_qubits": 1, "gates": [{"gate_type": "CZ", "targets": [0]}], "parameters": {}}, ValueError,
     "GateType.CZ requires exactly 2 target qubits"),
])
def test_from_dict_errors(data, error, match):
    with pytest.raises(error, match=match):
        GateProgram.from_dict(data)


def test_from_json_errors_and_unencodable_values():
    with pytest.raises(TypeError, match="Argument 'json_str' has incorrect type"):
        GateProgram.from_json(b"{}")
    with pytest.raises(ValueError):
        GateProgram.from_json("{")
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        GateProgram.from_json("[]")
    program = GateProgram(1)
    program._metadata["x"] = np.float32(1)
    assert program.to_dict()["metadata"]["x"] == np.float32(1)
    with pytest.raises(TypeError):
        program.to_json()
    program = GateProgram(1).add_gate("RX", [0], parameters={"angle": "t"}).bind_parameters({"t": np.int64(1)})
    with pytest.raises(TypeError):
        program.to_json()
    program.parameters["x"] = 1.0
    with pytest.raises(AttributeError):
        program.to_dict()


@pytest.mark.parametrize("gate", [
    {"gate_type": "CNOT", "targets": [0, -1]},
    {"gate_type": "CNOT", "targets": [0, 3]},
    {"gate_type": "H", "targets": 7},
    {"gate_type": "X", "targets": [1], "controls": [3]},
    {"gate_type": "X", "targets": [1], "controls": -2},
])
def test_reading_refuses_qubits_out_of_range(gate):
    # Writers and devices would otherwise act on another qubit: -1 is the last one to a list.
    data = {"n_qubits": 3, "gates": [{"gate_type": "H", "targets": [0]}, gate], "parameters": {}}
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 3\)"):
        GateProgram.from_dict(data)
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 3\)"):
        GateProgram.from_json(json.dumps(data))


@pytest.mark.parametrize("targets, controls", [([True], None), ([1.0], None), ([0, 1.5], None), ([0], [False]),
                                               ([0], [2.0]), ([np.bool_(True)], None)])
def test_qubit_indices_must_be_integers(targets, controls):
    # A bool or a float index names no qubit: a writer would read true as qubit 1 or fail far from the file.
    gate = {"gate_type": "CNOT" if len(targets) == 2 else "X", "targets": targets}
    if controls is not None:
        gate["controls"] = controls
    with pytest.raises(TypeError, match="Qubit indices must be integers"):
        GateProgram.from_dict({"n_qubits": 3, "gates": [gate], "parameters": {}})
    with pytest.raises(TypeError, match="Qubit indices must be integers"):
        GateProgram(3).add_gate(gate["gate_type"], targets, controls=controls)


def test_numpy_integer_indices_are_qubits():
    program = GateProgram(3).add_gate("CNOT", [np.int64(2), np.int32(0)], controls=[np.uint8(1)])
    assert program.gates[0].targets == [2, 0]
