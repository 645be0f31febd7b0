import asyncio
import logging

import numpy as np
import pytest

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import ExecutionResult, GateType
from tarnvale.ml.lean_ansatz_stage import HardwareEfficientLayerConfig, HardwareEfficientQubitStage

LOGGER = "tarnvale.ml.lean_ansatz_stage"


class WiredMock(MockQuantumBackend):
    """The mock device with a coupling map in its capabilities."""

    def __init__(self, connectivity):
        super().__init__()
        self.connectivity = connectivity

    def get_capabilities(self):
        caps = super().get_capabilities()
        caps.connectivity = self.connectivity
        return caps


class FixedCounts(MockQuantumBackend):
    """Answers every run with the given counts; records how the run was asked for."""

    def __init__(self, counts, total_shots):
        super().__init__()
        self.counts, self.total_shots, self.calls = counts, total_shots, []

    async def execute_circuit(self, circuit, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ExecutionResult(dict(self.counts), {}, self.total_shots, {})


def cirq_state(n, params, x, depth, pairs, hadamard):
    """The circuit the layer describes, built independently in Cirq (qubit 0 most significant)."""
    import cirq

    q = cirq.LineQubit.range(n)
    ops = []
    if x is not None:
        angles = (x - x.min()) / (x.max() - x.min() + 1e-8) * np.pi
        ops += [cirq.ry(angles[i]).on(q[i]) for i in range(min(len(x), n))]
    for layer in range(depth):
        for k in range(n):
            ops += [cirq.ry(params[2 * (layer * n + k)]).on(q[k]), cirq.rz(params[2 * (layer * n + k) + 1]).on(q[k])]
        ops += [cirq.CNOT(q[i], q[j]) for i, j in pairs]
    if hadamard:
        ops += [cirq.H(qb) for qb in q]
    circuit = cirq.Circuit(ops)
    circuit.append(cirq.I.on_each(*q))
    return cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=q).final_state_vector


PATTERNS = {
    "linear": lambda n: [(i, i + 1) for i in range(n - 1)],
    "circular": lambda n: [(i, i + 1) for i in range(n - 1)] + [(n - 1, 0)],
    "full": lambda n: [(i, j) for i in range(n) for j in range(i + 1, n)],
    "hardware_aware": lambda n: [(2, 0), (1, 2), (0, 3)] if n == 4 else [(2, 0), (1, 2)],
}


@pytest.mark.parametrize("n", [3, 4])
@pytest.mark.parametrize("pattern", sorted(PATTERNS))
@pytest.mark.parametrize("basis", ["computational", "hadamard"])
def test_circuit_state_and_forward_match_an_independent_simulation(n, pattern, basis):
    rng = np.random.default_rng([n, sorted(PATTERNS).index(pattern), basis == "hadamard"])
    device = WiredMock([(2, 0), (1, 2), (0, 3), (5, 1)])
    layer = HardwareEfficientQubitStage(n, 2, device, entanglement=pattern, measurement_basis=basis)
    layer.parameters = rng.uniform(-np.pi, np.pi, layer.n_parameters)
    x = rng.uniform(-2, 2, n + 1)  # one entry more than qubits: it sets the scale but gets no gate
    want = cirq_state(n, layer.parameters, x, 2, PATTERNS[pattern](n), basis == "hadamard")
    got = device.execute_circuit_sync(layer.build_circuit(x), 0).state_vector()
    assert abs(np.vdot(want, got)) ** 2 >= 1 - 1e-10

    shots = 20_000
    probabilities = np.abs(want) ** 2
    estimate = asyncio.run(layer.forward(x, shots=shots))
    sigma = np.sqrt(probabilities * (1 - probabilities) / shots)
    assert np.all(np.abs(estimate - probabilities) <= 5 * sigma + 1e-12)


def test_linear_layout_on_three_qubits(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    np.random.seed(0)
    layer = HardwareEfficientQubitStage(3, 2, MockQuantumBackend())
    circuit = layer.build_circuit()
    kinds = [(g.gate_type, g.qubits) for g in circuit.gates]
    one_layer = [(GateType.RY, [0]), (GateType.RZ, [0]), (GateType.RY, [1]), (GateType.RZ, [1]),
                 (GateType.RY, [2]), (GateType.RZ, [2]), (GateType.CNOT, [0, 1]), (GateType.CNOT, [1, 2])]
    assert kinds == one_layer * 2 + [(GateType.MEASURE, [q]) for q in range(3)]
    assert [g.parameters["angle"] for g in circuit.gates if g.parameters] == list(layer.parameters)
    assert circuit.metadata == {"ansatz_type": "hardware_efficient", "hardware_efficient": True, "n_parameters": 12}
    assert caplog.records[-1].getMessage() == (
        "Created hardware-efficient layer: 3 qubits, depth 2, 12 parameters (33% reduction from standard)")
    assert layer.entanglement == "linear" and HardwareEfficientLayerConfig(3, 2).entanglement == "hardware_aware"


def test_initial_parameters_and_layout():
    np.random.seed(5)
    limit = np.sqrt(6 / 5)
    want = np.random.uniform(-limit, limit, 16)
    np.random.seed(5)
    layer = HardwareEfficientQubitStage(4, 2, MockQuantumBackend())
    np.testing.assert_array_equal(layer.parameters, want)
    angles = [g.parameters["angle"] for g in layer.build_circuit().gates if g.qubits == [2] and g.parameters]
    assert angles[2:] == [layer.parameters[12], layer.parameters[13]]


@pytest.mark.parametrize("n, x, gates", [
    (2, [0.0, 5.0, 10.0], [(0, 0.0), (1, np.pi * 5 / (10 + 1e-8))]),
    (3, [2.0, 4.0], [(0, 0.0), (1, np.pi * 2 / (2 + 1e-8))]),
    (2, [3.0, 3.0, 3.0], [(0, 0.0), (1, 0.0)]),
])
def test_input_encoding(n, x, gates):
    layer = HardwareEfficientQubitStage(n, 0, MockQuantumBackend())
    circuit = layer.build_circuit(np.array(x))
    encoding = [g for g in circuit.gates if g.gate_type is GateType.RY]
    assert [g.qubits[0] for g in encoding] == [q for q, _ in gates]
    assert [g.parameters["angle"] for g in encoding] == pytest.approx([a for _, a in gates], abs=1e-15)


@pytest.mark.parametrize("connectivity, pairs", [
    ([(0, 1), (1, 5), (2, 3)], [[0, 1], [2, 3]]),
    ([], []),
    (None, []),
])
def test_hardware_aware_keeps_in_range_pairs(connectivity, pairs):
    layer = HardwareEfficientQubitStage(4, 1, WiredMock(connectivity), entanglement="hardware_aware")
    assert [g.qubits for g in layer.build_circuit().gates if g.gate_type is GateType.CNOT] == pairs


@pytest.mark.parametrize("counts, total, expected", [
    ({"00": 600, "11": 400}, 1000, [0.6, 0, 0, 0.4]),
    ({"01": 250}, 1000, [0, 0.25, 0, 0]),
    ({3: 5}, 10, [0, 0, 0, 0.5]),
    ({}, 10, [0, 0, 0, 0]),
])
def test_measurement_rules(counts, total, expected):
    device = FixedCounts(counts, total)
    layer = HardwareEfficientQubitStage(2, 1, device)
    np.testing.assert_allclose(asyncio.run(layer.forward(None, shots=123.9)), expected)
    assert device.calls == [((), {"shots": 123})]  # by keyword, not by position


def test_updates_freezing_and_history(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    layer = HardwareEfficientQubitStage(4, 2, MockQuantumBackend())
    before = layer.parameters.copy()
    with pytest.raises(ValueError, match="^Expected 16 parameters, got 15$"):
        layer.update_parameters(np.zeros(15))
    np.testing.assert_array_equal(layer.parameters, before)
    assert layer._param_history == []

    layer.freeze_parameters([0, 0, 3])
    assert layer._frozen_params == {0, 3} and layer.get_trainable_parameter_count() == 14
    assert repr(layer) == "HardwareEfficientQubitStage(qubits=4, depth=2, params=16, trainable=14)"
    new = np.ones(16)
    layer.update_parameters(new)
    assert layer.parameters is new
    assert (new[0], new[3]) == (before[0], before[3]) and new[1] == 1.0
    np.testing.assert_array_equal(layer._param_history[0], before)
    layer.unfreeze_all()
    assert layer.get_trainable_parameter_count() == layer.get_parameter_count() == 16
    assert [r.getMessage() for r in caplog.records][-2:] == ["Froze 3 parameters", "Unfroze all parameters"]
    with pytest.raises(TypeError):
        layer.freeze_parameters((1, 2))


@pytest.mark.parametrize("pattern, depth, expected", [
    ("linear", 2, 8), ("circular", 2, 10), ("hardware_aware", 2, 10), ("ring", 2, 10), ("full", 2, 14),
    ("linear", 0, 2),
])
def test_depth_estimate(pattern, depth, expected):
    assert HardwareEfficientQubitStage(4, depth, MockQuantumBackend(), entanglement=pattern
                                       ).estimate_circuit_depth() == expected


def test_round_trip_and_length_check():
    device = MockQuantumBackend()
    layer = HardwareEfficientQubitStage(3, 2, device, ansatz_type="custom", entanglement="full",
                                        measurement_basis="hadamard")
    layer.freeze_parameters([1, 4])
    layer.update_parameters(np.linspace(0, 1, 12))
    config = layer.to_dict()
    assert list(config) == ["n_qubits", "depth", "ansatz_type", "entanglement", "measurement_basis", "n_parameters",
                            "parameters", "frozen_params"]
    copy = HardwareEfficientQubitStage.from_dict(config, device)
    for name in ("n_qubits", "depth", "ansatz_type", "entanglement", "measurement_basis"):
        assert getattr(copy, name) == getattr(layer, name)
    np.testing.assert_array_equal(copy.parameters, layer.parameters)
    assert copy._frozen_params == {1, 4} and copy._param_history == []

    for stored in (config["parameters"][:-1], config["parameters"] + [0.5]):
        with pytest.raises(ValueError, match=f"^Expected 12 parameters, got {len(stored)}$"):
            HardwareEfficientQubitStage.from_dict({**config, "parameters": stored}, device)
    with pytest.raises(KeyError):
        HardwareEfficientQubitStage.from_dict({"n_qubits": 2, "depth": 1}, device)
    with pytest.raises(TypeError):
        HardwareEfficientQubitStage.from_dict(list(config.items()), device)
    with pytest.raises(TypeError):
        HardwareEfficientQubitStage(2, 1, device, entanglement=None)
