"""The Keras QubitStage: shapes, configuration, event loops, the SPSA gradient and training."""

import asyncio
import copy
import gc
import pickle
import warnings

import numpy as np
import pytest
import tensorflow as tf

import fresh_python
from tarnvale._aio import peek_thread_loop
from tarnvale.runtime import AsyncQuantumExecutor
from tarnvale.tensorflow import QubitStage

pytestmark = pytest.mark.timeout(180)


class RecordingExecutor:
    """Answers features computed from each bound record's angles and data; remembers every run."""

    def __init__(self, n_qubits, n_layers):
        self.names = [f"theta_{l}_{q}_{a}" for l in range(n_layers) for q in range(n_qubits) for a in "yz"]
        self.n_qubits = n_qubits
        self.runs = []

    def features(self, theta, data):
        n = self.n_qubits
        weights = np.arange(1, 3 * n * len(theta) + 1).reshape(3 * n, len(theta)) / (3 * n * len(theta))
        return np.tanh(weights @ theta + np.tile(data[:n], 3))

    async def submit_batch(self, circuits):
        theta = np.array([circuits[0].parameters[name] for name in self.names], dtype=np.float64)
        rows = [self.features(theta, np.asarray(c.parameters["data"])) for c in circuits]
        self.runs.append((theta, np.array(rows, dtype=np.float32)))
        n = self.n_qubits
        return [{"expectations": {b: row[k * n:(k + 1) * n].tolist() for k, b in enumerate("XYZ")}} for row in rows]


@pytest.mark.parametrize("n_layers, weights", [(2, 16), (1, 8)])
def test_shapes_weights_and_dtype(n_layers, weights):
    layer = QubitStage(4, n_layers=n_layers) if n_layers != 1 else QubitStage(4)
    out = layer(np.random.default_rng(0).normal(size=(32, 16)).astype("float32"))
    assert out.shape == (32, 12) and out.dtype == tf.float32
    values = layer.quantum_params.numpy()
    assert values.shape == (weights,) and np.all((values >= 0) & (values < 2 * np.pi))
    assert layer.quantum_extractor.measurement_bases == ["X", "Y", "Z"]
    assert type(layer.quantum_extractor.measurement_bases) is list
    assert isinstance(layer.executor, AsyncQuantumExecutor) and layer.quantum_extractor.executor is layer.executor


def test_symbolic_shape_and_config_round_trip():
    layer = QubitStage(3, n_layers=2.7, backend="simulator", shots=10.5, gradient_method="parameter_shift",
                       spsa_epsilon=1, async_execution=0, name="q")
    config = layer.get_config()
    assert {k: config[k] for k in ("n_qubits", "n_layers", "backend", "shots", "gradient_method", "spsa_epsilon",
                                   "async_execution")} == {
        "n_qubits": 3, "n_layers": 2, "backend": "simulator", "shots": 10, "gradient_method": "parameter_shift",
        "spsa_epsilon": 1.0, "async_execution": False}
    clone = QubitStage.from_config(config)
    assert clone.get_config() == config and clone.quantum_extractor is None
    symbolic = layer(tf.keras.Input(shape=(5,)))
    assert symbolic.shape == (None, 9)
    assert layer.executor is None and isinstance(layer.quantum_extractor.executor, AsyncQuantumExecutor)


@pytest.mark.parametrize("kwargs, name", [({"n_qubits": "2"}, "n_qubits"), ({"n_qubits": 2, "backend": 1}, "backend"),
                                          ({"n_qubits": 2, "gradient_method": None}, "gradient_method")])
def test_constructor_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}'"):
        QubitStage(**kwargs)
    with pytest.raises(TypeError):
        QubitStage(2, spsa_epsilon="0.1")


@pytest.mark.parametrize("epsilon", [0, 0.0, float("nan"), float("inf"), -float("inf")])
def test_an_spsa_step_that_gives_no_derivative_is_refused(epsilon):
    with pytest.raises(ValueError, match="'spsa_epsilon'"):
        QubitStage(2, spsa_epsilon=epsilon)


@pytest.mark.parametrize("async_execution", [True, False])
def test_the_threads_loop_is_left_as_it_was(async_execution):
    layer = QubitStage(2, async_execution=async_execution)
    x = np.ones((2, 3), dtype="float32")
    asyncio.set_event_loop(None)
    layer(x)
    assert peek_thread_loop() is None or not async_execution  # the synchronous road keeps its own loop
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        layer(x)
        assert peek_thread_loop() is loop and not loop.is_closed()
        assert asyncio.get_event_loop() is loop
    finally:
        asyncio.set_event_loop(None)
        loop.close()


class FailingExecutor:
    async def submit_batch(self, circuits):
        raise RuntimeError("device down")


@pytest.mark.parametrize("had_loop", [True, False])
def test_a_failed_run_also_leaves_the_threads_loop_as_it_was(had_loop):
    layer = QubitStage(2)
    x = np.ones((2, 3), dtype="float32")
    layer(x)  # build
    layer.quantum_extractor.executor = FailingExecutor()
    loop = asyncio.new_event_loop() if had_loop else None
    asyncio.set_event_loop(loop)
    try:
        with pytest.raises(Exception, match="device down"):
            layer(x)
        assert peek_thread_loop() is loop
        if had_loop:
            assert not loop.is_closed() and loop.run_until_complete(asyncio.sleep(0, "open")) == "open"
    finally:
        asyncio.set_event_loop(None)
        if loop is not None:
            loop.close()


@pytest.mark.parametrize("gradient_method", ["spsa", "parameter_shift"])
def test_forward_and_spsa_gradient_from_the_runs_seen(gradient_method):
    n, layers, eps = 2, 2, 0.05
    layer = QubitStage(n, n_layers=layers, gradient_method=gradient_method, spsa_epsilon=eps)
    x = np.random.default_rng(1).normal(size=(3, 5)).astype("float32")
    layer(x)  # build
    executor = layer.quantum_extractor.executor = RecordingExecutor(n, layers)
    weights = layer.quantum_params.numpy().astype(np.float64)
    out = layer(x).numpy()
    encoded = layer.quantum_extractor._encode_batch(x)
    expected = np.array([executor.features(weights, row) for row in encoded], dtype=np.float32)
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    np.testing.assert_allclose(executor.runs[-1][0], weights, rtol=1e-6)

    executor.runs.clear()
    c = tf.constant(np.random.default_rng(2).normal(size=(3, 3 * n)).astype("float32"))
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(layer(x) * c)
    (grad,) = tape.gradient(loss, [layer.quantum_params])
    (theta, _), (plus, y_plus), (minus, y_minus) = executor.runs
    step = plus - theta
    np.testing.assert_allclose(np.abs(step), eps, rtol=1e-4)
    np.testing.assert_allclose(minus, theta - step, atol=1e-6)
    delta = np.sign(step)
    total = float(np.sum(c.numpy() * (y_plus - y_minus)))
    np.testing.assert_allclose(grad.numpy(), total / (2 * eps * delta), rtol=1e-4)


@pytest.mark.parametrize("jit_compile", [False, True])
def test_sequential_model_trains(jit_compile):
    tf.keras.utils.set_random_seed(3)
    model = tf.keras.Sequential([tf.keras.Input(shape=(5,)), tf.keras.layers.Dense(4), QubitStage(2),
                                 tf.keras.layers.Dense(1)])
    model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse", jit_compile=jit_compile)
    stage = model.layers[1]
    before = stage.quantum_params.numpy().copy()
    rng = np.random.default_rng(4)
    history = model.fit(rng.normal(size=(8, 5)).astype("float32"), rng.normal(size=(8, 1)).astype("float32"),
                        epochs=2, batch_size=4, verbose=0)
    assert np.all(np.isfinite(history.history["loss"]))
    assert np.abs(stage.quantum_params.numpy() - before).max() > 0


@pytest.fixture(params=["mixed_float16", "mixed_bfloat16"])
def mixed_precision(request):
    tf.keras.mixed_precision.set_global_policy(request.param)
    yield tf.keras.mixed_precision.global_policy().compute_dtype
    tf.keras.mixed_precision.set_global_policy("float32")


ROWS = {
    "large": [0.0, 300.0, 0.0, 0.0],  # its squared norm overflows float16
    "unit": [1.0, 0.0, 0.0, 0.0],
    "small": [1e-5, -3e-6, 2e-5, 0.0],  # its squared norm underflows
    "zero": [0.0, 0.0, 0.0, 0.0],  # what a ReLU before the layer often gives
}


def test_values_under_mixed_precision_are_the_float32_values(mixed_precision):
    x = np.array(list(ROWS.values()), dtype="float32")
    reference = QubitStage(2, n_layers=2, dtype="float32")
    expected = reference(x).numpy()
    layer = QubitStage(2, n_layers=2)
    layer.build((None, 4))
    layer.quantum_params.assign(reference.quantum_params)
    out = layer(x)
    assert out.dtype == mixed_precision
    # One rounding of values in [-1, 1] to the output dtype.
    atol = {"float16": 1e-3, "bfloat16": 4e-3}[mixed_precision]
    np.testing.assert_allclose(out.numpy().astype(np.float32), expected, atol=atol)
    assert np.abs(expected[0] - expected[1]).max() > 0.1  # the large row is not the |00⟩ state


def test_training_under_mixed_precision(mixed_precision):
    tf.keras.utils.set_random_seed(5)
    model = tf.keras.Sequential([tf.keras.Input(shape=(8,)), tf.keras.layers.Dense(4, activation="relu"),
                                 QubitStage(2), tf.keras.layers.Dense(1)])
    model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse")
    stage = model.layers[1]
    before = stage.quantum_params.numpy().copy()
    rng = np.random.default_rng(6)
    x = rng.normal(size=(8, 8)).astype("float32")
    x[:2] = 0.0  # rows of zeros after the ReLU
    x[2:4] *= 500.0  # rows whose norm overflows float16
    history = model.fit(x, rng.normal(size=(8, 1)).astype("float32"), epochs=2, batch_size=4, verbose=0)
    assert np.all(np.isfinite(history.history["loss"]))
    assert stage.quantum_params.dtype == "float32" and np.abs(stage.quantum_params.numpy() - before).max() > 0
    assert stage(x).dtype == mixed_precision


def _saved_and_loaded_elsewhere(model, x, tmp_path):
    """Predictions of the model saved here and loaded in a fresh interpreter, with no custom_objects."""
    model.save(tmp_path / "model.keras")
    np.save(tmp_path / "x.npy", x)
    code = ("import numpy as np, keras\n"
            "import tarnvale.tensorflow\n"
            f"model = keras.models.load_model({str(tmp_path / 'model.keras')!r})\n"
            f"np.save({str(tmp_path / 'out.npy')!r}, model.predict(np.load({str(tmp_path / 'x.npy')!r}), verbose=0))\n")
    result = fresh_python.run(code, timeout=150)
    assert result.returncode == 0, result.stderr
    return np.load(tmp_path / "out.npy")


@pytest.mark.parametrize("copy_of", ["deepcopy of the layer", "pickle of the model", "load_model"])
def test_copies_pickles_and_saved_models_give_the_same_predictions(copy_of, tmp_path):
    tf.keras.utils.set_random_seed(7)
    model = tf.keras.Sequential([tf.keras.Input(shape=(3,)), tf.keras.layers.Dense(4), QubitStage(2, n_layers=2),
                                 tf.keras.layers.Dense(1)])
    x = np.random.default_rng(8).normal(size=(5, 3)).astype("float32")
    expected = model.predict(x, verbose=0)
    if copy_of == "deepcopy of the layer":
        layer = model.layers[1]
        copied = copy.deepcopy(layer)
        assert copied is not layer and copied.get_config() == layer.get_config()
        hidden = model.layers[0](x)
        np.testing.assert_array_equal(copied(hidden).numpy(), layer(hidden).numpy())
        unbuilt = QubitStage(2)
        assert copy.deepcopy(unbuilt).get_config() == unbuilt.get_config()
        return
    if copy_of == "pickle of the model":
        got = pickle.loads(pickle.dumps(model)).predict(x, verbose=0)
    else:
        got = _saved_and_loaded_elsewhere(model, x, tmp_path)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("async_execution", [True, False])
def test_an_eager_call_inside_a_running_event_loop(async_execution, caplog):
    layer, broken = QubitStage(2, async_execution=async_execution), QubitStage(2, async_execution=async_execution)
    x = np.random.default_rng(9).normal(size=(3, 4)).astype("float32")
    broken.build(x.shape)
    broken.quantum_extractor.executor = FailingExecutor()

    async def notebook_cell(stage):
        loop = asyncio.get_running_loop()
        try:
            return stage(x).numpy()
        finally:
            assert asyncio.get_running_loop() is loop and peek_thread_loop() is loop

    # A loop left open on the worker thread would warn when collected.
    with caplog.at_level("ERROR", logger="asyncio"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        got = asyncio.run(notebook_cell(layer))
        with pytest.raises(Exception, match="device down"):
            asyncio.run(notebook_cell(broken))
        gc.collect()
    assert "Task was destroyed" not in caplog.text
    assert not [w for w in caught if "unclosed event loop" in str(w.message)]
    np.testing.assert_array_equal(got, layer(x).numpy())


@pytest.mark.parametrize("async_execution", [True, False])
def test_an_empty_batch(async_execution):
    layer = QubitStage(2, async_execution=async_execution)
    out = layer(np.zeros((0, 6), dtype="float32"))
    assert out.shape == (0, 6) and out.dtype == tf.float32
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(layer(np.zeros((0, 6), dtype="float32")))
    np.testing.assert_array_equal(tape.gradient(loss, layer.quantum_params).numpy(), 0.0)
