"""One PyTorch training step through our quantum layers, against PennyLane.

6 qubits × 4 layers of RY and RZ on every qubit and a CNOT ladder (48 weights).

- QuantumExecution: forward plus the parameter-shift backward (97 runs) of the gate program on the
  runner's default device, against the same circuit as a PennyLane default.qubit QNode (torch
  interface, diff_method="parameter-shift"); goal ≤ 0.5.
- QubitDense: Linear(6, 6) → QubitDense(6, 4) on a batch of 32 rows, inputs requiring gradient,
  one step (forward, backward, Adam step), against the same model with the circuit as a PennyLane
  TorchLayer (RY(x_k) on wire k, ⟨X⟩, ⟨Y⟩, ⟨Z⟩ of every wire) on lightning.qubit with
  diff_method="adjoint" (goal ≤ 1.0) and on default.qubit with diff_method="parameter-shift"
  (goal ≤ 0.5).

    python -P bench/torch_training_step.py

ratio = our time / PennyLane's time.
"""

from __future__ import annotations

import argparse
import copy
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402
import pennylane as qml
import torch

from tarnvale.core import GateProgram, GateType
from tarnvale.torch import PyTorchAutogradRunner, QuantumExecution, QubitDense

N, LAYERS, BATCH = 6, 4, 32


def program() -> tuple[GateProgram, list[str]]:
    p, names = GateProgram(N), []
    for layer in range(LAYERS):
        for q in range(N):
            for kind in (GateType.RY, GateType.RZ):
                name = f"{kind.value.lower()}_{layer}_{q}"
                p.add_gate(kind, q, parameters={"angle": name})
                names.append(name)
        for q in range(N - 1):
            p.add_gate(GateType.CNOT, [q, q + 1])
    return p, names


def ansatz(weights) -> None:
    """The trainable layers on PennyLane wires: weights[layer, q] = (RY, RZ) angles."""
    for layer in range(LAYERS):
        for q in range(N):
            qml.RY(weights[layer, q, 0], wires=q)
            qml.RZ(weights[layer, q, 1], wires=q)
        for q in range(N - 1):
            qml.CNOT(wires=[q, q + 1])


def qnode():
    dev = qml.device("default.qubit", wires=N)

    @qml.qnode(dev, interface="torch", diff_method="parameter-shift")
    def circuit(theta):
        ansatz(theta.reshape(LAYERS, N, 2))  # the names' order: layer, qubit, (RY, RZ)
        return [qml.expval(qml.PauliZ(q)) for q in range(N)]

    return circuit


def main() -> None:
    argparse.ArgumentParser(description=__doc__).parse_args()
    circuit, names = program()
    runner = PyTorchAutogradRunner()
    node = qnode()
    theta0 = np.random.default_rng(0).uniform(-np.pi, np.pi, size=len(names))
    weights = torch.linspace(0.5, 1.5, N)

    def ours():
        params = torch.tensor(theta0, dtype=torch.float32, requires_grad=True)
        (QuantumExecution.apply(circuit, params, runner, names) * weights).sum().backward()
        runner.clear_cache()
        return params.grad

    def theirs():
        params = torch.tensor(theta0, dtype=torch.float64, requires_grad=True)
        (torch.stack(node(params)) * weights.double()).sum().backward()
        return params.grad

    assert np.allclose(ours().numpy(), theirs().numpy(), atol=1e-4)

    rows = [("QuantumExecution step, 48 names", "default.qubit parameter-shift", best_time(ours),
             best_time(theirs), "≤ 0.5")]
    rows += layer_rows()
    print(f"{'label':<46} {'peer':<32} {'ours s':>8} {'peer s':>8} {'ratio':>7} {'goal':>6}")
    for label, peer, a, b, goal in rows:
        print(f"{label:<46} {peer:<32} {a:>8.4f} {b:>8.4f} {a / b:>7.3f} {goal:>6}")


def layer_qnode(device: str, diff_method: str):
    @qml.qnode(qml.device(device, wires=N), interface="torch", diff_method=diff_method)
    def circuit(inputs, weights):
        for q in range(N):
            qml.RY(inputs[..., q], wires=q)
        ansatz(weights)
        return [qml.expval(p(q)) for p in (qml.PauliX, qml.PauliY, qml.PauliZ) for q in range(N)]

    return qml.qnn.TorchLayer(circuit, {"weights": (LAYERS, N, 2)})


class RowByRow(torch.nn.Module):
    """A TorchLayer run one row at a time: PennyLane's parameter-shift transform refuses trainable
    broadcast inputs."""

    def __init__(self, layer: torch.nn.Module):
        super().__init__()
        self.layer = layer
        self.weights = layer.weights

    def forward(self, inputs: torch.Tensor) -> torch.Tensor:
        return torch.stack([self.layer(row) for row in inputs])


def layer_rows() -> list[tuple[str, str, float, float, str]]:
    """One training step of Linear → quantum layer at batch 32, ours against each PennyLane road."""
    rng = np.random.default_rng(1)
    x = torch.tensor(rng.uniform(-1, 1, size=(BATCH, N)), dtype=torch.float64)
    target = torch.tensor(rng.uniform(-1, 1, size=(BATCH, 3 * N)), dtype=torch.float64)
    weights = torch.tensor(rng.uniform(0, 2 * np.pi, size=(LAYERS, N, 2)), dtype=torch.float64)

    def model(quantum: torch.nn.Module) -> torch.nn.Module:
        torch.manual_seed(0)
        pre = torch.nn.Linear(N, N).double()
        with torch.no_grad():
            quantum.weights.copy_(weights)
        return torch.nn.Sequential(pre, quantum)

    def stepper(net: torch.nn.Module):
        optimizer = torch.optim.Adam(net.parameters(), lr=0.01)
        inputs = x.clone().requires_grad_(True)

        def step():
            optimizer.zero_grad()
            loss = torch.nn.functional.mse_loss(net(inputs), target)
            loss.backward()
            optimizer.step()
            return inputs.grad

        return step

    ours = model(QubitDense(N, LAYERS).double())
    peers = {"lightning.qubit adjoint": (model(layer_qnode("lightning.qubit", "adjoint")), "≤ 1.0"),
             "default.qubit parameter-shift": (model(RowByRow(layer_qnode("default.qubit", "parameter-shift"))),
                                               "≤ 0.5")}
    ours_grad = stepper(copy.deepcopy(ours))()
    for net, _ in peers.values():
        np.testing.assert_allclose(stepper(copy.deepcopy(net))().numpy(), ours_grad.numpy(), atol=1e-8)
    ours_time = best_time(stepper(ours))
    label = f"QubitDense step, batch {BATCH}, inputs with grad"
    return [(label, peer, ours_time, best_time(stepper(net)), goal) for peer, (net, goal) in peers.items()]


if __name__ == "__main__":
    main()
