"""QuantumExecution, ParameterShiftGradient, AdjointGradient and select_gradient_method."""

import numpy as np
import pennylane as qml
import pytest
import torch

from tarnvale.backends import BackendManager
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.core import GateProgram, GateType
from tarnvale.torch import (AdjointGradient, ParameterShiftGradient, PyTorchAutogradRunner, QuantumExecution,
                            select_gradient_method)

THETA = [0.3, -1.2, 0.7, 2.1]


class CountingRunner(PyTorchAutogradRunner):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def execute(self, circuit, parameters=None):
        self.calls.append({k: float(v) for k, v in (parameters or {}).items()})
        return super().execute(circuit, parameters)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_quantum_execution_matches_backprop(program, qnode, names, dtype):
    runner = CountingRunner()
    weights = torch.tensor([0.5, -1.0, 2.0])
    params = torch.tensor(THETA + [0.9], dtype=dtype, requires_grad=True)
    out = QuantumExecution.apply(program(), params, runner, names + ["unused"])
    (out * weights).sum().backward()
    reference = torch.tensor(THETA, dtype=torch.float64, requires_grad=True)
    (torch.stack(qnode()(reference)) * weights.double()).sum().backward()
    assert params.grad.dtype == dtype
    np.testing.assert_allclose(params.grad[:4].double().numpy(), reference.grad.numpy(), atol=2e-5)
    assert params.grad[4] == 0.0
    assert len(runner.calls) == 1 + 2 * 5
    # The plus run comes before the minus run, names in order.
    for i, name in enumerate(names + ["unused"]):
        plus, minus = runner.calls[1 + 2 * i], runner.calls[2 + 2 * i]
        assert plus[name] == pytest.approx(float(params[i].detach()) + np.pi / 2, rel=1e-6)
        assert minus[name] == pytest.approx(float(params[i].detach()) - np.pi / 2, rel=1e-6)


def test_quantum_execution_edges(program):
    runner = PyTorchAutogradRunner()
    with pytest.raises(TypeError, match="^Argument 'param_names'"):
        QuantumExecution.apply(program(), torch.zeros(4), runner, ("a", "b", "c", "d"))
    params = torch.zeros(2, requires_grad=True)
    fixed = GateProgram(2).add_gate(GateType.H, 0)
    QuantumExecution.apply(fixed, params, runner, []).sum().backward()
    assert torch.equal(params.grad, torch.zeros(2))


def test_parameter_shift_vectors_equal_the_jacobian(program, qnode, names):
    gradient = ParameterShiftGradient(PyTorchAutogradRunner())
    parameters = {n: torch.tensor(v) for n, v in zip(names, THETA)}
    output, grads = gradient.compute_with_gradient(program(), parameters)
    jacobian = torch.autograd.functional.jacobian(lambda t: torch.stack(qnode()(t)),
                                                  torch.tensor(THETA, dtype=torch.float64))
    assert list(grads) == names
    for i, name in enumerate(names):
        assert grads[name].shape == (3,)
        np.testing.assert_allclose(grads[name].numpy(), jacobian[:, i].numpy(), atol=2e-5)
    shifted = {**parameters, "a": torch.tensor(0.0)}
    outputs, batch = gradient.compute_batch([program(), program(), program()], [parameters, shifted])
    assert outputs.shape == (2, 3) and len(batch) == 2 and list(batch[1]) == names
    torch.testing.assert_close(outputs[0], output)
    with pytest.raises(TypeError, match="^Argument 'parameters'"):
        gradient.compute_with_gradient(program(), [1.0])


class AdjointDevice(MockQuantumBackend):
    def __init__(self, answer):
        super().__init__(name="adjoint_simulator")
        self.answer = answer
        self.calls = []

    def adjoint_gradient(self, circuit, parameters):
        self.calls.append((circuit, parameters))
        return self.answer()


def _raise():
    raise RuntimeError("no adjoint today")


@pytest.mark.parametrize("answer, from_device", [(lambda: {"a": 0.25, "b": torch.tensor([1.0, 2.0])}, True),
                                                 (lambda: None, False), (_raise, False)])
def test_adjoint_gradient_uses_the_device_or_falls_back(program, answer, from_device):
    device = AdjointDevice(answer)
    manager = BackendManager()
    manager.register_backend("adjoint_simulator", device)
    runner = PyTorchAutogradRunner("adjoint_simulator", backend_manager=manager)
    parameters = {"a": 0.1, "b": 0.2, "c": 0.3, "d": 0.4}
    circuit = program()
    output, grads = AdjointGradient(runner).compute_with_gradient(circuit, parameters)
    assert device.calls[0][0] is circuit and device.calls[0][1] is parameters
    expected_output, expected = ParameterShiftGradient(runner).compute_with_gradient(circuit, parameters)
    torch.testing.assert_close(output, expected_output)
    if from_device:
        assert grads["a"].dtype == torch.float32 and float(grads["a"]) == 0.25
        assert torch.equal(grads["b"], torch.tensor([1.0, 2.0]))
    else:
        assert list(grads) == list(expected) and all(torch.allclose(grads[k], expected[k]) for k in grads)
    plain = AdjointGradient(PyTorchAutogradRunner())  # a device without the operation: parameter shift
    assert list(plain.compute_with_gradient(circuit, parameters)[1]) == ["a", "b", "c", "d"]


def parametrised(count):
    program = GateProgram(2)
    for i in range(count):
        program.add_gate(GateType.RY, i % 2, parameters={"angle": f"t{i}"})
    program.add_gate(GateType.H, 0)
    return program


@pytest.mark.parametrize("count, backend, prefer, expected", [
    (11, "local_simulator", True, "adjoint"), (10, "local_simulator", True, "parameter_shift"),
    (11, "SIMULATOR", True, "adjoint"), (11, "Local_Simulator_v2", True, "adjoint"),
    (11, "mock_ideal", True, "parameter_shift"), (11, "simulator", False, "parameter_shift"),
    (11, "simulator", 0, "parameter_shift"),
])
def test_select_gradient_method(count, backend, prefer, expected):
    assert select_gradient_method(parametrised(count), backend, prefer) == expected
    with pytest.raises(TypeError, match="^Argument 'backend_name'"):
        select_gradient_method(parametrised(count), None)


def shared_program():
    """`a` feeds three rotations (twice on qubit 0), `b` two."""
    p = GateProgram(2)
    p.add_gate(GateType.RX, 0, parameters={"angle": "a"})
    p.add_gate(GateType.RX, 0, parameters={"angle": "a"})
    p.add_gate(GateType.H, 1)
    p.add_gate(GateType.RY, 1, parameters={"angle": "a"})
    p.add_gate(GateType.CNOT, [0, 1])
    p.add_gate(GateType.RZ, 1, parameters={"angle": "b"})
    p.add_gate(GateType.RY, 0, parameters={"angle": "b"})
    return p


def shared_qnode(theta):
    a, b = theta
    qml.RX(a, wires=0)
    qml.RX(a, wires=0)
    qml.Hadamard(wires=1)
    qml.RY(a, wires=1)
    qml.CNOT(wires=[0, 1])
    qml.RZ(b, wires=1)
    qml.RY(b, wires=0)
    return [qml.expval(qml.PauliZ(q)) for q in range(2)]


def twice_rx():
    return GateProgram(1).add_gate(GateType.RX, 0, parameters={"angle": "a"}).add_gate(
        GateType.RX, 0, parameters={"angle": "a"})


def central_differences(theta, h=1e-6):
    node = qml.QNode(shared_qnode, qml.device("default.qubit", wires=2))
    theta = np.asarray(theta, dtype=np.float64)
    columns = []
    for i in range(len(theta)):
        step = np.eye(len(theta))[i] * h
        columns.append((np.array(node(theta + step)) - np.array(node(theta - step))) / (2 * h))
    return np.stack(columns, axis=1)


@pytest.mark.parametrize("road", ["QuantumExecution", "ParameterShiftGradient"])
def test_a_name_feeding_several_gates_gets_the_sum_of_its_shifts(road):
    theta = [0.4, -0.9]
    expected = central_differences(theta)  # (outputs, names)
    runner = PyTorchAutogradRunner()
    if road == "QuantumExecution":
        rows = []
        for o in range(2):
            params = torch.tensor(theta, dtype=torch.float64, requires_grad=True)
            QuantumExecution.apply(shared_program(), params, runner, ["a", "b"])[o].backward()
            rows.append(params.grad.numpy())
        got = np.stack(rows)
    else:
        _, grads = ParameterShiftGradient(runner).compute_with_gradient(
            shared_program(), {"a": theta[0], "b": torch.tensor(theta[1])})
        got = np.stack([grads["a"].numpy(), grads["b"].numpy()], axis=1)
    np.testing.assert_allclose(got, expected, atol=2e-6)
    # Two RX(a) on one qubit: d⟨Z⟩/da = −2·sin(2a).
    _, grads = ParameterShiftGradient(runner).compute_with_gradient(twice_rx(), {"a": 0.4})
    assert float(grads["a"][0]) == pytest.approx(-2 * np.sin(0.8), abs=1e-6)


@pytest.mark.filterwarnings("ignore:Using backward\\(\\) with create_graph=True")
@pytest.mark.parametrize("second", ["autograd.grad", "backward"])
def test_quantum_execution_refuses_second_derivatives(second):
    params = torch.tensor([0.4], requires_grad=True)
    out = QuantumExecution.apply(twice_rx(), params, PyTorchAutogradRunner(), ["a"])
    loss = (out * out).sum()
    with pytest.raises(RuntimeError, match="second derivatives"):
        if second == "backward":
            loss.backward(create_graph=True)
        else:
            (g,) = torch.autograd.grad(loss, params, create_graph=True)
            torch.autograd.grad(g[0], params)
