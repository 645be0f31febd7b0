"""A non-finite loss, gradient or matrix never enters an estimator's kept state.

Each stateful estimator runs a sequence of calls twice: once with every call, some of them poisoned
(a NaN or infinite loss at one evaluation, or a NaN parameter), and once with the clean calls alone.
A poisoned call is refused with ValueError (the watch answers it with a warning instead), and every
clean call, the ones after a poisoned call included, gives what it gives without the poisoned calls.
"""

import asyncio
import logging
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ml.exact_device import N_PARAMS, Batches, ExactDevice, Layer, batch_loss, exact_loss, loss_from_result
from tarnvale.ml.batch_perturb_slope import BatchPerturbSlope, SubsampledSPSAEstimator
from tarnvale.ml.fisher_slope import FisherSlope
from tarnvale.ml.method_switcher import AdaptiveGradientOptimizer
from tarnvale.ml.perturb_slope import GradientResult, PerturbSlope, SPSAOptimizerWithAdaptiveGains
from tarnvale.ml.slope_jitter_watch import SlopeJitterWatch
from tarnvale.runtime import slope_methods

# NaN parameters and infinite gradients make numpy warn on the way to the refusal.
pytestmark = [pytest.mark.timeout(300), pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")]

NAN, INF = float("nan"), float("inf")
THETA = np.array([0.3, -0.7, 1.1, 0.4, 2.0])


def identity(params):
    return params.copy()


class Loss:
    """The exact loss, except one non-finite value at a chosen evaluation of the current call."""

    def __init__(self, exact: Callable):
        self.exact = exact
        self.poison = None
        self.count = 0

    def arm(self, poison):
        self.poison, self.count = poison, 0

    def __call__(self, *args):
        index, self.count = self.count, self.count + 1
        if self.poison is not None and index == self.poison[1]:
            return self.poison[0]
        return self.exact(*args)


def on_batch(estimator, params, loss, rows=2):
    return estimator.estimate_batch_gradient(Layer(params), np.zeros((rows, 1)), np.linspace(0, 1, rows), loss)


def forced_shift(device):
    switcher = AdaptiveGradientOptimizer(device)
    switcher.force_method("parameter_shift")
    return switcher


@dataclass
class Subject:
    make: Callable[[ExactDevice], Any]
    step: Callable[[Any, np.ndarray, Loss], Any]
    exact: Callable
    evaluations: int  # loss evaluations that every call makes at least
    state: Callable[[Any], Any]
    parameter_refused: bool = False  # a NaN parameter gives a non-finite loss, or is refused at the call


SUBJECTS = {
    "SPSA": Subject(PerturbSlope, lambda e, p, f: e.estimate_gradient(identity, f, p), loss_from_result, 2,
                    lambda e: (e.iteration, e.total_circuits_executed)),
    "SPSA with momentum": Subject(
        PerturbSlope, lambda e, p, f: e.estimate_gradient_with_momentum(identity, f, p), loss_from_result, 2,
        lambda e: (e.iteration, getattr(e, "_momentum_buffer", None))),
    "SPSA with adaptive gains": Subject(
        lambda d: SPSAOptimizerWithAdaptiveGains(d, adapt_every=2),
        lambda e, p, f: e.estimate_gradient(identity, f, p), loss_from_result, 2,
        lambda e: (e.spsa.c_initial, e.spsa.a_initial, e.gradient_history, e.loss_history)),
    # A flat loss makes every retuning change both gains.
    "SPSA with adaptive gains, flat loss": Subject(
        lambda d: SPSAOptimizerWithAdaptiveGains(d, adapt_every=2),
        lambda e, p, f: e.estimate_gradient(identity, f, p), lambda result: 1.0, 2,
        lambda e: (e.spsa.c_initial, e.spsa.a_initial, e.gradient_history, e.loss_history)),
    "batch SPSA": Subject(lambda d: BatchPerturbSlope(d, Batches(d)), lambda e, p, f: on_batch(e, p, f),
                          batch_loss, 4, lambda e: (e.iteration, e.total_circuits)),
    "subsampled SPSA": Subject(lambda d: SubsampledSPSAEstimator(d, Batches(d), subsample_size=2),
                               lambda e, p, f: on_batch(e, p, f, rows=3), batch_loss, 4,
                               lambda e: (e.iteration, e.total_circuits)),
    "runtime SPSA": Subject(lambda d: slope_methods.PerturbSlope(samples_per_gradient=2),
                            lambda e, p, f: e.estimate_gradient(None, p, f), exact_loss, 4,
                            lambda e: e.iteration, parameter_refused=True),
    "runtime adaptive SPSA": Subject(
        lambda d: slope_methods.AdaptiveGradientEstimator(slope_methods.PerturbSlope(samples_per_gradient=2),
                                                          variance_threshold=0.05),
        lambda e, p, f: e.estimate_gradient(None, p, f), exact_loss, 4,
        lambda e: (e.variance_history, e.spsa.samples_per_gradient, e.spsa.iteration), parameter_refused=True),
    "Fisher slope": Subject(lambda d: FisherSlope(d, cache_size=2),
                            lambda e, p, f: e.estimate_natural_gradient(identity, p, f), exact_loss,
                            2 * N_PARAMS + 1,
                            lambda e: ([(k, r.qfim) for k, r in e.qfim_cache.items()], e.cache_hits, e.cache_misses),
                            parameter_refused=True),
    "method switcher": Subject(AdaptiveGradientOptimizer, lambda e, p, f: e.compute_gradients(identity, f, p),
                               loss_from_result, 2,
                               lambda e: (e.iteration, e.method_history, e.convergence_history,
                                          e.gradient_variance_history)),
    "method switcher, parameter shift": Subject(
        forced_shift, lambda e, p, f: e.compute_gradients(identity, f, p), loss_from_result, 2 * N_PARAMS + 1,
        lambda e: (e.iteration, e.method_history, e.convergence_history, e.gradient_variance_history)),
}


def summary(outcome):
    """Everything an estimate reports but its wall-clock time."""
    return {k: v for k, v in vars(outcome).items() if k != "computation_time_ms"}


def run_calls(subject, calls):
    """Summaries of the clean calls in order, and the estimator's kept state after the last call.

    A call is (params, poison): poison None, or (value, evaluation index, on a parameter instead).
    """
    estimator = subject.make(ExactDevice())
    loss = Loss(subject.exact)
    outputs = []
    for params, poison in calls:
        if poison is None:
            np.random.seed(len(outputs))  # the caller's generator: the same draws for the same clean call
            loss.arm(None)
            outputs.append(summary(asyncio.run(subject.step(estimator, params, loss))))
            continue
        value, position, on_parameter = poison
        params = params.copy()
        if on_parameter:
            params[position % len(params)] = value
            loss.arm(None)
        else:
            loss.arm((value, position % subject.evaluations))
        before = repr(subject.state(estimator))
        with pytest.raises(ValueError, match="finite"):
            asyncio.run(subject.step(estimator, params, loss))
        assert repr(subject.state(estimator)) == before  # a refused call changes nothing
    return outputs, repr(subject.state(estimator))


def assert_as_if_never_called(subject, calls):
    outputs, state = run_calls(subject, calls)
    clean_outputs, clean_state = run_calls(subject, [c for c in calls if c[1] is None])
    assert len(outputs) == len(clean_outputs)
    for got, expected in zip(outputs, clean_outputs):
        assert repr(got) == repr(expected)
    assert state == clean_state


def nudged(k):
    return THETA + 0.05 * k


# The reported cases first: a NaN loss in a momentum call, a NaN parameter in a cached-Fisher
# call, a NaN gradient in a switcher step; then one of each kind for every estimator.
CASES = [
    ("SPSA with momentum", [(nudged(0), None), (nudged(1), (NAN, 0, False)), (nudged(1), None),
                            (nudged(2), None)]),
    ("Fisher slope", [(nudged(0), (NAN, 0, True)), (nudged(1), None), (nudged(2), None)]),
    ("Fisher slope", [(nudged(0), (INF, 2, True)), (nudged(1), None)]),
    ("method switcher, parameter shift", [(nudged(0), None), (nudged(1), (NAN, 3, False)), (nudged(2), None),
                                          (nudged(3), None)]),
    # The function value is the last evaluation: refused before the cache is touched.
    ("Fisher slope", [(nudged(0), (NAN, 2 * N_PARAMS, False)), (nudged(1), None)]),
    # Due points of the gains wrapper (every second estimate): a refused call leaves the gains as they were.
    ("SPSA with adaptive gains, flat loss", [(nudged(k), None) for k in range(2)] + [(nudged(2), (-INF, 1, False))]
     + [(nudged(k), None) for k in range(2, 5)]),
] + [(name, [(nudged(0), None), (nudged(1), (INF, 1, False)), (nudged(2), None)]) for name in SUBJECTS]


@pytest.mark.parametrize("name, calls", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_a_refused_call_leaves_no_trace(name, calls):
    assert_as_if_never_called(SUBJECTS[name], calls)


POISON = st.tuples(st.sampled_from([NAN, INF, -INF]), st.integers(0, 10**6), st.booleans())
CALLS = st.lists(st.tuples(st.lists(st.integers(-48, 48).map(lambda k: k / 16), min_size=N_PARAMS,
                                    max_size=N_PARAMS).map(np.array),
                           st.none() | POISON), min_size=2, max_size=7)


@pytest.mark.parametrize("name", SUBJECTS)
@settings(max_examples=40)
@given(calls=CALLS, forced=POISON, at=st.integers(0, 10**6))
def test_every_clean_call_is_as_if_the_poisoned_ones_never_happened(name, calls, forced, at):
    subject = SUBJECTS[name]
    calls[at % len(calls)] = (calls[at % len(calls)][0], forced)  # at least one poisoned call
    if not subject.parameter_refused:  # a NaN parameter reaches no loss of these: poison a loss instead
        calls = [(p, poison and (poison[0], poison[1], False)) for p, poison in calls]
    assert_as_if_never_called(subject, calls)


# The momentum buffer and the gains wrapper's history are the estimator's own -----------------


def test_returned_gradients_are_the_callers_own_array():
    def twice(make, step):
        estimator, loss = make(ExactDevice()), Loss(loss_from_result)
        np.random.seed(1)
        first = asyncio.run(step(estimator, THETA, loss)).gradients
        first[:] = 1e6  # the caller clips or scales in place
        np.random.seed(2)
        return first, asyncio.run(step(estimator, THETA, loss)).gradients

    for name in ("SPSA with momentum", "SPSA with adaptive gains"):
        subject = SUBJECTS[name]
        _, second = twice(subject.make, subject.step)
        np.random.seed(1)
        clean = subject.make(ExactDevice())
        asyncio.run(subject.step(clean, THETA, Loss(loss_from_result)))
        np.random.seed(2)
        np.testing.assert_array_equal(second, asyncio.run(subject.step(clean, THETA, Loss(loss_from_result))).gradients)
    wrapper = SPSAOptimizerWithAdaptiveGains(ExactDevice())
    result = asyncio.run(wrapper.estimate_gradient(identity, loss_from_result, THETA))
    assert wrapper.gradient_history[0] is not result.gradients


@pytest.mark.parametrize("momentum", [NAN, INF])
def test_a_non_finite_momentum_is_refused_at_the_call(momentum):
    estimator = PerturbSlope(ExactDevice())
    with pytest.raises(ValueError, match="^Argument 'momentum' must be a finite number"):
        estimator.estimate_gradient_with_momentum(identity, loss_from_result, THETA, momentum=momentum)
    assert estimator.iteration == 0


def test_switcher_refuses_a_non_finite_figure_given_directly():
    switcher = AdaptiveGradientOptimizer(ExactDevice())
    for norm in (3.0, NAN, 5.0, 4.0):
        try:
            switcher._update_adaptation_state(GradientResult(np.array([norm]), 1.0, 2, 0.0))
        except ValueError:
            assert np.isnan(norm)
    assert switcher.gradient_variance_history == [3.0, 2.0, 2.0]


# The gradient noise watch --------------------------------------------------------------------


WATCH = "tarnvale.ml.slope_jitter_watch"


def watch_states(watch):
    return [g.tolist() for g in watch.gradient_history], list(watch.stats_history)


@pytest.mark.parametrize("gradients, refused", [
    # A refused update used to leave its gradient behind, and the next valid one failed on shapes.
    ([[1.0, 2.0], [], [1.0, 2.5]], {1: ValueError}),
    ([[1.0, 2.0], [1.0, 2.0, 3.0], [1.0, 2.5]], {1: ValueError}),  # a shape the SNR window cannot stack
    ([[NAN, 1.0], [1.0, 2.0], [1.5, 2.0]], {0: "warning"}),
    ([[1.0, 2.0], [INF, 1.0], [1.0, 2.5], [-INF, 0.0], [1.2, 2.0]], {1: "warning", 3: "warning"}),
])
def test_watch_keeps_only_finite_accepted_gradients(caplog, gradients, refused):
    caplog.set_level(logging.WARNING, logger=WATCH)
    watch, clean = SlopeJitterWatch(window_size=3, compute_snr_window=2), SlopeJitterWatch(3, 2)
    for step, gradient in enumerate(gradients):
        gradient = np.array(gradient)
        before = watch_states(watch)
        if refused.get(step) is ValueError:
            with pytest.raises(ValueError):
                watch.update(gradient, step)
            assert watch_states(watch) == before
        elif refused.get(step) == "warning":
            caplog.clear()
            stats = watch.update(gradient, step)
            assert not np.isfinite(stats.gradient_norm) and watch_states(watch) == before
            assert [r.getMessage() for r in caplog.records] == [
                f"Step {step}: Non-finite gradient (norm={stats.gradient_norm:.2e}); not recorded."]
        else:
            assert watch.update(gradient, step) == clean.update(gradient, step)
    assert repr(watch_states(watch)) == repr(watch_states(clean))


def test_watch_refuses_an_empty_gradient_by_name():
    with pytest.raises(ValueError, match="^Argument 'gradient' must have at least one entry$"):
        SlopeJitterWatch().update(np.array([]), 0)


@settings(max_examples=60)
@given(st.lists(st.tuples(st.lists(st.integers(-40, 40).map(lambda k: k / 8), min_size=3, max_size=3),
                          st.none() | st.tuples(st.sampled_from([NAN, INF, -INF]), st.integers(0, 2))),
                min_size=1, max_size=12))
def test_watch_records_are_as_if_non_finite_gradients_never_came(updates):
    watch, clean = SlopeJitterWatch(window_size=4, compute_snr_window=3), SlopeJitterWatch(4, 3)
    for step, (values, poison) in enumerate(updates):
        gradient = np.array(values)
        if poison is None:
            assert watch.update(gradient, step) == clean.update(gradient, step)
        else:
            gradient[poison[1]] = poison[0]
            assert not np.isfinite(watch.update(gradient, step).gradient_norm)
    assert repr(watch_states(watch)) == repr(watch_states(clean))
