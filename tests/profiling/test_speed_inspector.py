import math

import pytest

from tarnvale.core import GateProgram, GateType
from tarnvale.profiling.speed_inspector import PerformanceMetrics, SpeedInspector, analyze_performance
from program_checks import program_of as program

LOW = "Low parallelism detected. Consider reordering gates to increase parallel execution."
UNEVEN = "Uneven qubit utilization. Some qubits are used much more than others."
DEPTH = "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."
TWO = "High ratio of two-qubit gates. These are typically more expensive to execute."


def test_empty_program():
    a = SpeedInspector().analyze_circuit(GateProgram(3))
    assert list(a) == ["n_qubits", "n_gates", "depth", "gate_distribution", "qubit_utilization", "parallelism_score",
                       "memory_estimate", "efficiency"]
    assert a["gate_distribution"] == {"gate_counts": {}, "single_qubit_gates": 0, "two_qubit_gates": 0,
                                      "single_to_two_ratio": math.inf, "most_common_gate": None,
                                      "unique_gate_types": 0}
    assert a["qubit_utilization"] == {"qubit_usage": {0: 0, 1: 0, 2: 0}, "avg_gates_per_qubit": 0.0,
                                      "max_gates_on_qubit": 0, "min_gates_on_qubit": 0, "idle_qubits": 3,
                                      "utilization_uniformity": 0.0}
    assert (a["parallelism_score"], a["memory_estimate"]) == (0.0, 128)
    assert a["efficiency"] == {"gates_per_qubit": 0.0, "gates_per_depth": 0.0, "depth_to_gates_ratio": 0.0,
                               "sparsity": 0.0}


def test_h_then_cnot():
    p = program(2, ("H", [0]), ("CNOT", [0, 1]))
    a = SpeedInspector().analyze_circuit(p)
    d = a["gate_distribution"]
    assert d["gate_counts"] == {GateType.H: 1, GateType.CNOT: 1} and d["most_common_gate"] is GateType.H
    assert d["single_to_two_ratio"] == 1.0 and d["unique_gate_types"] == 2
    u = a["qubit_utilization"]
    assert u["qubit_usage"] == {0: 2, 1: 1} and u["avg_gates_per_qubit"] == 1.5
    assert u["utilization_uniformity"] == pytest.approx(2 / 3)
    assert (a["depth"], a["parallelism_score"], a["memory_estimate"]) == (2, 0.5, 264)
    assert a["efficiency"] == {"gates_per_qubit": 1.0, "gates_per_depth": 1.0, "depth_to_gates_ratio": 1.0,
                               "sparsity": 0.5}
    assert analyze_performance(p) == a
    assert SpeedInspector().suggest_optimizations(p) == [DEPTH]


def test_controls_and_wide_gates():
    a = SpeedInspector().analyze_circuit(program(3, ("X", [1], [0]), ("CCX", [0, 1, 2])))
    assert a["gate_distribution"]["single_qubit_gates"] == 1 and a["gate_distribution"]["two_qubit_gates"] == 0
    assert a["qubit_utilization"]["qubit_usage"] == {0: 1, 1: 2, 2: 1}
    only_control = SpeedInspector().analyze_circuit(program(2, ("X", [1], [0])))
    assert only_control["qubit_utilization"]["idle_qubits"] == 1


def test_exact_memory_and_bad_targets():
    assert SpeedInspector()._estimate_memory(GateProgram(64)) == 2 ** 68
    p = GateProgram(2)
    p.gates.append(type("G", (), {"gate_type": GateType.X, "targets": [5], "controls": None})())
    p._depth = 1
    with pytest.raises(KeyError):
        SpeedInspector().analyze_circuit(p)


@pytest.mark.parametrize("n, hints", [
    (3, [LOW, "3 idle qubits detected. Consider reducing circuit width.", UNEVEN]),
    (25, [LOW, "25 idle qubits detected. Consider reducing circuit width.", UNEVEN]),
    (26, [LOW, "26 idle qubits detected. Consider reducing circuit width.", UNEVEN,
          "Large memory requirement (1.07 GB). Consider circuit splitting."]),
])
def test_hints_for_empty_programs(n, hints):
    assert SpeedInspector().suggest_optimizations(GateProgram(n)) == hints


def test_hint_thresholds_are_strict():
    inspector = SpeedInspector()
    three_on_ten = program(10, *[("H", [q]) for q in range(3)])
    assert inspector.analyze_circuit(three_on_ten)["parallelism_score"] == pytest.approx(0.3)
    assert LOW not in inspector.suggest_optimizations(three_on_ten)
    uneven = program(2, ("H", [0]), ("H", [0]), ("H", [0]), ("H", [1]))
    assert inspector.analyze_circuit(uneven)["qubit_utilization"]["utilization_uniformity"] == 0.5
    assert UNEVEN not in inspector.suggest_optimizations(uneven)
    pair = program(2, ("H", [0]), ("H", [1]))
    assert DEPTH not in inspector.suggest_optimizations(pair)
    assert TWO in inspector.suggest_optimizations(program(2, ("CNOT", [0, 1]), ("CZ", [0, 1]), ("H", [0])))


def test_compare_circuits():
    first = program(2, ("H", [0]), ("H", [0]), ("H", [0]), ("CNOT", [0, 1]))
    second = program(2, ("H", [0]), ("CNOT", [0, 1]))
    result = SpeedInspector().compare_circuits(first, second)
    assert list(result) == ["analysis1", "analysis2", "differences"]
    diff = result["differences"]
    assert (diff["gate_count_diff"], diff["depth_diff"], diff["gate_reduction_pct"]) == (-2, -2, 50.0)
    assert diff["depth_reduction_pct"] == pytest.approx(50.0) and diff["memory_diff"] == -200
    empty = SpeedInspector().compare_circuits(GateProgram(2), second)["differences"]
    assert (empty["gate_reduction_pct"], empty["depth_reduction_pct"], empty["gate_count_diff"]) == (0.0, 0.0, 2)
    same = SpeedInspector().compare_circuits(second, second)["differences"]
    assert same == {"gate_count_diff": 0, "depth_diff": 0, "memory_diff": 0, "parallelism_diff": 0.0,
                    "gate_reduction_pct": 0.0, "depth_reduction_pct": 0.0}


def test_records_and_constructor():
    m = PerformanceMetrics(1.0, 2, 0.5, 0.5, 0.1)
    assert m == PerformanceMetrics(1.0, 2, 0.5, 0.5, 0.1) and repr(m).startswith("PerformanceMetrics(execution_time=1.0")
    with pytest.raises(TypeError):
        hash(m)
    inspector = SpeedInspector(1)
    assert inspector.tolerance == 1.0 and inspector.metrics_history == []
    with pytest.raises(TypeError):
        SpeedInspector("x")
