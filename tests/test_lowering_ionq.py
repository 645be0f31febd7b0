"""IonQ JSON circuits on the engine, against Cirq's unitaries and cirq-ionq's own serializer."""

import math

import cirq
import cirq_ionq
import numpy as np
import pytest

from tarnvale._lowering import lower_ionq_json

RNG = np.random.default_rng(7)


def unitary(gates, n_qubits, gateset="qis"):
    return lower_ionq_json({"qubits": n_qubits, "gateset": gateset, "circuit": gates}).unitary()


def assert_same(actual, expected):
    assert cirq.allclose_up_to_global_phase(actual, expected, atol=1e-9)


q0, q1, q2 = cirq.LineQubit.range(3)


@pytest.mark.parametrize("entry, op", [
    ({"gate": "h", "targets": [0]}, cirq.H(q0)),
    ({"gate": "x", "targets": [1]}, cirq.X(q1)),
    ({"gate": "y", "targets": [0]}, cirq.Y(q0)),
    ({"gate": "z", "targets": [1]}, cirq.Z(q1)),
    ({"gate": "s", "targets": [0]}, cirq.S(q0)),
    ({"gate": "si", "targets": [0]}, cirq.S(q0) ** -1),
    ({"gate": "t", "targets": [1]}, cirq.T(q1)),
    ({"gate": "ti", "targets": [1]}, cirq.T(q1) ** -1),
    ({"gate": "v", "targets": [0]}, cirq.X(q0) ** 0.5),
    ({"gate": "vi", "targets": [0]}, cirq.X(q0) ** -0.5),
    ({"gate": "rx", "targets": [0], "rotation": 0.3}, cirq.rx(0.3)(q0)),
    ({"gate": "ry", "targets": [1], "rotation": -1.1}, cirq.ry(-1.1)(q1)),
    ({"gate": "rz", "targets": [0], "rotation": 2.2}, cirq.rz(2.2)(q0)),
    ({"gate": "cnot", "control": 1, "target": 0}, cirq.CNOT(q1, q0)),
    ({"gate": "x", "controls": [0], "targets": [1]}, cirq.CNOT(q0, q1)),
    ({"gate": "swap", "targets": [0, 1]}, cirq.SWAP(q0, q1)),
    ({"gate": "xx", "targets": [0, 1], "rotation": 0.7}, cirq.XXPowGate(exponent=0.7 / np.pi)(q0, q1)),
    ({"gate": "yy", "targets": [0, 1], "rotation": 0.7}, cirq.YYPowGate(exponent=0.7 / np.pi)(q0, q1)),
    ({"gate": "zz", "targets": [1, 0], "rotation": 0.7}, cirq.ZZPowGate(exponent=0.7 / np.pi)(q1, q0)),
], ids=lambda v: v["gate"] if isinstance(v, dict) else "")
def test_qis_gates_match_cirq(entry, op):
    assert_same(unitary([entry], 2), cirq.unitary(cirq.Circuit(op, cirq.I(q0), cirq.I(q1))))


def test_controls_and_broadcast_targets():
    toffoli = unitary([{"gate": "x", "controls": [0, 1], "targets": [2]}], 3)
    assert_same(toffoli, cirq.unitary(cirq.CCX(q0, q1, q2)))
    controlled_rx = unitary([{"gate": "rx", "controls": [2], "targets": [0], "rotation": 0.4}], 3)
    assert_same(controlled_rx, cirq.unitary(cirq.Circuit(cirq.rx(0.4)(q0).controlled_by(q2), cirq.I(q1))))
    # A controlled √X is not a controlled RX(π/2): the phase between them becomes relative.
    controlled_v = unitary([{"gate": "v", "controls": [1], "targets": [0]}], 2)
    np.testing.assert_allclose(controlled_v, cirq.unitary(cirq.Circuit((cirq.X(q0) ** 0.5).controlled_by(q1))), atol=1e-12)
    # qiskit-ionq's p and cp arrive as z with a rotation; the phase must be exact once controlled.
    controlled_p = unitary([{"gate": "z", "controls": [0], "targets": [1], "rotation": 0.9}], 2)
    np.testing.assert_allclose(controlled_p, np.diag([1, 1, 1, np.exp(0.9j)]), atol=1e-12)
    broadcast = unitary([{"gate": "h", "targets": [0, 2]}], 3)
    assert_same(broadcast, cirq.unitary(cirq.Circuit(cirq.H(q0), cirq.I(q1), cirq.H(q2))))


@pytest.mark.parametrize("trial", range(4))
def test_native_gates_in_turns_match_cirq_ionq(trial):
    # cirq-ionq's GPI, GPI2, MS and ZZ take turns: they are the reference for the wire format.
    a, b, c = RNG.uniform(-1, 1, 3)
    cases = [
        ({"gate": "gpi", "target": 1, "phase": a}, cirq_ionq.GPIGate(phi=a)(q1)),
        ({"gate": "gpi2", "target": 0, "phase": b}, cirq_ionq.GPI2Gate(phi=b)(q0)),
        ({"gate": "ms", "targets": [1, 0], "phases": [a, b], "angle": c / 4},
         cirq_ionq.MSGate(phi0=a, phi1=b, theta=c / 4)(q1, q0)),
        ({"gate": "ms", "targets": [0, 1], "phases": [a, c]}, cirq_ionq.MSGate(phi0=a, phi1=c)(q0, q1)),
        ({"gate": "zz", "targets": [0, 1], "angle": c}, cirq_ionq.ZZGate(theta=c)(q0, q1)),
    ]
    for entry, op in cases:
        assert_same(unitary([entry], 2, "native"), cirq.unitary(cirq.Circuit(op, cirq.I(q0), cirq.I(q1))))


def _random_qis_circuit(n, depth):
    qubits = cirq.LineQubit.range(n)
    pool = [lambda q: cirq.H(q), lambda q: cirq.X(q) ** 0.5, lambda q: cirq.T(q), lambda q: cirq.S(q) ** -1,
            lambda q: cirq.rx(RNG.uniform(-3, 3))(q), lambda q: cirq.ry(RNG.uniform(-3, 3))(q),
            lambda q: cirq.rz(RNG.uniform(-3, 3))(q), lambda q: cirq.Y(q)]
    ops = []
    for _ in range(depth):
        a, b = RNG.choice(n, 2, replace=False)
        kind = RNG.integers(0, 4)
        if kind == 0:
            ops.append(cirq.CNOT(qubits[a], qubits[b]))
        elif kind == 1:
            ops.append(cirq.XXPowGate(exponent=RNG.uniform(-1, 1))(qubits[a], qubits[b]))
        else:
            ops.append(pool[RNG.integers(len(pool))](qubits[a]))
    return cirq.Circuit(ops)


def _random_native_circuit(n, depth):
    qubits = cirq.LineQubit.range(n)
    ops = []
    for _ in range(depth):
        a, b = RNG.choice(n, 2, replace=False)
        kind = RNG.integers(0, 4)
        if kind == 0:
            ops.append(cirq_ionq.GPIGate(phi=RNG.uniform(0, 1))(qubits[a]))
        elif kind == 1:
            ops.append(cirq_ionq.GPI2Gate(phi=RNG.uniform(0, 1))(qubits[a]))
        elif kind == 2:
            # cirq-ionq writes the ZZ angle under "phase", not "angle".
            ops.append(cirq_ionq.ZZGate(theta=RNG.uniform(-0.5, 0.5))(qubits[a], qubits[b]))
        else:
            phi0, phi1 = RNG.uniform(0, 1, 2)
            ops.append(cirq_ionq.MSGate(phi0=phi0, phi1=phi1, theta=RNG.uniform(0, 0.25))(qubits[a], qubits[b]))
    return cirq.Circuit(ops)


@pytest.mark.parametrize("make, gateset", [(_random_qis_circuit, "qis"), (_random_native_circuit, "native")])
def test_what_cirq_ionq_serializes_simulates_as_the_circuit(make, gateset):
    # The SDK's own serializer writes the JSON the service receives, so bit order and units are
    # checked against it rather than against a second hand-written reading.
    for _ in range(5):
        circuit = make(4, 25)
        serialized = cirq_ionq.Serializer().serialize_single_circuit(circuit)
        assert serialized.input["gateset"] == gateset
        expected = circuit.unitary(qubit_order=cirq.LineQubit.range(serialized.input["qubits"]))
        assert_same(lower_ionq_json(serialized.input).unitary(), expected)


@pytest.mark.parametrize("circuit, message", [
    ({"qubits": 1, "gateset": "qis", "circuit": [{"gate": "gpi", "target": 0, "phase": 0}]}, "not in the 'qis'"),
    ({"qubits": 1, "gateset": "native", "circuit": [{"gate": "h", "targets": [0]}]}, "not in the 'native'"),
    ({"qubits": 1, "circuit": [{"gate": "frobnicate", "targets": [0]}]}, "unknown IonQ gate"),
    ({"qubits": 2, "circuit": [{"gate": "cnot", "targets": [1]}]}, "needs a control"),
    ({"qubits": 1, "circuit": [{"gate": "rx", "targets": [0]}]}, "needs 'rotation'"),
    ({"qubits": 1, "circuit": [{"gate": "x", "targets": [0], "rotation": 0.5}]}, "takes no rotation"),
    ({"qubits": 2, "gateset": "native", "circuit": [{"gate": "ms", "targets": [0, 1], "phases": [0]}]}, "two phases"),
    *[({"qubits": 2, "gateset": "native", "circuit": [{"gate": "ms", "targets": [0, 1], "phases": phases}]}, message)
      for phases, message in [
          ([None, 0.0], r"^IonQ gate 'ms' needs 'phases\[0\]'$"),
          ([0.0, "half"], r"^IonQ gate 'ms' has a non-numeric 'phases\[1\]': 'half'$"),
          ([[0.1], 0.0], r"^IonQ gate 'ms' has a non-numeric 'phases\[0\]': \[0.1\]$"),
          ([math.inf, 0.0], r"^IonQ gate 'ms': phases\[0\] inf is not a finite number$"),
      ]],
    ({"qubits": 0, "circuit": []}, "at least 1 qubit"),
    ({"qubits": 1, "circuit": [{"gate": "x"}]}, "no target"),
])
def test_malformed_circuits_are_refused(circuit, message):
    with pytest.raises(ValueError, match=message):
        lower_ionq_json(circuit)


def test_qubit_outside_the_register_is_refused():
    with pytest.raises(ValueError):
        lower_ionq_json({"qubits": 2, "circuit": [{"gate": "x", "targets": [2]}]}).unitary()
