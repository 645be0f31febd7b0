"""PyTorch quantum layer base: exact ⟨X⟩, ⟨Y⟩, ⟨Z⟩ of a trainable circuit, per input row.

Circuit on `n_qubits` qubits: RY(π · s_q) on qubit q for the first min(F, n) features, s being the
row min-max scaled to [0, 1] (a constant row gives 0), then per layer RY and RZ on every qubit and a
CNOT ladder (q → q + 1). Output: float32 (batch, 3n), the ⟨X⟩ block, then ⟨Y⟩, then ⟨Z⟩, qubit 0
first in each (the Keras layer's order).

Weights are module parameters (layers × qubits × [RY, RZ], uniform in [0, 2π)) with exact
parameter-shift gradients: every weight feeds one rotation, so (f(w + π/2) − f(w − π/2)) / 2 is the
derivative. The inputs get no gradient. All rows, and all shifted weight sets, run in one batched
engine call each. Deterministic; `backend` and `shots` are kept as settings only (the engine
computes exact values).
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch

from tarnvale import _engine
from tarnvale._args import check_int, check_type
from tarnvale._lowering import EngineProgram

_SHIFT = np.pi / 2


def _program(n_qubits: int, n_layers: int) -> EngineProgram:
    program = EngineProgram(n_qubits)
    for q in range(n_qubits):
        program.add("RY", [q], (0.0,))
    for _ in range(n_layers):
        for q in range(n_qubits):
            program.add("RY", [q], (0.0,))
            program.add("RZ", [q], (0.0,))
        for q in range(n_qubits - 1):
            program.add("CNOT", [q, q + 1])
    return program


def _encoding_angles(inputs: np.ndarray, n_qubits: int) -> np.ndarray:
    x = np.asarray(inputs, dtype=np.float64)[:, :n_qubits]
    low, high = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
    span = np.where(high > low, high - low, 1.0)
    angles = np.zeros((x.shape[0], n_qubits))
    angles[:, :x.shape[1]] = np.pi * (x - low) / span
    return angles


class _Expectations(torch.autograd.Function):
    @staticmethod
    def forward(ctx, weights: torch.Tensor, angles: np.ndarray, layer: "QubitStage") -> torch.Tensor:
        w = weights.detach().cpu().numpy().astype(np.float64).ravel()
        ctx.layer, ctx.angles, ctx.weights, ctx.shape = layer, angles, w, weights.shape
        values = layer._run(angles, w[None, :])[:, 0]
        return torch.as_tensor(values.reshape(len(angles), 3 * layer.n_qubits), dtype=weights.dtype)

    @staticmethod
    def backward(ctx, grad_output: torch.Tensor):
        w = ctx.weights
        shifts = np.concatenate([np.eye(w.size), -np.eye(w.size)]) * _SHIFT
        values = ctx.layer._run(ctx.angles, w[None, :] + shifts)  # (batch, 2P, 3n)
        p = w.size
        jacobian = (values[:, :p] - values[:, p:]) / 2.0  # (batch, P, 3n)
        g = grad_output.detach().cpu().numpy().astype(np.float64)
        grad = np.einsum("bj,bkj->k", g, jacobian)
        return torch.as_tensor(grad.reshape(ctx.shape), dtype=grad_output.dtype), None, None


class QubitStage(torch.nn.Module):
    """Quantum layer: (batch, features) of any width → float32 (batch, 3 · n_qubits)."""

    def __init__(self, n_qubits: int, n_layers: int = 2, backend: str = "simulator", shots: int = 1024):
        n_qubits = check_int(n_qubits, "n_qubits")
        n_layers = check_int(n_layers, "n_layers")
        check_type(backend, "backend", str)
        shots = check_int(shots, "shots")
        super().__init__()
        self.n_qubits = n_qubits
        self.n_layers = n_layers
        self.backend = backend
        self.shots = shots
        self.weights = torch.nn.Parameter(torch.rand(n_layers, n_qubits, 2) * (2 * np.pi))
        self._engine_program = _program(n_qubits, n_layers).compile()

    def _run(self, angles: np.ndarray, weight_sets: np.ndarray) -> np.ndarray:
        """Values for every row × weight set in one engine call: (batch, sets, 3n)."""
        batch, sets = angles.shape[0], weight_sets.shape[0]
        if batch == 0:
            return np.zeros((0, sets, 3 * self.n_qubits))
        params = np.concatenate([np.repeat(angles, sets, axis=0), np.tile(weight_sets, (batch, 1))], axis=1)
        states = _engine.simulate_param_batch(self._engine_program, np.ascontiguousarray(params))
        xyz = _engine.local_pauli_expectations(states)  # (batch·sets, 3, n)
        return xyz.reshape(batch, sets, 3 * self.n_qubits)

    def forward(self, inputs: Any) -> torch.Tensor:
        x = inputs.detach().cpu().numpy() if isinstance(inputs, torch.Tensor) else np.asarray(inputs)
        if x.ndim != 2:
            raise ValueError(f"inputs must be (batch, features), got shape {tuple(x.shape)}")
        return _Expectations.apply(self.weights, _encoding_angles(x, self.n_qubits), self)
