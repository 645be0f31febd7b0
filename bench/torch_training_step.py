"""One PyTorch training step of a gate program through QuantumExecution, against PennyLane.

6 qubits × 4 layers of RY and RZ on every qubit and a CNOT ladder (48 names): forward plus the
parameter-shift backward (97 runs) on the runner's default device, against the same circuit as a
PennyLane default.qubit QNode (torch interface, diff_method="parameter-shift").

    python -P bench/torch_training_step.py

ratio = our time / PennyLane's time; goal ≤ 0.5.
"""

from __future__ import annotations

import argparse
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


    a, b = best_time(ours), best_time(theirs)
    print(f"{'label':<44} {'ours s':>8} {'pennylane s':>12} {'ratio':>7} {'goal':>6}")
    print(f"{'training step, 6 qubits x 4 layers, 48 names':<44} {a:>8.4f} {b:>12.4f} {a / b:>7.3f} {'≤ 0.5':>6}")


if __name__ == "__main__":
    main()
