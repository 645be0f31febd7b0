import itertools
import math

import numpy as np
import pytest
import torch

from optimization.programs import build, gate_list, random_program, unitary
from program_checks import assert_same_unitary
from tarnvale.core import Gate, GateProgram, Parameter
from tarnvale.optimization.commutation import (CommutationAnalyzer, CommutationRelation, can_commute,
                                               commute_gates, reorder_commuting_gates)


def g(kind, targets, controls=None, **params):
    return Gate(kind, targets, controls=controls, parameters=params or None)


# Rules -------------------------------------------------------------------------------

@pytest.mark.parametrize("gate1, gate2, expected", [
    (g("H", [0]), g("CNOT", [1, 2]), True),
    (g("X", [0], [2]), g("Z", [2]), False),
    (g("RX", [0], angle=0.1), g("RX", [0], angle=0.2), True),
    (g("H", [0]), g("H", [0]), True),
    (g("H", [0]), g("X", [0]), False),
    (g("H", [0], [1]), g("H", [0]), False),
    (g("X", [0], [1]), g("X", [0], [2]), True),
    (g("Z", [0]), g("S", [0]), True),
    (g("CZ", [0, 1]), g("CZ", [1, 0]), True),
    (g("Z", [0]), g("CZ", [0, 1]), False),
    (g("CNOT", [0, 1]), g("Z", [0]), True),
    (g("CNOT", [0, 1]), g("Z", [1]), False),
    (g("CNOT", [0, 1]), g("X", [1]), False),
    (g("CNOT", [0, 1]), g("CNOT", [0, 1]), True),
    (g("CNOT", [0, 1]), g("CNOT", [1, 0]), False),
    (g("CNOT", [0, 1]), g("CNOT", [0, 2]), False),
    (g("SWAP", [0, 1]), g("SWAP", [0, 1]), False),
    # GPI and GPI2 commute only when their phases agree modulo pi.
    (g("GPI", [0], phi=0.3), g("GPI", [0], phi=0.3), True),
    (g("GPI", [0], phi=0.3), g("GPI", [0], phi=0.3 + math.pi), True),
    (g("GPI", [0], phi=0.3), g("GPI", [0], phi=0.3 - 2 * math.pi), True),
    (g("GPI", [0], phi=0.3), g("GPI", [0], phi=0.4), False),
    (g("GPI", [0], phi=0.3), g("GPI", [0], phi=0.3 + math.pi / 2), False),
    (g("GPI2", [0], phi=1.0), g("GPI2", [0], phi=1.0 + math.pi), True),
    (g("GPI2", [0], phi=1.0), g("GPI2", [0], phi=2.0), False),
    (g("GPI", [0]), g("GPI", [0], phi=0), True),  # a missing phase is 0
    (g("GPI", [0]), g("GPI", [0], phi=float("inf")), False),
    (g("GPI", [0], phi=0.3), g("GPI2", [0], phi=0.3), False),
    # A phase held or bound as a numpy scalar, 0-d array or tensor is the number the simulator reads.
    (g("GPI", [0], phi=torch.tensor(0.3, dtype=torch.float64)), g("GPI", [0], phi=np.array(0.3 + math.pi)), True),
    (g("GPI2", [0], phi=np.float32(1.0)), g("GPI2", [0], phi=Parameter("b", value=torch.tensor(1.0))), True),
    (g("GPI", [0], phi=np.array(0.3)), g("GPI", [0], phi=torch.tensor(0.4)), False),
])
def test_can_commute_rules(gate1, gate2, expected):
    assert can_commute(gate1, gate2) is expected
    assert can_commute(gate2, gate1) is expected


def test_symbolic_phases_commute_only_when_they_are_the_same_parameter():
    theta, other = Parameter("theta", is_symbolic=True), Parameter("other", is_symbolic=True)
    bound = Parameter("b", value=0.5)
    assert can_commute(g("GPI", [0], phi=theta), g("GPI", [0], phi=theta))
    assert not can_commute(g("GPI", [0], phi=theta), g("GPI", [0], phi=other))
    assert can_commute(g("GPI2", [0], phi=bound), g("GPI2", [0], phi=0.5 + math.pi))


@pytest.mark.parametrize("seed", range(4))
def test_every_commuting_pair_commutes_on_the_engine(seed):
    # Pairs drawn on two qubits so that most of them overlap.
    rng = np.random.default_rng(seed)
    program = random_program(seed, 60, n_qubits=2, kinds=["H", "X", "Y", "Z", "S", "T", "RX", "RZ", "GPI", "GPI2",
                                                          "CNOT", "CZ", "SWAP"])
    claimed = 0
    for a, b in itertools.combinations(program.gates, 2):
        if rng.random() < 0.5 or not can_commute(a, b):
            continue
        claimed += 1
        forward, backward = GateProgram(2), GateProgram(2)
        forward.gates, backward.gates = [a, b], [b, a]
        np.testing.assert_allclose(unitary(forward), unitary(backward), atol=1e-9)
    assert claimed > 0


def test_commutation_reasons():
    reason = CommutationAnalyzer(GateProgram(1))._get_commutation_reason
    assert reason(g("H", [0]), g("H", [0]), False) == "Gates do not commute"
    assert reason(g("H", [0]), g("X", [1]), True) == "Disjoint qubit sets"
    assert reason(g("CNOT", [0, 1]), g("CNOT", [0, 1]), 1) == "Same gate type on same qubits"
    assert reason(g("CNOT", [0, 1]), g("Z", [0]), True) == "Gates commute algebraically"
    assert CommutationRelation(0, 1, True) == CommutationRelation(gate1_idx=0, gate2_idx=1, commute=True, reason="")


# Analyzer ------------------------------------------------------------------------------

def test_analyze_lists_every_pair_with_its_reason():
    analyzer = CommutationAnalyzer(build(2, ("H", [0]), ("H", [1]), ("CNOT", [0, 1])))
    assert analyzer.analyze() == [
        CommutationRelation(0, 1, True, "Disjoint qubit sets"),
        CommutationRelation(0, 2, False, "Gates do not commute"),
        CommutationRelation(1, 2, False, "Gates do not commute"),
    ]
    assert analyzer._commutation_cache == {(0, 1): True, (0, 2): False, (1, 2): False}
    assert CommutationAnalyzer(GateProgram(1)).analyze() == []


def test_check_commutation_caches_by_unordered_pair_and_keeps_stale_answers():
    program = build(2, ("H", [0]), ("X", [1]), ("Z", [0]), ("H", [1]))
    analyzer = CommutationAnalyzer(program)
    assert analyzer.check_commutation(1, 3) is False
    program.gates[3] = Gate("X", [1])
    assert analyzer.check_commutation(3.7, 1) is False  # cached, though the gates now commute
    assert analyzer._commutation_cache == {(1, 3): False}
    assert analyzer.check_commutation(-1, 1) is True  # negative indices are cached as given
    assert (-1, 1) in analyzer._commutation_cache
    with pytest.raises(IndexError):
        analyzer.check_commutation(0, 9)
    with pytest.raises(TypeError, match="Argument 'idx1' has incorrect type"):
        analyzer.check_commutation("0", 1)


@pytest.mark.parametrize("index, direction, expected", [
    (0, "forward", [1]),
    (3, "backward", []),
    (1, "Forward", [0]),  # anything but "forward" scans backward
    (3, "forward", []),
])
def test_find_commuting_window(index, direction, expected):
    analyzer = CommutationAnalyzer(build(2, ("CNOT", [0, 1]), ("Z", [0]), ("H", [0]), ("Z", [0])))
    assert analyzer.find_commuting_window(index, direction) == expected


def test_window_on_an_empty_program_and_argument_types():
    analyzer = CommutationAnalyzer(GateProgram(1))
    assert analyzer.find_commuting_window(0) == [] and analyzer.find_commuting_window(0, "backward") == []
    with pytest.raises(TypeError, match="Argument 'direction' has incorrect type"):
        analyzer.find_commuting_window(0, None)


# Exchanging and regrouping ----------------------------------------------------------------

def test_commute_gates_exchanges_two_commuting_gates():
    result = commute_gates(build(2, ("CNOT", [0, 1]), ("Z", [0])), 0, 1)
    assert gate_list(result) == [("Z", [0], None), ("CNOT", [0, 1], None)]
    # Identical gates exchange to the same program, whatever lies between them.
    assert gate_list(commute_gates(build(1, ("X", [0]), ("H", [0]), ("X", [0])), 0, 2)) == [
        ("X", [0], None), ("H", [0], None), ("X", [0], None)]
    # Names and controls do not reach the result, so they do not make the two gates differ.
    named = GateProgram(2)
    named.add_gate("X", 0, name="a").add_gate("H", 0).add_gate("X", 0, controls=[1], name="b")
    assert gate_list(commute_gates(named, 2, 0)) == [("X", [0], None), ("H", [0], None), ("X", [0], None)]
    controlled = commute_gates(build(3, ("X", [0], None, [1]), ("Z", [2])), 1, 0)
    assert [gate.controls for gate in controlled.gates] == [None, None]


@pytest.mark.parametrize("gates, indices, message", [
    ([("X", [0]), ("H", [0]), ("X", [0])], (0, 1), "Gates at indices 0 and 1 do not commute"),
    # The two rotations commute with each other, not with the H between them.
    ([("RX", [0], {"angle": 0.1}), ("H", [0]), ("RX", [0], {"angle": 0.2})], (0, 2),
     "Gates at indices 0 and 2 cannot be exchanged: the gate at index 1 between them does not commute with both"),
    ([("RX", [0], {"angle": 0.1}), ("H", [0]), ("RX", [0], {"angle": 0.2})], (-1, 0),
     "Gates at indices -1 and 0 cannot be exchanged: the gate at index 1"),
])
def test_commute_gates_refuses_exchanges_that_change_the_program(gates, indices, message):
    with pytest.raises(ValueError, match=message):
        commute_gates(build(1, *gates), *indices)


def test_commute_gates_passes_over_gates_on_other_qubits():
    program = build(2, ("RX", [0], {"angle": 0.1}), ("H", [1]), ("RX", [0], {"angle": 0.2}))
    result = commute_gates(program, 0, 2)
    assert [gate.parameters["angle"] for gate in (result.gates[0], result.gates[2])] == [0.2, 0.1]
    assert_same_unitary(result, program)
    with pytest.raises(IndexError):
        commute_gates(GateProgram(1), 0, 0)


@pytest.mark.parametrize("gates, expected", [
    ([("X", [0]), ("H", [0]), ("Z", [1])], [("X", [0]), ("Z", [1]), ("H", [0])]),
    ([("X", [0]), ("CNOT", [1, 2]), ("X", [0])], [("X", [0]), ("CNOT", [1, 2]), ("X", [0])]),
    # The second X would overtake the H, which it does not commute with.
    ([("X", [0]), ("H", [0]), ("X", [0])], [("X", [0]), ("H", [0]), ("X", [0])]),
    ([("Z", [0]), ("H", [1]), ("CNOT", [0, 1]), ("Z", [0]), ("X", [1]), ("S", [0])],
     [("Z", [0]), ("H", [1]), ("Z", [0]), ("CNOT", [0, 1]), ("X", [1]), ("S", [0])]),
])
def test_reorder_for_depth(gates, expected):
    result = reorder_commuting_gates(build(3, *gates))
    assert [(kind, targets) for kind, targets, _ in gate_list(result)] == [tuple(gate) for gate in expected]


def test_reorder_other_modes_keep_the_order_and_drop_controls():
    program = build(2, ("X", [0], None, [1]), ("H", [0]), ("Z", [1]))
    for mode in ("locality", "gate_count", "anything"):
        result = reorder_commuting_gates(program, mode)
        assert gate_list(result) == [("X", [0], None), ("H", [0], None), ("Z", [1], None)]
        assert result.gates[0].controls is None
    assert reorder_commuting_gates(GateProgram(3)).n_qubits == 3
    with pytest.raises(TypeError, match="Argument 'optimize_for' has incorrect type"):
        reorder_commuting_gates(program, None)


def literal_depth_order(gates):
    """The one greedy sweep, admitting a gate only past unplaced gates it commutes with."""
    processed = [False] * len(gates)
    order = []
    for i in range(len(gates)):
        if processed[i]:
            continue
        group = [i]
        for j in range(i + 1, len(gates)):
            if processed[j]:
                continue
            overtaken = [k for k in range(i + 1, j) if not processed[k] and k not in group]
            if all(can_commute(gates[j], gates[k]) for k in group + overtaken):
                group.append(j)
        for k in group:
            processed[k] = True
        order += group
    return order


@pytest.mark.parametrize("seed, n_qubits, kinds", [
    (0, 3, None),
    (1, 4, None),
    (2, 3, ["Z", "S", "T", "RZ", "CZ", "CNOT", "X", "H"]),
    (3, 2, ["Z", "CNOT", "GPI", "GPI2", "RX", "X"]),
    (4, 5, ["Z", "S", "CZ", "CNOT", "RZ"]),
])
def test_reorder_for_depth_keeps_the_unitary_and_follows_the_sweep(seed, n_qubits, kinds):
    program = random_program(seed, 70, n_qubits=n_qubits, kinds=kinds)
    result = reorder_commuting_gates(program, "depth")
    order = literal_depth_order(program.gates)
    assert gate_list(result) == [(program.gates[i].gate_type.value, program.gates[i].targets,
                                  program.gates[i].parameters) for i in order]
    assert order != sorted(order)  # something moved
    assert_same_unitary(result, program)
