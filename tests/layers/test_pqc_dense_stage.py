"""PqcDenseStage on the executor's simulator road, checked against PennyLane's default.qubit."""

import asyncio
import hashlib

import numpy as np
import pennylane as qml
import pytest

from tarnvale.layers.quantum_core import PqcDenseStage
from tarnvale.layers.quantum_core.pqc_dense_stage import QuantumCircuit
from tarnvale.runtime import AsyncQuantumExecutor

pytestmark = pytest.mark.timeout(120)

PAIRS = {
    "linear": lambda n: [(q, q + 1) for q in range(n - 1)],
    "full": lambda n: [(i, j) for i in range(n) for j in range(i + 1, n)],
    "circular": lambda n: [(q, (q + 1) % n) for q in range(n)],
    "ring": lambda n: [],
}


def pennylane_features(rows, n, depth, pattern, bases, parameters):
    dev = qml.device("default.qubit", wires=n)
    paulis = {"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}

    @qml.qnode(dev)
    def circuit(state):
        qml.StatePrep(state, wires=range(n))
        for layer in range(depth):
            for q in range(n):
                qml.RY(parameters[f"theta_{layer}_{q}_y"], wires=q)
                qml.RZ(parameters[f"theta_{layer}_{q}_z"], wires=q)
            for c, t in PAIRS[pattern](n):
                qml.CNOT(wires=[c, t])
        return [qml.expval(paulis[b](q)) for b in bases for q in range(n)]

    out = []
    for row in rows:
        amplitudes = np.zeros(2 ** n)
        amplitudes[:min(len(row), 2 ** n)] = row[:2 ** n]
        norm = np.linalg.norm(amplitudes)
        if norm == 0:
            amplitudes[0], norm = 1.0, 1.0
        out.append(np.array(circuit(amplitudes / norm), dtype=float))
    return np.array(out)


class CountingExecutor:
    """The simulator executor, recording every batch it is handed."""

    def __init__(self):
        self.inner = AsyncQuantumExecutor(backend="simulator")
        self.batches = []

    async def submit_batch(self, circuits):
        self.batches.append(circuits)
        return await self.inner.submit_batch(circuits)


@pytest.mark.parametrize("n, depth, pattern, bases, width", [
    (2, 1, "linear", None, 3),
    (2, 2, "full", ["Y", "Z"], 6),
    (3, 1, "circular", ["X", "Y", "Z"], 5),
    (3, 2, "full", ["Z", "X", "Y"], 11),
    (3, 2, "linear", ["Y"], 8),
    (2, 2, "ring", ["X", "Z"], 4),
])
def test_features_match_an_independent_simulation(n, depth, pattern, bases, width):
    rng = np.random.default_rng(n * 10 + depth + width)
    layer = PqcDenseStage(n_qubits=n, depth=depth, entanglement=pattern, measurement_bases=bases,
                          backend="simulator")
    layer.set_parameters(rng.uniform(-np.pi, np.pi, size=layer.n_parameters))
    counting = layer.executor = CountingExecutor()
    rows = rng.normal(size=(4, width))
    rows[2] = 0.0  # all-zero row: starts from |0…0⟩
    features = layer(rows)
    expected = pennylane_features(rows, n, depth, pattern, layer.measurement_bases, layer.parameters)
    assert features.dtype == np.float32 and features.shape == (4, layer.output_dim)
    np.testing.assert_allclose(features, expected, atol=1e-5)
    (batch,) = counting.batches  # one submit per pass, records in row order
    for record, row in zip(batch, layer._encode_batch(rows)):
        assert record.parameters["data"] is row or np.array_equal(record.parameters["data"], row)
    # The synchronous fallback is the same simulation, with no draws.
    state = np.random.get_state()
    sync = layer._extract_features(layer._execute_circuits_sync(layer._encode_batch(rows)))
    assert np.random.get_state()[2] == state[2] and np.array_equal(np.random.get_state()[1], state[1])
    np.testing.assert_allclose(sync, expected, atol=1e-5)


def test_template_layout_parameters_and_config():
    np.random.seed(0)
    expected = 0.1 * np.random.randn(12)
    np.random.seed(0)
    layer = PqcDenseStage(3, depth=2, entanglement="linear", backend="simulator")
    assert layer.parameters == {f"theta_{l}_{q}_{a}": expected[2 * (3 * l + q) + (a == "z")]
                                for l in range(2) for q in range(3) for a in "yz"}
    gates = layer.pqc.gates
    assert gates[0] == {"type": "encoding", "method": "amplitude", "qubits": [0, 1, 2]}
    assert gates[1:3] == [{"type": "RY", "qubit": 0, "param": "theta_0_0_y"},
                          {"type": "RZ", "qubit": 0, "param": "theta_0_0_z"}]
    assert gates[7:9] == [{"type": "CNOT", "control": 0, "target": 1}, {"type": "CNOT", "control": 1, "target": 2}]
    assert len(gates) == 1 + 2 * (6 + 2)
    assert layer.pqc.parameters is layer.parameters and layer.pqc.measurement_bases is layer.measurement_bases
    assert layer.get_config() == {"n_qubits": 3, "depth": 2, "entanglement": "linear",
                                  "measurement_bases": ["Z", "X", "Y"], "backend": "simulator", "output_dim": 9}
    # Array form: flat order, extra elements ignored; a short array changes nothing.
    layer.set_parameters(np.arange(20.0))
    assert (layer.parameters["theta_0_0_y"], layer.parameters["theta_0_0_z"], layer.parameters["theta_0_1_y"]) == (
        0.0, 1.0, 2.0)
    before = layer.parameters
    with pytest.raises(IndexError):
        layer.set_parameters(np.arange(3.0))
    assert layer.parameters is before
    # Mapping form: used as is, later changes seen by the next pass.
    mapping = dict.fromkeys(before, 0.0)
    layer.set_parameters(mapping)
    assert layer.parameters is mapping and layer.pqc.parameters is mapping
    x = np.array([[0.0, 0.0, 1.0, 0.0]])
    np.testing.assert_allclose(layer(x)[0, :3], [1.0, -1.0, 1.0], atol=1e-6)  # |010⟩, CNOT(1, 2) twice
    mapping["theta_0_1_y"] = np.pi
    np.testing.assert_allclose(layer(x)[0, :3], [1.0, 1.0, 1.0], atol=1e-6)


@pytest.mark.parametrize("n, depth, pattern, cnots", [(1, 1, "circular", [(0, 0)]), (1, 1, "linear", []),
                                                      (3, 0, "full", []), (2, 1, "Full", [])])
def test_template_edges(n, depth, pattern, cnots):
    layer = PqcDenseStage(n, depth=depth, entanglement=pattern, measurement_bases=[], backend="simulator")
    assert [(g["control"], g["target"]) for g in layer.pqc.gates if g["type"] == "CNOT"] == cnots
    assert layer.measurement_bases == ["Z", "X", "Y"] and layer.n_parameters == 2 * n * depth


def test_record_hash_and_binding():
    template = QuantumCircuit(2, [{"type": "encoding"}, {"type": "RY", "qubit": 0, "param": "a"}], {"a": 0.1},
                              ["Z", "X", "Y"])
    assert template.hash() == hashlib.md5(b"2_2_['Z', 'X', 'Y']").hexdigest()
    first, second = template.bind_data(np.ones(4)), template.bind_data(np.zeros(4))
    assert "data" not in template.parameters and first.parameters["a"] == 0.1
    assert first.parameters is not second.parameters and first.gates is not second.gates
    assert first.gates[1] is template.gates[1] and first.measurement_bases is template.measurement_bases
    template.parameters["a"] = 5.0
    template.gates[1]["qubit"] = 1
    assert template.hash() == first.hash()
    for changed in (QuantumCircuit(3, template.gates, {}, template.measurement_bases),
                    QuantumCircuit(2, template.gates[:1], {}, template.measurement_bases),
                    QuantumCircuit(2, template.gates, {}, ["Z"])):
        assert changed.hash() != template.hash()
    assert first != template and QuantumCircuit(1, [], {}, []) == QuantumCircuit(1, [], {}, [])
    with pytest.raises(TypeError):
        QuantumCircuit(1, [], None, []).bind_data(np.ones(2))


@pytest.mark.asyncio
async def test_sync_call_refused_in_a_running_loop_and_results_checked():
    layer = PqcDenseStage(2, depth=1, backend="simulator")
    counting = layer.executor = CountingExecutor()
    with pytest.raises(RuntimeError, match=r"^Cannot use synchronous call in async context\. Use 'await "
                                           r"layer\.call_async\(inputs\)' instead\.$"):
        layer(np.ones((1, 4)))
    assert counting.batches == []
    empty = await layer.call_async(np.zeros((0, 4)), training=True)
    assert empty.shape == (0,) and empty.dtype == np.float32 and counting.batches == [[]]

    class TupleExecutor:
        async def submit_batch(self, circuits):
            return tuple({"expectations": {"Z": [1, 1], "X": [0, 0], "Y": [0, 0]}} for _ in circuits)

    layer.executor = TupleExecutor()
    with pytest.raises(TypeError):
        await layer.call_async(np.ones((1, 4)))
    with pytest.raises(AttributeError):
        await layer.call_async([[1.0, 0.0]])


def test_constructor_checks_and_executor_arguments(monkeypatch):
    with pytest.raises(TypeError, match="^Argument 'measurement_bases'"):
        PqcDenseStage(2, measurement_bases=("Z",), backend="simulator")
    with pytest.raises(TypeError, match="^Argument 'n_qubits'"):
        PqcDenseStage("2", backend="simulator")
    with pytest.raises(ValueError, match="'simulator' or 'ionq'"):
        PqcDenseStage(2, backend="nowhere")
    layer = PqcDenseStage(2.9, depth=1.5, backend="simulator", shots=99)
    assert (layer.n_qubits, layer.depth, layer.executor.client.shots) == (2, 1, 99)


def test_sync_call_reuses_the_threads_loop():
    layer = PqcDenseStage(2, depth=1, backend="simulator")
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        layer(np.ones((2, 4)))
        layer(np.ones((2, 4)))
        assert asyncio.get_event_loop() is loop and not loop.is_closed()
    finally:
        asyncio.set_event_loop(None)
        loop.close()
