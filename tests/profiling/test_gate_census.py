import numpy as np
import pytest

from tarnvale.core import GateProgram, GateType
from tarnvale.profiling.gate_census import CircuitProfile, GateCensus, GateProfile, profile_circuit
from program_checks import program_of as program


def test_profile_of_three_gates():
    census = GateCensus()
    profile = census.profile_circuit(program(2, ("H", [0]), ("H", [1]), ("CNOT", [0, 1])))
    assert [g.position for g in profile.gate_profiles] == [0, 1, 2]
    assert all(g.execution_time >= 1e-6 for g in profile.gate_profiles)
    assert list(profile.gate_counts.items()) == [(GateType.H, 2), (GateType.CNOT, 1)]
    assert (profile.n_gates, profile.depth, census.profiles) == (3, 2, [profile])
    assert profile.total_time >= sum(g.execution_time for g in profile.gate_profiles)
    assert profile.avg_gate_time == pytest.approx(profile.total_time / 3)


def test_execution_function_sees_every_gate_once():
    p = program(2, ("H", [0]), ("X", [1]), ("CNOT", [0, 1]))
    seen = []
    profile_circuit(p, seen.append)
    assert seen == p.gates and all(a is b for a, b in zip(seen, p.gates))
    with pytest.raises(RuntimeError):
        GateCensus().profile_circuit(p, lambda gate: (_ for _ in ()).throw(RuntimeError("boom")))


def test_empty_program():
    census = GateCensus()
    profile = census.profile_circuit(GateProgram(2))
    assert (profile.gate_profiles, profile.gate_counts, profile.n_gates, profile.avg_gate_time) == ([], {}, 0, 0.0)
    summary = census.get_summary(profile)
    assert (summary["min_gate_time"], summary["max_gate_time"], summary["std_gate_time"],
            summary["time_per_gate"]) == (0.0, 0.0, 0.0, 0.0)
    assert census.get_gate_time_distribution(profile) == {} and census.get_bottlenecks(profile) == []


def hand_profile(times, total=None, n_gates=None):
    entries = [GateProfile(GateType.H if i % 2 else GateType.X, [i], t, i) for i, t in enumerate(times)]
    return CircuitProfile(1, n_gates if n_gates is not None else len(times), 1,
                          total if total is not None else float(sum(times)), entries)


def test_average_rule_holds_for_hand_built_records():
    profile = hand_profile([0.1, 0.2], total=1.0, n_gates=4)
    assert profile.avg_gate_time == 0.5
    assert GateCensus().get_summary(profile)["time_per_gate"] == 0.25
    assert CircuitProfile(1, 0, 0, 1.0, avg_gate_time=0.7).avg_gate_time == 0.7


def test_bottlenecks_are_sorted_stably():
    profile = hand_profile([0.2, 0.5, 0.2, 0.05, 0.5])
    census = GateCensus()
    assert [g.position for g in census.get_bottlenecks(profile, 0.1)] == [1, 4, 0, 2]
    assert [g.position for g in census.get_bottlenecks(profile, 0.0)] == [1, 4, 0, 2, 3]
    assert census.get_bottlenecks(profile, 1.0) == []
    with pytest.raises(TypeError):
        census.get_bottlenecks(profile, "0.1")


def test_distribution_summary_and_comparison():
    census = GateCensus()
    profile = hand_profile([1.0, 3.0, 2.0])
    assert census.get_gate_time_distribution(profile) == {GateType.X: 3.0, GateType.H: 3.0}
    summary = census.get_summary(profile)
    assert list(summary) == ["n_qubits", "n_gates", "depth", "total_time", "avg_gate_time", "min_gate_time",
                             "max_gate_time", "std_gate_time", "gate_counts", "time_per_qubit", "time_per_gate"]
    assert (summary["min_gate_time"], summary["max_gate_time"]) == (1.0, 3.0)
    assert summary["std_gate_time"] == pytest.approx(np.std([1.0, 3.0, 2.0]))
    assert census.compare_profiles(profile, profile) == {"time_diff": 0.0, "time_ratio": 1.0, "gate_count_diff": 0,
                                                         "depth_diff": 0, "speedup": 1.0}
    idle = CircuitProfile(1, 0, 0, 0.0)
    compared = census.compare_profiles(idle, profile)
    assert compared["time_ratio"] == float("inf") and compared["speedup"] == 0.0


def test_module_function_keeps_nothing():
    p = program(1, ("H", [0]))
    first, second = profile_circuit(p), profile_circuit(p)
    assert first is not second and first.gate_profiles is not second.gate_profiles
