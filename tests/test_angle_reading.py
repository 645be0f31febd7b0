"""One reading of an angle: wherever a gate program is rewritten, merged or written, an angle is read as
the lowering reads it. A bound parameter, a numpy scalar, a 0-d array or a 0-d tensor is its number; a
NaN or infinite angle is refused under its own value; and no gate is lost on the way."""

import logging
import math
import re
from contextlib import contextmanager

import cirq
import numpy as np
import pytest
import sympy
import torch
from hypothesis import given, settings, strategies as st
from qiskit.quantum_info import Operator

from program_checks import assert_equal_up_to_phase, unitary
from tarnvale._lowering import lower_gate_program, lower_ionq_json
from tarnvale.backends.gpu_statevector_device import GpuStatevectorDevice
from tarnvale.compiler import GateDecomposer, compile_circuit
from tarnvale.core import GateProgram, GatePruner, GateType as G
from tarnvale.mitigation import ZeroNoiseExtrapolator
from tarnvale.ml.phase_simplifier import PhaseSimplifier
from tarnvale.optimization import GateFuser, fuse_rotation_gates, optimize_rotation_sequences, reorder_commuting_gates
from tarnvale.optimization.native_lowering import IonQNativeCompiler

IONQ = {G.GPI, G.GPI2, G.MS}

# Every kind of number a caller binds: a training loop holds numpy or torch values, and an element of an
# array or tensor is a 0-d one.
WRAPS = {
    "float": float,
    "numpy float32": np.float32,
    "numpy float64": np.float64,
    "numpy float16": np.float16,
    "numpy longdouble": np.longdouble,
    "numpy int64": lambda x: np.int64(round(x)),
    "0-d array": np.array,
    "0-d tensor": torch.tensor,
}


def bound(kind, targets, key, value):
    """One gate whose `key` is the name "t", bound to `value`."""
    return GateProgram(max(targets) + 1).add_gate(kind, targets, parameters={key: "t"}).bind_parameters({"t": value})


def cirq_unitary(circuit, n_qubits):
    return circuit.unitary(qubit_order=cirq.LineQubit.range(n_qubits))


def native_unitary(native):
    # The writer leaves the gate set out; what it writes is read as native gates, in turns.
    return lower_ionq_json({**native, "gateset": "native"}).unitary()


@contextmanager
def no_gate_left_out():
    """Fails when a writer or pass reports a gate it left out (each does so with a warning)."""
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    logger = logging.getLogger("tarnvale")
    logger.addHandler(handler)
    try:
        yield
    finally:
        logger.removeHandler(handler)
    assert [r.getMessage() for r in records] == []


# The reproducers -------------------------------------------------------------------------------

@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
@pytest.mark.parametrize("kind, targets, key, native", [
    (G.RZ, [0], "angle", IONQ),  # RZ(θ) = GPI(0)·GPI(θ/2)
    (G.GPI, [0], "phi", {G.X, G.RZ}),  # GPI(φ) = X·RZ(2φ)
    (G.GPI2, [0], "phi", {G.RX, G.RZ}),  # GPI2(φ) = RZ(-φ)·RX(π/2)·RZ(φ)
    (G.MS, [0, 1], "phi0", {G.H, G.RZ, G.CNOT}),  # the phases become RZ(∓φ)
    (G.MS, [1, 0], "angle", {G.H, G.RZ, G.CNOT}),
])
def test_rewrites_that_scale_an_angle_read_wrapped_numbers(kind, targets, key, native, wrap):
    program = bound(kind, targets, key, wrap(0.3))
    decomposed = GateDecomposer(native).decompose(program)
    assert {g.gate_type for g in decomposed.gates} <= native
    assert_equal_up_to_phase(unitary(decomposed), unitary(program))
    compiled = compile_circuit(program, native_gates=native).compiled_circuit
    assert_equal_up_to_phase(unitary(compiled), unitary(program))


@pytest.mark.parametrize("wrap", [np.array, torch.tensor, np.float32], ids=["0-d array", "0-d tensor", "float32"])
@pytest.mark.parametrize("kind", [G.RX, G.RY, G.RZ])
def test_native_json_writes_wrapped_rotations(kind, wrap):
    program = bound(kind, [0], "angle", wrap(0.7))
    with no_gate_left_out():
        native = program.to_ionq_native()
        # The strategy that converts to prove a native form now finds one.
        GatePruner(strategy="ionq_native").optimize(program)
    assert_equal_up_to_phase(native_unitary(native), unitary(program))


@pytest.mark.parametrize("wrap", [np.array, torch.tensor, np.float16, np.longdouble],
                         ids=["0-d array", "0-d tensor", "float16", "longdouble"])
@pytest.mark.parametrize("kind, targets, key", [(G.GPI, [0], "phi"), (G.GPI2, [0], "phi"), (G.MS, [0, 1], "angle"),
                                                (G.RX, [0], "angle")])
def test_add_gate_keeps_a_0d_angle_as_its_number(kind, targets, key, wrap):
    program = GateProgram(2).add_gate(kind, targets, parameters={key: wrap(0.3)})
    assert program.gates[0].parameters == {key: float(wrap(0.3))}
    assert type(program.gates[0].parameters[key]) is float
    reference = GateProgram(2).add_gate(kind, targets, parameters={key: float(wrap(0.3))})
    assert_equal_up_to_phase(unitary(program), unitary(reference))


Q0, Q1 = cirq.LineQubit.range(2)
RX = {"gate": "rx", "target": 0}
RX_INF = {**RX, "rotation": math.inf}
INF_MINUS_INF = GateProgram(1).add_gate("RX", 0, parameters={"angle": math.inf}).add_gate("RX", 0,
                                                                                       parameters={"angle": -math.inf})


@pytest.mark.parametrize("run, error, message", [
    pytest.param(lambda: IonQNativeCompiler().compile(cirq.Circuit(cirq.H(Q0), cirq.rx(math.nan).on(Q0),
                                                                   cirq.CNOT(Q0, Q1))),
                 ValueError, r"Rx\(nanπ\) on q\(0\): exponent nan is not a finite number", id="Cirq lowering rx(nan)"),
    pytest.param(lambda: IonQNativeCompiler().compile(cirq.Circuit(cirq.H(Q0), (cirq.X ** math.nan).on(Q0))),
                 ValueError, r"X\*\*nan on q\(0\): exponent nan is not a finite number", id="Cirq lowering X**nan"),
    pytest.param(lambda: IonQNativeCompiler().compile(cirq.Circuit(cirq.H(Q0), cirq.rx(math.inf).on(Q0),
                                                                   cirq.CNOT(Q0, Q1))),
                 ValueError, r"Rx\(infπ\) on q\(0\): exponent inf is not a finite number", id="Cirq lowering rx(inf)"),
    # Inside a subcircuit or a controlled gate the angle is the same and is refused the same way.
    pytest.param(lambda: IonQNativeCompiler().compile(cirq.Circuit(cirq.H(Q0), cirq.CircuitOperation(cirq.FrozenCircuit(
        cirq.rx(math.nan).on(Q0))), cirq.CNOT(Q0, Q1))),
                 ValueError, r"Rx\(nanπ\) on q\(0\): exponent nan is not a finite number",
                 id="Cirq lowering subcircuit rx(nan)"),
    pytest.param(lambda: IonQNativeCompiler(optimization_level=1).compile(cirq.Circuit(
        cirq.H(Q0), cirq.CircuitOperation(cirq.FrozenCircuit(cirq.CircuitOperation(cirq.FrozenCircuit(
            (cirq.X ** math.inf).on(Q1))))))),
                 ValueError, r"X\*\*inf on q\(1\): exponent inf is not a finite number",
                 id="Cirq lowering nested subcircuit X**inf"),
    pytest.param(lambda: IonQNativeCompiler().compile(cirq.Circuit(cirq.H(Q0),
                                                                   cirq.rx(math.nan).controlled().on(Q1, Q0),
                                                                   cirq.CNOT(Q0, Q1))),
                 ValueError, r"CRx\(nanπ\) on q\(1\), q\(0\): exponent nan is not a finite number",
                 id="Cirq lowering controlled rx(nan)"),
    pytest.param(lambda: IonQNativeCompiler(optimization_level=1).compile(cirq.Circuit(
        cirq.ry(-math.inf).on(Q0).controlled_by(Q1))),
                 ValueError, r"CRy\(-infπ\) on q\(1\), q\(0\): exponent -inf is not a finite number",
                 id="Cirq lowering controlled ry(-inf)"),
    pytest.param(lambda: PhaseSimplifier().optimize_circuit({"qubits": 1, "circuit": [RX]}),
                 ValueError, r"IonQ gate 'rx' needs 'rotation'", id="simplifier rx without rotation"),
    pytest.param(lambda: PhaseSimplifier().optimize_circuit({"qubits": 1, "circuit": [RX_INF, RX_INF]}),
                 ValueError, r"IonQ gate 'rx': rotation inf is not a finite number", id="simplifier inf + inf"),
    pytest.param(lambda: GatePruner("basic").optimize(INF_MINUS_INF),
                 ValueError, r"RX gate on qubits \[0\]: angle inf is not a finite number", id="pruner RX(inf) RX(-inf)"),
    pytest.param(lambda: bound(G.RX, [0], "angle", math.nan).to_cirq(),
                 ValueError, r"RX gate on qubits \[0\]: angle nan is not a finite number", id="to_cirq nan"),
    pytest.param(lambda: bound(G.MS, [0, 1], "phi1", torch.tensor(math.inf)).to_qiskit(),
                 ValueError, r"MS gate on qubits \[0, 1\]: phi1 inf is not a finite number", id="to_qiskit inf"),
    pytest.param(lambda: bound(G.RX, [0], "angle", np.float32(0.7)).to_json(),
                 TypeError, r"program\['gates'\]\[0\]\['parameters'\]\['angle'\]\['value'\] holds np.float32\(0.7\), "
                            r"a numpy.float32, which JSON cannot carry", id="to_json float32"),
    pytest.param(lambda: compile_circuit(bound(G.RZ, [0], "angle", "0.3"), native_gates=IONQ),
                 ValueError, r"RZ gate on qubits \[0\] has a non-numeric 'angle': '0.3'", id="decomposer text angle"),
    # A value that is no angle to the lowering is refused when the gate is made, not dropped for the default.
    pytest.param(lambda: GateProgram(2).add_gate("MS", [0, 1], parameters={"angle": np.array([0.3])}),
                 ValueError, r"MS gate on qubits \[0, 1\] has a non-numeric 'angle': array\(\[0.3\]\)",
                 id="add_gate array angle"),
    pytest.param(lambda: GateProgram(2).add_gate("MS", [1, 0], parameters={"angle": torch.tensor([0.3])}),
                 ValueError, r"MS gate on qubits \[1, 0\] has a non-numeric 'angle': tensor\(\[0.3000\]\)",
                 id="add_gate tensor angle"),
    pytest.param(lambda: GateProgram(1).add_gate("GPI", 0, parameters={"phi": [0.3]}),
                 ValueError, r"GPI gate on qubits \[0\] has a non-numeric 'phi': \[0.3\]", id="add_gate list phase"),
    pytest.param(lambda: GateProgram(1).add_gate("GPI2", 0, parameters={"phi": 0.3 + 0j}),
                 ValueError, r"GPI2 gate on qubits \[0\] has a non-numeric 'phi': \(0.3\+0j\)",
                 id="add_gate complex phase"),
])
def test_what_cannot_be_read_is_refused_by_name(run, error, message):
    with pytest.raises(error, match=message):
        run()


def test_the_cirq_lowering_counts_nothing_it_refused():
    compiler = IonQNativeCompiler()
    with pytest.raises(ValueError):
        compiler.compile(cirq.Circuit(cirq.H(Q0), cirq.rx(math.nan).on(Q0)))
    assert (compiler.circuits_compiled, compiler.total_gates_before) == (0, 0)
    # A symbolic angle is no number to check: the gate passes as it always has.
    symbolic = cirq.Circuit(cirq.rx(sympy.Symbol("t")).on(Q0))
    assert len(list(compiler.compile(symbolic).all_operations())) == 1


def test_the_simplifier_reads_text_rotations_as_the_lowering_does():
    circuit = {"qubits": 1, "circuit": [{**RX, "rotation": "0.5"}, {**RX, "rotation": "0.25"},
                                        {"gate": "h", "target": 0}]}
    out = PhaseSimplifier(enable_entanglement_pruning=False).optimize_circuit(circuit)
    assert out["circuit"][0]["rotation"] == 0.75
    assert_equal_up_to_phase(lower_ionq_json(out).unitary(), lower_ionq_json(circuit).unitary())


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
def test_writers_write_the_number_of_a_wrapped_angle(wrap):
    program = bound(G.GPI, [0], "phi", wrap(0.7)).add_gate("RY", 0, parameters={"angle": "t"})
    with no_gate_left_out():
        circuits = (cirq_unitary(program.to_cirq(), 1), Operator(program.to_qiskit()).reverse_qargs().data,
                    native_unitary(program.to_ionq_native()))
    for written in circuits:
        assert_equal_up_to_phase(written, unitary(program))


# The property ----------------------------------------------------------------------------------

ARITY = {G.CNOT: 2, G.CZ: 2, G.SWAP: 2, G.MS: 2, G.CCX: 3, G.CSWAP: 3}
KEYS = {G.RX: ("angle",), G.RY: ("angle",), G.RZ: ("angle",), G.GPI: ("phi",), G.GPI2: ("phi",),
        G.MS: ("angle", "phi0", "phi1")}


def relabelled(program, mapping):
    """`program` with qubit q moved to mapping[q], as routing places it."""
    moved = GateProgram(program.n_qubits)
    for gate in program.gates:
        moved.gates.append(type(gate)(gate.gate_type, [mapping[q] for q in gate.targets], parameters=gate.parameters))
    return moved


def compiled(native):
    def run(program):
        result = compile_circuit(program, native_gates=native)
        return result.compiled_circuit, result.final_mapping
    return run


def pruned(strategy):
    return lambda program: GatePruner(strategy).optimize(program)


# Passes hand back a program (read back by the lowering, with the qubit mapping routing chose);
# writers hand back an outside circuit, read back by its own framework.
PASSES = {
    "decompose to GPI GPI2 MS": GateDecomposer(IONQ).decompose,
    "decompose to H RZ CNOT": GateDecomposer({G.H, G.RZ, G.CNOT}).decompose,
    "compile_circuit GPI GPI2 MS": compiled(IONQ),
    "compile_circuit RX RZ CZ": compiled({G.RX, G.RZ, G.CZ}),
    "pruner basic": pruned("basic"),
    "pruner ionq_native": pruned("ionq_native"),
    "pruner aggressive": pruned("aggressive"),
    "optimize_rotation_sequences": optimize_rotation_sequences,
    "fuse_rotation_gates": fuse_rotation_gates,
    "GateFuser.apply_fusions": lambda p: GateFuser(p).apply_fusions(),
    "reorder_commuting_gates": reorder_commuting_gates,
    "amplify_noise 3": lambda p: ZeroNoiseExtrapolator().amplify_noise(p, 3.0),
}
WRITERS = {
    "to_cirq": lambda p: cirq_unitary(p.to_cirq(), p.n_qubits),
    "to_qiskit": lambda p: Operator(p.to_qiskit()).reverse_qargs().data,
    "to_ionq_native": lambda p: native_unitary(p.to_ionq_native()),
    "to_cirq, then the Cirq lowering": lambda p: cirq_unitary(IonQNativeCompiler().compile(p.to_cirq()), p.n_qubits),
}
# Devices that simulate a program on another simulator: their final state is read back.
LIGHTNING = GpuStatevectorDevice()
SIMULATORS = {
    "Lightning device": LIGHTNING.get_state_vector,
}


def read_back(result, program):
    """The unitaries of a pass's result and of its source, on the same qubits."""
    if isinstance(result, tuple):  # compiled: compare on the physical qubits routing chose
        result, mapping = result
        program = relabelled(program, mapping)
    return unitary(result), unitary(program)


def result_program(result):
    return result[0] if isinstance(result, tuple) else result


@st.composite
def programs(draw, angles):
    """A program whose angles are `angles` drawn for each key, half of them bound through a name."""
    n_qubits = draw(st.integers(1, 3))
    program, values = GateProgram(n_qubits), {}
    for index in range(draw(st.integers(1, 6))):
        kind = draw(st.sampled_from([k for k in G if ARITY.get(k, 1) <= n_qubits]))
        qubits = draw(st.permutations(range(n_qubits)))[:ARITY.get(kind, 1)]
        parameters = {}
        for key in draw(st.sampled_from([KEYS.get(kind, ()), KEYS.get(kind, ())[:1]])):
            value = draw(angles)
            if draw(st.booleans()):
                values[f"p{index}{key}"] = value
                value = f"p{index}{key}"
            parameters[key] = value
        program.add_gate(kind, list(qubits), parameters=parameters or None)
    return program.bind_parameters(values)


def wrapped(numbers):
    return st.builds(lambda wrap, x: wrap(x), st.sampled_from(list(WRAPS.values())), numbers)


@settings(max_examples=60)
@given(program=programs(wrapped(st.floats(-4, 4))))
def test_every_pass_and_writer_reads_wrapped_angles_as_the_lowering(program):
    expected = unitary(program)
    with no_gate_left_out():
        for name, run in PASSES.items():
            assert_equal_up_to_phase(*read_back(run(program), program), atol=1e-6)
        for name, write in WRITERS.items():
            assert_equal_up_to_phase(write(program), expected, atol=1e-6)
        for name, simulate in SIMULATORS.items():
            assert_equal_up_to_phase(simulate(program), lower_gate_program(program).state(), atol=1e-6)
    # The JSON form stores what it can encode and refuses the rest by name, never a part of it.
    try:
        text = program.to_json()
    except TypeError as error:
        assert re.match(r"program\[.*\] holds .*, which JSON cannot carry", str(error)), error
    else:
        assert_equal_up_to_phase(unitary(GateProgram.from_json(text)), expected)


NON_FINITE = st.sampled_from([math.nan, math.inf, -math.inf])


@st.composite
def with_one_non_finite_angle(draw):
    """A program with finite wrapped angles but one, which is NaN or infinite (wrapped too)."""
    program = draw(programs(wrapped(st.floats(-4, 4))).filter(lambda p: any(g.parameters for g in p.gates)))
    gate = draw(st.sampled_from([g for g in program.gates if g.parameters]))
    key = draw(st.sampled_from(sorted(gate.parameters)))
    value = draw(NON_FINITE)
    wrap = draw(st.sampled_from([w for name, w in WRAPS.items() if name != "numpy int64"]))
    held = gate.parameters[key]
    if hasattr(held, "value"):
        held.value = wrap(value)
    else:
        gate.parameters[key] = wrap(value)
    return program, repr(value)


def assert_refused_by_name(error, value):
    """A ValueError naming the angle as the caller gave it: inf summed or scaled into NaN would not."""
    assert isinstance(error, ValueError), error
    assert f"{value} is not a finite number" in str(error), error
    assert value == "nan" or "nan" not in str(error), error


@settings(max_examples=60)
@given(case=with_one_non_finite_angle())
def test_a_non_finite_angle_is_refused_under_its_own_value(case):
    program, value = case
    for name, run in PASSES.items():
        try:
            result = run(program)
        except Exception as error:
            assert_refused_by_name(error, value)
            continue
        # A pass that leaves the angle alone hands it on; reading the result back refuses it.
        with pytest.raises(Exception) as error:
            unitary(result_program(result))
        assert_refused_by_name(error.value, value)
    for name, write in {**WRITERS, **SIMULATORS}.items():  # an outside circuit never carries it
        with pytest.raises(Exception) as error:
            write(program)
        assert_refused_by_name(error.value, value)


@settings(max_examples=40)
@given(rotations=st.lists(st.tuples(st.sampled_from(["rx", "ry", "rz", "h"]), st.integers(0, 1),
                                    wrapped(st.floats(-7, 7)) | st.floats(-7, 7).map(str)), min_size=1, max_size=8))
def test_the_simplifier_reads_rotations_as_the_lowering(rotations):
    circuit = {"qubits": 2, "circuit": [{"gate": name, "target": q, **({"rotation": r} if name != "h" else {})}
                                        for name, q, r in rotations]}
    out = PhaseSimplifier(enable_entanglement_pruning=False, identity_threshold=1e-12).optimize_circuit(circuit)
    expected = lower_ionq_json(circuit).unitary()
    actual = lower_ionq_json(out).unitary() if out["circuit"] else np.eye(4)
    assert_equal_up_to_phase(actual, expected, atol=1e-6)
