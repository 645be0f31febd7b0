"""Gate programs on the engine: kinds, angle keys and defaults, and what cannot be simulated."""

import cirq
import cirq_ionq
import numpy as np
import pytest

from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, Parameter


def _turns(radians):
    return radians / (2 * np.pi)


@pytest.mark.parametrize("gate_type, targets, parameters, reference", [
    ("H", [0], None, cirq.H),
    ("S", [1], {"angle": 0.3}, cirq.S),  # stray angles are ignored
    ("RY", [0], {"angle": 0.7}, cirq.ry(0.7)),
    ("RZ", [2], {"angle": Parameter("fixed", -1.1)}, cirq.rz(-1.1)),
    ("GPI", [1], {"phi": 0.4}, cirq_ionq.GPIGate(phi=_turns(0.4))),
    ("GPI2", [0], None, cirq_ionq.GPI2Gate(phi=0)),
    ("MS", [2, 0], None, cirq_ionq.MSGate(phi0=0, phi1=0, theta=_turns(np.pi / 4))),
    ("MS", [0, 2], {"angle": 1.3, "phi0": 0.2, "phi1": -0.9},
     cirq_ionq.MSGate(phi0=_turns(0.2), phi1=_turns(-0.9), theta=_turns(1.3))),
    ("CNOT", [2, 1], None, cirq.CNOT),
    ("CCX", [2, 0, 1], None, cirq.CCX),
    ("CSWAP", [1, 2, 0], None, cirq.CSWAP),
])
def test_each_kind_matches_its_reference(gate_type, targets, parameters, reference):
    program = GateProgram(3).add_gate(gate_type, targets, parameters=parameters)
    qubits = cirq.LineQubit.range(3)
    expected = cirq.Circuit(reference.on(*[qubits[t] for t in targets])).unitary(qubit_order=qubits)
    np.testing.assert_allclose(lower_gate_program(program).unitary(), expected, atol=1e-12)


def test_controls_are_not_lowered():
    program = GateProgram(2).add_gate("X", [0], controls=[1])
    np.testing.assert_allclose(lower_gate_program(program).state(), [0, 0, 1, 0], atol=1e-15)


def test_bound_programs_simulate_and_unbound_ones_say_why():
    program = GateProgram(2).add_gate("H", [0]).add_gate("RX", [1], parameters={"angle": "theta"})
    with pytest.raises(ValueError) as err:
        lower_gate_program(program)
    assert str(err.value) == ("Gate 1 (RX) has an unbound symbolic angle 'theta'; "
                              "bind it with bind_parameters before simulating")
    bound = lower_gate_program(program.bind_parameters({"theta": np.pi}))
    np.testing.assert_allclose(np.abs(bound.state()) ** 2, [0, 0.5, 0, 0.5], atol=1e-12)


@pytest.mark.parametrize("parameters", [None, {}, {"angle": None}, {"theta": 1.0}])
def test_rotation_without_angle_is_an_error(parameters):
    gate = GateProgram(1).add_gate("RX", [0], parameters=parameters).gates[0]
    program = GateProgram(1)
    program.gates.append(gate)
    with pytest.raises(ValueError, match=r"Gate 0 \(RX\) has no 'angle' parameter"):
        lower_gate_program(program)


def test_wrong_arity_is_reported_by_the_engine():
    program = GateProgram(3).add_gate("CCX", [0, 1])
    with pytest.raises(ValueError):
        lower_gate_program(program).compile()
