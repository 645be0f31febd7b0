"""Every pass that rebuilds a program keeps its parameter table, its metadata and the attributes other
code set on it, and the rotation passes read bound parameters as their values: binding after a pass
does what binding before it does."""

import math
import re

import numpy as np
import pytest
import torch
from hypothesis import event, given, settings, strategies as st

from program_checks import assert_equal_up_to_phase, program_of, unitary
from tarnvale.compiler import GateDecomposer, compile_circuit, create_topology
from tarnvale.compiler.route_lowering import RouteLowering
from tarnvale.core import GateProgram, GatePruner, GateType as G
from tarnvale.mitigation import ZeroNoiseExtrapolator
from tarnvale.optimization import (GateFuser, apply_peephole_optimization, can_commute, commute_gates,
                                   fuse_rotation_gates, fuse_single_qubit_gates, optimize_for_parallelism,
                                   optimize_rotation_sequences, reorder_commuting_gates)


def routed(topology):
    def run(program):
        compiler = RouteLowering(topology)
        return compiler._route_circuit(program, compiler._initial_placement(program))[0]
    return run


def first_commuting_pair(program):
    gates = program.gates
    return next(((i, i + 1) for i in range(len(gates) - 1) if can_commute(gates[i], gates[i + 1])), None)


def commute_first_pair(program):
    pair = first_commuting_pair(program)
    return program if pair is None else commute_gates(program, *pair)


def apply_fusions(program):
    return GateFuser(program).apply_fusions()


# Every pass that hands back a GateProgram built anew, by name. The property below runs them all.
PASSES = {
    "compile_circuit": lambda p: compile_circuit(p).compiled_circuit,
    "compile_circuit level 0": lambda p: compile_circuit(p, optimization_level=0).compiled_circuit,
    "compile_circuit linear": lambda p: compile_circuit(p, topology_type="linear").compiled_circuit,
    "compile_circuit grid, H RZ CZ": lambda p: compile_circuit(
        p, topology=create_topology("grid", rows=2, cols=3), native_gates={G.H, G.RZ, G.CZ}).compiled_circuit,
    "compile_circuit GPI GPI2 MS": lambda p: compile_circuit(p, native_gates={G.GPI, G.GPI2, G.MS}).compiled_circuit,
    "_route_circuit linear": routed(create_topology("linear", n_qubits=5)),
    "decompose RZ RY CNOT": GateDecomposer({G.RZ, G.RY, G.CNOT}).decompose,
    "commute_gates": commute_first_pair,
    "reorder_commuting_gates depth": reorder_commuting_gates,
    "reorder_commuting_gates locality": lambda p: reorder_commuting_gates(p, "locality"),
    "optimize_for_parallelism": optimize_for_parallelism,
    "GateFuser.apply_fusions": apply_fusions,
    "fuse_rotation_gates": fuse_rotation_gates,
    "fuse_single_qubit_gates": fuse_single_qubit_gates,
    "apply_peephole_optimization": apply_peephole_optimization,
    "optimize_rotation_sequences": optimize_rotation_sequences,
    **{f"GatePruner {strategy}": GatePruner(strategy=strategy).optimize
       for strategy in ("basic", "aggressive", "ionq_native", "depth", "gate_count")},
    "amplify_noise 3": lambda p: ZeroNoiseExtrapolator().amplify_noise(p, 3.0),
    "amplify_noise 5": lambda p: ZeroNoiseExtrapolator().amplify_noise(p, 5.0),
}

# What a pass may answer to an unbound program: rotation merging cannot sum a symbol, and a
# decomposition that scales an angle needs its number.
REFUSES_UNBOUND = {
    "GateFuser.apply_fusions": TypeError, "fuse_rotation_gates": TypeError,
    "fuse_single_qubit_gates": TypeError, "optimize_rotation_sequences": TypeError,
    "compile_circuit grid, H RZ CZ": ValueError, "compile_circuit GPI GPI2 MS": ValueError,
    "decompose RZ RY CNOT": ValueError, "GatePruner ionq_native": TypeError,
    "amplify_noise 3": ValueError, "amplify_noise 5": ValueError,
}


def theta_program():
    return GateProgram(2).add_gate("H", 0).add_gate("RY", 1, parameters={"angle": "theta"}).add_gate("CNOT", [0, 1])


def half_bound(*gates):
    """A program whose gates use the names a, bound to 0.7, and b, left symbolic."""
    return program_of(3, *gates).bind_parameters({"a": 0.7})


A, B = {"angle": "a"}, {"angle": "b"}


# Parameter table ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, program", [
    ("compile_circuit", theta_program()),
    ("compile_circuit level 0", theta_program()),
    ("compile_circuit linear", half_bound(("RX", 0, None, A), ("CNOT", [0, 2]), ("RZ", 2, None, B))),
    ("_route_circuit linear", half_bound(("CNOT", [0, 2]), ("RY", 0, None, A), ("RY", 2, None, B))),
    ("commute_gates", half_bound(("RZ", 0, None, A), ("RX", 1, None, B))),
    ("reorder_commuting_gates depth", half_bound(("RX", 0, None, A), ("H", 0), ("RZ", 1, None, B))),
    ("reorder_commuting_gates locality", half_bound(("RX", 0, None, A), ("RZ", 1, None, B))),
    ("optimize_for_parallelism", half_bound(("RX", 0, None, A), ("H", 0), ("RZ", 1, None, B))),
    ("GateFuser.apply_fusions", half_bound(("X", 0), ("X", 0), ("RY", 1, None, A), ("RY", 2, None, B))),
    ("apply_peephole_optimization", half_bound(("H", 0), ("H", 0), ("MS", [1, 2], None, A), ("RX", 2, None, B))),
])
def test_rebuilding_passes_keep_the_parameter_table(name, program):
    run = PASSES[name]
    names = program.get_parameter_names()
    result = run(program)
    assert result is not program and result.get_parameter_names() == names
    values = {n: 0.4 + i for i, n in enumerate(names)}
    assert_equal_up_to_phase(unitary(result.bind_parameters(values)), unitary(run(program.bind_parameters(values))))


@pytest.mark.parametrize("name", ["GateFuser.apply_fusions", "optimize_rotation_sequences", "fuse_rotation_gates"])
def test_names_of_removed_and_bound_gates_stay_in_the_table(name):
    # RX(a)·RX(b) with a = -b merges to nothing; a and b stay bindable names of the result.
    program = program_of(3, ("RX", 0, None, A), ("RX", 0, None, B), ("H", 1))
    bound = program.bind_parameters({"a": 0.25, "b": -0.25})
    result = PASSES[name](bound)
    assert result.get_parameter_names() == ["a", "b"]
    assert_equal_up_to_phase(unitary(result), unitary(bound))


# Metadata and other attributes ---------------------------------------------------------------

def with_extras(program):
    """`program` carrying metadata and the measured bases that the asynchronous device shim sets."""
    program._metadata = {"run": 7, "tags": ["a"]}
    program.measurement_bases = ["X", "Z"]
    return program


# Single-qubit fusion only ever applies runs that rotation fusion finds first: it hands back its input.
@pytest.mark.parametrize("name", [name for name in PASSES if name != "fuse_single_qubit_gates"])
def test_rebuilding_passes_keep_metadata_and_attributes(name):
    # Every pass has something to rewrite here: H·H cancels, so does X·X around T, the RX run
    # merges, all of it folds.
    program = with_extras(program_of(2, ("H", 0), ("H", 0), ("X", 1), ("T", 0), ("X", 1),
                                     ("RX", 0, None, {"angle": 0.3}), ("RX", 0, None, {"angle": 0.2}),
                                     ("CNOT", [0, 1])))
    result = PASSES[name](program)
    assert result is not program
    assert result.to_dict()["metadata"] == {"run": 7, "tags": ["a"]}
    assert result.measurement_bases == ["X", "Z"]
    # The result's own: editing it leaves the source as it was.
    result._metadata["run"] = 8
    result.measurement_bases.append("Y")
    assert program._metadata["run"] == 7 and program.measurement_bases == ["X", "Z"]


# Rotation passes on bound, unbound and non-finite angles ----------------------------------------

def rx_t(t=None, *more):
    program = GateProgram(1).add_gate("RX", 0, parameters={"angle": "t"})
    for angle in more:
        program.add_gate("RX", 0, parameters={"angle": angle})
    return program if t is None else program.bind_parameters({"t": t})


@pytest.mark.parametrize("run, program, angles", [
    (optimize_rotation_sequences, rx_t(0.3), [0.3]),
    (fuse_rotation_gates, rx_t(0.3, 0.2), [0.5]),
    (apply_fusions, rx_t(0.3, 0.2), [0.5]),
    (optimize_rotation_sequences, rx_t(0.3, 0.2), [0.5]),
    (optimize_rotation_sequences, rx_t(0.3, -0.3), []),
])
def test_rotation_passes_read_bound_parameters_as_values(run, program, angles):
    result = run(program)
    assert [g.parameters["angle"] for g in result.gates] == pytest.approx(angles)
    assert result.get_parameter_names() == ["t"]
    assert_equal_up_to_phase(unitary(result), unitary(program))


@pytest.mark.parametrize("name, program", [
    ("amplify_noise 3", rx_t()),
    ("amplify_noise 5", rx_t(None, 0.2, "t")),
])
def test_a_folded_program_bound_again_is_the_fold_of_the_program_bound_again(name, program):
    # The inserted pairs held t's value of the fold, beside gates that kept t: bound again, they no
    # longer cancelled (t = 0.4 folded, then 0.9 bound, gave RX(1.4)).
    run = PASSES[name]
    rebound = run(program.bind_parameters({"t": 0.4})).bind_parameters({"t": 0.9})
    assert rebound.get_parameter_names() == ["t"]
    assert_equal_up_to_phase(unitary(rebound), unitary(program.bind_parameters({"t": 0.9})))


def rx_held(value, *more):
    """Like `rx_t`, with the first angle held by the gate itself, as a gate built directly holds it."""
    program = GateProgram(1).add_gate("RX", 0, parameters={"angle": 0.0})
    program.gates[0].parameters["angle"] = value
    for angle in more:
        program.add_gate("RX", 0, parameters={"angle": angle})
    return program


@pytest.mark.parametrize("make", [rx_t, rx_held], ids=["bound", "held by the gate"])
@pytest.mark.parametrize("value", [np.float32(0.3), np.array(0.3), torch.tensor(0.3, dtype=torch.float64)],
                         ids=["numpy float32", "0-d array", "0-d tensor"])
@pytest.mark.parametrize("run", [optimize_rotation_sequences, fuse_rotation_gates, apply_fusions])
def test_rotation_passes_read_numbers_bound_in_any_wrapper(run, value, make):
    # A training loop binds what it holds: elements of a tensor are 0-d tensors. The lowering reads them.
    program = make(value, 0.2)
    result = run(program)
    assert [type(g.parameters["angle"]) for g in result.gates] == [float]
    assert [g.parameters["angle"] for g in result.gates] == pytest.approx([0.5])
    assert_equal_up_to_phase(unitary(result), unitary(program))
    with pytest.raises(ValueError, match="angle nan"):
        run(make(value * math.nan, 0.2))


@pytest.mark.parametrize("run, program, error, message", [
    (optimize_rotation_sequences, rx_t(), TypeError, "RX on qubit 0 has the unbound symbolic angle 't'"),
    (fuse_rotation_gates, rx_t(None, 0.2), TypeError, "unbound symbolic angle 't'"),
    (apply_fusions, rx_t(None, 0.2), TypeError, "unbound symbolic angle 't'"),
    (optimize_rotation_sequences, GateProgram(1).add_gate("RX", 0, parameters={"angle": math.nan}), ValueError,
     r"^RX gate on qubits \[0\]: angle nan is not a finite number$"),
    (optimize_rotation_sequences, rx_held("0.3"), ValueError, r"^RX gate on qubits \[0\] has a non-numeric 'angle': '0.3'$"),
    (fuse_rotation_gates, rx_held(np.array([0.3]), 0.2), ValueError, r"has a non-numeric 'angle': array\(\[0.3\]\)$"),
    (optimize_rotation_sequences, rx_t(math.nan), ValueError, "angle nan"),
    (optimize_rotation_sequences, rx_t(math.inf, -math.inf), ValueError, "angle inf"),
    (fuse_rotation_gates, rx_t(0.1, math.nan), ValueError, "angle nan"),
])
def test_rotation_passes_refuse_unbound_and_non_finite_angles(run, program, error, message):
    with pytest.raises(error, match=message):
        run(program)


# The property: every pass, random programs with shared, numeric and bound parameters -------------

NAMES = ["a", "b", "c"]
# About half the angles are names; a name in several gates is one shared parameter.
ANGLE = st.one_of(st.sampled_from(NAMES), st.sampled_from(NAMES + [0.0, math.pi, -math.pi, 2 * math.pi]),
                  st.floats(-4, 4, allow_nan=False))
KINDS = list(G)
ARITY = {G.CNOT: 2, G.CZ: 2, G.SWAP: 2, G.MS: 2, G.CCX: 3, G.CSWAP: 3}
ANGLE_KEY = {G.RX: "angle", G.RY: "angle", G.RZ: "angle", G.GPI: "phi", G.GPI2: "phi", G.MS: "angle"}


@st.composite
def programs(draw):
    n_qubits = draw(st.integers(1, 4))
    program = GateProgram(n_qubits)
    for _ in range(draw(st.integers(1, 10))):
        kind = draw(st.sampled_from([k for k in KINDS if ARITY.get(k, 1) <= n_qubits]))
        qubits = draw(st.permutations(range(n_qubits)))[:ARITY.get(kind, 1)]
        key = ANGLE_KEY.get(kind)
        program.add_gate(kind, list(qubits), parameters=None if key is None else {key: draw(ANGLE)})
    return program


@settings(max_examples=150)
@given(program=programs(), values=st.fixed_dictionaries({n: st.floats(-4, 4, allow_nan=False) for n in NAMES}),
       bind_first=st.sets(st.sampled_from(NAMES), max_size=1))
def test_every_pass_keeps_the_names_and_commutes_with_binding(program, values, bind_first):
    # Some names bound before the pass: those stay in the table too.
    program = with_extras(program.bind_parameters({n: values[n] for n in bind_first}))
    names = program.get_parameter_names()
    event(f"{sum(p.is_symbolic for p in program.parameters.values())} symbolic names left")
    bound = program.bind_parameters(values)
    for name, run in PASSES.items():
        after_binding = run(bound)
        assert after_binding.get_parameter_names() == names, name
        assert (after_binding._metadata, after_binding.measurement_bases) == ({"run": 7, "tags": ["a"]}, ["X", "Z"]), \
            name
        try:
            result = run(program)
        except (TypeError, ValueError) as error:
            assert isinstance(error, REFUSES_UNBOUND.get(name, ())), (name, error)
            assert re.search("symbolic|unbound", str(error)), (name, error)
            event(f"{name} refuses the unbound program")
            continue
        assert result.get_parameter_names() == names, name
        assert (result._metadata, result.measurement_bases) == ({"run": 7, "tags": ["a"]}, ["X", "Z"]), name
        assert_equal_up_to_phase(unitary(result.bind_parameters(values)), unitary(after_binding), atol=1e-8)
