import pytest

from optimization.programs import build, gate_list, random_program
from program_checks import assert_same_unitary
from tarnvale.core import GateProgram, GateType
from tarnvale.optimization.op_merging import (FusionOpportunity, GateFuser, fuse_rotation_gates,
                                              fuse_single_qubit_gates, identify_fusion_opportunities)

X, Z, H, RX, RY, RZ = GateType.X, GateType.Z, GateType.H, GateType.RX, GateType.RY, GateType.RZ


def rz(q, angle):
    return ("RZ", [q], {"angle": angle})


def opp(start, end, types, qubits, description, savings):
    return FusionOpportunity(start_idx=start, end_idx=end, gate_types=types, qubits=qubits, description=description,
                             savings=savings)


# Detection ----------------------------------------------------------------------------------

@pytest.mark.parametrize("gates, expected", [
    ([], []),
    ([("X", [0])], []),
    ([("X", [0]), ("X", [0])], [opp(0, 1, [X, X], [0], "Cancel inverse gates", 2)]),
    ([("X", [0]), ("X", [0]), ("X", [0])], [opp(0, 1, [X, X], [0], "Cancel inverse gates", 2)]),
    ([rz(0, 1), rz(0, 2), rz(0, 3)], [opp(0, 2, [RZ] * 3, [0], "Combine 3 GateType.RZ rotations", 2)]),
    ([("RX", [0], {"angle": 1}), ("RY", [0], {"angle": 1})],
     [opp(0, 1, [RX, RY], [0], "Fuse 2 single-qubit gates", 1)]),
    ([("H", [0]), ("X", [1]), ("H", [0])], [opp(0, 2, [H, H], [0], "Fuse 2 single-qubit gates", 1)]),
    ([("H", [0]), ("X", [1]), ("X", [1]), ("H", [0])], [opp(0, 3, [H, H], [0], "Fuse 2 single-qubit gates", 1)]),
    ([("H", [0]), ("CNOT", [0, 1]), ("H", [0])], []),
    ([("H", [0]), ("X", [1], None, [0]), ("H", [0])], []),
    ([("H", [0]), ("X", [0], None, [1])], [opp(0, 1, [H, X], [0], "Fuse 2 single-qubit gates", 1)]),
    ([("CNOT", [0, 1]), ("CNOT", [1, 0])], []),
    ([("CNOT", [0, 1]), ("CNOT", [0, 1])], [opp(0, 1, [GateType.CNOT] * 2, [0, 1], "Cancel inverse gates", 2)]),
    ([rz(0, 1), rz(1, 1), rz(0, 1)], [opp(0, 2, [RZ, RZ], [0], "Combine 2 GateType.RZ rotations", 1)]),
])
def test_find_fusion_opportunities(gates, expected):
    program = build(3, *gates)
    found = GateFuser(program).find_fusion_opportunities()
    assert found == expected
    assert identify_fusion_opportunities(program) == found
    if found and found[0].description == "Cancel inverse gates":
        assert found[0].qubits is program.gates[0].targets


@pytest.mark.parametrize("seed", range(4))
def test_indexed_scan_finds_what_the_single_finders_find(seed):
    program = random_program(seed, 300, n_qubits=4, kinds=["H", "X", "Z", "RX", "RZ", "CNOT", "SWAP", "S"])
    fuser = GateFuser(program)
    expected, i = [], 0
    while i < len(program.gates):
        found = fuser._find_inverse_pair(i) or fuser._find_rotation_sequence(i) or fuser._find_single_qubit_sequence(i)
        if found:
            expected.append(found)
        i = found.end_idx + 1 if found else i + 1
    assert fuser.find_fusion_opportunities() == expected


def test_finder_start_index_argument():
    fuser = GateFuser(build(1, ("X", [0]), ("X", [0]), ("X", [0])))
    assert fuser._find_inverse_pair(1.9).start_idx == 1
    assert fuser._find_inverse_pair(True).start_idx == 1
    assert fuser._find_inverse_pair(2) is None and fuser._find_rotation_sequence(5) is None
    with pytest.raises(TypeError, match=r"Argument 'start_idx' has incorrect type \(expected int, got str\)"):
        fuser._find_single_qubit_sequence("0")


# Applying ---------------------------------------------------------------------------------

@pytest.mark.parametrize("gates, expected", [
    ([("X", [0]), ("X", [0]), ("H", [1])], [("H", [1], None)]),
    ([rz(0, 0.1), rz(0, 0.2)], [("RZ", [0], {"angle": 0 + 0.1 + 0.2})]),
    # A fused rotation stands at the run's first gate; a gate on another qubit keeps its place.
    ([rz(0, 0.1), ("H", [1]), rz(0, 0.2), ("X", [1])],
     [("RZ", [0], {"angle": 0 + 0.1 + 0.2}), ("H", [1], None), ("X", [1], None)]),
    ([("X", [0]), ("X", [0]), rz(1, 0.5), rz(1, 0.25)], [("RZ", [1], {"angle": 0.75})]),
])
def test_apply_fusions(gates, expected):
    program = build(2, *gates)
    result = GateFuser(program).apply_fusions()
    assert result is not program and result.n_qubits == 2
    assert gate_list(result) == expected
    assert_same_unitary(result, program)


@pytest.mark.parametrize("gates", [
    [("H", [0]), ("X", [0])],
    [("RX", [0], {"angle": 0.3}), ("RY", [0], {"angle": 0.4})],
    [("H", [0]), ("X", [1]), ("H", [0])],
    [("CNOT", [0, 1]), ("CNOT", [1, 0])],
])
def test_runs_without_an_equivalent_gate_are_left_alone(gates):
    program = build(2, *gates)
    assert GateFuser(program).apply_fusions() is program
    assert fuse_single_qubit_gates(program) is program


def test_fused_angles_sum_the_run_members_only():
    program = build(2, rz(0, 0.1), ("RZ", [1], {"angle": 5.0}), rz(0, 0.2))
    fuser = GateFuser(program)
    run = opp(0, 2, [RZ, RZ], [0], "Combine 2 GateType.RZ rotations", 1)
    assert fuser._create_fused_gate(run).parameters == {"angle": 0 + 0.1 + 0.2}
    assert gate_list(fuser.apply_fusions([run])) == [("RZ", [0], {"angle": 0.1 + 0.2}), ("RZ", [1], {"angle": 5.0})]
    no_angles = GateFuser(build(1, ("RZ", [0], {}), ("RZ", [0], {}))).apply_fusions()
    assert no_angles.gates[0].parameters == {"angle": 0} and type(no_angles.gates[0].parameters["angle"]) is int


def test_create_fused_gate():
    fuser = GateFuser(build(2, ("X", [0]), ("X", [0]), ("H", [1]), ("X", [1])))
    assert fuser._create_fused_gate(opp(0, 1, [X, X], [0], "Cancel inverse gates", 2)) is None
    with pytest.raises(ValueError, match="Gates 2 to 3 have no equivalent fused gate"):
        fuser._create_fused_gate(opp(2, 3, [H, X], [1], "Fuse 2 single-qubit gates", 1))
    with pytest.raises(IndexError):
        fuser._create_fused_gate(opp(3, 4, [X, X], [1], "Cancel inverse gates", 2))


def test_caller_given_opportunities():
    program = build(1, ("X", [0]), ("X", [0]), ("Z", [0]), ("Z", [0]))
    fuser = GateFuser(program)
    pair = opp(0, 1, [X, X], [0], "Cancel inverse gates", 2)
    later = opp(2, 3, [Z, Z], [0], "Cancel inverse gates", 2)
    assert fuser.apply_fusions([]) is program
    assert gate_list(fuser.apply_fusions([later])) == [("X", [0], None), ("X", [0], None)]
    # Overlapping opportunities: the first taken keeps its gates; the other is left out.
    overlapping = opp(1, 2, [X, Z], [0], "Cancel inverse gates", 2)
    assert gate_list(fuser.apply_fusions([overlapping, pair])) == [("Z", [0], None), ("Z", [0], None)]
    assert gate_list(fuser.apply_fusions([later, opp(2, 3, [Z, Z], [0], "Fuse 2 single-qubit gates", 1)])) == [
        ("X", [0], None), ("X", [0], None)]
    # A description that does not fit the gates changes nothing.
    assert fuser.apply_fusions([opp(0, 2, [X, X, Z], [0], "Cancel inverse gates", 2)]) is program
    assert fuser.apply_fusions([opp(3, 1, [], [0], "Cancel inverse gates", 2)]) is program
    assert fuser.apply_fusions([opp(7, 8, [X, X], [0], "Cancel inverse gates", 2)]) is program
    with pytest.raises(IndexError):
        fuser.apply_fusions([opp(3, 4, [Z, Z], [0], "Cancel inverse gates", 2)])
    with pytest.raises(IndexError):
        fuser.apply_fusions([opp(-1, 1, [X, X], [0], "Cancel inverse gates", 2)])
    assert len(program.gates) == 4


def test_apply_fusions_argument_and_angle_errors():
    fuser = GateFuser(build(1, ("X", [0]), ("X", [0])))

    class Opportunities(list):
        pass

    for bad in ((), Opportunities()):
        with pytest.raises(TypeError, match="Argument 'opportunities' has incorrect type"):
            fuser.apply_fusions(bad)
    symbolic = build(1, ("RZ", [0], {"angle": "theta"}), rz(0, 0.1))
    with pytest.raises(TypeError):
        GateFuser(symbolic).apply_fusions()
    missing = GateProgram(1)
    missing.add_gate("RZ", 0).add_gate("RZ", 0)
    with pytest.raises(AttributeError):
        GateFuser(missing).apply_fusions()


def test_carried_gates_lose_controls_and_names_and_keep_parameters():
    program = GateProgram(3)
    program.add_gate("X", 0).add_gate("X", 0)
    program.add_gate("H", 1, controls=[2], name="h")
    program.add_gate("RY", 2, parameters={"angle": "theta"})
    result = GateFuser(program).apply_fusions()
    assert [(g.gate_type, g.controls, g.name) for g in result.gates] == [(H, None, None), (RY, None, None)]
    assert result.gates[1].parameters["angle"] is program.parameters["theta"]
    assert list(result.parameters) == ["theta"]


def test_entry_points_select_their_kind():
    program = build(2, ("X", [0]), ("X", [0]), rz(1, 0.5), rz(1, 0.25))
    assert gate_list(fuse_rotation_gates(program)) == [("X", [0], None), ("X", [0], None),
                                                        ("RZ", [1], {"angle": 0.75})]
    assert fuse_single_qubit_gates(program) is program
    assert fuse_single_qubit_gates(circuit=build(1, rz(0, 1), rz(0, 2))).gates != []


@pytest.mark.parametrize("seed, kinds", [
    (0, ["RX", "RZ", "X", "H", "Y", "Z", "CNOT", "SWAP", "MS", "GPI2", "T"]),
    (1, ["RX", "RY", "RZ", "H", "X", "CNOT"]),
    (2, ["RZ", "RX", "X", "Z", "H", "Y", "SWAP", "CNOT", "S"]),
    (3, ["RX", "RZ", "GPI", "CZ", "CCX"]),
])
def test_fusions_keep_the_unitary(seed, kinds):
    program = random_program(seed, 80, n_qubits=3, kinds=kinds)
    before = gate_list(program)
    results = [GateFuser(program).apply_fusions(), fuse_rotation_gates(program), fuse_single_qubit_gates(program)]
    for result in results:
        assert_same_unitary(result, program)
    assert len(results[0].gates) < len(program.gates)
    assert gate_list(program) == before
