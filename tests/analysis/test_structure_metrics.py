import pytest

from tarnvale.analysis import structure_stats as ss
from tarnvale.analysis.structure_stats import (StructureStats, analyze_circuit_structure, compute_critical_path_length,
                                               compute_entanglement_measure, compute_parallelism_score)
from tarnvale.core import GateProgram
from program_checks import program_of as program


def test_empty_program():
    stats = StructureStats(GateProgram(3))
    assert stats.analyze_qubit_usage() == {"gate_counts_per_qubit": [0, 0, 0], "idle_time_per_qubit": [0, 0, 0],
                                           "total_qubits": 3, "active_qubits": 0}
    assert stats.compute_connectivity_requirements() == set()
    summary = analyze_circuit_structure(GateProgram(3))
    assert list(summary) == ["total_gates", "entangling_gates", "entanglement_measure", "parallelism_score",
                             "critical_path_length", "qubit_usage", "connectivity_requirements", "parallel_layers"]
    assert (summary["total_gates"], summary["entangling_gates"], summary["entanglement_measure"],
            summary["parallelism_score"], summary["critical_path_length"], summary["connectivity_requirements"],
            summary["parallel_layers"]) == (0, 0, 0.0, 0.0, 0, 0, 0)


def test_usage_and_connectivity_example():
    p = program(2, ("H", [0]), ("X", [1]), ("Y", [1]), ("CNOT", [0, 1]))
    stats = StructureStats(p)
    assert stats.analyze_qubit_usage() == {"gate_counts_per_qubit": [2, 3], "idle_time_per_qubit": [2, 0],
                                           "total_qubits": 2, "active_qubits": 2}
    assert stats.compute_connectivity_requirements() == {(0, 1)}
    summary = analyze_circuit_structure(p)
    assert (summary["total_gates"], summary["connectivity_requirements"], summary["critical_path_length"],
            summary["parallel_layers"]) == (4, 1, 3, 3)


@pytest.mark.parametrize("gates, pairs", [
    ([("CNOT", [1, 0])], {(0, 1)}),
    ([("X", [2], [0, 1])], {(0, 2), (1, 2)}),
    ([("SWAP", [0, 1], [2])], {(0, 1)}),
    ([("CCX", [0, 1, 2])], set()),
    ([("CCX", [0, 1, 2], [3])], {(0, 3), (1, 3), (2, 3)}),
    ([("H", [3])], set()),
])
def test_connectivity(gates, pairs):
    assert StructureStats(program(4, *gates)).compute_connectivity_requirements() == pairs


def test_controls_are_uses_and_idle_time():
    stats = StructureStats(program(3, ("X", [2], [0, 1])))
    assert stats.analyze_qubit_usage()["gate_counts_per_qubit"] == [1, 1, 1]
    p = program(2, ("H", [0]), ("H", [1]), ("H", [1]), ("H", [1]), ("X", [0]))
    assert StructureStats(p).analyze_qubit_usage()["idle_time_per_qubit"] == [3, 0]


@pytest.mark.parametrize("depth, expected", [(4.0, 4), (None, None), (3, 3)])
def test_critical_path_result_check(monkeypatch, depth, expected):
    monkeypatch.setattr(ss, "compute_circuit_depth", lambda circuit: depth)
    p = program(1, ("H", [0]))
    for length in (StructureStats(p).compute_critical_path_length(), compute_critical_path_length(p)):
        assert length == expected and type(length) is type(expected)


def test_critical_path_refuses_text(monkeypatch):
    monkeypatch.setattr(ss, "compute_circuit_depth", lambda circuit: "4")
    with pytest.raises(TypeError, match="Expected int, got str"):
        compute_critical_path_length(program(1, ("H", [0])))


def test_module_functions_build_fresh_analysers():
    p = program(2, ("H", [0]), ("CNOT", [0, 1]))
    assert compute_entanglement_measure(p) == 0.5
    p.add_gate("CZ", [0, 1])
    assert compute_entanglement_measure(p) == pytest.approx(2 / 3)
    assert compute_parallelism_score(p) == pytest.approx(0.0)


def test_summary_uses_overrides():
    class Custom(StructureStats):
        def compute_connectivity_requirements(self):
            return {(0, 1), (1, 2), (0, 2)}

    assert Custom(program(3, ("H", [0]))).summary()["connectivity_requirements"] == 3
