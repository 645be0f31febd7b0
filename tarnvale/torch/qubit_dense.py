"""A quantum layer in the place of a linear one: the PyTorch `QubitStage` plus an optional bias."""

from __future__ import annotations

from typing import Any

import numpy as np  # noqa: F401  (part of the module's declared imports)
import torch
import torch.nn as nn

from tarnvale._args import check_bool, check_int, check_type
from tarnvale.torch.qubit_stage import QubitStage


class QubitDense(QubitStage):
    """(batch, features) → (batch, 3 · n_qubits), plus `bias` when asked for.

    ``QubitDense(n_qubits, n_layers=2, bias=False)`` holds ``n_layers × n_qubits × 2`` trainable
    angles (``weights``) and takes inputs of any width, for example
    ``nn.Sequential(nn.Linear(2, 3), QubitDense(3), nn.Linear(9, 2))``.

    Encoding: every feature is used as it is given, as a rotation angle in radians; feature k acts
    on qubit k mod n_qubits, the first n_qubits as RY(x_k) and each further round of n_qubits
    features alternately as RX and RY, so every feature moves the output. Then `n_layers` layers of
    trainable RY and RZ on every qubit and a CNOT ladder.

    Output order: ⟨X⟩ of qubits 0..n−1, then ⟨Y⟩ of qubits 0..n−1, then ⟨Z⟩ of qubits 0..n−1
    (plus `bias`), in the module's dtype: float32 by default, float64 after `.to(torch.float64)`.

    Gradients: exact, by the parameter-shift rule (±π/2, difference halved) for the circuit
    weights and for the inputs, so layers before this one train; the bias gets its ordinary
    gradient. Second derivatives are refused (RuntimeError under `create_graph`).

    `backend` and `shots` are settings only: the values are exact expectations computed by the
    engine, never sampled.
    """

    def __init__(self, n_qubits: int, n_layers: int = 2, bias: bool = False, backend: str = "simulator",
                 shots: int = 1024):
        n_qubits = check_int(n_qubits, "n_qubits")
        n_layers = check_int(n_layers, "n_layers")
        check_type(backend, "backend", str)
        shots = check_int(shots, "shots")
        super().__init__(n_qubits=n_qubits, n_layers=n_layers, backend=backend, shots=shots)
        self.use_bias = check_bool(bias)
        self.out_features = n_qubits * 3
        if self.use_bias:
            self.bias = nn.Parameter(torch.zeros(self.out_features), requires_grad=True)
        else:
            self.register_parameter("bias", None)

    def forward(self, inputs: Any) -> torch.Tensor:
        output = super().forward(inputs)
        if self.use_bias:
            output = output + self.bias
        return output
