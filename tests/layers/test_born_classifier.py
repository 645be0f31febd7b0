"""BornClassifier against numpy."""

import asyncio
import threading

import numpy as np
import pytest

from tarnvale.layers.quantum_core import BornClassifier


def reference(rows, n_qubits, n_classes, params):
    out = []
    for row in rows:
        logits = np.zeros(n_classes)
        for c in range(min(n_classes, len(row))):
            theta = params.get(f"readout_theta_{c % n_qubits}", 0.0)
            logits[c] = row[c] * np.cos(theta) + np.sin(theta)
        e = np.exp(logits - logits.max())
        out.append(e / e.sum())
    return np.array(out)


@pytest.mark.parametrize("n_qubits, n_classes, width", [(2, 4, 6), (2, 3, 2), (3, 5, 12), (1, 2, 1)])
def test_computational_readout(n_qubits, n_classes, width):
    np.random.seed(3)
    expected_angles = 0.1 * np.random.randn(n_qubits)
    np.random.seed(3)
    layer = BornClassifier(n_qubits, n_classes)
    assert layer.readout_params == {f"readout_theta_{q}": expected_angles[q] for q in range(n_qubits)}
    params = {f"readout_theta_{q}": 0.7 * (q + 1) for q in range(n_qubits) if q != n_qubits - 1}
    params["extra"] = 9.0  # ignored; the last qubit's angle is missing and reads as 0
    layer.set_parameters(params)
    rows = np.random.default_rng(width).normal(size=(5, width))
    out = layer(rows)
    assert out.dtype == np.float32 and out.shape == (5, n_classes)
    np.testing.assert_allclose(out, reference(rows, n_qubits, n_classes, params), rtol=1e-6)
    np.testing.assert_allclose(out.sum(axis=1), 1.0, rtol=1e-6)
    params["readout_theta_0"] = 0.0  # held by reference
    np.testing.assert_allclose(layer(rows), reference(rows, n_qubits, n_classes, params), rtol=1e-6)
    # Rows longer than 2^n give the same result as the cut row.
    wide = np.concatenate([rows, np.ones((5, 2 ** n_qubits))], axis=1)
    np.testing.assert_allclose(layer(wide), reference(wide[:, :2 ** n_qubits], n_qubits, n_classes, params),
                               rtol=1e-6)


def test_expectation_readout_and_empty_batches():
    layer = BornClassifier(2, 4, readout_type="expectation")
    x = np.array([[0.5, -0.5], [1.0, 2.0]])
    out = layer(x)
    scores = np.concatenate([x, np.zeros((2, 2))], axis=1)
    np.testing.assert_allclose(out, np.exp(scores) / np.exp(scores).sum(axis=1, keepdims=True))
    assert out.dtype == np.float64
    assert layer(np.zeros((0, 3))).shape == (0, 4)
    layer.readout_type = "computational"
    empty = layer(np.zeros((0, 3)))
    assert empty.shape == (0,) and empty.dtype == np.float32


@pytest.mark.parametrize("make, error, message", [
    (lambda: BornClassifier(4, 17), ValueError, "^Need 5 qubits for 17 classes, got 4$"),
    (lambda: BornClassifier("4", 2), TypeError, "^Argument 'n_qubits'"),
    (lambda: BornClassifier(2, 2, readout_type=None), TypeError, "^Argument 'readout_type'"),
    (lambda: BornClassifier(2, 2).set_parameters([]), TypeError, "^Argument 'params'"),
    (lambda: BornClassifier(2, 2, readout_type="Expectation")(np.ones((1, 2))), ValueError,
     "^Unknown readout type: Expectation$"),
    (lambda: BornClassifier(2, 2)(np.ones(3)), TypeError, None),
])
def test_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_config_and_capacity_edge():
    layer = BornClassifier(4.7, 16.2, unknown=1)
    assert layer.get_config() == {"n_qubits": 4, "n_classes": 16, "readout_type": "computational", "backend": "ionq"}
    assert layer.executor is None


@pytest.mark.asyncio
async def test_sync_call_in_running_loop_is_refused():
    layer = BornClassifier(2, 2)
    loop = asyncio.get_running_loop()
    with pytest.raises(RuntimeError, match="^Cannot use synchronous call in async context"):
        layer(np.ones((1, 2)))
    assert asyncio.get_running_loop() is loop


def test_worker_thread_gets_a_new_loop_left_open_and_current():
    layer = BornClassifier(2, 2)
    seen = {}

    def work():
        seen["out"] = layer(np.ones((1, 2)))
        loop = asyncio.get_event_loop()
        seen["open"] = not loop.is_closed()
        loop.close()

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    assert seen["open"] and seen["out"].shape == (1, 2)
