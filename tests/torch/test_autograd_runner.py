"""PyTorchAutogradRunner: readouts, device roads, failures, the compile cache and circuit tensors."""

import asyncio
import collections
import gc
import warnings

import numpy as np
import pytest
import torch

import fresh_python
from tarnvale._lowering import lower_gate_program
from tarnvale.backends import BackendManager, create_default_backend_manager
from tarnvale.backends.device_contract import ExecutionResult
from tarnvale.core import GateProgram, GateType
from tarnvale.torch import PyTorchAutogradRunner, circuit_to_tensor, tensor_to_circuit


def test_default_device_matches_pennylane(program, qnode, names):
    runner = PyTorchAutogradRunner()
    theta = [0.3, -1.2, 0.7, 2.1]
    out = runner.execute(program(), {n: torch.tensor(v) for n, v in zip(names, theta)})
    expected = torch.stack(qnode()(torch.tensor(theta, dtype=torch.float64)))
    assert out.dtype == torch.float32 and out.shape == (3,) and not out.requires_grad
    np.testing.assert_allclose(out.numpy(), expected.numpy(), atol=1e-6)


class StateResult:
    def __init__(self, state):
        self._state = state

    def state_vector(self):
        return self._state


class MeasuredResult:
    def __init__(self, measurements):
        self.measurements = measurements


class Device:
    """A test device: sync or coroutine road, answering what `answer(program)` gives."""

    def __init__(self, answer, sync):
        self.answer, self.shots_seen, self.kwargs_seen = answer, [], []
        if sync:
            self.execute_circuit_sync = self._sync

    def _sync(self, circuit, shots=1000):
        self.shots_seen.append(shots)
        return self.answer(circuit)

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.shots_seen.append(shots)
        self.kwargs_seen.append(kwargs)
        return self.answer(circuit)


def state_of(circuit):
    return StateResult(lower_gate_program(circuit).state())


def counts_of(circuit):
    return ExecutionResult({"10": 750, "11": 250}, {}, 1000, {})


def boom(circuit):
    raise ValueError("boom")


def runner_on(device, shots=None, cache=True):
    manager = BackendManager()
    manager.register_backend("dev", device)
    return PyTorchAutogradRunner("dev", shots=shots, cache_circuits=cache, backend_manager=manager)


def x_on_0(n=2):
    return GateProgram(n).add_gate(GateType.X, 0)


@pytest.mark.parametrize("sync", [True, False])
@pytest.mark.parametrize("answer, expected", [
    (state_of, [-1.0, 1.0]),
    (counts_of, [-1.0, 0.5]),
    (lambda c: MeasuredResult({"m": np.array([[0, 1], [1, 1], [0, 1], [0, 0]]), "other": np.ones((1, 2))}),
     [0.25, 0.75]),
    (lambda c: MeasuredResult(np.array([[1, 0], [1, 0]])), [1.0, 0.0]),
])
@pytest.mark.parametrize("shots, given", [(None, 1000), (0, 1000), (5, 5)])
def test_readouts_and_the_shots_each_device_receives(sync, answer, expected, shots, given):
    device = Device(answer, sync)
    out = runner_on(device, shots=shots).execute(x_on_0())
    assert out.dtype == torch.float32
    np.testing.assert_allclose(out.numpy(), expected)
    assert device.shots_seen == [given] and all("repetitions" not in k for k in device.kwargs_seen)


@pytest.mark.parametrize("sync", [True, False])
@pytest.mark.parametrize("answer, message", [
    (boom, "^Device 'dev' failed: boom$"),
    (lambda c: None, "^Device 'dev' returned no result$"),
    (lambda c: object(), "^Device 'dev' returned a object without measurements, a state vector or counts$"),
    (lambda c: ExecutionResult({}, {}, 0, {}), "without measurements, a state vector or counts"),
    (lambda c: MeasuredResult({}), "no measurement entries"),
])
def test_failures_raise_instead_of_inventing_values(sync, answer, message):
    with pytest.raises(RuntimeError, match=message) as info:
        runner_on(Device(answer, sync)).execute(x_on_0())
    if answer is boom:
        assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("state, message", [(np.array([1.0, 0.0]), "has 2 amplitudes, 2 qubits need 4"),
                                            (np.array(["a", "b", "c", "d"]), "must hold numbers")])
def test_bad_state_vectors_raise_value_error(state, message):
    with pytest.raises(ValueError, match=message):
        runner_on(Device(lambda c: StateResult(state), True)).execute(x_on_0())


@pytest.mark.parametrize("amplitudes, n, expected", [
    ([0, 1, 0, 0], 2, [1.0, -1.0]),
    ([0, 0, 0, 0, 1, 0, 0, 0], 3, [-1.0, 1.0, 1.0]),
    ([2 ** -0.5, 0, 0, 2 ** -0.5], 2, [0.0, 0.0]),
    (torch.tensor([0, 0, 1j, 0, 9]), 2, [-1.0, 1.0]),  # a tensor; amplitudes past 2^n ignored
])
def test_state_vector_readout_is_qubit_zero_most_significant(amplitudes, n, expected):
    runner = PyTorchAutogradRunner()
    np.testing.assert_allclose(runner._compute_expectations(amplitudes, n).numpy(), expected, atol=1e-7)


def test_unknown_registry_name_and_running_loop():
    runner = PyTorchAutogradRunner("nowhere")
    assert runner.backend is None
    with pytest.raises(RuntimeError, match="'nowhere' is not in the registry"):
        runner.execute(x_on_0())
    device = Device(state_of, sync=False)
    coroutine_runner = runner_on(device)

    async def inside():
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a coroutine left unawaited would warn here
            with pytest.raises(RuntimeError, match="event loop is running"):
                coroutine_runner.execute(x_on_0())
            gc.collect()

    asyncio.run(inside())


def test_compile_cache_and_parameters(monkeypatch, program):
    for cache, expected_calls in ((True, 2), (False, 3)):
        runner = PyTorchAutogradRunner(cache_circuits=cache)
        calls = []
        optimize = runner.optimizer.optimize
        monkeypatch.setattr(runner.optimizer, "optimize", lambda c: calls.append(c) or optimize(c))
        runner.execute(program(), {"a": 0.1, "b": 0.2, "c": 0.3, "d": 0.4})
        runner.execute(program(), {"a": 0.1, "b": 0.2, "c": 0.3, "d": 0.4})
        runner.execute(program(), {"a": 0.5, "b": 0.2, "c": 0.3, "d": 0.4})
        assert len(calls) == expected_calls
        assert len(runner._circuit_cache) == (2 if cache else 0)
        runner.clear_cache()
        assert runner._circuit_cache == {}
    runner = PyTorchAutogradRunner()
    with pytest.raises(TypeError, match="^Argument 'parameters' has incorrect type"):
        runner.execute(program(), collections.OrderedDict(a=1.0))
    with pytest.raises((ValueError, RuntimeError)):
        runner.execute(program(), {"a": torch.tensor([1.0, 2.0])})
    np.testing.assert_allclose(runner.execute(x_on_0(3), None).numpy(), [-1.0, 1.0, 1.0])
    np.testing.assert_allclose(runner.execute(x_on_0(3), {}).numpy(), [-1.0, 1.0, 1.0])
    rows = runner.execute_batch([x_on_0(), x_on_0(), x_on_0()], [None, {}])
    assert rows.shape == (2, 2)
    with pytest.raises(RuntimeError):
        runner.execute_batch([], [])
    with pytest.raises(TypeError, match="^Argument 'circuits'"):
        runner.execute_batch((x_on_0(),), [None])


@pytest.mark.parametrize("kwargs, name", [({"backend": 3}, "backend"), ({"shots": "10"}, "shots")])
def test_constructor_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}'"):
        PyTorchAutogradRunner(**kwargs)
    assert PyTorchAutogradRunner(shots=12.7, cache_circuits=0).shots == 12


def test_circuit_tensors_round_trip(program):
    symbolic = program()
    bound = program().bind_parameters({"a": 0.5, "b": 1.5})
    labelled = x_on_0()
    labelled._metadata["label"] = "Grüße ✓"
    for p in (symbolic, bound, labelled):
        tensor = circuit_to_tensor(p)
        assert tensor.dtype == torch.uint8 and tensor.dim() == 1 and int(tensor.max()) < 128
        assert tensor.numel() == len(p.to_json())
        assert tensor_to_circuit(tensor).to_json() == p.to_json()
    with pytest.raises(UnicodeDecodeError):
        tensor_to_circuit(torch.tensor([255], dtype=torch.uint8))
    with pytest.raises(ValueError):
        tensor_to_circuit(torch.tensor([], dtype=torch.uint8))


def test_modules_load_without_torch():
    code = """
import sys
sys.modules["torch"] = None
from tarnvale.torch import autograd_runner, gradients
print(autograd_runner.HAS_TORCH, gradients.HAS_TORCH, autograd_runner.PyTorchAutogradRunner,
      autograd_runner.circuit_to_tensor, gradients.QuantumExecution, gradients.select_gradient_method)
"""
    out = fresh_python.run(code, check=True)
    assert out.stdout.split() == ["False", "False", "None", "None", "None", "None"]


def test_binding_equals_the_programs_own(program):
    from tarnvale.torch.autograd_runner import _bind

    shared = GateProgram(2).add_gate(GateType.RY, 0, parameters={"angle": "t"})
    shared.add_gate(GateType.RZ, 1, parameters={"angle": "t"}).add_gate(GateType.RX, 1, parameters={"angle": 0.5})
    shared._metadata["tag"] = {"nested": [1]}
    for source, values in ((program(), {"a": 0.1, "c": -2.0, "zz": 9.0}), (shared, {"t": 1.25})):
        before = source.to_json()
        bound = _bind(source, values)
        assert bound.to_json() == source.bind_parameters(values).to_json()
        assert source.to_json() == before  # the program itself is untouched
        # Gates and the map share one object per name, so binding the copy again still reaches the gates.
        rebound = bound.bind_parameters({name: 3.0 for name in values})
        assert rebound.to_json() == source.bind_parameters({name: 3.0 for name in values}).to_json()
