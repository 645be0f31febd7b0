"""The trainable kernel with the map RY(p_k·x_k) on qubit k, whose matrix has the closed form
Π_k cos²(p_k·(x_ik − x_jk)/2); its training, scores, hill climbing and parameter sweep."""

import numpy as np
import pytest

from tarnvale.core import GateProgram
from tarnvale.kernels import (TrainableOverlapSimilarity, gradient_free_optimization, kernel_loss,
                              kernel_parameter_sensitivity, kernel_target_alignment, optimize_kernel_parameters,
                              overlap_similarity_svm_score)


def ry_map(x, p):
    program = GateProgram(len(x))
    for k, (value, weight) in enumerate(zip(x, p)):
        program.add_gate("RY", [k], parameters={"angle": float(weight * value)})
    return program


def closed_form(X, Y, p):
    differences = X[:, None, :] - Y[None, :, :]
    return np.prod(np.cos(p * differences / 2) ** 2, axis=2)


@pytest.fixture
def clusters():
    rng = np.random.RandomState(0)
    X = np.vstack([rng.normal([0.3, 0.2], 0.1, (6, 2)), rng.normal([1.2, 1.4], 0.1, (6, 2))])
    return X, np.array([-1] * 6 + [1] * 6)


def test_matrices_follow_the_closed_form(clusters):
    X, _ = clusters
    p = np.array([0.8, 1.7])
    kernel = TrainableOverlapSimilarity(ry_map, p)
    np.testing.assert_allclose(kernel.compute_matrix(X), closed_form(X, X, p), atol=1e-12)
    np.testing.assert_allclose(kernel.compute_matrix(X[:3], X[5:]), closed_form(X[:3], X[5:], p), atol=1e-12)
    assert kernel.evaluate(X[0], X[7]) == pytest.approx(closed_form(X[:1], X[7:8], p)[0, 0], abs=1e-12)
    assert kernel.n_qubits == 2
    new = np.array([2.5, -0.4])
    kernel.update_parameters(new)
    np.testing.assert_allclose(kernel.compute_matrix(X), closed_form(X, X, new), atol=1e-12)
    assert kernel.evaluate(X[0], X[7]) == pytest.approx(closed_form(X[:1], X[7:8], new)[0, 0], abs=1e-12)


def test_parameter_copies(clusters):
    X, y = clusters
    initial = np.array([1.0, 1.0])
    kernel = TrainableOverlapSimilarity(ry_map, initial, n_qubits=2.0)
    initial[0] = 9.0
    given = np.array([0.5, 0.5])
    kernel.update_parameters(given)
    given[1] = 9.0
    kernel.get_parameters()[0] = 9.0
    np.testing.assert_array_equal(kernel.parameters, [0.5, 0.5])
    result = kernel.train(X, y, max_iter=5)
    result["final_parameters"][0] = 99.0
    assert kernel.parameters[0] != 99.0 and kernel._kernel_cache == {}


def test_training_raises_the_alignment(clusters):
    X, y = clusters
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.2, 0.2]))
    start = kernel_target_alignment(kernel.compute_matrix(X), y)
    result = kernel.train(X, y, max_iter=40)
    assert list(result) == ["final_parameters", "final_loss", "n_evaluations", "success"]
    assert result["final_loss"] > start + 0.2
    final = closed_form(X, X, result["final_parameters"])
    assert result["final_loss"] == pytest.approx(kernel_loss(final, y), abs=1e-12)
    np.testing.assert_array_equal(kernel.get_parameters(), result["final_parameters"])
    assert 0 < result["n_evaluations"] <= 40
    params, score = optimize_kernel_parameters(X, y, ry_map, np.array([0.2, 0.2]), max_iter=40)
    np.testing.assert_allclose(params, result["final_parameters"])
    assert score == pytest.approx(result["final_loss"])


@pytest.mark.parametrize("loss", ["margin", "accuracy"])
def test_training_with_other_scores(clusters, loss):
    X, y = clusters
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.2, 0.2]))
    result = kernel.train(X, y, loss_fn=loss, max_iter=10)
    assert result["final_loss"] == pytest.approx(kernel_loss(closed_form(X, X, result["final_parameters"]), y, loss))


def test_unknown_loss_fails_in_the_first_evaluation(clusters):
    X, y = clusters
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.3, 0.4]))
    with pytest.raises(ValueError, match="^Unknown loss type: hinge$"):
        kernel.train(X, y, loss_fn="hinge")
    with pytest.raises(ValueError, match="^Unknown loss type: hinge$"):
        kernel_loss(np.eye(2), [0, 1], "hinge")
    for kwargs, name in [(dict(loss_fn=1), "loss_fn"), (dict(max_iter="5"), "max_iter"), (dict(method=None), "method")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            kernel.train(X, y, **kwargs)


def with_entry(array, index, value):
    changed = np.array(array, dtype=float)
    changed[index] = value
    return changed


# Each would be trained on, kept, or stepped by: refused before the map runs or the kernel changes.
NON_FINITE = [
    ("initial parameters", lambda k, X, y: TrainableOverlapSimilarity(ry_map, [np.nan, 1.0]), "initial_parameters"),
    ("new parameters", lambda k, X, y: k.update_parameters([1.0, np.inf]), "new_parameters"),
    ("training sample", lambda k, X, y: k.train(with_entry(X, (3, 1), np.nan), y), "X_train"),
    ("training label", lambda k, X, y: k.train(X, with_entry(y, 0, -np.inf), loss_fn="margin"), "y_train"),
    ("trainer label", lambda k, X, y: optimize_kernel_parameters(X, with_entry(y, 2, np.nan), ry_map, [1.0, 1.0]),
     "y"),
    ("hill-climbing label", lambda k, X, y: gradient_free_optimization(X, with_entry(y, 1, np.nan), k), "y"),
    ("hill-climbing step NaN", lambda k, X, y: gradient_free_optimization(X, y, k, step_size=np.nan), "step_size"),
    ("hill-climbing step inf", lambda k, X, y: gradient_free_optimization(X, y, k, step_size=np.inf), "step_size"),
]


@pytest.mark.parametrize("case, call, name", NON_FINITE, ids=[n[0] for n in NON_FINITE])
def test_non_finite_data_labels_and_steps_are_refused_by_name(clusters, case, call, name):
    X, y = clusters
    calls = []
    kernel = TrainableOverlapSimilarity(lambda x, p: calls.append(1) or ry_map(x, p), np.array([0.7, 1.1]))
    encoder = kernel.feature_map
    with pytest.raises(ValueError, match=f"^Argument '{name}' holds a NaN or infinite entry$|"
                                         f"^Argument '{name}' must be a finite number, got (nan|inf)$"):
        call(kernel, X, y)
    assert calls == [] and kernel.feature_map is encoder
    np.testing.assert_array_equal(kernel.get_parameters(), [0.7, 1.1])


def test_text_labels_still_train_on_the_scores_that_compare_them(clusters):
    X, y = clusters
    text = np.where(y > 0, "pos", "neg")
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.2, 0.2]))
    result = kernel.train(X, text, loss_fn="accuracy", max_iter=5)
    assert result["final_loss"] == kernel_loss(closed_form(X, X, result["final_parameters"]), y, "accuracy")


@pytest.mark.parametrize("K, y, loss, expected", [
    (np.ones((4, 4)), [0, 0, 1, 1], "margin", 0.0),
    (np.ones((3, 3)), [1, 1, 1], "margin", 1.0),
    (np.array([[1, 0.2, 0.9], [0.2, 1, 0.1], [0.9, 0.1, 1]]), [0, 1, 0], "margin", (4.8 - 0.6) / 9),
    (np.array([[5.0]]), [1], "accuracy", 1.0),
    (np.array([[1, 0.5, 0.5], [0.5, 1, 0.2], [0.5, 0.2, 1]]), [0, 1, 0], "accuracy", 1 / 3),
    (np.array([[1, 0.5, 0.5], [0.5, 1, 0.2], [0.5, 0.2, 1]]), [0, 0, 1], "accuracy", 2 / 3),
])
def test_kernel_loss(K, y, loss, expected):
    assert kernel_loss(K, np.array(y), loss) == pytest.approx(expected)
    with pytest.raises(ZeroDivisionError):
        kernel_loss(np.zeros((0, 0)), [], "accuracy")


def test_hill_climbing_takes_single_steps(clusters):
    X, y = clusters
    # Equal columns make both parameters alike, and cos² is even: the first candidate, +step on
    # entry 0, ties every other best and wins.
    twins = np.column_stack([X[:, 0], X[:, 0]])
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.0, 0.0]))
    assert np.array_equal(gradient_free_optimization(twins, y, kernel, n_iterations=1), [0.1, 0.0])
    np.testing.assert_array_equal(kernel.get_parameters(), [0.1, 0.0])
    path = [kernel.get_parameters()]
    for _ in range(3):
        path.append(gradient_free_optimization(X, y, kernel, n_iterations=1, step_size=0.25))
        moved = np.abs(path[-1] - path[-2])
        assert np.count_nonzero(moved) <= 1 and set(np.round(moved, 12)) <= {0.0, 0.25}
    start = kernel.get_parameters()
    assert np.array_equal(gradient_free_optimization(X, y, kernel, n_iterations=0), start)


def test_hill_climbing_stays_when_nothing_improves(clusters):
    X, y = clusters
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.0, 0.0]))
    same = np.zeros_like(y)  # one class: the all-ones matrix at p = 0 already aligns perfectly
    np.testing.assert_array_equal(gradient_free_optimization(X, same, kernel, n_iterations=2), [0.0, 0.0])
    empty = TrainableOverlapSimilarity(lambda x, p: ry_map(x, np.ones(2)), np.array([]))
    assert gradient_free_optimization(X, y, empty, n_iterations=2).size == 0


def test_sensitivity_sweep_restores_the_kernel(clusters):
    X, y = clusters
    kernel = TrainableOverlapSimilarity(ry_map, np.array([0.7, 1.1]))
    values = [0.0, 0.5, 2.0]
    scores = kernel_parameter_sensitivity(X, y, kernel, 1, values)
    expected = [kernel_target_alignment(closed_form(X, X, np.array([0.7, v])), y) for v in values]
    np.testing.assert_allclose(scores, expected, atol=1e-12)
    np.testing.assert_array_equal(kernel.get_parameters(), [0.7, 1.1])
    assert kernel_parameter_sensitivity(X, y, kernel, 0, []).shape == (0,)

    def fragile(x, p):
        if p[0] > 1.0:
            raise RuntimeError("map refused")
        return ry_map(x, p)

    brittle = TrainableOverlapSimilarity(fragile, np.array([0.7, 1.1]))
    with pytest.raises(RuntimeError, match="map refused"):
        kernel_parameter_sensitivity(X, y, brittle, 0, [0.2, 3.0, 0.4])
    np.testing.assert_array_equal(brittle.get_parameters(), [0.7, 1.1])
    with pytest.raises(IndexError):
        kernel_parameter_sensitivity(X, y, brittle, 5, [0.2])
    np.testing.assert_array_equal(brittle.get_parameters(), [0.7, 1.1])
    np.testing.assert_allclose(brittle.compute_matrix(X), closed_form(X, X, np.array([0.7, 1.1])), atol=1e-12)


def test_svm_score_reads_only_the_test_matrix():
    K_test = np.array([[0.9, 0.9, 0.1], [0.2, 0.3, 0.3], [0.1, 0.0, 0.8]])
    y_train, y_test = np.array([0, 1, 1]), np.array([0, 1, 0])
    for K_train in (None, "ignored", np.eye(3)):
        assert overlap_similarity_svm_score(K_train, K_test, y_train, y_test) == pytest.approx(2 / 3)
    with pytest.raises(ZeroDivisionError):
        overlap_similarity_svm_score(None, np.zeros((0, 3)), y_train, np.array([]))


@pytest.mark.parametrize("given", [[1, 2], (1.0, 2.0), np.array([1, 2], dtype=np.int32), [True, 2]],
                         ids=["list of ints", "tuple", "int32 array", "bool and int"])
def test_parameters_are_held_as_float64_whatever_sequence_gives_them(clusters, given):
    X, y = clusters
    built = TrainableOverlapSimilarity(ry_map, given)
    updated = TrainableOverlapSimilarity(ry_map, np.zeros(2))
    updated.update_parameters(given)
    for kernel in (built, updated):
        assert kernel.parameters.dtype == np.float64 and kernel.parameters.tolist() == [1.0, 2.0]
    # A sweep or a climb from integer parameters moves them by fractions, as from floats.
    np.testing.assert_array_equal(kernel_parameter_sensitivity(X, y, built, 1, [0.5, 2.5]),
                                  kernel_parameter_sensitivity(X, y, updated, 1, [0.5, 2.5]))
    np.testing.assert_array_equal(
        gradient_free_optimization(X, y, TrainableOverlapSimilarity(ry_map, given), n_iterations=1, step_size=0.25),
        gradient_free_optimization(X, y, TrainableOverlapSimilarity(ry_map, [1.0, 2.0]), n_iterations=1, step_size=0.25))


@pytest.mark.parametrize("given", [["a", "b"], np.array([1j, 0]), [None, 1.0]])
def test_values_that_are_no_real_numbers_are_refused_by_name(given):
    with pytest.raises(TypeError, match="^Argument 'initial_parameters' has incorrect type"):
        TrainableOverlapSimilarity(ry_map, given)
    kernel = TrainableOverlapSimilarity(ry_map, [0.5, 0.5])
    with pytest.raises(TypeError, match="^Argument 'new_parameters' has incorrect type"):
        kernel.update_parameters(given)
    assert kernel.parameters.tolist() == [0.5, 0.5]


def test_a_sweep_reads_a_kernel_holding_integers_as_float64(clusters):
    # A kernel whose parameters were set by hand: the swept values are not truncated into them.
    X, y = clusters
    kernel = TrainableOverlapSimilarity(ry_map, [1.0, 1.0])
    kernel.parameters = np.array([1, 1])
    expected = [kernel_target_alignment(closed_form(X, X, np.array([v, 1.0])), y) for v in (0.5, 1.5)]
    np.testing.assert_allclose(kernel_parameter_sensitivity(X, y, kernel, 0, [0.5, 1.5]), expected, atol=1e-12)
    np.testing.assert_array_equal(kernel.parameters, [1, 1])
