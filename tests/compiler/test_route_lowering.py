import logging

import numpy as np
import pytest

from program_checks import assert_routed_unitary, program_of, random_program
from tarnvale.compiler import route_lowering
from tarnvale.compiler.route_lowering import CompilationResult, RouteLowering, compile_circuit
from tarnvale.compiler.topology import DeviceTopology, create_topology
from tarnvale.core import Gate, GateProgram, GateType as G

LOGGER = "tarnvale.compiler.route_lowering"


def ops(program):
    return [(g.gate_type.value, list(g.targets)) for g in program.gates]


def linear(n):
    return RouteLowering(create_topology("linear", n_qubits=n))


# Routing ----------------------------------------------------------------------------

# Logical a, b, c, d are qubits 0..3 of the program.
@pytest.mark.parametrize("targets, mapping, expected_ops, expected_final, swaps", [
    # a on 0, c on 1, d on 2, b on 3: a walks along the line to b.
    ([0, 1], {0: 0, 2: 1, 3: 2, 1: 3}, [("SWAP", [0, 1]), ("SWAP", [1, 2]), ("CNOT", [2, 3])],
     {0: 2, 2: 0, 3: 1, 1: 3}, 2),
    # The same CNOT the other way round walks b instead.
    ([1, 0], {0: 0, 2: 1, 3: 2, 1: 3}, [("SWAP", [3, 2]), ("SWAP", [2, 1]), ("CNOT", [1, 0])],
     {0: 0, 2: 2, 3: 3, 1: 1}, 2),
    # Coupled qubits: the gate is only mapped.
    ([0, 1], {0: 1, 1: 2, 2: 0, 3: 3}, [("CNOT", [1, 2])], {0: 1, 1: 2, 2: 0, 3: 3}, 0),
])
def test_route_along_the_line(targets, mapping, expected_ops, expected_final, swaps):
    compiler = linear(4)
    program = program_of(4, ("CNOT", targets))
    given = dict(mapping)
    routed, final, count = compiler._route_circuit(program, given)
    assert (ops(routed), final, count) == (expected_ops, expected_final, swaps)
    assert given == mapping and final is not given and routed.n_qubits == 4


def test_free_qubit_on_the_path_and_later_gates_follow_the_moves():
    compiler = linear(3)
    program = program_of(2, ("CNOT", [0, 1]), ("H", 0), ("RZ", 1, None, {"angle": 0.5}))
    routed, final, count = compiler._route_circuit(program, {0: 0, 1: 2})
    assert ops(routed) == [("SWAP", [0, 1]), ("CNOT", [1, 2]), ("H", [1]), ("RZ", [2])]
    assert final == {0: 1, 1: 2} and count == 1 and routed.n_qubits == 3


def test_rebuilt_gates_share_parameters_keep_names_and_drop_controls():
    compiler = linear(5)
    program = GateProgram(3)
    program.gates.append(Gate("RX", [0], controls=[2], parameters={"angle": 0.3}, name="r"))
    program.gates.append(Gate("CCX", [0, 1, 2]))
    program.gates.append(Gate("CSWAP", [2, 0, 1]))
    routed, _, count = compiler._route_circuit(program, {0: 0, 1: 4, 2: 2})
    rx = routed.gates[0]
    assert rx is not program.gates[0] and rx.parameters is program.gates[0].parameters and rx.name == "r"
    assert all(g.controls is None for g in routed.gates)
    # Three-qubit gates are remapped only, even across uncoupled qubits.
    assert ops(routed)[1:] == [("CCX", [0, 4, 2]), ("CSWAP", [2, 0, 4])] and count == 0


def test_unreachable_pair_is_an_error_not_a_silent_gate():
    compiler = RouteLowering(DeviceTopology(4, [(0, 1), (2, 3)], name="split"))
    with pytest.raises(ValueError, match=r"no path between physical qubits 1 and 2 in topology split") as err:
        compiler._route_circuit(program_of(4, ("CZ", [1, 2])), {0: 0, 1: 1, 2: 2, 3: 3})
    assert "logical qubits (1, 2)" in str(err.value)
    with pytest.raises(ValueError, match="no path"):
        compile_circuit(program_of(4, ("H", 0), ("CNOT", [0, 3])), topology=DeviceTopology(4, [(1, 2)]))


@pytest.mark.parametrize("call, error", [
    (lambda c: c._route_circuit(program_of(2, ("H", 1)), {0: 0}), KeyError),
    (lambda c: c._route_circuit(program_of(1), None), TypeError),
    (lambda c: c._route_circuit(program_of(1), type("D", (dict,), {})()), TypeError),
    (lambda c: c._find_connected_qubit("0", set()), TypeError),
    (lambda c: c._find_connected_qubit(0, [1]), TypeError),
])
def test_routing_argument_errors(call, error):
    with pytest.raises(error):
        call(linear(3))


@pytest.mark.parametrize("gates, depth", [
    ([], 0),
    ([("H", 0), ("H", 1), ("CNOT", [0, 1])], 2),
    ([("H", 0, [1]), ("H", 1)], 1),  # controls do not count
])
def test_unit_depth(gates, depth):
    assert linear(2)._calculate_depth(program_of(2, *gates)) == depth


def test_unit_depth_of_a_gate_without_targets():
    program = GateProgram(2)
    program.gates.append(Gate("CCX", []))
    with pytest.raises(ValueError):
        linear(2)._calculate_depth(program)


# Placement --------------------------------------------------------------------------

class NeighboursOfZero:
    """A five-qubit device that lists the neighbours of physical qubit 0 in a fixed order."""

    n_qubits, name = 5, "listed"

    def __init__(self, order):
        self.order = order

    def get_neighbors(self, qubit):
        return self.order if qubit == 0 else []


@pytest.mark.parametrize("topology, n_qubits, gates, expected", [
    (create_topology("linear", n_qubits=4), 4, [("H", 2), ("CCX", [0, 1, 2])], [(0, 0), (1, 1), (2, 2), (3, 3)]),
    # (2, 0) and (0, 2) count for one pair, which beats (1, 3) once.
    (create_topology("linear", n_qubits=4), 4, [("CNOT", [1, 3]), ("CZ", [2, 0]), ("CNOT", [0, 2])],
     [(0, 0), (2, 1), (1, 2), (3, 3)]),
    # Equal counts: the pair that appears first is placed.
    (create_topology("grid", rows=2, cols=2), 4, [("CNOT", [1, 3]), ("CZ", [2, 0])],
     [(1, 0), (3, 1), (0, 2), (2, 3)]),
    # Physical qubit 0 without neighbours: the pair goes to 0 and 1.
    (DeviceTopology(4, [(1, 2), (2, 3)]), 4, [("CNOT", [3, 2])], [(2, 0), (3, 1), (0, 2), (1, 3)]),
    # A device larger than the program: only the program's qubits are placed.
    (create_topology("all_to_all", n_qubits=6), 3, [("SWAP", [2, 1])], [(1, 0), (2, 1), (0, 2)]),
    # The partner is the first free neighbour in the topology's own order, not the lowest one.
    (NeighboursOfZero([4, 1]), 4, [("CNOT", [3, 1]), ("CZ", [1, 3])], [(1, 0), (3, 4), (0, 1), (2, 2)]),
])
def test_initial_placement(topology, n_qubits, gates, expected):
    mapping = RouteLowering(topology)._initial_placement(program_of(n_qubits, *gates))
    assert list(mapping.items()) == expected


def test_find_connected_qubit():
    compiler = RouteLowering(DeviceTopology(4, [(0, 3), (0, 2)]))
    assert compiler._find_connected_qubit(0, {0}) == 2
    assert compiler._find_connected_qubit(0, {0, 2}) == 3
    assert compiler._find_connected_qubit(1.9, {0, 1}) == 2  # no free neighbour: lowest free qubit
    assert compiler._find_connected_qubit(2, {0, 1, 2, 3}) == 3  # nothing free: the next index


# Compile pipeline -------------------------------------------------------------------

def test_compile_logs_and_reports(caplog):
    program = program_of(3, ("H", 0), ("CNOT", [0, 2]), ("CNOT", [1, 2]), ("CNOT", [0, 1]))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = RouteLowering(create_topology("linear", n_qubits=3), optimization_level=2.9).compile(program)
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("INFO", "Compiling circuit with 4 gates"),
        ("DEBUG", "Initial placement: {0: 0, 2: 1, 1: 2}"),
        ("INFO", f"Routing added {result.swap_count} SWAP gates"),
    ]
    assert result.metadata == {"topology": "linear_3", "optimization_level": 2}
    assert (result.gate_count_original, result.original_depth) == (4, 4)
    assert result.gate_count_compiled == len(result.compiled_circuit.gates)
    assert result.compiled_depth == RouteLowering(create_topology("linear", n_qubits=3))._calculate_depth(
        result.compiled_circuit)
    assert result == CompilationResult(**vars(result))


def test_program_larger_than_the_device(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(ValueError) as err:
        linear(2).compile(GateProgram(3))
    assert str(err.value) == "Circuit has 3 qubits but device only has 2"
    assert not caplog.records
    assert linear(3).compile(GateProgram(3)).gate_count_compiled == 0


def test_empty_program():
    result = linear(3).compile(GateProgram(3))
    assert (result.swap_count, result.original_depth, result.gate_count_original) == (0, 0, 0)
    assert result.initial_mapping == {0: 0, 1: 1, 2: 2} and result.compiled_circuit.gates == []


def test_optimisation_levels(monkeypatch):
    program = program_of(2, ("X", 0), ("X", 0), ("CNOT", [0, 1]))
    topology = create_topology("linear", n_qubits=2)
    optimised = [ops(RouteLowering(topology, None, level).compile(program).compiled_circuit) for level in (1, 2, 3, 7)]
    assert optimised == [[("CNOT", [0, 1])]] * 4

    import tarnvale.core as core
    monkeypatch.delattr(core, "GatePruner", raising=False)
    monkeypatch.setitem(core._EXPORTS, "GatePruner", "no_such_module")  # any fetch would now fail
    for level in (0, -1, False):
        result = RouteLowering(topology, None, level).compile(program)
        assert ops(result.compiled_circuit) == [("X", [0]), ("X", [0]), ("CNOT", [0, 1])]


def test_level_zero_hands_back_the_decomposers_program(monkeypatch):
    compiler = RouteLowering(create_topology("linear", n_qubits=2), None, 0)
    produced = []
    original = compiler.decomposer.decompose
    monkeypatch.setattr(compiler.decomposer, "decompose", lambda p: produced.append(original(p)) or produced[-1])
    result = compiler.compile(program_of(2, ("H", 0)))
    assert result.compiled_circuit is produced[0]


@pytest.mark.parametrize("kwargs, name", [
    ({"native_gates": [G.H]}, "native_gates"), ({"native_gates": frozenset({G.H})}, "native_gates"),
    ({"optimization_level": "2"}, "optimization_level"), ({"topology_type": None}, "topology_type"),
])
def test_compile_circuit_argument_types(kwargs, name):
    program = program_of(2, ("H", 0))
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        compile_circuit(program, topology=create_topology("linear", n_qubits=2), **kwargs)
    if name != "topology_type":
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            RouteLowering(create_topology("linear", n_qubits=2), **kwargs)


def test_compile_circuit_builds_a_topology_only_when_none_is_given(monkeypatch):
    calls = []
    real = route_lowering.create_topology
    monkeypatch.setattr(route_lowering, "create_topology", lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    program = program_of(3, ("CNOT", [0, 2]))
    assert compile_circuit(program).metadata["topology"] == "all_to_all_3"
    assert calls == [(("all_to_all",), {"n_qubits": 3})]
    compile_circuit(program, topology=create_topology("linear", n_qubits=3), topology_type="grid")
    assert len(calls) == 1


# Whole programs: coupling, mappings and the unitary ----------------------------------

TOPOLOGIES = [("linear", {"n_qubits": 5}), ("grid", {"rows": 2, "cols": 3}), ("all_to_all", {"n_qubits": 4})]
ROUTABLE = tuple(k for k in G if k not in (G.CCX, G.CSWAP))


@pytest.mark.parametrize("kind, kwargs", TOPOLOGIES)
@pytest.mark.parametrize("seed", range(3))
def test_routed_programs_use_coupled_pairs_and_keep_the_unitary(kind, kwargs, seed):
    topology = create_topology(kind, **kwargs)
    program = random_program(np.random.default_rng(seed), 4, 30)
    compiler = RouteLowering(topology)
    initial = compiler._initial_placement(program)
    routed, final, swaps = compiler._route_circuit(program, initial)
    for gate in routed.gates:
        if len(gate.targets) == 2:
            assert topology.is_connected(*gate.targets), gate
    assert swaps == sum(g.gate_type is G.SWAP for g in routed.gates) - sum(g.gate_type is G.SWAP for g in program.gates)
    assert sorted(final) == list(range(4)) and len(set(final.values())) == 4
    assert_routed_unitary(routed, program, initial, final)


@pytest.mark.parametrize("native", [None, {G.RZ, G.RY, G.CNOT}, {G.H, G.RZ, G.CZ}, {G.GPI, G.GPI2, G.MS}])
@pytest.mark.parametrize("kind, kwargs", TOPOLOGIES[:2])
def test_compiled_programs_keep_the_unitary(native, kind, kwargs):
    topology = create_topology(kind, **kwargs)
    program = random_program(np.random.default_rng(5), 4, 30, ROUTABLE)
    before = program.to_dict()
    result = compile_circuit(program, topology=topology, native_gates=native)
    compiled = result.compiled_circuit
    if native is not None:
        assert {g.gate_type for g in compiled.gates} <= native
    for gate in compiled.gates:
        if len(gate.targets) == 2:
            assert topology.is_connected(*gate.targets), gate
    assert_routed_unitary(compiled, program, result.initial_mapping, result.final_mapping)
    assert program.to_dict() == before
