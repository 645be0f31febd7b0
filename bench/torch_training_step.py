"""One PyTorch training step of a gate program through QuantumExecution, against PennyLane.

6 qubits × 4 layers of RY and RZ on every qubit and a CNOT ladder (48 names): forward plus the
parameter-shift backward (97 runs) on the runner's default device, against the same circuit as a
PennyLane default.qubit QNode (torch interface, diff_method="parameter-shift").

    python -P bench/torch_training_step.py [--repeat 3]

ratio = our time / PennyLane's time; goal ≤ 0.5.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pennylane as qml
import torch

from tarnvale.core import GateProgram, GateType
from tarnvale.torch import PyTorchAutogradRunner, QuantumExecution

N, LAYERS = 6, 4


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


def qnode():
    dev = qml.device("default.qubit", wires=N)

    @qml.qnode(dev, interface="torch", diff_method="parameter-shift")
    def circuit(theta):
        k = 0
        for _ in range(LAYERS):
            for q in range(N):
                qml.RY(theta[k], wires=q)
                qml.RZ(theta[k + 1], wires=q)
                k += 2
            for q in range(N - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(qml.PauliZ(q)) for q in range(N)]

    return circuit


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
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

    def best(fn):
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return min(times)

    a, b = best(ours), best(theirs)
    print(f"{'label':<44} {'ours s':>8} {'pennylane s':>12} {'ratio':>7} {'goal':>6}")
    print(f"{'training step, 6 qubits x 4 layers, 48 names':<44} {a:>8.4f} {b:>12.4f} {a / b:>7.3f} {'≤ 0.5':>6}")


if __name__ == "__main__":
    main()
