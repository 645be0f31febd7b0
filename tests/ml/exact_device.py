"""An exact device for gradient tests: its "circuit" is the angle vector itself.

The device computes the exact outcome distribution of a fixed 3-qubit RY/RX/CNOT
circuit in numpy (qubit 0 leftmost), so estimators can be checked against PennyLane
without shot noise. `reference_qnode` is the same circuit in PennyLane.
"""

import asyncio
from functools import reduce

import numpy as np

from tarnvale.backends.device_contract import ExecutionResult

N_QUBITS = 3
N_PARAMS = 5
# Loss weights over the 8 outcomes: ⟨Z0⟩ + 0.5·⟨Z1 Z2⟩ − 0.3·⟨Z2⟩.
_BITS = (np.arange(8)[:, None] >> np.array([2, 1, 0])) & 1
_Z = 1 - 2 * _BITS
WEIGHTS = _Z[:, 0] + 0.5 * _Z[:, 1] * _Z[:, 2] - 0.3 * _Z[:, 2]

_I = np.eye(2)


def _ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def _rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def _on(ops):
    return reduce(np.kron, [ops.get(q, _I) for q in range(N_QUBITS)])


def _cnot(c, t):
    p0, p1, x = np.diag([1, 0]), np.diag([0, 1]), np.array([[0, 1], [1, 0]])
    return _on({c: p0}) + _on({c: p1, t: x})


def exact_probabilities(theta):
    t = np.asarray(theta, dtype=float)
    state = np.zeros(8, complex)
    state[0] = 1
    for m in (_on({0: _ry(t[0]), 1: _rx(t[1]), 2: _ry(t[2])}), _cnot(0, 1), _cnot(1, 2),
              _on({0: _ry(t[3]), 2: _rx(t[4])})):
        state = m @ state
    return np.abs(state) ** 2


def exact_loss(theta):
    return float(WEIGHTS @ exact_probabilities(theta))


def loss_from_result(result):
    return sum(WEIGHTS[int(key, 2)] * p for key, p in result.probabilities.items())


def reference_qnode():
    import pennylane as qml

    dev = qml.device("default.qubit", wires=N_QUBITS)

    @qml.qnode(dev)
    def probs(t):
        qml.RY(t[0], wires=0)
        qml.RX(t[1], wires=1)
        qml.RY(t[2], wires=2)
        qml.CNOT(wires=[0, 1])
        qml.CNOT(wires=[1, 2])
        qml.RY(t[3], wires=0)
        qml.RX(t[4], wires=2)
        return qml.probs(wires=range(N_QUBITS))

    return probs


class ExactDevice:
    """Runs "circuits" (angle vectors) exactly; records every run; can be told to fail."""

    def __init__(self, shots=1000):
        self.shots = shots
        self.runs = []
        self.calls = []
        self.fail_on = None

    async def execute_circuit(self, circuit, shots=None, **kwargs):
        self.calls.append({"shots": shots, **kwargs})
        await asyncio.sleep(0)
        if self.fail_on is not None and len(self.runs) == self.fail_on:
            self.runs.append(np.array(circuit))
            raise RuntimeError("device failure")
        self.runs.append(np.array(circuit))
        p = exact_probabilities(circuit)
        n = self.shots if shots is None else shots
        probabilities = {format(i, "03b"): float(v) for i, v in enumerate(p) if v > 0}
        counts = {k: int(round(v * n)) for k, v in probabilities.items()}
        return ExecutionResult(counts, probabilities, n, {})


class ProductRYDevice:
    """RY(θ_q) on qubit q of |0…0⟩, exact: ⟨Z_q⟩ = cos θ_q, so Σ⟨Z_q⟩ has the gradient −sin θ.

    `counts_only` leaves `probabilities` empty, as a device that reports counts alone does.
    """

    def __init__(self, counts_only=False, shots=100_000):
        self.counts_only = counts_only
        self.shots = shots

    async def execute_circuit(self, circuit, shots=None, **kwargs):
        await asyncio.sleep(0)
        one = np.sin(np.asarray(circuit, dtype=float) / 2) ** 2
        n = len(one)
        bits = (np.arange(2**n)[:, None] >> np.arange(n - 1, -1, -1)) & 1
        p = np.prod(np.where(bits == 1, one, 1 - one), axis=1)
        probabilities = {format(i, f"0{n}b"): float(v) for i, v in enumerate(p) if v > 0}
        counts = {k: round(v * self.shots) for k, v in probabilities.items() if round(v * self.shots)}
        return ExecutionResult(counts, {} if self.counts_only else probabilities, self.shots, {})


def z_sum(result):
    """Σ_q ⟨Z_q⟩ from the result's probabilities, or from its counts when it has none."""
    distribution = result.probabilities or {k: c / result.total_shots for k, c in result.counts.items()}
    return sum(p * sum(1 - 2 * int(b) for b in key) for key, p in distribution.items())


class Layer:
    """A trainable layer for the batch estimators: its circuit is its parameter vector."""

    def __init__(self, parameters):
        self.parameters = parameters

    def build_circuit(self, x):
        return self.parameters.copy()


class Batches:
    """A batch manager that runs every circuit of a batch on one device, together."""

    def __init__(self, device):
        self.device = device

    async def execute_batch(self, circuits, shots=1000, wait_for_results=True):
        return await asyncio.gather(*(self.device.execute_circuit(c, shots=shots) for c in circuits))


def batch_loss(output, target):
    return float(WEIGHTS @ output) - target
