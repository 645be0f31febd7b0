import numpy as np
import pytest

from tarnvale.workflows.hybrid_iteration import (
    ConvergenceChecker,
    HybridIteration,
    ParameterUpdate,
    run_hybrid_iteration,
)


def test_gradient_descent_and_first_momentum_step():
    gd = ParameterUpdate(0.01)
    theta = np.array([1.0, 2.0])
    assert np.allclose(gd.update(theta, np.array([10.0, -10.0])), [0.9, 2.1])
    assert theta.tolist() == [1.0, 2.0]
    assert ParameterUpdate(1).learning_rate == 1.0 and type(ParameterUpdate(1).learning_rate) is float
    g = np.array([0.3, -1.7, 2.5])
    mom = ParameterUpdate(0.1, "momentum")
    out = mom.update(np.zeros(3), g)
    assert np.array_equal(mom.velocity, (1 - 0.9) * g)
    assert np.array_equal(out, -0.1 * ((1 - 0.9) * g))
    adam = ParameterUpdate(0.01, "adam")
    g = np.array([2.0, 0.0, -3.0])
    step = adam.update(np.zeros(3), g)
    assert np.allclose(step, -0.01 * np.abs(g) / (np.abs(g) + 1e-8) * np.sign(g), rtol=1e-12, atol=0)
    assert step[1] == 0.0 and adam.t == 1


def test_adam_matches_torch():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(4)
    grads = rng.normal(size=(25, 6))
    start = rng.normal(size=6)
    ours = ParameterUpdate(0.05, "adam")
    for _round in range(2):
        param = torch.tensor(start.copy(), dtype=torch.float64, requires_grad=True)
        opt = torch.optim.Adam([param], lr=0.05, betas=(0.9, 0.999), eps=1e-8)
        theta = start.copy()
        for g in grads:
            param.grad = torch.tensor(g, dtype=torch.float64)
            opt.step()
            theta = ours.update(theta, g)
        expected = param.detach().numpy()
        assert np.allclose(theta, expected, rtol=1e-10, atol=0)
        assert ours.t == 25
        ours.reset()
        assert (ours.m, ours.v, ours.velocity, ours.t) == (None, None, None, 0)


@pytest.mark.parametrize("method, message", [
    ("gradient_descent", "Gradient descent requires gradients"),
    ("momentum", "Momentum requires gradients"),
    ("adam", "Adam requires gradients"),
    ("Adam", "Unknown update method: Adam"),
])
def test_update_errors_change_nothing(method, message):
    rule = ParameterUpdate(0.1, method)
    with pytest.raises(ValueError) as info:
        rule.update(np.ones(2), None, loss_change=0.5)
    assert str(info.value) == message
    assert (rule.velocity, rule.m, rule.v, rule.t) == (None, None, None, 0)


def test_argument_types():
    with pytest.raises(TypeError, match=r"^Argument 'method' has incorrect type \(expected str, got NoneType\)$"):
        ParameterUpdate(0.1, None)
    with pytest.raises(TypeError, match=r"^Argument 'loss_change' has incorrect type \(expected float, got str\)$"):
        ParameterUpdate().update(np.ones(1), np.ones(1), "0.1")
    with pytest.raises(TypeError, match=r"^Argument 'patience' has incorrect type \(expected int, got str\)$"):
        ConvergenceChecker(patience="3")
    assert ConvergenceChecker(patience=2.9).patience == 2


@pytest.mark.parametrize("make, name, value", [
    # A NaN tolerance made every loss "no improvement": 4, 3, 2 was converged on patience 3.
    (lambda v: ConvergenceChecker(tolerance=v, patience=3), "tolerance", float("nan")),
    (lambda v: ConvergenceChecker(tolerance=v), "tolerance", float("inf")),
    (lambda v: ParameterUpdate(learning_rate=v), "learning_rate", float("nan")),
    (lambda v: ParameterUpdate(learning_rate=v, method="adam"), "learning_rate", -float("inf")),
])
def test_non_finite_settings_are_refused_by_name(make, name, value):
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be a finite number, got {value}$"):
        make(value)


@pytest.mark.parametrize("setting", [dict(tolerance=float("nan")), dict(learning_rate=float("inf"))])
def test_run_hybrid_iteration_refuses_them_before_any_loss(setting):
    calls = []
    with pytest.raises(ValueError, match=f"^Argument '{next(iter(setting))}' must be a finite number"):
        run_hybrid_iteration(lambda p: calls.append(p) or 1.0, np.zeros(2), gradient_function=lambda p: p, **setting)
    assert calls == []


def test_checker_rules():
    c = ConvergenceChecker()
    assert c.check(1.0) is False and (c.best_loss, c.no_improvement_count, c.loss_history) == (1.0, 0, [1.0])
    edge = ConvergenceChecker(tolerance=0.25, patience=5)
    edge.check(1.0)
    edge.check(0.75)
    assert edge.no_improvement_count == 1
    assert ConvergenceChecker(patience=0).check(1.0) is True
    one = ConvergenceChecker(patience=1)
    one.check(2.0)
    assert one.check(5.0) is True
    grad = ConvergenceChecker(tolerance=1e-3, check_gradient=True)
    assert grad.check(1.0, None, None) is False
    assert grad.check(0.5, None, np.array([1e-4, 1e-4])) is True
    nan = ConvergenceChecker(patience=3)
    assert [nan.check(float("nan")) for _ in range(3)] == [False, False, True]
    torch = pytest.importorskip("torch")
    conv = ConvergenceChecker()
    for loss in (np.float32(2.0), np.array(1.5), torch.tensor([1.0])):
        conv.check(loss)
    assert conv.loss_history == [2.0, 1.5, 1.0] and all(type(v) is float for v in conv.loss_history)
    for bad in ("1.0", None):
        with pytest.raises(TypeError):
            conv.check(bad)
    conv.reset()
    assert (conv.best_loss, conv.no_improvement_count, conv.loss_history) == (float("inf"), 0, [])


def test_loop_edges():
    calls = []
    loop = HybridIteration(lambda p: 3.0, ParameterUpdate(0.1), max_iterations=100)
    result = loop.run(np.ones(2), gradient_function=lambda p: np.ones(2),
                      callback=lambda i, p, l: calls.append((i, p.copy(), l)))
    assert (result["iterations"], result["converged"], result["loss_history"], result["loss"]) == (2, True, [3.0, 3.0], 3.0)
    assert len(calls) == 1 and calls[0][0] == 0 and np.allclose(calls[0][1], [0.9, 0.9]) and calls[0][2] == 3.0
    assert np.allclose(result["parameters"], [0.9, 0.9])

    last = HybridIteration(lambda p: 3.0, ParameterUpdate(0.1), max_iterations=2)
    assert last.run(np.ones(1), lambda p: np.ones(1))["converged"] is False
    # A second run continues the loop's checker: its first check already sees no change.
    again = last.run(np.ones(1), lambda p: np.ones(1))
    assert (again["iterations"], again["converged"], last.convergence_checker.loss_history) == (1, True, [3.0] * 3)
    assert HybridIteration(lambda p: 3.0, ParameterUpdate(0.1), max_iterations=1).run(
        np.ones(1), lambda p: np.ones(1))["converged"] is False

    def forbidden(*args):
        raise AssertionError("nothing may be called")

    start = np.ones(2)
    empty = HybridIteration(forbidden, ParameterUpdate(), max_iterations=0).run(start, forbidden, forbidden)
    assert empty["parameters"] is not start and np.array_equal(empty["parameters"], start)
    assert (empty["loss"], empty["loss_history"], empty["iterations"], empty["converged"]) == (None, [], 0, False)
    assert list(empty) == ["parameters", "loss", "loss_history", "iterations", "converged"]


def test_run_hybrid_iteration_matches_a_hand_driven_loop():
    target = np.array([0.3, -0.2])

    def loss(p):
        return float(np.sum((p - target) ** 2))

    def grad(p):
        return 2 * (p - target)

    result = run_hybrid_iteration(loss, np.zeros(2), learning_rate=0.05, max_iterations=60, tolerance=1e-6,
                                  gradient_function=grad)
    rule, checker = ParameterUpdate(0.05, "adam"), ConvergenceChecker(1e-6, patience=10)
    p, losses = np.zeros(2), []
    for i in range(60):
        losses.append(loss(p))
        g = grad(p)
        if checker.check(losses[-1], p, g):
            break
        p = rule.update(p, g)
    assert result["loss_history"] == losses
    assert np.array_equal(result["parameters"], p)


def test_run_hybrid_iteration_without_gradients_fails_before_any_loss():
    calls = []
    with pytest.raises(ValueError, match="^Gradient descent requires gradients$"):
        run_hybrid_iteration(lambda p: calls.append(p) or 1.0, np.zeros(2))
    assert calls == []
    result = run_hybrid_iteration(lambda p: calls.append(p) or 1.0, np.zeros(2), max_iterations=0)
    assert result["iterations"] == 0 and calls == []


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("loss, gradient, stop_at", [
    (lambda p: NAN, lambda p: 2 * p, 0),                                   # the reported reproducer
    (lambda p: float(p @ p), lambda p: np.full(2, np.nan), 0),
    (lambda p: INF, lambda p: 2 * p, 0),
    (lambda p: -INF, lambda p: 2 * p, 0),
    (lambda p: float(p @ p), lambda p: np.array([1.0, INF]), 0),
    (lambda p: NAN if p[0] < 0.975 else float(p @ p), lambda p: 2 * p, 3),  # a blow-up after a few good steps
    (lambda p: np.float64(NAN), lambda p: 2 * p, 0),
    (lambda p: __import__("torch").tensor(NAN), lambda p: 2 * p, 0),
])
def test_non_finite_loss_or_gradient_ends_the_run_unconverged(caplog, loss, gradient, stop_at):
    with caplog.at_level("WARNING", logger="tarnvale.workflows.hybrid_iteration"):
        result = run_hybrid_iteration(loss, np.ones(2), gradient_function=gradient, max_iterations=100)
    assert result["converged"] is False and result["iterations"] == stop_at + 1
    assert np.isfinite(result["parameters"]).all()
    assert list(result) == ["parameters", "loss", "loss_history", "iterations", "converged"]
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith(f"Iteration {stop_at}: ")


@pytest.mark.parametrize("shape", [(2, 1), (1,), (3,), (1, 2), ()])
def test_gradient_of_another_shape_is_refused(shape):
    with pytest.raises(ValueError, match=rf"\({shape[0] if shape else ''}.*\(2,\)"):
        run_hybrid_iteration(lambda p: float(p @ p), np.ones(2), gradient_function=lambda p: np.ones(shape),
                             max_iterations=3)


def test_text_is_no_number_to_the_non_finite_check():
    # Text "nan" reads as NaN to float(), but to the checker it is text, refused as "1.0" is.
    for text in ("nan", "inf", "1.0"):
        with pytest.raises(TypeError, match="Argument 'loss' has incorrect type"):
            run_hybrid_iteration(lambda p, text=text: text, np.ones(2), gradient_function=lambda p: 2 * p)
    with pytest.raises(TypeError, match="Argument 'gradients' has incorrect type"):
        run_hybrid_iteration(lambda p: 1.0, np.ones(2), gradient_function=lambda p: np.array(["nan", "1"]))


@pytest.mark.parametrize("start, gradient, name", [
    (np.ones(2, dtype=complex), lambda p: 2 * p, "initial_parameters"),
    (np.ones(2), lambda p: 2 * p + complex(0, np.nan), "gradients"),   # not cast to its real part
    (np.ones(2), lambda p: 2 * p + 1j, "gradients"),
])
def test_complex_parameters_or_gradients_are_refused_by_name(recwarn, start, gradient, name):
    rule = ParameterUpdate(0.1, "adam")
    loop = HybridIteration(lambda p: float(np.sum(np.abs(p) ** 2)), rule)
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        loop.run(start, gradient_function=gradient)
    assert (rule.m, rule.t) == (None, 0)
    assert not [w for w in recwarn if issubclass(w.category, np.exceptions.ComplexWarning)]


def _state(rule):
    return [None if a is None else a.copy() for a in (rule.velocity, rule.m, rule.v)] + [rule.t]


@pytest.mark.parametrize("method", ["gradient_descent", "momentum", "adam"])
@pytest.mark.parametrize("parameters, gradients", [
    (np.zeros(1), np.ones(3)),
    (np.zeros(3), np.ones(1)),
    (np.zeros((2, 1)), np.ones(2)),
])
def test_update_refuses_a_gradient_of_another_shape_and_keeps_its_state(method, parameters, gradients):
    rule = ParameterUpdate(0.1, method)
    rule.update(parameters, np.full(parameters.shape, 0.5))
    before = _state(rule)
    with pytest.raises(ValueError, match=rf"^Gradient shape \({gradients.shape[0]},\) does not match the "
                                         rf"parameters' shape \({parameters.shape[0]},"):
        rule.update(parameters, gradients)
    for got, kept in zip(_state(rule), before, strict=True):
        np.testing.assert_array_equal(got, kept)


@pytest.mark.parametrize("method", ["momentum", "adam"])
def test_state_kept_for_other_parameters_is_refused_until_reset(method):
    # A one-entry buffer would broadcast over three parameters and step them all alike.
    rule = ParameterUpdate(0.1, method)
    rule.update(np.zeros(1), np.ones(1))
    before = _state(rule)
    with pytest.raises(ValueError, match=r"state has shape \(1,\), the parameters \(3,\): reset\(\)"):
        rule.update(np.zeros(3), np.array([1.0, -2.0, 3.0]))
    for got, kept in zip(_state(rule), before, strict=True):
        np.testing.assert_array_equal(got, kept)
    rule.reset()
    fresh = ParameterUpdate(0.1, method).update(np.zeros(3), np.array([1.0, -2.0, 3.0]))
    np.testing.assert_array_equal(rule.update(np.zeros(3), np.array([1.0, -2.0, 3.0])), fresh)
