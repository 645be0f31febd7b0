
import numpy as np
import pytest

import fresh_python

from program_checks import assert_same_unitary, random_program
from tarnvale.core import Gate, GateProgram, GatePruner, GateType, Parameter
from tarnvale.core.gate_pruner import OptimizationMetrics, optimize

STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]


def program_of(n_qubits, *gates):
    program = GateProgram(n_qubits)
    for gate in gates:
        program.add_gate(*gate) if isinstance(gate, tuple) else program.gates.append(gate)
    return program


def summary(program):
    return [(g.gate_type.value, list(g.targets), (g.parameters or {}).get("angle")) for g in program.gates]


# Metrics record ---------------------------------------------------------------------

def test_metrics_repr_and_percentages():
    metrics = OptimizationMetrics(10, 8, 5, 4, 2, 0)
    assert repr(metrics) == ("OptimizationMetrics(\n  Gates: 10 → 8 (20.0% reduction)\n"
                             "  Depth: 5 → 4 (20.0% reduction)\n  Changes: -2 gates, +0 gates\n)")
    grown = OptimizationMetrics(original_gate_count=3, optimized_gate_count=2, original_depth=2,
                                optimized_depth=3, gates_removed=1, gates_added=0)
    assert grown.gate_reduction_percent == pytest.approx(100 / 3)
    assert "(33.3% reduction)" in repr(grown) and "(-50.0% reduction)" in repr(grown)
    assert OptimizationMetrics(0, 0, 0, 7, 0, 0).depth_reduction_percent == 0.0
    assert OptimizationMetrics(0, 0, 0, 7, 0, 0).gate_reduction_percent == 0.0
    assert OptimizationMetrics(1, 2, 3, 4, 5, 6) == OptimizationMetrics(1, 2, 3, 4, 5, 6)


def test_metrics_of_a_run_count_net_change():
    program = program_of(2, ("H", 0), ("H", 0), ("RZ", 1, None, {"angle": 0.1}), ("RZ", 1, None, {"angle": 0.2}))
    pruner = GatePruner("basic")
    assert pruner.get_metrics() is None
    pruner.optimize(program)
    assert pruner.get_metrics() == OptimizationMetrics(4, 1, 2, 1, 3, 0)
    _, empty_metrics = optimize(GateProgram(3), strategy="none")
    assert empty_metrics == OptimizationMetrics(0, 0, 0, 0, 0, 0)
    assert empty_metrics.gate_reduction_percent == empty_metrics.depth_reduction_percent == 0.0


# Strategy resolution and entry points -------------------------------------------------

@pytest.mark.parametrize("backend, expected", [
    (None, "basic"), ("", "basic"), ("mock_ideal", "basic"), ("IonQ_QPU", "ionq_native"),
    ("ionq_simulator", "ionq_native"), ("local_sim", "aggressive"), ("Simulator", "aggressive"),
])
def test_auto_strategy_by_device_name(backend, expected):
    assert GatePruner(target_backend=backend)._auto_select_strategy() == expected


def test_auto_runs_the_resolved_pass_and_reresolves_each_call():
    program = program_of(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1))
    pruner = GatePruner("auto", "local_simulator")
    assert summary(pruner.optimize(program)) == [("CZ", [0, 1], None)]
    pruner.target_backend = None
    assert len(pruner.optimize(program).gates) == 3
    assert pruner.strategy == "auto"


@pytest.mark.parametrize("strategy", ["fast", "Basic"])
def test_unknown_strategy_keeps_previous_metrics(strategy):
    pruner = GatePruner("basic")
    pruner.optimize(program_of(1, ("H", 0)))
    before = pruner.metrics
    pruner.strategy = strategy
    with pytest.raises(ValueError) as err:
        pruner.optimize(program_of(1, ("H", 0)))
    assert str(err.value) == f"Unknown optimization strategy: {strategy}"
    assert pruner.get_metrics() is before
    assert GatePruner(strategy).metrics is None  # built without complaint


class _Text(str):
    pass


@pytest.mark.parametrize("kwargs, name", [
    ({"strategy": None}, "strategy"), ({"strategy": 3}, "strategy"), ({"strategy": _Text("basic")}, "strategy"),
    ({"target_backend": 1}, "target_backend"), ({"target_backend": _Text("ionq")}, "target_backend"),
])
@pytest.mark.parametrize("entry", ["class", "function", "method"])
def test_entry_points_refuse_wrong_argument_types(kwargs, name, entry):
    program = program_of(1, ("H", 0))
    calls = {"class": lambda: GatePruner(**kwargs), "function": lambda: optimize(program, **kwargs),
             "method": lambda: program.optimize(**kwargs)}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        calls[entry]()


def test_module_function_and_method():
    program = program_of(1, ("X", 0), ("X", 0), ("H", 0))
    result, metrics = optimize(program, "basic")
    assert summary(result) == [("H", [0], None)] and metrics.gates_removed == 2
    method_result = program.optimize(strategy="basic")
    assert isinstance(method_result, GateProgram) and summary(method_result) == summary(result)
    assert GateProgram.optimize.__name__ == "optimize_circuit"


def test_core_index_attaches_optimize_when_it_loads():
    code = ("from tarnvale.core.gate_program import GateProgram; import tarnvale.core as core; "
            "print(hasattr(GateProgram, 'optimize'), core.GatePruner.__module__)")
    out = fresh_python.run(code, check=True)
    assert out.stdout.split() == ["True", "tarnvale.core.gate_pruner"]


# Basic pass -------------------------------------------------------------------------

@pytest.mark.parametrize("gates, expected", [
    ([("H", 0), ("H", 0)], []),
    ([("H", 0), ("H", 0), ("H", 0)], [("H", [0], None)]),
    ([("X", 0)] * 4, []),
    ([("H", 0), ("X", 0), ("X", 0), ("H", 0)], [("H", [0], None), ("H", [0], None)]),
    ([("H", 0), ("X", 1), ("H", 0)], [("H", [0], None), ("X", [1], None), ("H", [0], None)]),
    ([("CNOT", [0, 1]), ("CNOT", [1, 0])], [("CNOT", [0, 1], None), ("CNOT", [1, 0], None)]),
    ([("CNOT", [0, 1]), ("CNOT", [0, 1])], []),
    ([("SWAP", [0, 1]), ("SWAP", [0, 1])], []),
    ([("CZ", [0, 1]), ("CZ", [0, 1])], [("CZ", [0, 1], None)] * 2),
    ([("S", 0), ("S", 0), ("T", 0), ("T", 0)], [("S", [0], None)] * 2 + [("T", [0], None)] * 2),
    ([("RZ", 0, None, {"angle": 0.3}), ("RZ", 0, None, {"angle": 0.4})], [("RZ", [0], 0.3 + 0.4)]),
    ([("RX", 0, None, {"angle": 1.0}), ("RX", 0, None, {"angle": -1.0})], [("RX", [0], 0.0)]),
    ([("RZ", 0, None, {"angle": a}) for a in (0.1, 0.2, 0.5)], [("RZ", [0], 0.1 + 0.2), ("RZ", [0], 0.5)]),
    ([("RX", 0, None, {"angle": 0.1}), ("RY", 0, None, {"angle": 0.2})], [("RX", [0], 0.1), ("RY", [0], 0.2)]),
    ([("RZ", 0, None, {"angle": 0.1}), ("RZ", 1, None, {"angle": 0.2})], [("RZ", [0], 0.1), ("RZ", [1], 0.2)]),
    ([("RZ", 0, None, {"angle": 0.1}), ("RZ", 0, None, {"angle": "theta"})],
     [("RZ", [0], 0.1), ("RZ", [0], Parameter("theta", None, True))]),
    ([("RZ", 0, None, {"angle": 0.1}), ("RZ", 0, None, {"other": 1.0})], [("RZ", [0], 0.1), ("RZ", [0], None)]),
    ([("RZ", 0, None, {"angle": 0.1}), ("RZ", 0)], [("RZ", [0], 0.1), ("RZ", [0], None)]),
])
def test_basic_pass_neighbour_sweep(gates, expected):
    assert summary(GatePruner("basic").optimize(program_of(2, *gates))) == expected


def test_cancellation_ignores_controls_parameters_and_name():
    pruner = GatePruner()
    assert pruner._gates_cancel(Gate("X", [0], controls=[1], name="a"), Gate("X", [0], parameters={"k": 1}))
    merged = pruner._try_merge_rotations(Gate("RZ", [0], controls=[1], parameters={"angle": 1, "x": 2}, name="n"),
                                         Gate("RZ", [0], parameters={"angle": True}))
    assert merged.controls is None and merged.name is None and merged.parameters == {"angle": 2}


def test_basic_pass_leaves_input_alone_and_shares_surviving_gates():
    program = program_of(2, ("H", 0), ("RZ", 1, None, {"angle": "a"}), ("RX", 0, None, {"angle": 0.1}),
                         ("RX", 0, None, {"angle": 0.2}))
    before = program.to_dict()
    gates = list(program.gates)
    result = GatePruner("basic").optimize(program)
    assert program.to_dict() == before and program.gates == gates
    assert result.gates[0] is gates[0] and result.gates[1] is gates[1]
    assert result.gates[2] not in gates and result.gates[2].targets is not gates[2].targets
    assert result.parameters == program.parameters and result.parameters is not program.parameters
    assert result.parameters["a"] is program.parameters["a"]


def test_none_strategy_is_a_deep_copy():
    program = program_of(2, ("RZ", 0, None, {"angle": "a"}), ("CNOT", [0, 1]))
    pruner = GatePruner("none")
    copy = pruner.optimize(program)
    copy.gates[0].targets.append(1)
    copy.parameters["a"].value = 3.0
    assert program.gates[0].targets == [0] and program.parameters["a"].value is None
    assert pruner.metrics == OptimizationMetrics(2, 2, 2, 2, 0, 0)


# Aggressive pass and target strategies ------------------------------------------------

@pytest.mark.parametrize("gates, expected", [
    ([("H", 1), ("CNOT", [0, 1]), ("H", 1)], [("CZ", [0, 1], None)]),
    ([("H", 0), ("CNOT", [0, 1]), ("H", 0)], None),
    ([("H", 1), ("X", 2), ("CNOT", [0, 1]), ("H", 1)], None),
    ([("X", 0), ("H", 1), ("CNOT", [0, 1]), ("H", 1)], [("X", [0], None), ("CZ", [0, 1], None)]),
    ([("H", 1), ("CNOT", [0, 1])], None),
])
def test_pattern_rewrite(gates, expected):
    program = program_of(3, *gates)
    result = GatePruner()._apply_gate_patterns(program)
    if expected is None:
        assert result is not program and all(a is b for a, b in zip(result.gates, program.gates, strict=True))
    else:
        assert summary(result) == expected
        cz = next(g for g in result.gates if g.gate_type is GateType.CZ)
        cnot = next(g for g in program.gates if g.gate_type is GateType.CNOT)
        assert cz.controls is None and cz.parameters is None and cz.targets is not cnot.targets


@pytest.mark.parametrize("gate1, gate2, expected", [
    (Gate("X", [0]), Gate("Y", [1]), True),
    (Gate("RZ", [0]), Gate("T", [0]), True),
    (Gate("Z", [0]), Gate("Z", [0]), True),
    (Gate("Z", [0]), Gate("H", [0]), False),
    (Gate("H", [0]), Gate("H", [0]), False),
    (Gate("Z", [0]), Gate("CZ", [0, 1]), False),
    (Gate("CZ", [0, 1]), Gate("CZ", [0, 1]), False),
    (Gate("H", [0], controls=[1]), Gate("X", [1]), False),
    (Gate("S", [0], controls=[1]), Gate("T", [1], controls=[0]), True),
    (Gate("S", [0], controls=[1]), Gate("T", [1]), False),
])
def test_can_commute(gate1, gate2, expected):
    pruner = GatePruner()
    assert pruner._can_commute(gate1, gate2) is expected
    assert pruner._can_commute(gate2, gate1) is expected


def test_commute_reordering_keeps_dependent_chains_and_groups_by_qubits():
    pruner = GatePruner()
    chain = program_of(1, ("H", 0), ("X", 0), ("H", 0))
    result = pruner._commute_gates(chain)
    assert result is not chain and all(a is b for a, b in zip(result.gates, chain.gates, strict=True))
    # H(0) reaches its twin across the disjoint X(1), so the closing basic pass cancels it.
    spread = program_of(2, ("H", 0), ("X", 1), ("H", 0))
    assert summary(pruner._commute_gates(spread)) == [("H", [0], None), ("H", [0], None), ("X", [1], None)]
    assert summary(GatePruner("aggressive").optimize(spread)) == [("X", [1], None)]


def test_commute_reordering_is_a_permutation_of_commuting_exchanges():
    rng = np.random.default_rng(7)
    pruner = GatePruner()
    for _ in range(20):
        program = random_program(rng, 4, 30)
        result = pruner._commute_gates(program)
        assert sorted(map(id, result.gates)) == sorted(map(id, program.gates))
        position = {id(g): i for i, g in enumerate(result.gates)}
        for i, a in enumerate(program.gates):
            for b in program.gates[i + 1:]:
                if not pruner._can_commute(a, b):
                    assert position[id(a)] < position[id(b)]
        # Neighbours on the same qubits stay neighbours, so no cancellation is lost.
        for a, b in zip(program.gates, program.gates[1:]):
            if set(a.targets) == set(b.targets):
                assert position[id(b)] == position[id(a)] + 1


@pytest.mark.parametrize("strategy", ["aggressive", "gate_count", "depth"])
def test_aggressive_strategies_rewrite_and_measure(strategy):
    program = program_of(2, ("H", 1), ("CNOT", [0, 1]), ("H", 1))
    pruner = GatePruner(strategy)
    result = pruner.optimize(program)
    assert summary(result) == [("CZ", [0, 1], None)]
    assert (pruner.metrics.original_gate_count, pruner.metrics.original_depth) == (3, 3)
    assert (pruner.metrics.optimized_gate_count, pruner.metrics.optimized_depth) == (1, 1)


def test_parallelize_gates_copies_the_list():
    program = program_of(2, ("H", 0), ("X", 1))
    result = GatePruner()._parallelize_gates(program)
    assert result is not program and result.gates is not program.gates
    assert all(a is b for a, b in zip(result.gates, program.gates, strict=True))


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_empty_program_under_every_strategy(strategy):
    program = GateProgram(3)
    program.parameters["a"] = Parameter("a", None, True)
    result = GatePruner(strategy).optimize(program)
    assert result.gates == [] and result.n_qubits == 3 and result.parameters == program.parameters


@pytest.mark.parametrize("seed", range(6))
def test_strategies_agree_where_they_must(seed):
    program = random_program(np.random.default_rng(seed), 3, 40)
    basic = summary(GatePruner("basic").optimize(program))
    assert summary(GatePruner("ionq_native").optimize(program)) == basic
    aggressive = summary(GatePruner("aggressive").optimize(program))
    assert summary(GatePruner("gate_count").optimize(program)) == aggressive
    assert summary(GatePruner("depth").optimize(program)) == aggressive


# Every strategy keeps the unitary ------------------------------------------------------

SMALL_SET = (GateType.H, GateType.X, GateType.Z, GateType.RZ, GateType.RX, GateType.CNOT, GateType.SWAP)


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("seed, n_qubits, kinds", [
    (0, 3, tuple(GateType)), (1, 4, tuple(GateType)), (2, 2, SMALL_SET), (3, 3, SMALL_SET),
])
def test_every_strategy_keeps_the_unitary(strategy, seed, n_qubits, kinds):
    program = random_program(np.random.default_rng(seed), n_qubits, 60, kinds)
    if kinds is SMALL_SET:
        # Every third gate twice in a row: there is always something to cancel or merge.
        program.gates = [g for i, g in enumerate(program.gates) for _ in range(1 + (i % 3 == 0))]
    before = program.to_dict()
    result = GatePruner(strategy).optimize(program)
    assert_same_unitary(result, program)
    assert program.to_dict() == before
    if strategy != "none" and kinds is SMALL_SET:
        assert len(result.gates) < len(program.gates)
