"""Keras layer of quantum features: the PQC feature extractor with an SPSA weight gradient.

The forward pass leaves the graph through a stateful numpy function, so TensorFlow keeps the three
runs of a training step (θ, θ + εΔ, θ − εΔ) in that order. XLA cannot compile a numpy function:
`supports_jit` is False, so Keras falls back to plain execution under `jit_compile=True`.

Gradients: the weights get the single-sample SPSA estimate L / (2εΔ) whatever `gradient_method`
says; the inputs get none, so a trainable layer placed before this one receives no gradient
through it.

Precision: the inputs, the weights and their gradient are float32 under any Keras dtype policy (a
float16 copy could not carry a perturbation of 0.01 on angles up to 2π, and rows scaled to unit norm
in float16 overflow or divide by zero); the output is cast to the layer's compute dtype. An empty
batch gives a (0, 3n) output without running a circuit.

Event loops: each run makes its own loop on the thread that evaluates the numpy function (with
`async_execution=False`, it uses that thread's loop). An eager call from a thread whose loop is
running (a notebook cell, an async application) cannot run a second loop there, so that run goes to
a worker thread while the caller waits, whichever the setting.
"""

from __future__ import annotations

import asyncio
import math
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import tensorflow as tf

from tarnvale._aio import in_running_loop, peek_thread_loop
from tarnvale._args import check_bool, check_finite, check_int, check_type
from tarnvale.layers.quantum_core import PqcDenseStage
from tarnvale.runtime import AsyncQuantumExecutor


def _on_a_worker_thread(run: Any, *args: Any) -> Any:
    """run(*args) on a thread of its own, closing any event loop the run leaves set there."""
    def job() -> Any:
        try:
            return run(*args)
        finally:
            loop = peek_thread_loop()
            if loop is not None:
                asyncio.set_event_loop(None)
                loop.close()

    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="tarnvale-qubit-stage") as worker:
        return worker.submit(job).result()


@tf.keras.utils.register_keras_serializable(package="tarnvale")
class QubitStage(tf.keras.layers.Layer):
    """Per-qubit ⟨X⟩, ⟨Y⟩, ⟨Z⟩ blocks of a trainable circuit, for any input width.

    ``QubitStage(n_qubits, n_layers=1)`` maps float inputs (batch, features) to
    (batch, 3·n_qubits) in the layer's compute dtype (float32 unless a mixed policy says otherwise): the ⟨X⟩ of qubits 0…n−1, then their ⟨Y⟩, then their ⟨Z⟩, each in [−1, 1].
    Each row is scaled to unit norm, padded with zeros or cut to 2^n_qubits values and loaded as
    the amplitudes of the state; then ``n_layers`` layers of RY and RZ on every qubit (weights in
    radians, 2·n_qubits·n_layers of them, uniform in [0, 2π)) and CNOTs on every pair. Values are
    exact, computed on the engine through the runtime's simulator client, which adds 10 ms of
    simulated latency per circuit (one circuit per row). Training: the weights get an SPSA
    estimate (two more runs per step, step ``spsa_epsilon``) whatever ``gradient_method`` says;
    the inputs get no gradient. Not XLA-compilable (``supports_jit`` is False). Use it as any Keras
    layer: ``keras.Sequential([keras.Input((4,)), QubitStage(2), keras.layers.Dense(1)])``.
    """

    def __init__(self, n_qubits: int, n_layers: int = 1, backend: str = "simulator", shots: int = 1024,
                 gradient_method: str = "spsa", spsa_epsilon: float = 0.01, async_execution: bool = True,
                 **kwargs: Any):
        super().__init__(**kwargs)
        self.supports_jit = False  # the base layer sets True on the instance
        self.n_qubits = check_int(n_qubits, "n_qubits")
        self.n_layers = check_int(n_layers, "n_layers")
        self.backend_name = check_type(backend, "backend", str)
        self.shots = check_int(shots, "shots")
        self.gradient_method = check_type(gradient_method, "gradient_method", str)
        # The estimate divides by the step: 0, NaN or inf gives gradients that look like numbers and are not.
        self.spsa_epsilon = check_finite(spsa_epsilon, "spsa_epsilon", nonzero=True)
        self.async_execution = check_bool(async_execution)
        self.quantum_extractor = None
        self.executor = None
        # Runs share the extractor's weights: one run at a time from set_parameters to bound circuits.
        self._bind_lock = threading.Lock()

    @property
    def input_dtype(self) -> str:
        # Rows are scaled to unit norm: in float16 a norm above about 256 overflows and a small or
        # all-zero row divides by zero, so inputs arrive in at least float32 under any policy.
        dtype = self.compute_dtype
        return "float32" if dtype in ("float16", "bfloat16") else dtype

    def build(self, input_shape: Any) -> None:
        self.quantum_extractor = PqcDenseStage(n_qubits=self.n_qubits, depth=self.n_layers, entanglement="full",
                                               measurement_bases=["X", "Y", "Z"], backend=self.backend_name)
        self.output_dim = self.n_qubits * 3
        if self.async_execution:
            self.executor = AsyncQuantumExecutor(backend=self.backend_name, max_concurrent=10)
            self.quantum_extractor.executor = self.executor
        self.quantum_params = self.add_weight(
            name="quantum_params", shape=(self.quantum_extractor.n_parameters,),
            initializer=tf.keras.initializers.RandomUniform(minval=0.0, maxval=2 * math.pi), trainable=True,
            dtype="float32", autocast=False)
        super().build(input_shape)

    def call(self, inputs: Any, training: Any = None) -> tf.Tensor:
        @tf.custom_gradient
        def quantum_forward(x, params):
            output = self._forward_pass(x, params)

            def grad_fn(dy, variables=None):
                return None, self._spsa_gradient(x, params, dy)

            return output, grad_fn

        # A Keras 3 variable read inside the custom-gradient function would need a gradient of its
        # own; as a tensor input its gradient is grad_fn's second entry. The weights and their
        # gradient stay float32 under any precision policy; only the output takes the layer's dtype.
        params = tf.cast(tf.convert_to_tensor(self.quantum_params), tf.float32)
        return tf.cast(quantum_forward(inputs, params), self.compute_dtype)

    def _forward_pass(self, inputs: Any, params: Any) -> tf.Tensor:
        def _numpy_forward(x_np: np.ndarray, params_np: np.ndarray) -> np.ndarray:
            if len(x_np) == 0:
                return np.zeros((0, self.output_dim), dtype=np.float32)
            run = self._run_on_own_loop if self.async_execution else self._run_on_threads_loop
            if in_running_loop():
                # An eager call from a notebook cell or an async application: this thread's loop is
                # busy running the caller, so the run's loop goes to a worker thread meanwhile.
                return _on_a_worker_thread(run, x_np, params_np)
            return run(x_np, params_np)

        output = tf.numpy_function(_numpy_forward, [inputs, params], tf.float32)
        output.set_shape([inputs.shape[0], self.output_dim])
        return output

    def _run_on_threads_loop(self, x_np: np.ndarray, params_np: np.ndarray) -> np.ndarray:
        """One run of the extractor's synchronous call, on the thread's loop (made when it has none)."""
        extractor = self.quantum_extractor
        with self._bind_lock:
            extractor.set_parameters(params_np)
            return np.asarray(extractor(x_np)).astype(np.float32)

    def _run_on_own_loop(self, x_np: np.ndarray, params_np: np.ndarray) -> np.ndarray:
        """One run of the extractor on a new event loop, set as the thread's loop while it runs."""
        extractor = self.quantum_extractor
        previous = peek_thread_loop()
        loop = asyncio.new_event_loop()
        try:
            asyncio.set_event_loop(loop)
            with self._bind_lock:
                extractor.set_parameters(params_np)
                task = loop.create_task(extractor.call_async(x_np))
                # The task's first step encodes and binds every row before its first await.
                loop.run_until_complete(asyncio.sleep(0))
            return loop.run_until_complete(task).astype(np.float32)
        finally:
            loop.close()
            asyncio.set_event_loop(previous)

    def _spsa_gradient(self, inputs: Any, params: Any, dy: Any) -> tf.Tensor:
        epsilon = self.spsa_epsilon
        u = tf.random.uniform(tf.shape(params), minval=0.0, maxval=1.0, dtype=tf.float32)
        delta = tf.where(u < 0.5, tf.constant(-1.0, tf.float32), tf.constant(1.0, tf.float32))
        y_plus = self._forward_pass(inputs, params + epsilon * delta)
        y_minus = self._forward_pass(inputs, params - epsilon * delta)
        difference = tf.reduce_sum(dy * (y_plus - y_minus))
        return difference / (2.0 * epsilon * delta)

    def get_config(self) -> dict:
        config = super().get_config()
        config.update({"n_qubits": self.n_qubits, "n_layers": self.n_layers, "backend": self.backend_name,
                       "shots": self.shots, "gradient_method": self.gradient_method,
                       "spsa_epsilon": self.spsa_epsilon, "async_execution": self.async_execution})
        return config
