"""InputNormalizer and OutputScaler."""

import warnings

import numpy as np
import pytest

from tarnvale.layers.classical_minimal import InputNormalizer, OutputScaler


@pytest.mark.parametrize("normalization, x, target, expected", [
    ("l2", [[3.0, 4.0]], 2, [[3 / (5 + 1e-8), 4 / (5 + 1e-8)]]),
    ("l1", [[1.0, -3.0]], 2, [[1 / (4 + 1e-8), -3 / (4 + 1e-8)]]),
    ("l2", [[0.0, 0.0]], 2, [[0.0, 0.0]]),
    ("l1", [[0.0, 0.0, 0.0]], 4, [[0.0, 0.0, 0.0, 0.5]]),
    ("none", [[1.0, 2.0, 3.0, 4.0, 5.0]], 4, [[1.0, 2.0, 3.0, 4.0]]),
    ("none", [[1.0, 2.0]], 0, np.zeros((1, 0))),
])
def test_normalizer_values(normalization, x, target, expected):
    layer = InputNormalizer(target, normalization=normalization, padding_value=0.5)
    np.testing.assert_allclose(layer(np.array(x)), expected)
    assert layer(np.array(x)).shape == (1, target)


# An integer input padded with 0.5 held 0 there: the padding took the integer type.
@pytest.mark.parametrize("x, expected, dtype", [
    (np.array([[1, 2, 3]]), [[1, 2, 3, 0.5]], np.float64),
    (np.array([[True, False]]), [[1, 0, 0.5, 0.5]], np.float64),
    (np.array([[1, 2]], dtype=np.float32), [[1, 2, 0.5, 0.5]], np.float32),
])
def test_normalizer_pads_in_float(x, expected, dtype):
    out = InputNormalizer(4, "none", padding_value=0.5)(x)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, expected)


def test_normalizer_warning_identity_config_and_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        InputNormalizer(256)
        InputNormalizer(0)
    with pytest.warns(UserWarning, match=r"^target_dim=100 is not a power of 2\. This may not align with qubit "
                                         r"requirements\.$"):
        InputNormalizer(100)
    x = np.ones((2, 4))
    assert InputNormalizer(4, "none")(x) is x
    assert InputNormalizer(128).get_config() == {"target_dim": 128, "normalization": "l2", "padding_value": 0.0}
    with pytest.raises(ValueError, match="^Unknown normalization: L2$"):
        InputNormalizer(4, "L2")(x)
    with pytest.raises(TypeError):
        InputNormalizer(4)(x, training=False)
    with pytest.raises(TypeError, match="^Argument 'padding_value'"):
        InputNormalizer(4, padding_value="0")


@pytest.mark.parametrize("scaling, x, expected", [
    ("expectation", [[-1.0, 0.0, 1.0, 3.0]], [[0.0, 0.5, 1.0, 2.0]]),
    ("probability", [[-0.2, 1.3, 0.4]], [[0.0, 1.0, 0.4]]),
])
def test_scaler_modes(scaling, x, expected):
    np.testing.assert_allclose(OutputScaler(scaling=scaling)(np.array(x)), expected)


def test_scaler_projection_is_drawn_once_from_the_seeded_stream():
    np.random.seed(2)
    expected = np.random.randn(6, 10) * np.sqrt(2 / 16)
    np.random.seed(2)
    layer = OutputScaler(output_dim=10.9)
    assert layer.get_weights() is None and layer.output_dim == 10
    x = np.random.default_rng(0).uniform(-1, 1, size=(3, 6))
    out = layer(x)
    np.testing.assert_allclose(layer.get_weights(), expected)
    np.testing.assert_allclose(out, ((x + 1) / 2) @ expected)
    with pytest.raises(ValueError):
        layer(np.ones((1, 7)))
    assert layer.get_weights().shape == (6, 10)


def test_scaler_weights_and_errors():
    x = np.ones((2, 3))
    assert OutputScaler(scaling="none")(x) is x
    layer = OutputScaler(output_dim=2)
    weights = np.ones((3, 2))
    state = np.random.get_state()[1].copy()
    layer.set_weights(weights)
    assert layer.get_weights() is weights
    np.testing.assert_allclose(layer(x), np.full((2, 2), 3.0))
    assert np.array_equal(np.random.get_state()[1], state)
    with pytest.raises(ValueError, match=r"^Expected weights shape \(\*, 2\), got \(8, 5\)$"):
        layer.set_weights(np.ones((8, 5)))
    assert layer.get_weights() is weights
    with pytest.raises(ValueError, match="^Cannot set weights when output_dim is None$"):
        OutputScaler().set_weights(weights)
    with pytest.raises(ValueError, match="^Unknown scaling: Expectation$"):
        OutputScaler(scaling="Expectation")(x)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        OutputScaler(output_dim=0)(np.ones((1, 0)))
    with pytest.raises(TypeError, match="^Argument 'output_dim'"):
        OutputScaler(output_dim="3")
    assert OutputScaler().get_config() == {"output_dim": None, "scaling": "expectation"}
