"""QubitDense and its PyTorch QubitStage base, against a PennyLane QNode of the same circuit."""

import copy
import io
import pickle

import numpy as np
import pennylane as qml
import pytest
import torch

import fresh_python
from tarnvale.torch import QubitDense, QubitStage, qubit_stage

pytestmark = pytest.mark.timeout(120)


def pennylane_layer(n, layers, width):
    """The layer's circuit: feature k on qubit k mod n, RY in even rounds and RX in odd ones."""
    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(x, weights):
        for k in range(width):
            (qml.RY if (k // n) % 2 == 0 else qml.RX)(x[k], wires=k % n)
        for l in range(layers):
            for q in range(n):
                qml.RY(weights[l, q, 0], wires=q)
                qml.RZ(weights[l, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(p(q)) for p in (qml.PauliX, qml.PauliY, qml.PauliZ) for q in range(n)]

    return circuit


# Half precisions: the error of rounding values up to 4 (the largest gradients here) once.
@pytest.mark.parametrize("dtype, atol", [(torch.float32, 2e-5), (torch.float64, 1e-10), (torch.float16, 4e-3),
                                         (torch.bfloat16, 3e-2)])
@pytest.mark.parametrize("n, layers, width", [(3, 2, 5), (2, 1, 1), (2, 2, 5), (4, 2, 4)])
def test_values_and_gradients_match_a_qnode(n, layers, width, dtype, atol):
    torch.manual_seed(n)
    stage = QubitStage(n_qubits=n, n_layers=layers).to(dtype)
    x = torch.tensor(np.random.default_rng(width).normal(size=(4, width)), dtype=dtype, requires_grad=True)
    out = stage(x)
    assert out.dtype == dtype and out.shape == (4, 3 * n)
    c = torch.tensor(np.random.default_rng(9).normal(size=(4, 3 * n)), dtype=dtype)
    (out * c).sum().backward()
    assert stage.weights.grad.dtype == dtype and x.grad.dtype == dtype

    circuit = pennylane_layer(n, layers, width)
    weights = stage.weights.detach().double().clone().requires_grad_(True)
    xr = x.detach().double().clone().requires_grad_(True)
    expected = torch.stack([torch.stack(list(circuit(row, weights))) for row in xr])
    (expected * c.double()).sum().backward()
    np.testing.assert_allclose(out.detach().double().numpy(), expected.detach().numpy(), atol=atol)
    np.testing.assert_allclose(stage.weights.grad.double().numpy(), weights.grad.numpy(), atol=atol)
    np.testing.assert_allclose(x.grad.double().numpy(), xr.grad.numpy(), atol=atol)


def hybrid(seed=0):
    torch.manual_seed(seed)
    pre = torch.nn.Linear(2, 3)
    return pre, torch.nn.Sequential(pre, QubitDense(3, 2, bias=True), torch.nn.Linear(9, 2))


def test_input_gradients_equal_central_differences_in_float64():
    pre, model = hybrid()
    model = model.to(torch.float64)
    x = torch.tensor(np.random.default_rng(1).normal(size=(5, 2)), requires_grad=True)
    loss = lambda: model(x).pow(2).sum()  # noqa: E731
    loss().backward()
    h = 1e-5
    for tensor in (x, pre.weight, pre.bias):
        expected = np.zeros(tensor.shape)
        with torch.no_grad():
            for i in np.ndindex(*tensor.shape):
                tensor[i] += h
                up = loss().item()
                tensor[i] -= 2 * h
                down = loss().item()
                tensor[i] += h
                expected[i] = (up - down) / (2 * h)
        assert tensor.grad.dtype == torch.float64
        np.testing.assert_allclose(tensor.grad.numpy(), expected, atol=1e-6)


def test_a_linear_layer_before_the_quantum_layer_trains():
    pre, model = hybrid()
    x = torch.tensor(np.random.default_rng(2).normal(size=(8, 2)), dtype=torch.float32)
    y = torch.tensor([0, 1] * 4)
    start = pre.weight.detach().clone()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.05)
    losses = []
    for _ in range(5):
        optimizer.zero_grad()
        loss = torch.nn.functional.cross_entropy(model(x), y)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert pre.weight.grad is not None and torch.count_nonzero(pre.weight.grad) > 0
    assert not torch.allclose(pre.weight, start)
    assert losses[-1] < losses[0]


@pytest.mark.parametrize("mode", ["bfloat16 module", "cpu autocast"])
def test_reduced_precision_training_reaches_the_layers_before(mode):
    pre, model = hybrid()
    x = torch.tensor(np.random.default_rng(3).normal(size=(6, 2)), dtype=torch.float32)
    model(x).pow(2).sum().backward()
    expected = pre.weight.grad.clone()
    model.zero_grad()
    if mode == "bfloat16 module":
        model = model.to(torch.bfloat16)
        out = model(x.to(torch.bfloat16))
    else:
        with torch.autocast("cpu"):  # bfloat16 on the CPU
            out = model(x)
    assert out.dtype == torch.bfloat16
    out.float().pow(2).sum().backward()
    assert model[1].weights.grad is not None and pre.weight.grad.dtype == pre.weight.dtype
    torch.testing.assert_close(pre.weight.grad.float(), expected, atol=0.05 * expected.abs().max().item(), rtol=0)


@pytest.mark.parametrize("n, rows", [
    (2, [[0.3], [1.1]]),                              # one feature
    (2, [[0.1, 0.2], [-3.0, 7.0]]),                   # two features, one ratio apart
    (2, [[0.3, 0.5, 0.7], [0.3, 0.5, -0.4]]),         # a feature beyond n_qubits
    (2, [[0.3, 0.5, 0.7, 0.2, 0.9], [0.3, 0.5, 0.7, 0.2, -0.6]]),  # a third round
    (3, [[0.0, 0.0, 0.0, 0.8], [0.0, 0.0, 0.0, -0.8]]),  # a second round over zero features
])
def test_every_feature_moves_the_output(n, rows):
    torch.manual_seed(3)
    out = QubitDense(n, 1)(torch.tensor(rows))
    assert (out[0] - out[1]).abs().max() > 1e-3


def test_distinct_rows_of_a_two_feature_set_give_distinct_outputs():
    torch.manual_seed(4)
    x = torch.tensor(np.random.default_rng(5).uniform(-2, 2, size=(300, 2)), dtype=torch.float32)
    out = QubitDense(2, 2)(x).detach().numpy()
    assert len(np.unique(out.round(5), axis=0)) == 300


def _saved(module):
    buffer = io.BytesIO()
    torch.save(module, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=False)


@pytest.mark.parametrize("round_trip", [copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m)), _saved,
                                        torch.optim.swa_utils.AveragedModel])
def test_copies_pickles_and_saves_give_the_same_outputs(round_trip):
    torch.manual_seed(6)
    module = QubitDense(2, 1, bias=True)
    with torch.no_grad():
        module.bias += 0.25
    x = torch.tensor([[0.2, -0.7, 1.3], [0.5, 0.1, 0.0]])
    copied = round_trip(module)
    torch.testing.assert_close(copied(x), module(x), rtol=0, atol=0)
    copied(x).sum().backward()
    weights = copied.module.weights if isinstance(copied, torch.optim.swa_utils.AveragedModel) else copied.weights
    assert weights.grad is not None


@pytest.mark.filterwarnings("ignore:Using backward\\(\\) with create_graph=True")
@pytest.mark.parametrize("second", ["autograd.grad", "backward"])
def test_second_derivatives_are_refused(second):
    torch.manual_seed(7)
    layer = QubitDense(2, 1)
    x = torch.tensor([[0.3, -0.2]], requires_grad=True)
    out = layer(x)
    with pytest.raises(RuntimeError, match="second derivatives"):
        if second == "backward":
            out.sum().backward(create_graph=True)
        else:
            (g,) = torch.autograd.grad(out.sum(), layer.weights, create_graph=True)
            torch.autograd.grad(g[0, 0, 0], layer.weights)


def test_a_script_that_keeps_outputs_alive_ends_without_leak_warnings():
    code = (
        "import torch\n"
        "from tarnvale.core import GateProgram, GateType\n"
        "from tarnvale.torch import PyTorchAutogradRunner, QuantumExecution, QubitDense\n"
        "layer = QubitDense(2, 1)\n"
        "x = torch.rand(3, 2, requires_grad=True)\n"
        "out = layer(x)\n"
        "trained = layer(x)\n"
        "trained.sum().backward(retain_graph=True)\n"
        "p = GateProgram(1).add_gate(GateType.RX, 0, parameters={'angle': 'a'})\n"
        "q = QuantumExecution.apply(p, torch.tensor([0.4], requires_grad=True), PyTorchAutogradRunner(), ['a'])\n"
        "print('ok')\n"
    )
    result = fresh_python.run(code)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
    assert "leak" not in result.stderr, result.stderr


@pytest.mark.parametrize("call_values", [1, 40, 100, 1000])
def test_gradients_do_not_depend_on_how_backward_splits_its_work(monkeypatch, call_values):
    torch.manual_seed(8)
    stage = QubitStage(3, 2).double()
    x = torch.tensor(np.random.default_rng(8).normal(size=(5, 7)), requires_grad=True)

    def gradients():
        stage.zero_grad()
        x.grad = None
        (stage(x) * torch.arange(9.0, dtype=torch.float64)).sum().backward()
        return x.grad.clone(), stage.weights.grad.clone()

    expected = gradients()
    monkeypatch.setattr(qubit_stage, "_CALL_VALUES", call_values)  # rows and columns split into blocks
    for got, want in zip(gradients(), expected):
        torch.testing.assert_close(got, want, rtol=0, atol=1e-14)


def test_backward_memory_on_a_wide_row_is_bounded():
    # The child's own peak: ru_maxrss would carry this process's peak over the fork.
    code = (
        "import torch\n"
        "from tarnvale.torch import QubitStage\n"
        "def status(field):\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))\n"
        "layer = QubitStage(2, 1)\n"
        "layer(torch.rand(1, 8, requires_grad=True)).sum().backward()\n"
        "x = torch.rand(1, 4000, requires_grad=True)\n"
        "with open('/proc/self/clear_refs', 'w') as f:\n"
        "    f.write('5')  # the peak starts again from the current size\n"
        "before = status('VmRSS:')\n"
        "layer(x).sum().backward()\n"
        "assert x.grad.shape == (1, 4000) and torch.count_nonzero(x.grad) > 0\n"
        "print((status('VmHWM:') - before) / 2**20)\n"
    )
    result = fresh_python.run(code)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) <= 100, f"backward added {float(result.stdout):.0f} MB at width 4000"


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
    x = torch.zeros(0, 3, requires_grad=True)
    stage(x).sum().backward()
    assert x.grad.shape == (0, 3)
