import asyncio

import numpy as np
import pytest

from tarnvale.backends.device_contract import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)


def gates_of(circuit):
    return [(g.gate_type, g.qubits, g.parameters) for g in circuit.gates]


# Records ---------------------------------------------------------------------------


def test_enums_are_plain_and_looked_up_by_value_or_name():
    assert [m.value for m in GateType] == ["h", "x", "y", "z", "p", "s", "t", "rx", "ry", "rz", "cnot", "cz", "swap",
                                           "toffoli", "measure"]
    assert GateType.HADAMARD != "h" and GateType("h") is GateType.HADAMARD is GateType["HADAMARD"]
    assert BackendType("noisy_simulator") is BackendType.NOISY_SIMULATOR and BackendType.MOCK != "mock"


@pytest.mark.parametrize("gate, text", [
    (QuantumGate(GateType.HADAMARD, [0]), "h(0)"),
    (QuantumGate(GateType.CNOT, [0, 1]), "cnot(0,1)"),
    (QuantumGate(GateType.RY, [2], {"angle": 0.5}, label="ignored"), "ry(2, params={'angle': 0.5})"),
    (QuantumGate(GateType.RX, [0], {}), "rx(0)"),
    (QuantumGate(GateType.RZ, [1], {"angle": np.float64(0.1)}), "rz(1, params={'angle': 0.1})"),
    (QuantumGate(GateType.MEASURE, [3]), "measure(3)"),
])
def test_gate_text_form(gate, text):
    assert repr(gate) == str(gate) == text


def test_records_compare_by_fields_and_are_unhashable():
    a = ExecutionResult({"0": 7, "1": 3}, {"0": 0.7, "1": 0.3}, 10)
    assert repr(a) == ("ExecutionResult(counts={'0': 7, '1': 3}, probabilities={'0': 0.7, '1': 0.3}, "
                       "total_shots=10, metadata={})")
    assert a == ExecutionResult({"0": 7, "1": 3}, {"0": 0.7, "1": 0.3}, 10, {})
    with pytest.raises(TypeError):
        hash(a)
    caps = BackendCapabilities(5, [GateType.HADAMARD], BackendType.QPU)
    assert (caps.max_shots, caps.supports_mid_circuit_measurement, caps.supports_reset,
            caps.native_gate_set, caps.connectivity) == (10000, False, False, None, None)
    assert caps.supports_gate(GateType.HADAMARD)
    assert not caps.supports_gate(GateType.MEASURE) and not caps.supports_gate("h")


@pytest.mark.parametrize("qubits, ok, message", [
    ([], True, None),
    ([-1], True, None),
    ([1], True, None),
    ([0, 2], False, "Gate acts on qubit 2 but circuit has only 2 qubits"),
    ([5, 3], False, "Gate acts on qubit 5 but circuit has only 2 qubits"),
])
def test_add_gate_checks_only_the_highest_index(qubits, ok, message):
    circuit = QuantumCircuit(2)
    gate = QuantumGate(GateType.CNOT, qubits)
    if ok:
        circuit.add_gate(gate)
        assert circuit.gates[-1] is gate
    else:
        with pytest.raises(ValueError) as info:
            circuit.add_gate(gate)
        assert str(info.value) == message and circuit.gates == []


def test_circuit_counts_text_and_separate_lists():
    c = QuantumCircuit(2)
    for gate in [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.CNOT, [0, 1]),
                 QuantumGate(GateType.HADAMARD, [1])]:
        c.add_gate(gate)
    assert c.depth() == 3
    assert list(c.gate_count().items()) == [(GateType.HADAMARD, 2), (GateType.CNOT, 1)]
    assert repr(c) == "QuantumCircuit(n_qubits=2, depth=3, gates=3)"
    assert QuantumCircuit(2).gates is not QuantumCircuit(2).gates
    with pytest.raises(ValueError):
        QuantumCircuit(0).add_gate(QuantumGate(GateType.HADAMARD, [0]))
    # Gates given to the constructor are taken as they are.
    assert QuantumCircuit(1, [QuantumGate(GateType.HADAMARD, [9])]).depth() == 1


@pytest.mark.parametrize("counts, n, expected", [
    ({"01": 3, "00": 10, "11": 10}, 2, [("00", 10), ("11", 10)]),
    ({"11": 10, "00": 10, "01": 3}, 2, [("11", 10), ("00", 10)]),
    ({"01": 3, "00": 10, "11": 10}, -1, [("00", 10), ("11", 10)]),
    ({"01": 3, "00": 10, "11": 10}, 0, []),
    ({"01": 3, "00": 10, "11": 10}, 9, [("00", 10), ("11", 10), ("01", 3)]),
    ({}, 5, []),
])
def test_most_common(counts, n, expected):
    assert ExecutionResult(counts, {}, 0).most_common(n) == expected


# Abstract device -----------------------------------------------------------------


class Device(QuantumBackend):
    def __init__(self, max_qubits=2, gates=(GateType.HADAMARD, GateType.CNOT)):
        self.caps = BackendCapabilities(max_qubits, list(gates), BackendType.SIMULATOR)

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return ExecutionResult({}, {}, shots)

    def get_capabilities(self):
        return self.caps

    def get_backend_info(self):
        return {}

    async def close(self):
        pass

    def is_available(self):
        return True


def test_device_missing_an_abstract_operation_cannot_be_built():
    class NoClose(QuantumBackend):
        async def initialize(self): ...
        async def execute_circuit(self, circuit, shots=1000, **kwargs): ...
        def get_capabilities(self): ...
        def get_backend_info(self): ...
        def is_available(self): ...

    with pytest.raises(TypeError):
        NoClose()


@pytest.mark.parametrize("circuit, expected", [
    (CircuitBuilder(2).h(0).cnot(0, 1).build(), True),
    (CircuitBuilder(3).h(0).build(), False),
    (create_bell_state_circuit(), False),  # MEASURE is not listed
    (QuantumCircuit(2), True),
])
def test_validate_circuit(circuit, expected):
    assert asyncio.run(Device().validate_circuit(circuit)) is expected


def test_base_optimize_and_cost():
    device, circuit = Device(), create_bell_state_circuit()
    assert device.optimize_circuit(circuit) is circuit
    assert device.estimate_cost(circuit, 1000) == 0.0


# Builder and ready-made circuits ---------------------------------------------------


def test_builder_chain_returns_itself_and_its_own_circuit():
    builder = CircuitBuilder(3)
    assert builder.h(0).cnot(0, 1).rx(2, 0.5) is builder
    circuit = builder.build()
    assert circuit is builder.build() is builder.circuit
    assert gates_of(circuit) == [(GateType.HADAMARD, [0], None), (GateType.CNOT, [0, 1], None),
                                 (GateType.RX, [2], {"angle": 0.5})]
    builder.z(1)
    assert circuit.depth() == 4


@pytest.mark.parametrize("call, expected", [
    (lambda b: b.h(1.9), (GateType.HADAMARD, [1], None)),
    (lambda b: b.x(np.int64(2)), (GateType.PAULI_X, [2], None)),
    (lambda b: b.y(True), (GateType.PAULI_Y, [1], None)),
    (lambda b: b.rx(0, 1), (GateType.RX, [0], {"angle": 1.0})),
    (lambda b: b.rz(qubit=2, angle=np.float32(0.25)), (GateType.RZ, [2], {"angle": 0.25})),
    (lambda b: b.cz(control=2, target=0), (GateType.CZ, [2, 0], None)),
    (lambda b: b.swap(0, 1), (GateType.SWAP, [0, 1], None)),
    (lambda b: b.x(-1), (GateType.PAULI_X, [-1], None)),
])
def test_builder_converts_arguments(call, expected):
    builder = CircuitBuilder(3)
    call(builder)
    gate = builder.circuit.gates[-1]
    assert (gate.gate_type, gate.qubits, gate.parameters) == expected
    assert type(gate.qubits[0]) is int and gate.label is None


@pytest.mark.parametrize("call, error, text", [
    (lambda b: b.h("0"), TypeError, "Argument 'qubit' has incorrect type (expected int, got str)"),
    (lambda b: b.ry(0, "0.5"), TypeError, "Argument 'angle' has incorrect type (expected float, got str)"),
    (lambda b: b.cnot(0, 3), ValueError, "Gate acts on qubit 3 but circuit has only 3 qubits"),
])
def test_builder_refusals_append_nothing(call, error, text):
    builder = CircuitBuilder(3).h(0)
    with pytest.raises(error) as info:
        call(builder)
    assert str(info.value) == text and builder.circuit.depth() == 1


def test_measurements():
    assert gates_of(CircuitBuilder(3).measure_all().build()) == [(GateType.MEASURE, [q], None) for q in range(3)]
    assert CircuitBuilder(0).measure_all().build().gates == []
    builder = CircuitBuilder(3)
    assert builder.measure() is builder and builder.circuit.gates == []
    assert [g.qubits for g in builder.measure(2, 0).build().gates] == [[2], [0]]


def test_bell_and_ghz_circuits():
    assert [repr(g) for g in create_bell_state_circuit().gates] == ["h(0)", "cnot(0,1)", "measure(0)", "measure(1)"]
    assert [repr(g) for g in create_ghz_state_circuit(1).gates] == ["h(0)", "measure(0)"]
    assert [repr(g) for g in create_ghz_state_circuit(3).gates] == [
        "h(0)", "cnot(0,1)", "cnot(1,2)", "measure(0)", "measure(1)", "measure(2)"]
    with pytest.raises(ValueError, match="Gate acts on qubit 0 but circuit has only 0 qubits"):
        create_ghz_state_circuit(0)


@pytest.mark.parametrize("vector, n_qubits, expected", [
    ([0, 3, 4, 0], 2, [(GateType.RY, [1], 2 * np.arcsin(0.6)), (GateType.CNOT, [0, 1], None)]),
    ([3, 4], 1, [(GateType.RY, [0], 2 * np.arcsin(0.6))]),
    ([-3, 4], 1, [(GateType.RY, [0], 2 * np.arcsin(0.6))]),
    ([1, 0, 0, 0, 0], 3, [(GateType.RY, [0], np.pi), (GateType.CNOT, [0, 1], None), (GateType.CNOT, [1, 2], None)]),
    ([2.0], 0, []),
])
def test_amplitude_encode_structure(vector, n_qubits, expected):
    circuit = amplitude_encode_to_circuit(np.array(vector, dtype=float))
    assert circuit.n_qubits == n_qubits
    got = [(g.gate_type, g.qubits, g.parameters and g.parameters["angle"]) for g in circuit.gates]
    assert len(got) == len(expected)
    for (kind, qubits, angle), (ekind, equbits, eangle) in zip(got, expected):
        assert (kind, qubits) == (ekind, equbits)
        assert angle == pytest.approx(eangle) if eangle is not None else angle is None


def test_amplitude_encode_degenerate_vectors():
    with pytest.warns(RuntimeWarning):
        zero = amplitude_encode_to_circuit(np.zeros(4))
    assert [repr(g) for g in zero.gates] == ["cnot(0,1)"]
    with pytest.raises(OverflowError), np.errstate(divide="ignore"):
        amplitude_encode_to_circuit([])
