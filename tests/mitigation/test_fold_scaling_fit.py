"""Zero-noise extrapolation: folding checked on engine unitaries, fits against numpy and scipy,
and whole runs through executors simulated on the engine with global depolarising noise."""

import logging

import numpy as np
import pytest
import torch

from program_checks import assert_same_unitary, random_program
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, GateType
from tarnvale.mitigation import ExtrapolationMethod, ZeroNoiseExtrapolator, ZNEResult, create_zne_mitigator

LOGGER = "tarnvale.mitigation.fold_scaling_fit"


@pytest.mark.parametrize("seed", range(6))
def test_folding_keeps_the_unitary(seed):
    rng = np.random.default_rng(seed)
    program = random_program(rng, 1 + seed % 4, int(rng.integers(10, 51)))
    before = program.to_dict()
    reference = lower_gate_program(program).unitary()
    extrapolator = ZeroNoiseExtrapolator()
    for factor, folds in [(3.0, 1), (5.0, 2), (7.5, 3)]:
        folded = extrapolator.amplify_noise(program, factor)
        np.testing.assert_allclose(lower_gate_program(folded).unitary(), reference, atol=1e-10)
        foldable = sum(extrapolator._get_inverse_gate(g) is not None for g in program.gates)
        assert len(folded.gates) == len(program.gates) + 2 * folds * foldable
        assert folded.n_qubits == program.n_qubits and folded.parameters == program.parameters
    assert program.to_dict() == before


def test_folded_layout_keeps_the_input_gates(caplog):
    program = GateProgram(1).add_gate("H", 0).add_gate("T", 0).add_gate("RX", 0, parameters={"angle": 0.5})
    h, t, rx = program.gates
    extrapolator = ZeroNoiseExtrapolator()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        folded = extrapolator.amplify_noise(program, 3.0)
    assert [g.gate_type.value for g in folded.gates] == ["H", "H", "H", "T", "RX", "RX", "RX"]
    assert all(g is h for g in folded.gates[:3]) and folded.gates[3] is t
    assert folded.gates[4] is rx and folded.gates[6] is rx
    assert folded.gates[5].parameters == {"angle": -0.5} and folded.gates[5].targets is rx.targets
    assert [r.getMessage() for r in caplog.records] == ["Cannot fold gate GateType.T, skipping"]

    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        folded = extrapolator.amplify_noise(program, 5.0)
    assert [g.parameters["angle"] for g in folded.gates if g.gate_type == GateType.RX] == [0.5, -0.5, 0.5, -0.5, 0.5]
    assert sum(g is h for g in folded.gates) == 5 and len(caplog.records) == 2
    four = extrapolator.amplify_noise(program, 4.0)
    assert [g.to_dict() for g in four.gates] == [g.to_dict() for g in extrapolator.amplify_noise(program, 3.0).gates]


@pytest.mark.parametrize("factor, warning", [
    (1.0, None), (1, None), (2.0, "Noise factor 2.0 too small, using factor 1.0"),
    (2, "Noise factor 2.0 too small, using factor 1.0"), (0.5, "Noise factor 0.5 too small, using factor 1.0"),
    (2.9, "Noise factor 2.9 too small, using factor 1.0"),
])
def test_small_factors_return_the_input(factor, warning, caplog):
    program = GateProgram(2).add_gate("CNOT", [0, 1])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert ZeroNoiseExtrapolator().amplify_noise(program, factor) is program
    assert [r.getMessage() for r in caplog.records] == ([warning] if warning else [])


def test_inverse_gate_table():
    extrapolator = ZeroNoiseExtrapolator()
    program = GateProgram(2).add_gate("CNOT", [0, 1]).add_gate("RY", 0).add_gate("RZ", 1, parameters={"theta": 1.0})
    cnot, ry, rz = program.gates
    assert extrapolator._get_inverse_gate(cnot) is cnot
    assert extrapolator._get_inverse_gate(ry).parameters is None
    inverse = extrapolator._get_inverse_gate(rz)
    assert inverse.parameters == {"angle": -0.0} and np.signbit(inverse.parameters["angle"])
    assert inverse.name is None and inverse.controls is rz.controls
    assert [g.gate_type for g in extrapolator.amplify_noise(program, 3.0).gates] == [GateType.CNOT] * 3 + \
        [GateType.RY] * 3 + [GateType.RZ] * 3
    empty = GateProgram(3)
    folded = extrapolator.amplify_noise(empty, 3.0)
    assert folded is not empty and folded.gates == [] and folded.n_qubits == 3


# Bound angles are numbers wherever the lowering reads them as numbers; binding from a float32
# parameter array, or from the elements of a tensor, is the usual case.
BOUND_VALUES = [0.4, np.float32(0.4), np.float64(0.4), np.int64(2), np.array(0.4), torch.tensor(0.4)]
BOUND_IDS = ["float", "numpy float32", "numpy float64", "numpy int64", "0-d array", "0-d tensor"]


def variational(n_qubits=2):
    return (GateProgram(n_qubits).add_parameterized_layer("RY", "t").add_entangling_layer()
            .add_parameterized_layer("RZ", "u").add_gate("MS", [0, 1], parameters={"angle": "m"}))


@pytest.mark.parametrize("value", BOUND_VALUES, ids=BOUND_IDS)
def test_bound_programs_fold(value):
    program = variational()
    bound = program.bind_parameters({name: value for name in program.get_parameter_names()})
    extrapolator = ZeroNoiseExtrapolator()
    for factor, copies in [(3.0, 3), (5.0, 5)]:
        folded = extrapolator.amplify_noise(bound, factor)
        assert [g.gate_type.value for g in folded.gates] == \
            ["RY"] * 2 * copies + ["CNOT"] * copies + ["RZ"] * 2 * copies + ["MS"]
        assert_same_unitary(folded, bound, atol=1e-6)
        assert folded.parameters == bound.parameters
        assert all(folded.parameters[n] is bound.parameters[n] for n in folded.parameters)


def test_a_bound_variational_program_is_mitigated():
    program = variational(3)
    values = dict(zip(program.get_parameter_names(), np.linspace(0.2, 1.4, program.n_parameters, dtype=np.float32)))
    bound = program.bind_parameters(values)
    result = create_zne_mitigator([1, 3, 5, 7], "exponential").mitigate(bound, Depolarising(0.01))
    assert result.mitigated_value == pytest.approx(z0_expectation(bound), abs=1e-6)


@pytest.mark.parametrize("factor", [3.0, 5.0])
def test_folding_then_binding_equals_binding_then_folding(factor):
    # "a" is bound before folding and sits in a rotation; "b" and "c" stay symbolic in gates the
    # fold leaves single, so binding them afterwards must reach the folded program.
    program = (GateProgram(2).add_gate("RX", 0, parameters={"angle": "a"})
               .add_gate("MS", [0, 1], parameters={"angle": "b", "phi0": "c"}).add_gate("H", 1)
               .add_gate("GPI2", 1, parameters={"phi": "b"}).add_gate("RZ", 1, parameters={"angle": 0.3}))
    program = program.bind_parameters({"a": np.float32(0.7)})
    extrapolator = ZeroNoiseExtrapolator()
    folded = extrapolator.amplify_noise(program, factor)
    assert folded.get_parameter_names() == ["a", "b", "c"]
    values = {"b": 0.9, "c": -0.4}
    bound_after = folded.bind_parameters(values)
    bound_before = extrapolator.amplify_noise(program.bind_parameters(values), factor)
    assert len(bound_after.gates) == len(bound_before.gates)
    assert_same_unitary(bound_after, bound_before, atol=1e-6)
    assert_same_unitary(bound_after, program.bind_parameters(values), atol=1e-6)


@pytest.mark.parametrize("program, message", [
    (GateProgram(1).add_gate("H", 0).add_gate("RX", 0, parameters={"angle": "theta"}),
     r"^Gate 1 \(RX\) has an unbound symbolic angle 'theta'"),
    (GateProgram(1).add_gate("RY", 0, parameters={"angle": "a"}).add_gate("H", 0)
     .add_gate("RZ", 0, parameters={"angle": "theta"}).bind_parameters({"a": 0.2}),
     r"^Gate 2 \(RZ\) has an unbound symbolic angle 'theta'"),
], ids=["unbound", "partly bound"])
def test_unbound_rotation_angles_cannot_be_folded(program, message):
    before = program.to_dict()
    with pytest.raises(ValueError, match=message):
        ZeroNoiseExtrapolator().amplify_noise(program, 3.0)
    assert program.to_dict() == before


@pytest.mark.parametrize("factor, error", [(float("inf"), OverflowError), (float("nan"), ValueError)])
def test_unfoldable_factor_values(factor, error):
    with pytest.raises(error):
        ZeroNoiseExtrapolator().amplify_noise(GateProgram(1).add_gate("H", 0), factor)


@pytest.mark.parametrize("given, stored, warns", [
    (None, [1.0, 2.0, 3.0], False),
    ([], [1.0, 2.0, 3.0], False),
    ([3.0, 2.0], [1.0, 2.0, 3.0], True),
    ([1, 3, 5], [1, 3, 5], False),
    ([2.0, 2.0, 1.0], [1.0, 2.0], False),
])
def test_constructor_normalises_factors(given, stored, warns, caplog):
    original = list(given) if given is not None else None
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        extrapolator = ZeroNoiseExtrapolator(noise_factors=given)
    assert extrapolator.noise_factors == stored
    assert extrapolator.noise_factors is not given and given == original
    assert [r.getMessage() for r in caplog.records] == (["Adding baseline noise factor 1.0"] if warns else [])


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(noise_factors=[0.5, 2.0]), ValueError, "^All noise factors must be >= 1.0$"),
    (dict(noise_factors=[1.0, float("nan")]), ValueError, "^All noise factors must be >= 1.0$"),
    (dict(noise_factors=(1.0, 3.0)), TypeError, "Argument 'noise_factors'"),
    (dict(polynomial_degree="2"), TypeError, "Argument 'polynomial_degree'"),
])
def test_constructor_failures(kwargs, error, message):
    with pytest.raises(error, match=message):
        ZeroNoiseExtrapolator(**kwargs)


def fitter(method, degree=2):
    return ZeroNoiseExtrapolator(extrapolation_method=method, polynomial_degree=degree)


def r_squared(y, fitted):
    return 1 - np.sum((y - fitted) ** 2) / np.sum((y - y.mean()) ** 2)


@pytest.mark.parametrize("method, degree", [(ExtrapolationMethod.LINEAR, 1), (ExtrapolationMethod.POLYNOMIAL, 2),
                                            (ExtrapolationMethod.POLYNOMIAL, 3)])
def test_least_squares_fits_equal_polyfit(method, degree):
    rng = np.random.RandomState(degree)
    x = np.array([1.0, 1.5, 2.0, 3.0, 5.0])
    y = 0.9 - 0.1 * x + rng.normal(0, 0.02, x.size)
    value, quality = fitter(method, degree).extrapolate(list(x), list(y))
    coefficients = np.polyfit(x, y, degree)
    assert value == pytest.approx(coefficients[-1], abs=1e-12)
    assert quality == pytest.approx(r_squared(y, np.polyval(coefficients, x)), abs=1e-12)
    assert type(value) is float and type(quality) is float


@pytest.mark.parametrize("method, x, y, expected", [
    (ExtrapolationMethod.LINEAR, [1, 2, 3], [0.9, 0.8, 0.7], (1.0, 1.0)),
    (ExtrapolationMethod.LINEAR, [1, 2, 3], [0.5, 0.5, 0.5], (0.5, 0.0)),
    (ExtrapolationMethod.POLYNOMIAL, [1, 2, 3], [2, 5, 10], (1.0, 1.0)),
    (ExtrapolationMethod.RICHARDSON, [1, 3], [0.9, 0.7], (1.0, 0.8)),
    (ExtrapolationMethod.RICHARDSON, [1, 2, 3], [0.9, 0.8, 0.7], (1.0, 1.0)),
    (ExtrapolationMethod.RICHARDSON, [2], [0.4], (0.4, 1.0)),
])
def test_small_fits(method, x, y, expected):
    assert fitter(method).extrapolate(x, y) == pytest.approx(expected, abs=1e-9)


def test_underdetermined_polynomial_still_answers():
    value, quality = fitter(ExtrapolationMethod.POLYNOMIAL).extrapolate([1.0, 3.0], [0.9, 0.7])
    assert np.isfinite(value) and np.isfinite(quality)


@pytest.mark.parametrize("seed", range(3))
def test_richardson_is_lagrange_interpolation_at_zero(seed):
    rng = np.random.RandomState(seed)
    x = np.sort(rng.uniform(1, 8, 3 + seed))
    y = rng.uniform(-1, 1, x.size)
    others = np.where(np.eye(x.size, dtype=bool), np.nan, x[None, :])
    weights = np.nanprod(others / (others - x[:, None]), axis=1)
    value, quality = fitter(ExtrapolationMethod.RICHARDSON).extrapolate(list(x), list(y))
    assert value == pytest.approx(float(weights @ y), rel=1e-9, abs=1e-9)
    assert 0.0 <= quality <= 1.0


def test_exponential_fit_and_its_fallback(caplog):
    x = np.array([1.0, 2.0, 3.0, 5.0])
    a, b, c = 0.6, 0.35, 0.2
    value, quality = fitter(ExtrapolationMethod.EXPONENTIAL).extrapolate(list(x), list(a * np.exp(-b * x) + c))
    assert value == pytest.approx(a + c, abs=1e-6) and quality == pytest.approx(1.0, abs=1e-9)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = fitter(ExtrapolationMethod.EXPONENTIAL).extrapolate([1.0, 3.0], [0.9, 0.7])
    assert result == pytest.approx(fitter(ExtrapolationMethod.LINEAR).extrapolate([1.0, 3.0], [0.9, 0.7]))
    message = caplog.records[0].getMessage()
    assert message.startswith("Exponential fit failed: ") and message.endswith(", falling back to linear")


def test_unknown_stored_method():
    with pytest.raises(ValueError, match="^Unknown extrapolation method: linear$"):
        fitter("linear").extrapolate([1, 2], [1, 2])


def z0_expectation(program):
    probs = lower_gate_program(program).probabilities()
    half = probs.size // 2
    return float(probs[:half].sum() - probs[half:].sum())


class Depolarising:
    """The engine's ideal ⟨Z₀⟩ shrunk by (1 − p) per gate."""

    def __init__(self, p):
        self.p = p
        self.programs = []

    def __call__(self, program):
        self.programs.append(program)
        return z0_expectation(program) * (1 - self.p) ** len(program.gates)


def test_exponential_run_recovers_the_ideal_value():
    program = random_program(5, 3, 20)
    ideal = z0_expectation(program)
    executor = Depolarising(0.01)
    result = create_zne_mitigator([1, 3, 5, 7], "exponential").mitigate(program, executor, metadata={"run": 1})
    assert isinstance(result, ZNEResult)
    assert result.mitigated_value == pytest.approx(ideal, abs=1e-6)
    assert result.extrapolation_method == "exponential" and result.metadata == {"run": 1}
    assert len(executor.programs) == 4 and result.raw_values[0] == executor(program)
    foldable = sum(ZeroNoiseExtrapolator()._get_inverse_gate(g) is not None for g in program.gates)
    expected_scales = [1 + 2 * k * foldable / len(program.gates) for k in range(4)]
    assert result.noise_factors == pytest.approx(expected_scales)


def test_default_run_fits_each_value_at_its_real_scale(caplog):
    program = GateProgram(2).add_gate("H", 0).add_gate("CNOT", [0, 1]).add_gate("RX", 1, parameters={"angle": 0.4})
    ideal = z0_expectation(program)

    def executor(folded):
        return ideal - 0.01 * len(folded.gates)

    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = ZeroNoiseExtrapolator().mitigate(program, executor)
    assert result.noise_factors == [1.0, 1.0, 3.0]
    assert result.raw_values == [ideal - 0.03, ideal - 0.03, ideal - 0.09]
    assert result.mitigated_value == pytest.approx(ideal, abs=1e-12)
    assert result.metadata == {} and result.extrapolation_method == "linear"
    raw, mitigated = result.raw_values[0], result.mitigated_value
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG] == [
        f"Noise factor {factor}: value = {value}" for factor, value in zip([1.0, 2.0, 3.0], result.raw_values)]
    assert caplog.records[-1].getMessage() == \
        f"ZNE: raw={raw:.4f}, mitigated={mitigated:.4f}, improvement={abs(mitigated - raw):.4f}"


@pytest.mark.parametrize("program, factors", [
    (GateProgram(1).add_gate("T", 0).add_gate("S", 0), None),
    (GateProgram(2), [1.0, 3.0, 5.0]),
    (GateProgram(1).add_gate("H", 0), [1.0, 2.0, 2.5]),
])
def test_runs_without_two_scales_fail_before_the_executor(program, factors):
    executor = Depolarising(0.01)
    with pytest.raises(ValueError, match="fewer than two distinct noise scales"):
        ZeroNoiseExtrapolator(noise_factors=factors).mitigate(program, executor)
    assert executor.programs == []


def test_factory(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        extrapolator = create_zne_mitigator(method="LINEAR")
    assert [r.getMessage() for r in caplog.records] == ["Unknown method 'LINEAR', using 'linear'"]
    assert extrapolator.extrapolation_method is ExtrapolationMethod.LINEAR
    built = create_zne_mitigator([1, 3, 5], "exponential", 3)
    assert (built.noise_factors, built.extrapolation_method, built.polynomial_degree) == \
        ([1, 3, 5], ExtrapolationMethod.EXPONENTIAL, 3)
    with pytest.raises(ValueError, match="^All noise factors must be >= 1.0$"):
        create_zne_mitigator([0.9])
