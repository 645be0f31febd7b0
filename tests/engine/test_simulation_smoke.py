import numpy as np
import pytest

from tarnvale._lowering import EngineProgram, lower_ops


def test_bell_state_and_counts():
    bell = lower_ops(2, [("H", [0]), ("CNOT", [0, 1])])
    np.testing.assert_allclose(bell.state(), np.array([1, 0, 0, 1]) / np.sqrt(2), atol=1e-14)
    counts = bell.sample_counts(10_000, seed=3)
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == 10_000
    assert counts == bell.sample_counts(10_000, seed=3)


def test_bad_qubit_is_value_error():
    with pytest.raises(ValueError, match="out of range"):
        EngineProgram(2).add("H", [5]).compile()
