import numpy as np
import pytest

from tarnvale.analysis import structure_stats as ss
from tarnvale.analysis.complexity import CircuitComplexity, compute_circuit_depth, gate_levels
from tarnvale.analysis.structure_stats import StructureStats
from tarnvale.core import GateProgram
from tarnvale.optimization import parallelization
from program_checks import program_of as program
from program_checks import random_program


@pytest.mark.parametrize("seed", range(5))
def test_one_schedule_everywhere(seed):
    rng = np.random.default_rng(seed)
    p = random_program(rng, 5, 40, ["H", "X", "RZ", "CNOT", "CZ", "SWAP", "CCX"], max_controls=1)
    depth = compute_circuit_depth(p)
    assert depth == p.depth == len(parallelization.find_parallel_layers(p)) == len(StructureStats(p).find_parallel_layers())
    assert CircuitComplexity(p).depth() == depth
    layers = StructureStats(p).find_parallel_layers()
    assert [[i for i, _ in layer.gates] for layer in parallelization.find_parallel_layers(p)] == layers


def test_complexity_counts_distinct_qubits():
    p = program(4, ("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("X", [2], [3]), ("CCX", [0, 1, 2]), ("RZ", [3], [0, 1],
                                                                                                   {"angle": 0.2}))
    c = CircuitComplexity(p)
    assert (c.single_qubit_gate_count(), c.two_qubit_gate_count(), c.total_gates()) == (2, 2, 6)
    worked = CircuitComplexity(program(2, ("H", [0]), ("H", [1]), ("CNOT", [0, 1])))
    assert worked.summary() == {"n_qubits": 2, "total_gates": 3, "single_qubit_gates": 2, "two_qubit_gates": 1,
                                "depth": 2}
    assert compute_circuit_depth(GateProgram(3)) == 0


def test_level_scan_checks_indices():
    class Gate:
        def __init__(self, targets, controls=None):
            self.targets, self.controls = targets, controls

    with pytest.raises(IndexError):
        gate_levels([Gate([3])], 3)
    with pytest.raises(ValueError):
        gate_levels([Gate([])], 3)
    assert gate_levels([Gate(["a"]), Gate(["a", "b"]), Gate([])]) == [0, 1, 0]


class TestStructureStats:
    def test_empty_program(self, monkeypatch):
        monkeypatch.setattr(ss, "compute_circuit_depth", lambda c: pytest.fail("depth read for an empty program"))
        stats = StructureStats(GateProgram(3))
        assert (stats.count_entangling_gates(), stats.compute_entanglement_measure(),
                stats.compute_parallelism_score(), stats.find_parallel_layers()) == (0, 0.0, 0.0, [])

    def test_pinned_layers_and_measure(self):
        stats = StructureStats(program(3, ("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("X", [2])))
        assert stats.find_parallel_layers() == [[0, 1, 3], [2]]
        assert stats.count_entangling_gates() == 1
        assert stats.compute_entanglement_measure() == 0.25
        assert stats.compute_parallelism_score() == pytest.approx(0.5)

    @pytest.mark.parametrize("depth, score", [(3, 0.0), (0, 0.0), (1, 2 / 3)])
    def test_parallelism_uses_the_bound_depth_function(self, monkeypatch, depth, score):
        monkeypatch.setattr(ss, "compute_circuit_depth", lambda c: depth)
        stats = StructureStats(program(1, ("H", [0]), ("X", [0]), ("Z", [0])))
        assert stats.compute_parallelism_score() == pytest.approx(score)
        assert stats.find_parallel_layers() == [[0], [1], [2]]

    def test_controls_count_and_wait(self):
        stats = StructureStats(program(2, ("H", [0]), ("RZ", [1], [0], {"angle": 0.3})))
        assert stats.count_entangling_gates() == 1
        assert stats.find_parallel_layers() == [[0], [1]]
        assert StructureStats(program(3, ("CCX", [2], [0, 1]))).count_entangling_gates() == 1
        assert StructureStats(program(3, ("CCX", [0, 1, 2]))).count_entangling_gates() == 1

    def test_caches_keep_their_first_value(self):
        p = program(2, ("H", [0]))
        stats = StructureStats(p)
        assert stats.count_entangling_gates() == 0
        layers = stats.find_parallel_layers()
        p.add_gate("CNOT", [0, 1])
        assert stats.count_entangling_gates() == 0
        assert stats.compute_entanglement_measure() == 0.0
        assert stats.find_parallel_layers() is layers and layers == [[0]]

    def test_malformed_programs(self):
        p = GateProgram(2)
        p.gates.append(type("G", (), {"targets": [2], "controls": None})())
        stats = StructureStats(p)
        with pytest.raises(IndexError):
            stats.find_parallel_layers()
        assert stats._parallel_layers is None
        q = GateProgram(2)
        q.gates.append(type("G", (), {"targets": [], "controls": None})())
        with pytest.raises(ValueError):
            StructureStats(q).find_parallel_layers()


def test_complexity_follows_a_growing_program():
    p = program(3, ("H", [0]))
    c = CircuitComplexity(p)
    assert (c.single_qubit_gate_count(), c.two_qubit_gate_count(), c.depth()) == (1, 0, 1)
    p.add_gate("CNOT", [0, 1]).add_gate("X", [2], [0])
    assert (c.single_qubit_gate_count(), c.two_qubit_gate_count(), c.depth(), c.total_gates()) == (1, 2, 3, 3)
