import asyncio
import logging

import numpy as np
import pytest

from ml.exact_device import (N_PARAMS, WEIGHTS, ExactDevice, ProductRYDevice, exact_loss, loss_from_result,
                             reference_qnode, z_sum)
from tarnvale.backends.device_contract import ExecutionResult
from tarnvale.ml.shift_rule_engine import FiniteDifferenceGradient, NaturalShiftRuleEngine, QuantumShiftRuleEngine

LOGGER = "tarnvale.ml.shift_rule_engine"
THETA = np.array([0.3, -0.7, 1.1, 0.4, 2.0])


def identity(params):
    return params.copy()


def run(coro):
    return asyncio.run(coro)


@pytest.fixture(scope="module")
def pennylane_reference():
    """Gradient, Hessian diagonal and classical Fisher information at THETA from PennyLane's default.qubit."""
    import pennylane as qml
    from pennylane import numpy as pnp

    qnode = reference_qnode()
    weights = pnp.array(WEIGHTS, requires_grad=False)

    def loss(t):
        return pnp.dot(weights, qnode(t))

    theta = pnp.array(THETA, requires_grad=True)
    return {
        "gradient": np.array(qml.grad(loss)(theta)),
        "hessian": np.diag(np.array(qml.jacobian(qml.grad(loss))(theta))),
        "fisher": np.array(qml.gradients.classical_fisher(qnode)(theta)),
    }


@pytest.mark.parametrize("shift", [np.pi / 2, np.pi / 3, 2.5])
def test_gradient_equals_pennylane_at_any_shift(pennylane_reference, shift):
    device = ExactDevice()
    result = run(QuantumShiftRuleEngine(device, shift).compute_gradients(identity, loss_from_result, THETA))
    np.testing.assert_allclose(result.gradients, pennylane_reference["gradient"], atol=1e-10)
    assert result.function_value == pytest.approx(exact_loss(THETA), abs=1e-12)
    assert result.n_circuit_executions == 2 * N_PARAMS + 1
    # The unshifted run comes last; each parameter's plus run precedes its minus run.
    np.testing.assert_array_equal(device.runs[-1], THETA)
    assert device.calls[0] == {"shots": None}


def test_hessian_diagonal_is_central_difference_of_exact_derivatives(pennylane_reference):
    device = ExactDevice()
    hessian = run(QuantumShiftRuleEngine(device, np.pi / 3).compute_hessian_diagonal(identity, loss_from_result,
                                                                                     THETA))
    np.testing.assert_allclose(hessian, pennylane_reference["hessian"] * np.sin(0.01) / 0.01, atol=1e-10)
    assert len(device.runs) == 4 * N_PARAMS
    assert not any(np.array_equal(r, THETA) for r in device.runs)


def test_natural_gradient_uses_the_classical_fisher_information(pennylane_reference):
    device = ExactDevice()
    result = run(NaturalShiftRuleEngine(device).compute_natural_gradients(identity, loss_from_result, THETA))
    fisher = pennylane_reference["fisher"] + 1e-8 * np.eye(N_PARAMS)
    np.testing.assert_allclose(result.gradients, np.linalg.solve(fisher, pennylane_reference["gradient"]),
                               rtol=1e-6, atol=1e-6)
    # The gradient pass and the Fisher runs are both counted.
    assert result.n_circuit_executions == len(device.runs) == 2 * (2 * N_PARAMS + 1)
    assert result.function_value == pytest.approx(exact_loss(THETA))
    element = run(NaturalShiftRuleEngine(device)._compute_parameter_overlap(identity, THETA, 1.9, 3))
    assert element == pytest.approx(pennylane_reference["fisher"][1, 3], abs=1e-10)


def test_singular_fisher_falls_back_to_the_standard_gradient(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)

    def ignores_last(params):  # the last parameter has no effect: a zero row and column
        return np.array([params[0], params[1], 0.0, 0.0, 0.0])

    device = ExactDevice()
    result = run(NaturalShiftRuleEngine(device, regularization=0).compute_natural_gradients(
        ignores_last, loss_from_result, np.array([0.4, 0.9, 0.2])))
    standard = run(QuantumShiftRuleEngine(device).compute_gradients(ignores_last, loss_from_result,
                                                                    np.array([0.4, 0.9, 0.2])))
    np.testing.assert_allclose(result.gradients, standard.gradients)
    assert [r.getMessage() for r in caplog.records] == ["Fisher matrix singular, using standard gradients"]


class BareDevice(ProductRYDevice):
    """Results with neither probabilities nor counts."""

    async def execute_circuit(self, circuit, shots=None, **kwargs):
        result = await super().execute_circuit(circuit, shots, **kwargs)
        self.last = result
        return ExecutionResult({}, {}, 0, {})


def with_counts(device):
    """The loss reads the distribution from the last full result, as a device's own loss would."""
    return lambda result: z_sum(getattr(device, "last", result))


# Results with counts but no probabilities gave an all-zero Fisher matrix and g / λ, ~10⁸ × g.
@pytest.mark.parametrize("device, warning", [
    (ProductRYDevice(counts_only=True), []),
    (BareDevice(), ["Results carry neither probabilities nor counts, using standard gradients"]),
], ids=["counts only", "neither"])
def test_natural_gradient_reads_probabilities_from_counts(caplog, device, warning):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    theta = np.array([0.5, 1.0, 2.2])
    result = run(NaturalShiftRuleEngine(device).compute_natural_gradients(identity, with_counts(device), theta))
    # RY rotations of separate qubits: the Fisher matrix is the identity.
    np.testing.assert_allclose(result.gradients, -np.sin(theta), rtol=2e-3)
    assert [r.getMessage() for r in caplog.records] == warning
    assert result.n_circuit_executions == 2 * (2 * len(theta) + 1)


def test_fisher_matrix_of_results_without_a_distribution_is_refused():
    with pytest.raises(ValueError, match="^Results carry neither probabilities nor counts$"):
        run(NaturalShiftRuleEngine(BareDevice())._compute_fisher_matrix(identity, [0.5, 1.0]))


@pytest.mark.parametrize("frozen, zero_entries, runs", [
    ([1], [1], 2 * 4 + 1),
    ({1}, [1], 2 * 4 + 1),
    ([7], [], 2 * 5 + 1),
    (set(), [], 2 * 5 + 1),
    ([0, 1, 2, 3, 4], [0, 1, 2, 3, 4], 1),
])
def test_frozen_indices(caplog, frozen, zero_entries, runs):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    device = ExactDevice()
    result = run(QuantumShiftRuleEngine(device).compute_gradients(identity, loss_from_result, THETA,
                                                                  frozen_indices=frozen))
    assert np.all(result.gradients[zero_entries] == 0)
    assert result.n_circuit_executions == len(device.runs) == runs
    message = caplog.records[-1].getMessage()
    assert message.startswith(f"Computed {(runs - 1) // 2} gradients with {runs} circuit executions in ")


def test_empty_parameters_make_one_run():
    device = ExactDevice()
    result = run(QuantumShiftRuleEngine(device).compute_gradients(lambda p: THETA, loss_from_result, np.array([])))
    assert result.gradients.size == 0 and result.n_circuit_executions == 1


@pytest.mark.parametrize("batch_size, runs, max_nonzero", [(4, 9, 4), (5, 11, 5), (9, 11, 5), (0, 1, 0),
                                                            (2.8, 5, 2)])
def test_stochastic_subset(batch_size, runs, max_nonzero):
    device = ExactDevice()
    np.random.seed(3)
    drawn = np.random.choice(N_PARAMS, size=min(int(batch_size), N_PARAMS), replace=False)
    np.random.seed(3)
    result = run(QuantumShiftRuleEngine(device).compute_gradient_stochastic(identity, loss_from_result, THETA,
                                                                            batch_size=batch_size))
    assert result.n_circuit_executions == len(device.runs) == runs
    assert np.count_nonzero(result.gradients) <= max_nonzero
    assert set(np.flatnonzero(result.gradients)) <= set(drawn)
    # Subset draws go one at a time, in the order drawn.
    shifted = [int(np.flatnonzero(r != THETA)[0]) for r in device.runs[:-1:2]]
    assert shifted == list(drawn)


@pytest.mark.parametrize("shift", [0.0, np.pi, -np.pi, 2 * np.pi])
def test_shift_without_sine_is_refused(shift):
    with pytest.raises(ValueError, match="shift_amount"):
        QuantumShiftRuleEngine(ExactDevice(), shift)


@pytest.mark.parametrize("call", [
    lambda e: e.compute_gradients(identity, loss_from_result, THETA, frozen_indices=(1,)),
    lambda e: e.compute_gradient_stochastic(identity, loss_from_result, THETA, batch_size="4"),
    lambda e: e._compute_single_gradient(identity, loss_from_result, THETA, "0"),
])
def test_argument_types_fail_on_the_call(call):
    device = ExactDevice()
    with pytest.raises(TypeError):
        call(QuantumShiftRuleEngine(device))
    assert device.runs == []


def test_a_failing_run_ends_the_gradient():
    device = ExactDevice()
    device.fail_on = 3
    with pytest.raises(RuntimeError, match="device failure"):
        run(QuantumShiftRuleEngine(device).compute_gradients(identity, loss_from_result, THETA))
    assert not any(np.array_equal(r, THETA) for r in device.runs)  # the unshifted run is never made


def test_forward_differences():
    device = ExactDevice()
    result = run(FiniteDifferenceGradient(device).compute_gradients(identity, loss_from_result, THETA))
    assert result.n_circuit_executions == len(device.runs) == N_PARAMS + 1
    np.testing.assert_array_equal(device.runs[0], THETA)
    np.testing.assert_allclose(device.runs[3] - THETA, 1e-4 * np.eye(N_PARAMS)[2])
    assert result.function_value == pytest.approx(exact_loss(THETA))
    exact = [(exact_loss(THETA + s) - exact_loss(THETA - s)) / 2 for s in np.eye(N_PARAMS) * np.pi / 2]
    np.testing.assert_allclose(result.gradients, exact, atol=1e-3)
    with pytest.raises(TypeError):
        run(FiniteDifferenceGradient(device).compute_gradients(identity, loss_from_result, THETA,
                                                               frozen_indices=[0]))
