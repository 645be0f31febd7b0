import numpy as np
import pytest

from tarnvale.core import GateProgram
from tarnvale.workflows.hybrid_recipes import (
    ClassicalPostprocessor,
    QuantumClassicalHybrid,
    QuantumPreprocessor,
    QubitStage,
    create_hybrid_model,
)


def builder(x, params):
    program = GateProgram(2)
    for q in range(2):
        program.add_gate("RY", [q], parameters={"angle": float(x[q] + params[q])})
    return program


@pytest.mark.parametrize("seed", [0, 7, 123])
def test_stage_draws_from_the_global_generator(seed):
    np.random.seed(seed)
    stage = QubitStage(builder, 2, n_parameters=3)
    assert np.array_equal(stage.parameters, np.random.RandomState(seed).randn(3) * 0.1)


def test_stage_parameters():
    stage = QubitStage(builder, 2.9, 3.7)
    assert (stage.n_qubits, stage.n_parameters, stage.parameters.shape) == (2, 3, (3,))
    seen = []
    stage.circuit_builder = lambda x, p: seen.append(p) or "circuit"
    assert stage(np.zeros(2)) == "circuit" and seen[0] is stage.parameters
    old = stage.parameters.copy()
    with pytest.raises(ValueError, match="^Expected 3 parameters, got 2$"):
        stage.update_parameters(np.zeros(2))
    assert np.array_equal(stage.parameters, old)
    new = np.array([1.0, 2.0, 3.0])
    stage.update_parameters(new)
    new[0] = 9.0
    got = stage.get_parameters()
    got[1] = 9.0
    assert stage.parameters.tolist() == [1.0, 2.0, 3.0]
    empty = QubitStage(builder, 1, 0)
    assert empty.parameters.shape == (0,)
    empty.update_parameters(np.array([]))
    with pytest.raises(TypeError, match=r"^Argument 'n_parameters' has incorrect type \(expected int, got str\)$"):
        QubitStage(builder, 1, "3")


def test_hybrid_chain():
    quantum = lambda x: x * 10
    assert create_hybrid_model(quantum)(3) == 30
    chain = QuantumClassicalHybrid(quantum, lambda x: x + 1, ClassicalPostprocessor(lambda y: -y))
    assert chain(1) == -20
    np.random.seed(1)
    stage = QubitStage(builder, 2, 2)
    received = []
    model = create_hybrid_model(stage, preprocessing=lambda x: np.asarray(x, float),
                                postprocessing=lambda c: received.append(c) or len(c.gates))
    assert model([0.1, 0.2]) == 2 and isinstance(received[0], GateProgram)
    pre = QuantumPreprocessor(lambda d: ("encoded", d), 2)
    assert pre(np.ones(1))[0] == "encoded"

    class Doubled(QuantumClassicalHybrid):
        def forward(self, x):
            return 2 * super().forward(x)

    assert Doubled(quantum)(1) == 20


@pytest.mark.parametrize("values", [[1, 2, 3], (1.0, 2.0, 3.0), np.array([1, 2, 3], dtype=np.int8), [True, 2, 3.0]],
                         ids=["list of ints", "tuple", "int8 array", "mixed list"])
def test_stage_reads_any_real_sequence_as_its_own_float64_array(values):
    stage = QubitStage(builder, 2, 3)
    stage.update_parameters(values)
    assert stage.parameters.dtype == np.float64 and stage.parameters.tolist() == [1.0, 2.0, 3.0]
    assert stage.parameters is not values


@pytest.mark.parametrize("values", [["a", "b", "c"], np.array([1j, 0, 0]), [None, 1.0, 2.0]])
def test_stage_refuses_values_that_are_no_real_numbers_and_keeps_its_parameters(values):
    stage = QubitStage(builder, 2, 3)
    old = stage.parameters.copy()
    with pytest.raises(TypeError, match="^Argument 'new_parameters' has incorrect type"):
        stage.update_parameters(values)
    assert np.array_equal(stage.parameters, old)
