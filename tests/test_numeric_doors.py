"""Every public callable of the hybrid loop and workflow blocks, the kernels, the torch gradient
functions, patience halt and convergence detection, shot thrift, the grid sweep and both feature
loaders, called once with valid numbers and then with each numeric argument replaced by an odd one:
NaN, +inf, -inf, a 0-d tensor, a numpy scalar, a list of ints, a tuple, a tensor that requires grad
and a bfloat16 tensor (for an array argument: an entry NaN or infinite, the array as a tensor, as
numpy scalars, rounded to ints, as tuples, as a tensor that requires grad, in bfloat16, as an integer
array, as a pandas Series or DataFrame, as lists of 0-d tensors that require grad or hold bfloat16,
and such a list with a NaN among them).

Each call is refused with a ValueError or TypeError naming the argument, leaving the object it was
called on (or that it was handed to change) as it was; or it gives the answer, and leaves the state,
of the same call with the value in float64. NaN and the infinities are refused, except where the
table says why a value is taken. Flags read by their truth value, and callables, are no numbers.
"""

from __future__ import annotations

import asyncio
import dataclasses
import enum
import inspect
import logging
import math
import types
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest
import torch

from tarnvale.core import GateProgram
from tarnvale.embeddings import ZZFeatureMap
from tarnvale.kernels import overlap_gram, overlap_similarity
from tarnvale.kernels import learned_similarity as learned
from tarnvale.ml import feature_loader, patience_halt
from tarnvale.ml.tuning import exhaustive_sweep
from tarnvale.storage import shot_thrift
from tarnvale.torch import perturb_autograd
from tarnvale.workflows import hybrid_iteration, hybrid_recipes, sample_flow

MODULES = [hybrid_iteration, hybrid_recipes, sample_flow, overlap_similarity, overlap_gram, learned,
           perturb_autograd, patience_halt, shot_thrift, exhaustive_sweep, feature_loader]

# Valid data -----------------------------------------------------------------

X = np.array([[0.1, 0.4], [0.7, 0.2], [0.3, 0.9], [0.8, 0.6]])
Y = np.array([[0.5, 0.5], [0.2, 0.9]])
LABELS = np.array([1.0, -1.0, 1.0, -1.0])
K = np.array([[1.0, 0.3, 0.2], [0.3, 1.0, 0.6], [0.2, 0.6, 1.0]])
STATE = np.array([0.6, 0.8])
ZZ = ZZFeatureMap(2, reps=1).encode


def ry_map(x, p):
    program = GateProgram(len(x))
    for k, (value, weight) in enumerate(zip(x, p)):
        program.add_gate("RY", [k], parameters={"angle": float(weight * value)})
    return program


def bound_ry(angle=0.3):
    program = GateProgram(1)
    program.add_gate("RY", [0], parameters={"angle": "t"})
    return program.bind_parameters({"t": angle})


def loss(p):
    return float(np.sum((np.asarray(p) - 0.3) ** 2))


def gradient(p):
    return 2 * (np.asarray(p) - 0.3)


def forward(inputs, params):
    return inputs * torch.sin(params).sum()


class Sampler:
    """Measures all zeros: the measurement stops at its first check."""

    async def measure_async(self, circuit, shots):
        return {"0": shots}


def untimed(result):
    return dataclasses.replace(result, execution_time_ms=0.0)


def trainable():
    return learned.TrainableOverlapSimilarity(ry_map, [1.0, 0.5])


def fitted_loader():
    loader = sample_flow.QuantumFeatureLoader(lambda data: data)
    loader.fit(X)
    return loader


def fed_detector():
    detector = patience_halt.ConvergenceDetector(window_size=3, verbose=False)
    for epoch, value in enumerate([1.0, 0.5, 0.7, 0.4]):
        detector.update(epoch, value)
    return detector


def swept():
    sweep = exhaustive_sweep.ExhaustiveSweep({"a": [3, 1, 2]}, verbose=False)
    sweep.search(lambda params: params["a"] ** 2)
    return sweep


# The table ------------------------------------------------------------------


@dataclasses.dataclass
class Door:
    """A public callable: `call(target, **numbers)` is one valid call with `numbers`, its numeric
    arguments; `target` (from `make`, None without it) is the object the call may change. `unread`
    names arguments the callable hands on without reading them as numbers."""

    name: str
    call: Callable[..., Any]
    numbers: dict[str, Any]
    make: Callable[[], Any] | None = None
    unread: tuple[str, ...] = ()


def method(make, name, *args, **kwargs):
    return dict(make=make, call=lambda target, **numbers: getattr(target, name)(*args, **kwargs, **numbers))


def build(cls, *args, **kwargs):
    return lambda _, **numbers: cls(*args, **kwargs, **numbers)


def function(fn, *args, **kwargs):
    return lambda _, **numbers: fn(*args, **kwargs, **numbers)


hi, hr, sf = hybrid_iteration, hybrid_recipes, sample_flow
os_, og, ph, st, fl = overlap_similarity, overlap_gram, patience_halt, shot_thrift, feature_loader
V2 = np.array([0.2, 0.7])
V3 = np.array([0.2, 0.7, 0.4])
V4 = np.array([0.2, 0.7, 0.4, 0.9])
TWO = np.array([0.1, 0.6])


def momentum():
    updater = hi.ParameterUpdate(0.1, "momentum")
    updater.update(np.zeros(2), np.ones(2))
    return updater


def hybrid_loop():
    return hi.HybridIteration(loss, hi.ParameterUpdate(0.1, "adam"), hi.ConvergenceChecker(patience=3),
                              max_iterations=4)


DOORS = [
    # hybrid loop
    Door("hybrid_iteration.ParameterUpdate", build(hi.ParameterUpdate, method="adam"), {"learning_rate": 0.1}),
    Door("hybrid_iteration.ParameterUpdate.update", numbers={"parameters": V2, "gradients": TWO, "loss_change": 0.5},
         **method(momentum, "update")),
    Door("hybrid_iteration.ConvergenceChecker", build(hi.ConvergenceChecker), {"tolerance": 1e-3, "patience": 3}),
    Door("hybrid_iteration.ConvergenceChecker.check",
         numbers={"loss": 0.5, "parameters": V2, "gradients": TWO},
         **method(lambda: hi.ConvergenceChecker(patience=3, check_gradient=True), "check")),
    Door("hybrid_iteration.HybridIteration", build(hi.HybridIteration, loss, hi.ParameterUpdate(0.1)),
         {"max_iterations": 5}),
    Door("hybrid_iteration.HybridIteration.run", numbers={"initial_parameters": V2},
         **method(hybrid_loop, "run", gradient_function=gradient)),
    Door("hybrid_iteration.run_hybrid_iteration", function(hi.run_hybrid_iteration, loss, gradient_function=gradient),
         {"initial_parameters": V2, "learning_rate": 0.1, "max_iterations": 4, "tolerance": 1e-3}),
    # workflow blocks
    Door("hybrid_recipes.QuantumPreprocessor", build(hr.QuantumPreprocessor, ry_map), {"n_qubits": 2}),
    Door("hybrid_recipes.QubitStage", build(hr.QubitStage, ry_map), {"n_qubits": 2, "n_parameters": 3}),
    Door("hybrid_recipes.QubitStage.update_parameters", numbers={"new_parameters": V3},
         **method(lambda: hr.QubitStage(ry_map, 2, 3), "update_parameters")),
    Door("sample_flow.QuantumFeatureLoader.fit", numbers={"data": X},
         **method(lambda: sf.QuantumFeatureLoader(lambda data: data, "standard"), "fit")),
    Door("sample_flow.QuantumFeatureLoader.normalize", numbers={"data": V2}, **method(fitted_loader, "normalize")),
    Door("sample_flow.QuantumFeatureLoader.encode", numbers={"data": V2}, **method(fitted_loader, "encode")),
    Door("sample_flow.QuantumFeatureLoader.__call__", numbers={"data": V2}, **method(fitted_loader, "__call__")),
    Door("sample_flow.BatchProcessor", build(sf.BatchProcessor, len), {"batch_size": 2}),
    Door("sample_flow.ResultAggregator.aggregate", numbers={"results": [0.2, 0.7, 0.4]},
         **method(sf.ResultAggregator, "aggregate")),
    Door("sample_flow.ResultAggregator.__call__", numbers={"results": [0.2, 0.7, 0.4]},
         **method(lambda: sf.ResultAggregator("max"), "__call__")),
    Door("sample_flow.create_sample_flow", function(sf.create_sample_flow, len), {"batch_size": 2}),
    # kernels
    Door("overlap_similarity.OverlapSimilarity", build(os_.OverlapSimilarity, ZZ), {"n_qubits": 2}),
    Door("overlap_similarity.OverlapSimilarity.compute_matrix", numbers={"X": X, "Y": Y},
         **method(lambda: os_.OverlapSimilarity(ZZ), "compute_matrix")),
    Door("overlap_similarity.OverlapSimilarity.evaluate", numbers={"x1": V2, "x2": TWO},
         **method(lambda: os_.OverlapSimilarity(ZZ), "evaluate")),
    Door("overlap_similarity.compute_kernel_matrix", function(os_.compute_kernel_matrix, feature_map=ZZ),
         {"X": X, "Y": Y}),
    Door("overlap_similarity.create_default_kernel", function(os_.create_default_kernel),
         {"n_features": 2, "n_qubits": 2}),
    Door("overlap_similarity.kernel_alignment", function(os_.kernel_alignment), {"K1": K, "K2": K.T @ K}),
    Door("overlap_similarity.kernel_target_alignment", function(os_.kernel_target_alignment),
         {"K": K, "y": LABELS[:3]}),
    Door("overlap_similarity.compute_kernel_variance", function(os_.compute_kernel_variance), {"K": K}),
    Door("overlap_similarity.normalize_kernel", function(os_.normalize_kernel), {"K": K}),
    Door("overlap_similarity.center_kernel", function(os_.center_kernel), {"K": K}),
    Door("overlap_gram.FidelityOverlapSimilarity", build(og.FidelityOverlapSimilarity, ZZ), {"n_qubits": 2}),
    Door("overlap_gram.FidelityOverlapSimilarity.compute_matrix", numbers={"X": X, "Y": Y},
         **method(lambda: og.FidelityOverlapSimilarity(ZZ), "compute_matrix")),
    Door("overlap_gram.FidelityOverlapSimilarity.evaluate", numbers={"x1": V2, "x2": TWO},
         **method(lambda: og.FidelityOverlapSimilarity(ZZ), "evaluate")),
    Door("overlap_gram.compute_overlap_gram", function(og.compute_overlap_gram, feature_map=ZZ), {"X": X, "Y": Y}),
    Door("overlap_gram.average_fidelity", function(og.average_fidelity, feature_map=ZZ), {"X": X}),
    Door("overlap_gram.state_fidelity", function(og.state_fidelity), {"state1": STATE, "state2": np.array([0.8, 0.6])}),
    # Rounded to ints, a state is [1, 1]: the fidelity is not normalised and exceeds 1, so the distance is
    # NaN, as it is for the same call in float64; both are kept on purpose.
    Door("overlap_gram.trace_distance", function(og.trace_distance), {"state1": STATE, "state2": np.array([0.8, 0.6])}),
    Door("overlap_gram.swap_test_fidelity", function(og.swap_test_fidelity, bound_ry(0.3), bound_ry(0.9)),
         {"n_shots": 64}),
    Door("overlap_gram.quantum_fisher_information", function(og.quantum_fisher_information, bound_ry()),
         {"parameter_idx": 0, "delta": 1e-3}),
    Door("learned_similarity.TrainableOverlapSimilarity", build(learned.TrainableOverlapSimilarity, ry_map),
         {"initial_parameters": V2, "n_qubits": 2}),
    Door("learned_similarity.TrainableOverlapSimilarity.compute_matrix", numbers={"X": X, "Y": Y},
         **method(trainable, "compute_matrix")),
    Door("learned_similarity.TrainableOverlapSimilarity.evaluate", numbers={"x1": V2, "x2": TWO},
         **method(trainable, "evaluate")),
    Door("learned_similarity.TrainableOverlapSimilarity.train",
         numbers={"X_train": X, "y_train": LABELS, "max_iter": 3}, **method(trainable, "train")),
    Door("learned_similarity.TrainableOverlapSimilarity.update_parameters", numbers={"new_parameters": V2},
         **method(trainable, "update_parameters")),
    Door("learned_similarity.kernel_loss", function(learned.kernel_loss, loss_type="margin"),
         {"K": K, "y": LABELS[:3]}),
    Door("learned_similarity.optimize_kernel_parameters",
         function(learned.optimize_kernel_parameters, parameterized_feature_map=ry_map),
         {"X": X, "y": LABELS, "initial_parameters": V2, "max_iter": 2}),
    Door("learned_similarity.gradient_free_optimization",
         lambda k, X, y, **n: learned.gradient_free_optimization(X, y, k, **n),
         {"X": X, "y": LABELS, "n_iterations": 1, "step_size": 0.2}, make=trainable),
    Door("learned_similarity.overlap_similarity_svm_score", function(learned.overlap_similarity_svm_score),
         {"K_train": K, "K_test": np.array([[0.9, 0.1, 0.3], [0.2, 0.8, 0.4]]), "y_train": LABELS[:3],
          "y_test": LABELS[:2]}),
    Door("learned_similarity.kernel_parameter_sensitivity",
         lambda k, X, y, **n: learned.kernel_parameter_sensitivity(X, y, k, **n),
         {"X": X, "y": LABELS, "param_idx": 1, "param_range": V3}, make=trainable),
    # torch gradient functions
    Door("perturb_autograd.spsa_gradient", function(perturb_autograd.spsa_gradient, forward, inputs=1.5),
         {"params": V2, "epsilon": 0.01}, unread=("inputs",)),
    Door("perturb_autograd.parameter_shift_gradient",
         function(perturb_autograd.parameter_shift_gradient, forward, inputs=1.5),
         {"params": V2, "shift": 0.5}, unread=("inputs",)),
    Door("perturb_autograd.finite_difference_gradient",
         function(perturb_autograd.finite_difference_gradient, forward, inputs=1.5),
         {"params": V2, "epsilon": 1e-3}, unread=("inputs",)),
    # patience halt and convergence detection
    Door("patience_halt.PatienceHalt", build(ph.PatienceHalt, verbose=False),
         {"patience": 3, "min_delta": 0.01, "baseline": 2.0}),
    Door("patience_halt.PatienceHalt.should_stop", numbers={"epoch": 2, "current_value": 0.5},
         **method(lambda: ph.PatienceHalt(patience=1, verbose=False), "should_stop")),
    Door("patience_halt.ConvergenceDetector", build(ph.ConvergenceDetector, verbose=False),
         {"window_size": 3, "plateau_threshold": 1e-3, "divergence_threshold": 0.2}),
    Door("patience_halt.ConvergenceDetector.update", numbers={"epoch": 4, "value": 0.3},
         **method(fed_detector, "update")),
    Door("patience_halt.ConvergenceDetector.is_oscillating", numbers={"oscillation_threshold": 0.4},
         **method(fed_detector, "is_oscillating")),
    Door("patience_halt.create_patience_halt", function(ph.create_patience_halt, verbose=False),
         {"patience": 3, "min_delta": 0.01}),
    # shot thrift
    Door("shot_thrift.ShotThriftPolicy", build(st.ShotThriftPolicy),
         {"min_bases": 1, "initial_shots": 512, "min_shots": 128, "max_shots": 2048, "confidence_threshold": 0.9}),
    Door("shot_thrift.ShotThriftPolicy.update_policy", numbers={"gradient_variance": 0.3},
         **method(st.ShotThriftPolicy, "update_policy")),
    Door("shot_thrift.PatienceHaltMeasurement", build(st.PatienceHaltMeasurement),
         {"confidence_threshold": 0.9, "min_shots": 20, "check_interval": 10}),
    Door("shot_thrift.PatienceHaltMeasurement.measure_with_early_stop", numbers={"max_shots": 40},
         make=lambda: st.PatienceHaltMeasurement(min_shots=10, check_interval=10),
         call=lambda m, **n: untimed(asyncio.run(m.measure_with_early_stop("c", backend=Sampler(), **n)))),
    # grid sweep
    Door("exhaustive_sweep.ExhaustiveSweep.search", numbers={"n_trials": 2},
         **method(lambda: exhaustive_sweep.ExhaustiveSweep({"a": [3, 1, 2]}, verbose=False), "search",
                  lambda params: params["a"] ** 2)),
    Door("exhaustive_sweep.ExhaustiveSweep.get_top_k", numbers={"k": 2}, **method(swept, "get_top_k")),
    # the device-circuit feature loader and feature map
    Door("feature_loader.QuantumFeatureLoader.amplitude_encode", numbers={"data": V3},
         **method(fl.QuantumFeatureLoader, "amplitude_encode")),
    Door("feature_loader.QuantumFeatureLoader.angle_encode", numbers={"data": V3, "n_qubits": 2},
         **method(fl.QuantumFeatureLoader, "angle_encode")),
    Door("feature_loader.QuantumFeatureLoader.basis_encode", numbers={"data": V4, "threshold": 0.5},
         **method(fl.QuantumFeatureLoader, "basis_encode")),
    Door("feature_loader.QuantumFeatureLoader.encode", numbers={"data": V3, "n_qubits": 2},
         **method(lambda: fl.QuantumFeatureLoader("angle"), "encode")),
    Door("feature_loader.QuantumFeatureLoader.encode_batch", numbers={"batch": X, "n_qubits": 2},
         **method(lambda: fl.QuantumFeatureLoader("angle"), "encode_batch")),
    Door("feature_loader.QuantumFeatureMap", build(fl.QuantumFeatureMap), {"n_qubits": 2}),
    Door("feature_loader.QuantumFeatureMap.map_features", numbers={"data": V3},
         **method(lambda: fl.QuantumFeatureMap(3), "map_features")),
    Door("feature_loader.QuantumFeatureMap.pauli_feature_map", numbers={"data": V3},
         **method(lambda: fl.QuantumFeatureMap(3), "pauli_feature_map", paulis="Z")),
    Door("feature_loader.QuantumFeatureMap.zz_feature_map", numbers={"data": V3, "reps": 2},
         **method(lambda: fl.QuantumFeatureMap(3), "zz_feature_map")),
]

# Callables that read no number: they take none, or hand their arguments on unread (to a caller's
# function, a stage, a feature map or a device).
NO_NUMBER = {
    "hybrid_iteration.ParameterUpdate.reset", "hybrid_iteration.ConvergenceChecker.reset",
    "hybrid_recipes.QuantumClassicalHybrid", "hybrid_recipes.QuantumClassicalHybrid.forward",
    "hybrid_recipes.QuantumClassicalHybrid.__call__", "hybrid_recipes.QuantumPreprocessor.encode",
    "hybrid_recipes.QuantumPreprocessor.__call__", "hybrid_recipes.QubitStage.forward",
    "hybrid_recipes.QubitStage.__call__", "hybrid_recipes.QubitStage.get_parameters",
    "hybrid_recipes.ClassicalPostprocessor", "hybrid_recipes.ClassicalPostprocessor.process",
    "hybrid_recipes.ClassicalPostprocessor.__call__", "hybrid_recipes.create_hybrid_model",
    "sample_flow.QuantumFeatureLoader", "sample_flow.BatchProcessor.process_batch",
    "sample_flow.BatchProcessor.process_dataset", "sample_flow.BatchProcessor.__call__",
    "sample_flow.ResultAggregator", "sample_flow.SampleFlow", "sample_flow.SampleFlow.run",
    "sample_flow.SampleFlow.__call__",
    "learned_similarity.TrainableOverlapSimilarity.get_parameters",
    "patience_halt.PatienceHalt.get_best_weights", "patience_halt.PatienceHalt.get_state",
    "patience_halt.PatienceHalt.reset", "patience_halt.ConvergenceDetector.get_statistics",
    "patience_halt.ConvergenceDetector.get_trend_direction", "patience_halt.ConvergenceDetector.has_plateaued",
    "patience_halt.ConvergenceDetector.is_diverging", "patience_halt.ConvergenceDetector.reset",
    "shot_thrift.ShotSampler",  # a protocol: what a sampler offers, never called
    "shot_thrift.ShotThriftPolicy.get_measurement_config", "shot_thrift.ShotThriftPolicy.get_statistics",
    "shot_thrift.ShotThriftPolicy.reset", "shot_thrift.PatienceHaltMeasurement.get_statistics",
    "shot_thrift.PatienceHaltMeasurement.reset_statistics", "shot_thrift.CombinedShotThrift",
    "shot_thrift.CombinedShotThrift.get_combined_statistics",
    "exhaustive_sweep.ExhaustiveSweep",  # the grid's values go to the objective unread
    "exhaustive_sweep.ExhaustiveSweep.get_results", "exhaustive_sweep.ExhaustiveSweep.get_best_params",
    "exhaustive_sweep.ExhaustiveSweep.get_best_score", "feature_loader.QuantumFeatureLoader",
}

# A record holds its fields as given: the measurement fills it from counts it has checked.
RECORDS = {"shot_thrift.MeasurementResult": dict(counts={"0": 10}, shots=10, confidence=0.5, execution_time_ms=1.0)}

# NaN and infinities taken on purpose, and why: these calls must return.
METRIC = "a metric takes NaN and infinite values: NaN never improves, and the judgements read them"
UNUSED = "accepted for callers and not read"
TAKEN = {
    ("hybrid_iteration.ConvergenceChecker.check", "loss"): METRIC,
    ("hybrid_iteration.ConvergenceChecker.check", "gradients"):
        "a NaN or infinite gradient is never small: the gradient test is false, as the loss tests are for a "
        "NaN loss; the loop refuses such a gradient before it checks",
    ("hybrid_iteration.ConvergenceChecker.check", "parameters"): UNUSED,
    ("hybrid_iteration.ParameterUpdate.update", "loss_change"): UNUSED,
    ("patience_halt.PatienceHalt.should_stop", "current_value"): METRIC,
    ("patience_halt.ConvergenceDetector.update", "value"): METRIC,
    ("learned_similarity.overlap_similarity_svm_score", "K_train"): UNUSED,
}

# Array arguments that must be a list, exactly (the typed-argument convention): any other form is refused.
A_LIST = {("sample_flow.ResultAggregator.aggregate", "results"), ("sample_flow.ResultAggregator.__call__", "results")}

# Odd values -----------------------------------------------------------------

NON_FINITE = {"NaN": math.nan, "+inf": math.inf, "-inf": -math.inf}
FORMS = ["0-d tensor", "numpy scalar", "list of ints", "tuple", "tensor requiring grad", "bfloat16 tensor"]
# An array argument only. The lists of 0-d tensors are parameters collected one by one, as numpy reads
# none of them itself.
NAN_AMONG_TENSORS = "NaN among tensors requiring grad"
ARRAY_FORMS = ["int array", "pandas", "tensors requiring grad", "bfloat16 tensors", NAN_AMONG_TENSORS]
NOT_FINITE = {*NON_FINITE, NAN_AMONG_TENSORS}

# Arguments read in their own precision when given as a floating tensor, so a bfloat16 one has no
# float64 answer to give: the torch gradient functions perturb the parameters in their own type (a
# step that vanishes in it is refused, see tests/test_parameter_vectors.py).
OWN_PRECISION = {("perturb_autograd.spsa_gradient", "params"), ("perturb_autograd.parameter_shift_gradient", "params"),
                 ("perturb_autograd.finite_difference_gradient", "params")}


def odd_values(door: Door, name: str) -> list[str]:
    forms = [*FORMS, *(ARRAY_FORMS if isinstance(door.numbers[name], (list, np.ndarray)) else [])]
    if (door.name, name) in OWN_PRECISION:
        forms = [form for form in forms if form not in ("bfloat16 tensor", "bfloat16 tensors")]
    return [*NON_FINITE, *forms]


def _nested(array: np.ndarray, entry: Callable, sequence: type = list) -> Any:
    if array.ndim == 0:
        return entry(array.item())
    return sequence(_nested(row, entry, sequence) for row in array)


def grad_tensor(number: float) -> torch.Tensor:
    return torch.tensor(number, dtype=torch.float64, requires_grad=True)


def _with_nan(array: np.ndarray) -> np.ndarray:
    copy = array.copy()
    copy.flat[0] = math.nan
    return copy


def odd(valid: Any, value: str) -> Any:
    """`valid` with `value` put in: a number replaced, an array's first entry replaced or the whole
    array given in another form."""
    if isinstance(valid, (list, np.ndarray)):
        array = np.array(valid, dtype=np.float64)
        if value in NON_FINITE:
            array.flat[0] = NON_FINITE[value]
            return array.tolist() if isinstance(valid, list) else array
        return {"0-d tensor": lambda: torch.tensor(array),
                "numpy scalar": lambda: _nested(array, np.float64),
                "list of ints": lambda: _nested(np.round(array), int),
                "tuple": lambda: _nested(array, float, tuple),
                "tensor requiring grad": lambda: torch.tensor(array, requires_grad=True),
                "bfloat16 tensor": lambda: torch.tensor(array).bfloat16(),
                "int array": lambda: np.round(array).astype(np.int64),
                "tensors requiring grad": lambda: _nested(array, grad_tensor),
                "bfloat16 tensors": lambda: _nested(array, lambda x: torch.tensor(x, dtype=torch.bfloat16)),
                NAN_AMONG_TENSORS: lambda: _nested(_with_nan(array), grad_tensor),
                "pandas": lambda: (pd.Series if array.ndim == 1 else pd.DataFrame)(array)}[value]()
    if value in NON_FINITE:
        return NON_FINITE[value]
    return {"0-d tensor": lambda: torch.tensor(valid),
            "numpy scalar": lambda: (np.int64 if isinstance(valid, int) else np.float32)(valid),
            "list of ints": lambda: [round(valid)] * 2,
            "tuple": lambda: (valid, valid),
            "tensor requiring grad": lambda: grad_tensor(float(valid)),
            "bfloat16 tensor": lambda: torch.tensor(valid, dtype=torch.bfloat16)}[value]()


def in_float64(valid: Any, given: Any) -> Any:
    """The same value as a float64 number or array (a list of floats where a list is asked for)."""
    array = np.asarray(_detached(given), dtype=np.float64)
    if isinstance(valid, list):
        return array.tolist()
    return float(array) if array.ndim == 0 and not isinstance(valid, np.ndarray) else array


def _detached(given: Any) -> Any:
    if isinstance(given, torch.Tensor):
        return given.detach().double().numpy()
    if isinstance(given, (list, tuple)):
        return [_detached(item) for item in given]
    return given


# State and answers as plain values ---------------------------------------------


def plain(value: Any, seen: frozenset = frozenset()) -> Any:
    """A comparable copy: numbers as float64 values (NaN equal to NaN), arrays and tensors as their
    shape and values, records and objects as their fields; functions and loggers by name."""
    if isinstance(value, torch.Tensor):
        value = value.detach().double().numpy()
    if isinstance(value, (bool, np.bool_, str, bytes, type(None), enum.Enum)):
        return value
    if isinstance(value, (int, float, np.number)):
        return ("number", repr(float(value)))
    if isinstance(value, np.ndarray):
        if value.dtype.kind not in "biufc":
            return ("array", value.shape, tuple(plain(v) for v in value.flat))
        return ("array", value.shape, tuple(repr(complex(v) if value.dtype.kind == "c" else float(v))
                                            for v in value.flat))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(plain(v, seen) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, plain(v, seen)) for k, v in value.items()))
    if isinstance(value, (types.FunctionType, types.MethodType, types.BuiltinFunctionType, logging.Logger,
                          types.ModuleType, type)) or callable(value) and not hasattr(value, "__dict__"):
        return ("callable", getattr(value, "__qualname__", type(value).__qualname__))
    if hasattr(value, "__dict__") and id(value) not in seen:
        return (type(value).__qualname__, plain(vars(value), seen | {id(value)}))
    return ("object", type(value).__qualname__)


@dataclasses.dataclass
class Outcome:
    error: BaseException | None = None
    answer: Any = None
    state: Any = None
    before: Any = None


def run(door: Door, numbers: dict[str, Any]) -> Outcome:
    np.random.seed(7)
    torch.manual_seed(7)
    target = door.make() if door.make else None
    outcome = Outcome(before=plain(target))
    try:
        outcome.answer = plain(door.call(target, **numbers))
    except Exception as exc:  # judged by the test
        outcome.error = exc
    outcome.state = plain(target)
    return outcome


CASES = [pytest.param(door, name, value, id=f"{door.name}-{name}-{value}")
         for door in DOORS for name in door.numbers for value in odd_values(door, name)]


@pytest.mark.parametrize("door, name, value", CASES)
def test_an_odd_number_is_refused_by_name_or_read_as_float64(door, name, value):
    valid = door.numbers[name]
    given = odd(valid, value)
    got = run(door, {**door.numbers, name: given})
    reason = TAKEN.get((door.name, name))
    if value in NOT_FINITE and reason:
        assert got.error is None, f"taken on purpose ({reason}), but refused: {got.error!r}"
        return
    if got.error is not None:
        assert isinstance(got.error, (ValueError, TypeError)), repr(got.error)
        assert f"'{name}'" in str(got.error), f"the refusal does not name {name!r}: {got.error!r}"
        assert got.state == got.before, "a refused call changed the object"
        # An array's real numbers are numbers in any of these forms: read, not refused.
        assert not isinstance(valid, (list, np.ndarray)) or value in NOT_FINITE or (door.name, name) in A_LIST, \
            f"the array given as {value} was refused: {got.error!r}"
        return
    assert value not in NOT_FINITE, f"{value} was taken: {door.name}({name}={given!r}) gave {got.answer}"
    expected = run(door, {**door.numbers, name: in_float64(valid, given)})
    assert expected.error is None, f"the float64 call was refused ({expected.error!r}) but {value} was taken"
    assert got.answer == expected.answer
    assert got.state == expected.state


@pytest.mark.parametrize("door", DOORS, ids=[d.name for d in DOORS])
def test_each_door_answers_its_valid_call(door):
    outcome = run(door, door.numbers)
    assert outcome.error is None, repr(outcome.error)
    parameters = inspect.signature(resolve(door.name)).parameters
    if not any(p.kind is p.VAR_KEYWORD for p in parameters.values()):
        assert set(door.numbers) | set(door.unread) <= set(parameters)


@pytest.mark.parametrize("name, fields", RECORDS.items())
def test_records_hold_what_they_are_given(name, fields):
    for value in [*NON_FINITE, *FORMS]:
        given = {k: odd(v, value) if not isinstance(v, dict) else v for k, v in fields.items()}
        record = resolve(name)(**given)
        assert all(getattr(record, k) is v for k, v in given.items())


def resolve(name: str) -> Any:
    module, *path = name.split(".")
    target = next(m for m in MODULES if m.__name__.rsplit(".", 1)[1] == module)
    for part in path:
        target = getattr(target, part)
    return target


def public_callables() -> set[str]:
    names = set()
    for module in MODULES:
        short = module.__name__.rsplit(".", 1)[1]
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
                continue
            names.add(f"{short}.{name}")
            if inspect.isclass(obj):
                for attr in dir(obj):
                    owner = next((c for c in obj.__mro__ if attr in vars(c)), object)
                    if (attr == "__call__" or not attr.startswith("_")) and callable(getattr(obj, attr)) \
                            and owner.__module__.startswith("tarnvale"):
                        names.add(f"{short}.{name}.{attr}")
    return names


def test_every_public_callable_is_in_the_table():
    listed = {d.name for d in DOORS} | NO_NUMBER | set(RECORDS)
    assert public_callables() - listed == set(), "public callables missing from the door table"
    assert listed - public_callables() == set(), "names in the door table that are no public callable"
    assert set(TAKEN) | OWN_PRECISION | A_LIST <= {(door.name, name) for door in DOORS for name in door.numbers}
