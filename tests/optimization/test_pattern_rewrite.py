import pytest

from optimization.programs import build, gate_list, random_program
from program_checks import assert_same_unitary
from tarnvale.core import GateProgram, GateType
from tarnvale.optimization.pattern_rewrite import (OptimizationTemplate, TemplateOptimizer,
                                                   apply_peephole_optimization, create_optimization_template,
                                                   match_and_replace_templates, optimize_rotation_sequences,
                                                   standard_templates)

H, X, Y, Z, S, T, CNOT = (GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.CNOT)


def kinds(program):
    return [(gate.gate_type.value, list(gate.targets)) for gate in program.gates]


def test_standard_templates():
    templates = standard_templates()
    assert [(t.name, t.pattern, t.replacement, t.savings, t.description) for t in templates] == [
        ("hadamard_cancel", [H, H], [], 2, "Cancel adjacent Hadamard gates"),
        ("GateType.X_cancel", [X, X], [], 2, "Cancel adjacent GateType.X gates"),
        ("GateType.Y_cancel", [Y, Y], [], 2, "Cancel adjacent GateType.Y gates"),
        ("GateType.Z_cancel", [Z, Z], [], 2, "Cancel adjacent GateType.Z gates"),
        ("s_to_z", [S, S], [Z], 1, "Two S gates = Z gate"),
        ("t4_to_z", [T] * 4, [Z], 3, "Four T gates = Z gate"),
        ("xzx_simplify", [X, Z, X], [Z], 2, "Simplify X Z X pattern"),
        ("hxh_to_z", [H, X, H], [Z], 2, "H X H = Z"),
        ("hzh_to_x", [H, Z, H], [X], 2, "H Z H = X"),
    ]
    assert all(t.pattern_qubits == 1 for t in templates)
    assert standard_templates()[0] is not templates[0]


@pytest.mark.parametrize("gates, expected", [
    ([("H", [0]), ("H", [0])], []),
    ([("H", [0]), ("H", [0]), ("H", [0])], [("H", [0])]),
    ([("X", [0]), ("Z", [0]), ("X", [0]), ("X", [0])], [("Z", [0]), ("X", [0])]),
    ([("X", [0]), ("X", [0]), ("Z", [0]), ("X", [0])], [("Z", [0]), ("X", [0])]),
    ([("T", [1])] * 5, [("Z", [1]), ("T", [1])]),
    ([("S", [0])] * 3, [("Z", [0]), ("S", [0])]),
    ([("T", [0])] * 4, [("Z", [0])]),
    ([("H", [0]), ("X", [0]), ("X", [0]), ("H", [0])], [("H", [0]), ("H", [0])]),
    ([("H", [0]), ("Z", [0]), ("H", [0]), ("CNOT", [0, 1])], [("X", [0]), ("CNOT", [0, 1])]),
    ([("X", [0], None, [1]), ("X", [0])], []),  # controls are not compared
])
def test_peephole_rewrites(gates, expected):
    program = build(2, *gates)
    result = apply_peephole_optimization(program)
    assert result is not program and result.n_qubits == 2
    assert kinds(result) == [tuple(g) for g in expected]


@pytest.mark.parametrize("gates", [
    [],
    [("H", [0])],
    [("H", [0]), ("H", [1])],
    [("H", [0]), ("X", [1]), ("H", [0])],
])
def test_nothing_found_returns_the_input(gates):
    program = build(2, *gates)
    assert TemplateOptimizer(program).find_matches() == []
    assert apply_peephole_optimization(program) is program
    assert match_and_replace_templates(program, []) is program


def test_find_matches_lists_overlapping_finds_by_template():
    program = build(1, ("X", [0]), ("X", [0]), ("Z", [0]), ("X", [0]))
    optimizer = TemplateOptimizer(program)
    assert [(start, t.name) for start, t in optimizer.find_matches()] == [(0, "GateType.X_cancel"),
                                                                           (1, "xzx_simplify")]
    assert optimizer.apply_templates().gates == optimizer.apply_templates().gates
    assert len(program.gates) == 4


def test_template_priority_custom_templates_and_pattern_qubits():
    program = build(3, ("H", [0]), ("H", [0]), ("CNOT", [0, 1]), ("CNOT", [2, 1]))
    first = create_optimization_template("h_to_x", [H, H], [X, X])
    second = create_optimization_template("h_gone", [H, H], [])
    assert kinds(match_and_replace_templates(program, [first, second])) == [
        ("X", [0]), ("X", [0]), ("CNOT", [0, 1]), ("CNOT", [2, 1])]
    any_cnots = OptimizationTemplate("cnots", [CNOT, CNOT], [], 2, "", 2)
    assert kinds(match_and_replace_templates(program, [any_cnots])) == [("H", [0]), ("H", [0])]
    # A one-entry pattern matches every gate of its type; replacements take that gate's targets.
    every_cnot = create_optimization_template("swap_it", [CNOT], [GateType.SWAP])
    assert kinds(match_and_replace_templates(program, [every_cnot]))[2:] == [("SWAP", [0, 1]), ("SWAP", [2, 1])]
    optimizer = TemplateOptimizer(program)
    optimizer.add_template(create_optimization_template("h_delete", [H], []))
    assert optimizer.templates[-1].name == "h_delete" and len(optimizer.templates) == 10
    empty = OptimizationTemplate("empty", [], [], 1, "", 0)
    assert match_and_replace_templates(program, [empty]) is program


def test_custom_template_delete_every_h():
    program = build(2, ("H", [0]), ("X", [1]), ("H", [1]))
    assert kinds(match_and_replace_templates(program, [create_optimization_template("no_h", [H], [])])) == [
        ("X", [1])]


def test_create_optimization_template():
    pattern, replacement = [H, H], []
    template = create_optimization_template("hh", pattern, replacement)
    assert template == OptimizationTemplate("hh", [H, H], [], 1, "", 2)
    assert template.pattern is pattern and template.replacement is replacement
    assert create_optimization_template("hxz", [H], [X, Z], "note").savings == -1


@pytest.mark.parametrize("args, name", [
    ((None, [H], []), "name"),
    (("t", (H,), []), "pattern_gates"),
    (("t", [H], None), "replacement_gates"),
    (("t", [H], [], None), "description"),
])
def test_create_template_argument_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        create_optimization_template(*args)


def test_rewrite_errors():
    with pytest.raises(TypeError, match="Argument 'templates' has incorrect type"):
        match_and_replace_templates(GateProgram(1), (create_optimization_template("t", [H], []),))
    program = build(2, ("CNOT", [0, 1]))
    with pytest.raises(ValueError, match="GateType.H requires exactly 1 target qubit"):
        match_and_replace_templates(program, [create_optimization_template("bad", [CNOT], [H])])


@pytest.mark.parametrize("seed, kinds_used", [
    (0, ["H", "X", "Y", "Z", "S", "T"]),
    (1, ["H", "X", "Z", "S", "T", "CNOT"]),
    (2, ["H", "X", "Z", "T", "RX", "CZ", "SWAP"]),
])
def test_peephole_keeps_the_unitary(seed, kinds_used):
    program = random_program(seed, 150, n_qubits=2, kinds=kinds_used)
    result = apply_peephole_optimization(program)
    assert len(result.gates) < len(program.gates)
    assert_same_unitary(result, program)


# Rotation merging -----------------------------------------------------------------------------

def rot(kind, q, angle=None):
    return (kind, [q], None if angle is None else {"angle": angle})


@pytest.mark.parametrize("gates, expected", [
    ([], []),
    ([rot("RX", 0, 0.3), rot("RX", 0, 0.2)], [("RX", [0], {"angle": 0.3 + 0.2})]),
    ([rot("RZ", 0, 0.5), rot("RZ", 0, -0.5)], []),
    ([rot("RZ", 0, 3.14), rot("RZ", 0, 3.14)], [("RZ", [0], {"angle": 6.28})]),
    ([rot("RX", 0, 1), rot("RX", 1, 2), rot("RX", 0, 3)],
     [("RX", [0], {"angle": 1}), ("RX", [1], {"angle": 2}), ("RX", [0], {"angle": 3})]),
    ([rot("RX", 0, 1), rot("RY", 0, 2), rot("RX", 0, 3)],
     [("RX", [0], {"angle": 1}), ("RY", [0], {"angle": 2}), ("RX", [0], {"angle": 3})]),
    ([rot("RX", 0, 1), ("H", [1]), rot("RX", 0, 3)],
     [("RX", [0], {"angle": 1}), ("H", [1], None), ("RX", [0], {"angle": 3})]),
    ([("RY", [0], {"phase": 1.0})], []),
    ([rot("RY", 0, 1e-11)], []),
    ([("RY", [0], {"angle": 0.5, "extra": 2})], [("RY", [0], {"angle": 0.5})]),
])
def test_optimize_rotation_sequences(gates, expected):
    program = build(2, *gates)
    result = optimize_rotation_sequences(program)
    assert result is not program and result.n_qubits == 2
    assert gate_list(result) == expected


def test_rotation_merging_errors():
    with pytest.raises(TypeError):
        optimize_rotation_sequences(build(1, ("RX", [0], {"angle": "theta"})))
    program = GateProgram(1)
    program.add_gate("RX", 0)
    with pytest.raises(AttributeError):
        optimize_rotation_sequences(program)


@pytest.mark.parametrize("seed", range(3))
def test_rotation_merging_keeps_the_unitary(seed):
    program = random_program(seed, 150, n_qubits=2, kinds=["RX", "RY", "RZ", "H", "CNOT"])
    result = optimize_rotation_sequences(program)
    assert len(result.gates) < len(program.gates)
    assert_same_unitary(result, program)
