import pytest

from optimization.programs import build, gate_list, random_program
from program_checks import assert_same_unitary
from tarnvale.core import Gate, GateProgram
from tarnvale.optimization.parallelization import (ParallelizationAnalyzer, ParallelLayer, analyze_critical_path,
                                                   compute_circuit_depth, estimate_execution_time,
                                                   find_parallel_layers, get_parallelism_profile,
                                                   optimize_for_parallelism)


def qubits_of(gate):
    return set(gate.targets) | set(gate.controls or [])


# Layering ----------------------------------------------------------------------------------

@pytest.mark.parametrize("seed, n_gates, n_qubits", [(0, 40, 3), (1, 120, 5), (2, 300, 8), (3, 1, 2)])
def test_layers_follow_every_qubit_and_count_the_program_depth(seed, n_gates, n_qubits):
    program = random_program(seed, n_gates, n_qubits=n_qubits)
    program.gates[0].controls = [n_qubits - 1] if n_qubits - 1 not in program.gates[0].targets else None
    program._depth = None
    layers = find_parallel_layers(program)
    assert len(layers) == compute_circuit_depth(program) == program.depth
    assert sorted(index for layer in layers for index, _ in layer.gates) == list(range(n_gates))
    layer_of = {}
    for k, layer in enumerate(layers):
        assert layer.layer_id == layer.depth_position == k and layer.gates
        indices = [index for index, _ in layer.gates]
        assert indices == sorted(indices)
        used = set()
        for index, gate in layer.gates:
            assert gate is program.gates[index] and not (qubits_of(gate) & used)
            used |= qubits_of(gate)
            layer_of[index] = k
        assert layer.qubits_used == used
    # A gate comes after every earlier gate that shares a qubit with it.
    for i, j in ((i, j) for j in range(n_gates) for i in range(j)):
        if qubits_of(program.gates[i]) & qubits_of(program.gates[j]):
            assert layer_of[i] < layer_of[j]


def test_a_gate_never_overtakes_an_earlier_gate_on_its_qubit():
    h = build(2, ("H", [0]), ("CNOT", [0, 1]), ("X", [1]))
    layers = find_parallel_layers(h)
    assert [[index for index, _ in layer.gates] for layer in layers] == [[0], [1], [2]]
    assert layers[1] == ParallelLayer(1, [(1, h.gates[1])], {0, 1}, 1)


@pytest.mark.parametrize("controls, expected", [([2], [[0], [1, 2]]), (None, [[0, 2], [1]]), ([], [[0, 2], [1]])])
def test_controls_count_in_the_layering(controls, expected):
    program = build(3, ("X", [0], None, controls), ("H", [0]), ("H", [2]))
    assert [[index for index, _ in layer.gates] for layer in find_parallel_layers(program)] == expected


def test_gate_without_qubits_joins_the_first_layer():
    program = build(2, ("H", [0]), ("X", [0]))
    program.gates.append(Gate("CCX", []))
    assert [[index for index, _ in layer.gates] for layer in find_parallel_layers(program)] == [[0, 2], [1]]


def test_all_gates_on_distinct_qubits_form_one_layer():
    program = build(4, ("H", [0]), ("CNOT", [1, 2]), ("X", [3]))
    assert get_parallelism_profile(program) == [3]


# Analyzer ----------------------------------------------------------------------------------

def test_visualize_and_stats():
    program = build(3, ("H", [0]), ("CNOT", [0, 1]), ("X", [2]), ("CZ", [1, 2]))
    analyzer = ParallelizationAnalyzer(program)
    assert analyzer.visualize_layers() == (
        "Circuit Depth: 3 layers\nTotal Gates: 4\n\n"
        "Layer 0:\n  Gate 0: GateType.H on qubits [0]\n  Gate 2: GateType.X on qubits [2]\n\n"
        "Layer 1:\n  Gate 1: GateType.CNOT on qubits [0,1]\n\n"
        "Layer 2:\n  Gate 3: GateType.CZ on qubits [1,2]\n")
    stats = analyzer.get_parallelism_stats()
    assert list(stats) == ["total_gates", "depth", "avg_parallelism", "max_parallelism", "efficiency"]
    assert stats == {"total_gates": 4, "depth": 3, "avg_parallelism": 4 / 3, "max_parallelism": 2,
                     "efficiency": 4 / 3}
    assert analyzer.compute_depth() == 3
    program.add_gate("H", 0)  # seen by the next report
    assert analyzer.compute_depth() == 3 and analyzer.get_parallelism_stats()["total_gates"] == 5
    program.add_gate("H", 0)
    assert analyzer.compute_depth() == 4


def test_empty_and_single_gate_programs():
    analyzer = ParallelizationAnalyzer(GateProgram(2))
    assert analyzer.analyze() == [] and analyzer.compute_depth() == 0
    stats = analyzer.get_parallelism_stats()
    assert stats == {"total_gates": 0, "depth": 0, "avg_parallelism": 0, "max_parallelism": 0, "efficiency": 0}
    assert all(type(stats[key]) is int for key in stats)
    assert analyzer.visualize_layers() == "Circuit Depth: 0 layers\nTotal Gates: 0\n"
    one = ParallelizationAnalyzer(build(1, ("H", [0])))
    assert one.visualize_layers().startswith("Circuit Depth: 1 layers\n")
    line = ParallelizationAnalyzer(build(1, ("H", [0]), ("X", [0]), ("Z", [0]))).get_parallelism_stats()
    assert line == {"total_gates": 3, "depth": 3, "avg_parallelism": 1.0, "max_parallelism": 1, "efficiency": 1.0}


def test_reports_use_an_overridden_analyze():
    class OneLayer(ParallelizationAnalyzer):
        def analyze(self):
            return [ParallelLayer(0, list(enumerate(self.circuit.gates)), set(), 0)]

    analyzer = OneLayer(build(1, ("H", [0]), ("X", [0])))
    assert analyzer.compute_depth() == 1 and analyzer.get_parallelism_stats()["max_parallelism"] == 2
    assert analyzer.visualize_layers().startswith("Circuit Depth: 1 layers")


def test_malformed_programs_fail():
    with pytest.raises(AttributeError):
        find_parallel_layers(object())
    program = GateProgram(1)
    program.gates.append(Gate("CCX", [[0]]))
    with pytest.raises(TypeError):
        find_parallel_layers(program)


# Reordering, critical path, profile and time ------------------------------------------------

def test_optimize_for_parallelism_orders_by_level():
    program = build(3, ("H", [0]), ("CNOT", [0, 1]), ("X", [2]), ("H", [1]))
    assert [(kind, targets) for kind, targets, _ in gate_list(optimize_for_parallelism(program))] == [
        ("H", [0]), ("X", [2]), ("CNOT", [0, 1]), ("H", [1])]
    controlled = build(4, ("X", [3]), ("H", [1]), ("Z", [0], None, [3]))
    result = optimize_for_parallelism(controlled)
    assert [(kind, targets) for kind, targets, _ in gate_list(result)] == [("X", [3]), ("H", [1]), ("Z", [0])]
    assert result.gates[2].controls is None and result.n_qubits == 4
    empty = optimize_for_parallelism(GateProgram(2))
    assert empty.gates == [] and empty.n_qubits == 2


@pytest.mark.parametrize("seed", range(3))
def test_optimize_for_parallelism_keeps_the_unitary(seed):
    program = random_program(seed, 80, n_qubits=4)
    result = optimize_for_parallelism(program)
    assert_same_unitary(result, program)
    assert result.depth == program.depth
    assert optimize_for_parallelism(result).gates == result.gates  # already in level order


def test_analyze_critical_path():
    report = analyze_critical_path(build(2, ("X", [1]), ("X", [0]), ("CNOT", [0, 1])))
    assert list(report) == ["critical_qubit", "critical_path_length", "critical_path_gates", "qubit_depths"]
    assert report == {"critical_qubit": 1, "critical_path_length": 2, "critical_path_gates": [0, 2],
                      "qubit_depths": {1: 2, 0: 2}}
    assert list(report["qubit_depths"]) == [1, 0]
    doubled = analyze_critical_path(build(2, ("X", [0], None, [0])))
    assert doubled["critical_path_gates"] == [0, 0]
    assert analyze_critical_path(GateProgram(1)) == {"critical_qubit": -1, "critical_path_length": 0,
                                                     "critical_path_gates": [], "qubit_depths": {}}


@pytest.mark.parametrize("gates, gate_times, expected", [
    ([("H", [0]), ("CNOT", [1, 2])], None, 2.0),
    ([("H", [0]), ("RX", [0], {"angle": 0.1})], None, 2.5),
    ([("CCX", [0, 1, 2])], None, 4.0),
    ([("S", [0])], None, 1.0),
    # The X waits for the CNOT: three layers, not two.
    ([("H", [0]), ("CNOT", [0, 1]), ("X", [1])], None, 4.0),
    ([("H", [0]), ("CNOT", [0, 1]), ("X", [1])], {}, 3.0),
    ([("H", [0]), ("CNOT", [0, 1])], {"H": 0.5}, 1.5),
    ([], None, 0.0),
])
def test_estimate_execution_time(gates, gate_times, expected):
    result = estimate_execution_time(build(3, *gates), gate_times)
    assert result == expected and type(result) is float


def test_profile_and_gate_time_argument():
    program = build(3, ("H", [0]), ("CNOT", [0, 1]), ("X", [1]), ("H", [2]))
    assert get_parallelism_profile(program) == [2, 1, 1]
    assert get_parallelism_profile(GateProgram(1)) == []

    class Times(dict):
        pass

    for bad in ([], Times()):
        with pytest.raises(TypeError, match="Argument 'gate_times' has incorrect type"):
            estimate_execution_time(program, bad)
