import numpy as np
import pytest

from program_checks import assert_same_unitary, random_program
from tarnvale.compiler.gate_decomposition import GateDecomposer
from tarnvale.core import GateProgram, GateType as G

EVERY_KIND = tuple(G)
NO_ROTATIONS = (G.H, G.X, G.Y, G.Z, G.S, G.T, G.CNOT, G.CZ, G.SWAP, G.CCX, G.CSWAP)

NATIVE_SETS = [
    ({G.RX, G.RY, G.RZ, G.CNOT}, EVERY_KIND),
    ({G.H, G.RZ, G.CNOT}, EVERY_KIND),
    ({G.RX, G.RZ, G.CZ}, EVERY_KIND),
    ({G.RY, G.RZ, G.CZ}, EVERY_KIND),
    ({G.GPI, G.GPI2, G.MS}, EVERY_KIND),
    ({G.H, G.S, G.T, G.CNOT}, NO_ROTATIONS),
    ({G.H, G.T, G.CZ}, NO_ROTATIONS),
]


@pytest.mark.parametrize("native, kinds", NATIVE_SETS, ids=lambda v: "-".join(sorted(k.value for k in v))
                         if isinstance(v, set) else "")
@pytest.mark.parametrize("seed", range(3))
def test_decomposition_keeps_the_unitary_in_native_gates(native, kinds, seed):
    program = random_program(np.random.default_rng(seed), 3, 25, kinds)
    before = program.to_dict()
    result = GateDecomposer(native).decompose(program)
    assert {g.gate_type for g in result.gates} <= native
    assert_same_unitary(result, program)
    assert program.to_dict() == before and result.n_qubits == program.n_qubits


def test_every_kind_alone_in_an_ionq_basis():
    # One gate at a time, so a wrong rule cannot hide behind a neighbour.
    decomposer = GateDecomposer({"GPI", "GPI2", "MS"})
    rng = np.random.default_rng(11)
    for kind in G:
        program = random_program(rng, 3, 1, (kind,))
        assert_same_unitary(decomposer.decompose(program), program)


def test_native_gates_pass_as_they_are_and_parameters_are_shared():
    program = GateProgram(2)
    program.add_gate("RZ", 0, parameters={"angle": "theta"}).add_gate("CNOT", [0, 1]).add_gate("RX", 1,
                                                                                             parameters={"angle": "phi"})
    result = GateDecomposer({G.RZ, G.H, G.CNOT}).decompose(program)
    assert result.gates[0] is program.gates[0] and result.gates[1] is program.gates[1]
    # RX(φ) = H RZ(φ) H keeps the symbolic angle: the very Parameter the program holds.
    assert [g.gate_type for g in result.gates[2:]] == [G.H, G.RZ, G.H]
    assert result.gates[3].parameters["angle"] is program.parameters["phi"]
    assert result.parameters == program.parameters and result.parameters is not program.parameters


def test_none_keeps_the_program():
    program = random_program(np.random.default_rng(0), 2, 5)
    assert GateDecomposer(None).decompose(program) is program
    assert GateDecomposer().decompose(program) is program


def test_angle_arithmetic_needs_bound_parameters():
    program = GateProgram(1)
    program.add_gate("RZ", 0, parameters={"angle": "theta"})
    decomposer = GateDecomposer({G.GPI, G.GPI2, G.MS})  # RZ(θ) = GPI(0) GPI(θ/2): halves the angle
    with pytest.raises(ValueError, match="symbolic 'angle' \\(theta\\).*bind its parameters"):
        decomposer.decompose(program)
    bound = program.bind_parameters({"theta": 0.7})
    reference = GateProgram(1).add_gate("RZ", 0, parameters={"angle": 0.7})
    assert_same_unitary(decomposer.decompose(bound), reference)


@pytest.mark.parametrize("native, kind, targets", [
    ({G.H, G.CNOT}, G.RZ, [0]),
    ({G.H, G.S, G.T, G.CNOT}, G.MS, [0, 1]),
    ({G.RX, G.RZ}, G.CNOT, [0, 1]),
    (set(), G.H, [0]),
])
def test_inexpressible_gate_is_a_value_error(native, kind, targets):
    program = GateProgram(2).add_gate(kind, targets, parameters={"angle": 0.1} if kind in (G.RZ, G.MS) else None)
    with pytest.raises(ValueError, match=f"{kind} cannot be expressed in the native gates"):
        GateDecomposer(native).decompose(program)


@pytest.mark.parametrize("native, error", [
    (["H"], TypeError), (frozenset({G.H}), TypeError), ({1}, TypeError), ({"HADAMARD"}, ValueError),
])
def test_native_gates_argument(native, error):
    with pytest.raises(error):
        GateDecomposer(native)
    assert GateDecomposer({"H", G.CNOT}).native_gates == {G.H, G.CNOT}
