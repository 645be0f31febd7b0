"""QubitDense and its PyTorch QubitStage base, against a PennyLane QNode of the same circuit."""

import numpy as np
import pennylane as qml
import pytest
import torch

from tarnvale.torch import QubitDense, QubitStage

pytestmark = pytest.mark.timeout(120)


def pennylane_layer(n, layers):
    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(angles, weights):
        for q in range(n):
            qml.RY(angles[q], wires=q)
        for l in range(layers):
            for q in range(n):
                qml.RY(weights[l, q, 0], wires=q)
                qml.RZ(weights[l, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(p(q)) for p in (qml.PauliX, qml.PauliY, qml.PauliZ) for q in range(n)]

    return circuit


def scaled(x, n):
    x = x[:, :n]
    low, high = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
    s = np.where(high > low, (x - low) / np.where(high > low, high - low, 1.0), 0.0)
    out = np.zeros((len(x), n))
    out[:, :s.shape[1]] = np.pi * s
    return out


@pytest.mark.parametrize("n, layers, width", [(3, 2, 5), (2, 1, 1), (4, 2, 4)])
def test_base_matches_a_qnode_in_values_and_weight_gradients(n, layers, width):
    torch.manual_seed(n)
    stage = QubitStage(n_qubits=n, n_layers=layers)
    x = torch.tensor(np.random.default_rng(width).normal(size=(4, width)), dtype=torch.float32)
    x[1] = 0.5  # a constant row encodes as zeros
    out = stage(x)
    assert out.dtype == torch.float32 and out.shape == (4, 3 * n)
    c = torch.tensor(np.random.default_rng(9).normal(size=(4, 3 * n)), dtype=torch.float32)
    (out * c).sum().backward()

    circuit = pennylane_layer(n, layers)
    weights = stage.weights.detach().double().clone().requires_grad_(True)
    angles = torch.tensor(scaled(x.numpy().astype(np.float64), n))
    expected = torch.stack([torch.stack(list(circuit(a, weights))) for a in angles])
    (expected * c.double()).sum().backward()
    np.testing.assert_allclose(out.detach().numpy(), expected.detach().numpy(), atol=1e-6)
    np.testing.assert_allclose(stage.weights.grad.numpy(), weights.grad.numpy(), atol=1e-6)


def test_dense_bias_and_training_step():
    plain = QubitDense(7.9)
    assert (plain.out_features, plain.use_bias, plain.bias) == (21, False, None)
    assert "bias" not in dict(plain.named_parameters())
    torch.manual_seed(0)
    base = QubitStage(n_qubits=2, n_layers=1)
    torch.manual_seed(0)
    dense = QubitDense(2, n_layers=1, bias=True)
    assert [name for name, _ in dense.named_parameters()] == ["weights", "bias"]
    x = torch.tensor(np.random.default_rng(0).normal(size=(5, 3)), dtype=torch.float32)
    first = dense(x)
    assert torch.equal(first, base(x))
    optimizer = torch.optim.SGD(dense.parameters(), lr=0.1)
    first.pow(2).sum().backward()
    optimizer.step()
    assert dense.weights.grad is not None and torch.count_nonzero(dense.weights.grad) > 0
    with torch.no_grad():
        shift = dense(x) - QubitStage.forward(dense, x)
    assert torch.allclose(shift, dense.bias.detach().expand(5, -1))
    assert torch.count_nonzero(dense.bias) > 0


@pytest.mark.parametrize("kwargs, name", [({"n_qubits": "3"}, "n_qubits"), ({"n_qubits": 3, "backend": None}, "backend"),
                                          ({"n_qubits": 3, "shots": "8"}, "shots")])
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}'"):
        QubitDense(**kwargs)


def test_empty_batch_and_settings():
    stage = QubitStage(2, backend="simulator", shots=7)
    assert (stage.backend, stage.shots) == ("simulator", 7)
    assert stage(torch.zeros(0, 3)).shape == (0, 6)
