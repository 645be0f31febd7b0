"""Fixtures: a small asymmetric program with four names, and the same circuit as a PennyLane QNode."""

import pennylane as qml
import pytest

from tarnvale.core import GateProgram, GateType

NAMES = ["a", "b", "c", "d"]


def _program() -> GateProgram:
    p = GateProgram(3)
    p.add_gate(GateType.RX, 0, parameters={"angle": "a"})
    p.add_gate(GateType.H, 1)
    p.add_gate(GateType.RY, 2, parameters={"angle": "b"})
    p.add_gate(GateType.CNOT, [0, 1])
    p.add_gate(GateType.RZ, 1, parameters={"angle": "c"})
    p.add_gate(GateType.CNOT, [1, 2])
    p.add_gate(GateType.RY, 0, parameters={"angle": "d"})
    p.add_gate(GateType.X, 2)
    return p


def _qnode(interface="torch", diff_method="backprop"):
    dev = qml.device("default.qubit", wires=3)

    @qml.qnode(dev, interface=interface, diff_method=diff_method)
    def circuit(theta):
        qml.RX(theta[0], wires=0)
        qml.Hadamard(wires=1)
        qml.RY(theta[1], wires=2)
        qml.CNOT(wires=[0, 1])
        qml.RZ(theta[2], wires=1)
        qml.CNOT(wires=[1, 2])
        qml.RY(theta[3], wires=0)
        qml.PauliX(wires=2)
        return [qml.expval(qml.PauliZ(q)) for q in range(3)]

    return circuit


@pytest.fixture
def program():
    return _program


@pytest.fixture
def qnode():
    return _qnode


@pytest.fixture
def names():
    return list(NAMES)
