"""PyTorch quantum layer base: exact ⟨X⟩, ⟨Y⟩, ⟨Z⟩ of a trainable circuit, per input row.

Circuit on `n_qubits` qubits for rows of F features: feature k, as it is given, is the angle in
radians of a rotation on qubit k mod n; the first n features are RY(x_k), each further round of n
alternates RX and RY (RY, RX, RY, ...), so that no two rotations about one axis follow each other
on a qubit and every feature moves the state. Then per layer RY and RZ on every qubit and a CNOT
ladder (q → q + 1). Output (batch, 3n): the ⟨X⟩ block, then ⟨Y⟩, then ⟨Z⟩, qubit 0 first in each
(the Keras layer's order), in the module's dtype (float32 unless moved with `.to`).

Gradients are exact, for the weights (layers × qubits × [RY, RZ], uniform in [0, 2π)) and for the
inputs alike: every angle, feature or weight, feeds one rotation, so (f(θ + π/2) − f(θ − π/2)) / 2
is its derivative, and a feature's angle is the feature itself. Every row's shifted angle sets, for
the inputs and the weights, run in the same batched engine calls, which reduce each state to its
read-outs as it is computed, in blocks of rows and, for wide rows, of angles (memory: a bounded
block of angle sets, one state per engine thread and the outputs, whatever the width). Second
derivatives are not available: backward with `create_graph` raises RuntimeError.

Deterministic; `backend` and `shots` are kept as settings only (the engine computes exact values).
Modules copy, pickle and save whole: the engine program is rebuilt from the layer's shape when
needed, never stored.
"""

from __future__ import annotations

import atexit
import functools
from typing import Any

import numpy as np
import torch

from tarnvale import _engine
from tarnvale._args import check_int, check_type
from tarnvale._lowering import EngineProgram
from tarnvale.torch._first_order import refuse_create_graph

_SHIFT = np.pi / 2
# Encoding rounds alternate these axes on each qubit.
_ENCODING_AXES = ("RY", "RX")
# Angle values per engine call in backward (rows × shifted sets × angles), about 32 MB.
_CALL_VALUES = 1 << 22


def _program(n_qubits: int, n_layers: int, width: int) -> EngineProgram:
    """Angles in op order: the `width` features, then the weights in (layer, qubit, [RY, RZ]) order."""
    program = EngineProgram(n_qubits)
    for k in range(width):
        program.add(_ENCODING_AXES[(k // n_qubits) % 2], [k % n_qubits], (0.0,))
    for _ in range(n_layers):
        for q in range(n_qubits):
            program.add("RY", [q], (0.0,))
            program.add("RZ", [q], (0.0,))
        for q in range(n_qubits - 1):
            program.add("CNOT", [q, q + 1])
    return program


@functools.lru_cache(maxsize=64)
def _compiled(n_qubits: int, n_layers: int, width: int) -> "_engine.Program":
    # Kept here, not on a module or an autograd context: modules stay picklable, and a graph that
    # outlives the interpreter's teardown holds no engine object.
    return _program(n_qubits, n_layers, width).compile()


# A graph still alive at exit keeps this module's globals, and so the cache, past the interpreter's
# own clean-up; emptied here, no engine object outlives it.
atexit.register(_compiled.cache_clear)


def _read_outs(shape: tuple[int, int, int], angle_sets: np.ndarray) -> np.ndarray:
    """(sets, 3n) read-outs of the circuit `shape` = (n_qubits, n_layers, width) at each angle set."""
    n_qubits = shape[0]
    if len(angle_sets) == 0:
        return np.zeros((0, 3 * n_qubits))
    values = _engine.param_batch_local_paulis(_compiled(*shape), np.ascontiguousarray(angle_sets, dtype=np.float64))
    return values.reshape(len(angle_sets), 3 * n_qubits)


def _jacobian_products(shape: tuple[int, int, int], angles: np.ndarray, columns: np.ndarray,
                       grad_output: np.ndarray) -> np.ndarray:
    """Σ_o g[b, o] · ∂f_o/∂θ_j at row b's angles, for the angle columns j asked for: (batch, len(columns)).

    The ± shifted sets are made a block of rows and columns at a time (each set a copy of its row
    with one angle moved), so no call holds more than `_CALL_VALUES` values, whatever the batch and
    the width: a wide row is split over its columns.
    """
    batch, m = angles.shape
    c = len(columns)
    out = np.zeros((batch, c))
    if c == 0 or batch == 0:
        return out
    sets_per_call = max(2, _CALL_VALUES // m)
    col_block = min(c, sets_per_call // 2)
    rows = min(batch, max(1, sets_per_call // (2 * col_block)))
    buffer = np.empty(rows * 2 * col_block * m)  # reused by every call
    for start in range(0, batch, rows):
        block = angles[start:start + rows]
        g = grad_output[start:start + rows]
        for first in range(0, c, col_block):
            cols = columns[first:first + col_block]
            picked = np.arange(len(cols))
            sets = buffer[:len(block) * 2 * len(cols) * m].reshape(len(block), 2, len(cols), m)
            sets[...] = block[:, None, None, :]
            sets[:, 0, picked, cols] += _SHIFT
            sets[:, 1, picked, cols] -= _SHIFT
            values = _read_outs(shape, sets.reshape(-1, m)).reshape(len(block), 2, len(cols), -1)
            jacobian = (values[:, 0] - values[:, 1]) / 2.0  # (rows, cols, 3n)
            out[start:start + rows, first:first + len(cols)] = np.einsum("bo,bjo->bj", g, jacobian)
    return out


def _numbers(tensor: torch.Tensor) -> np.ndarray:
    # numpy has no bfloat16 (nor the float8 kinds): every dtype goes through float64, which holds them all.
    return tensor.detach().to(device="cpu", dtype=torch.float64).numpy()


class _Expectations(torch.autograd.Function):
    @staticmethod
    def forward(ctx, weights: torch.Tensor, inputs: torch.Tensor, shape: tuple[int, int, int]) -> torch.Tensor:
        x = _numbers(inputs)
        w = _numbers(weights).ravel()
        angles = np.concatenate([x, np.broadcast_to(w, (len(x), w.size))], axis=1)
        # Plain numbers only on the context (see _compiled).
        ctx.shape, ctx.angles = shape, angles
        ctx.weight_meta = (weights.shape, weights.dtype, weights.device)
        ctx.input_meta = (inputs.dtype, inputs.device)
        return torch.as_tensor(_read_outs(shape, angles), dtype=weights.dtype, device=weights.device)

    @staticmethod
    def backward(ctx, grad_output: torch.Tensor):
        refuse_create_graph("a quantum layer")
        width = ctx.shape[2]
        want_w, want_x = ctx.needs_input_grad[0], ctx.needs_input_grad[1]
        n_weights = ctx.angles.shape[1] - width
        columns = np.concatenate([np.arange(width) if want_x else np.zeros(0, int),
                                  width + np.arange(n_weights) if want_w else np.zeros(0, int)]).astype(int)
        g = _numbers(grad_output)
        products = _jacobian_products(ctx.shape, ctx.angles, columns, g)
        grad_w = grad_x = None
        if want_x:
            dtype, device = ctx.input_meta
            grad_x = torch.as_tensor(products[:, :width], dtype=dtype, device=device)
        if want_w:
            shape, dtype, device = ctx.weight_meta
            first = width if want_x else 0
            grad_w = torch.as_tensor(products[:, first:].sum(axis=0).reshape(shape), dtype=dtype, device=device)
        return grad_w, grad_x, None


class QubitStage(torch.nn.Module):
    """Quantum layer: (batch, features) of any width → (batch, 3 · n_qubits) in the module's dtype.

    ``QubitStage(n_qubits, n_layers=2)`` holds ``weights`` of shape (n_layers, n_qubits, 2) and is
    used as any torch module, e.g. ``nn.Sequential(nn.Linear(2, 3), QubitStage(3), nn.Linear(9, 2))``.
    Its output is in the module's dtype: float32 by default, or the floating dtype ``.to`` gives
    (float64, float16, bfloat16); under CPU autocast the module, and so its output, stays float32.
    The circuit is computed in float64 and rounded once. Feature k is a rotation angle in radians on
    qubit k mod n_qubits (RY, then alternately RX and RY for further rounds); the outputs are ⟨X⟩ of
    qubits 0…n−1, then ⟨Y⟩, then ⟨Z⟩. Gradients are exact (parameter shift) for the weights and the
    inputs, in their own dtypes; second derivatives raise RuntimeError. ``backend`` and ``shots``
    are settings only: values are exact, never sampled. `QubitDense` adds a bias.
    """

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
        _compiled(n_qubits, n_layers, n_qubits)  # bad shapes fail here, not on the first batch

    def forward(self, inputs: Any) -> torch.Tensor:
        if not isinstance(inputs, torch.Tensor):
            inputs = torch.as_tensor(np.asarray(inputs, dtype=np.float64))
        if inputs.ndim != 2:
            raise ValueError(f"inputs must be (batch, features), got shape {tuple(inputs.shape)}")
        shape = (self.n_qubits, self.n_layers, int(inputs.shape[1]))
        return _Expectations.apply(self.weights, inputs, shape)
