import math

import numpy as np
import pytest

from tarnvale.entanglement import witnesses as w
from tarnvale.entanglement.measures import partial_transpose
from tarnvale.entanglement.witnesses import (EntanglementWitness, bell_inequality_test, ccnr_criterion,
                                             ppt_criterion, witness_operator)

PHI = np.array([1, 0, 0, 1]) / np.sqrt(2)
BELL = np.outer(PHI, PHI)
ZERO = np.diag([1.0, 0, 0, 0])
MIXED = np.eye(4) / 4
R2 = 1 / math.sqrt(2)


def random_density(rng, dim, rank=None):
    m = rng.normal(size=(dim, rank or dim)) + 1j * rng.normal(size=(dim, rank or dim))
    rho = m @ m.conj().T
    return rho / np.trace(rho)


def random_product(rng, da, db):
    a = rng.normal(size=da) + 1j * rng.normal(size=da)
    b = rng.normal(size=db) + 1j * rng.normal(size=db)
    psi = np.kron(a / np.linalg.norm(a), b / np.linalg.norm(b))
    return np.outer(psi, psi.conj())


@pytest.mark.parametrize("measurements, expected", [
    ({}, (0.0, False)),
    ({"AB": 1, "AB_prime": -1}, (2.0, False)),
    ({"AB": R2, "AB_prime": -R2, "A_primeB": R2, "A_primeB_prime": R2}, (pytest.approx(2 * math.sqrt(2)), True)),
    ({"AB": -1, "AB_prime": 1, "A_primeB": -1, "A_primeB_prime": 0, "other": 9}, (3.0, True)),
])
def test_chsh(measurements, expected):
    result = bell_inequality_test(measurements)
    assert result == expected and type(result[0]) is float and type(result[1]) is bool


@pytest.mark.parametrize("call, error, message", [
    (lambda: bell_inequality_test({}, "CH74"), ValueError, "Unknown inequality type: CH74"),
    (lambda: bell_inequality_test({}, "chsh"), ValueError, "Unknown inequality type: chsh"),
    (lambda: bell_inequality_test([], "CHSH"), TypeError, "'measurements'"),
    (lambda: witness_operator(np.eye(8) / 8, "Bell"), ValueError, "Bell witness requires two-qubit state"),
    (lambda: witness_operator(MIXED, "decomposable"), ValueError, "Unknown witness type: decomposable"),
    (lambda: witness_operator(MIXED, None), TypeError, "'witness_type'"),
    (lambda: ppt_criterion(np.eye(32) / 32), ValueError, "Cannot determine subsystem dimensions"),
    (lambda: ccnr_criterion(np.eye(5) / 5), ValueError, "Cannot determine subsystem dimensions"),
    (lambda: ppt_criterion(MIXED, "0"), TypeError, "'subsystem'"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


ONE_CORNER = np.zeros((4, 4))
ONE_CORNER[0, 3] = 1
PRODUCT = np.kron(np.diag([1.0, 0]), np.eye(2) / 2)
ASYMMETRIC_BELL = BELL.astype(complex)
ASYMMETRIC_BELL[0, 3] += 1e-10j


@pytest.mark.parametrize("call, error, match", [
    (lambda: ppt_criterion(ONE_CORNER), ValueError, "'state' is not Hermitian"),
    (lambda: ppt_criterion(ONE_CORNER.T), ValueError, "'state' is not Hermitian"),
    (lambda: ccnr_criterion(2 * PRODUCT), ValueError, "'state' has trace 2"),
    (lambda: ppt_criterion(1e-6 * BELL), ValueError, "'state' has trace 1e-06"),
    (lambda: witness_operator(2 * BELL, "Bell"), ValueError, "'state' has trace 2"),
    (lambda: witness_operator(ONE_CORNER), ValueError, "'state' is not Hermitian"),
    (lambda: ccnr_criterion(BELL + 1e-6 * np.triu(np.ones((4, 4)), 1)), ValueError, "'state' is not Hermitian"),
    (lambda: ppt_criterion(np.full((4, 4), np.nan)), ValueError, "'state' holds a NaN"),
    (lambda: ppt_criterion(np.zeros((0, 0))), ValueError, "'state' is empty"),
    (lambda: ccnr_criterion(np.zeros((4, 2))), ValueError, "'state' must be a square matrix"),
    (lambda: ppt_criterion([["a"]]), TypeError, "'state'"),
], ids=["upper-triangle", "lower-triangle", "trace-2", "trace-1e-6", "bell-trace-2", "ppt-witness", "ccnr-asymmetric",
        "nan", "empty", "not-square", "not-numbers"])
def test_criteria_refuse_what_is_not_a_density_matrix(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("state, verdict", [
    (2 * PRODUCT, (None, "Undetermined: Argument 'state' has trace 2")),
    (1e-6 * BELL, (None, "Undetermined: Argument 'state' has trace 1e-06")),
    (ONE_CORNER, (None, "Undetermined: Argument 'state' is not Hermitian")),
    # Within 1e-8 of a density matrix the verdict is that of the matrix.
    ((1 + 5e-9) * ZERO, (True, "All criteria satisfied")),  # a pure product state sits on the CCNR bound
    ((1 - 5e-9) * BELL, (False, "PPT criterion violated")),
    (ASYMMETRIC_BELL, (False, "PPT criterion violated")),
])
def test_facade_verdicts_never_depend_on_scale_or_triangle(state, verdict):
    facade = EntanglementWitness(state)
    judged = facade.separability_test()
    assert judged[0] is verdict[0] and judged[1].startswith(verdict[1])
    if verdict[0] is None:
        assert all(set(block) == {"error"} for block in facade.apply_all_tests().values())
        assert facade.is_entangled() is False


def _pure(rng, dim, real):
    v = rng.normal(size=dim) + (0 if real else 1j * rng.normal(size=dim))
    return np.outer(v, v.conj()) / np.vdot(v, v).real


# A density matrix in single precision is Hermitian and of trace 1 only to its rounding (about 1e-7):
# random ones were refused as "no density matrix", and product states failed the CCNR bound by it.
@pytest.mark.parametrize("dim_a, dim_b, verdict", [
    (2, 2, (True, "All criteria satisfied")),
    (4, 4, (True, "All criteria satisfied")),
    (8, 8, (True, "All criteria satisfied")),
    (2, 2, (False, "PPT criterion violated")),
], ids=["product-2x2", "product-4x4", "product-8x8", "entangled-2x2"])
@pytest.mark.parametrize("dtype", [np.complex64, np.float32, "float32 tensor requiring grad"])
def test_single_precision_states_get_the_verdict_of_their_values(dim_a, dim_b, verdict, dtype):
    rng = np.random.default_rng(dim_a)
    real = dtype is not np.complex64
    for _ in range(30):
        if verdict[0]:
            state = np.kron(_pure(rng, dim_a, real), _pure(rng, dim_b, real))
        else:  # the PT of Bell has eigenvalue -1/2, so this one has one below -0.9/2 + 0.1
            state = 0.9 * BELL + 0.1 * _pure(rng, dim_a * dim_b, real)
        if dtype == "float32 tensor requiring grad":  # numpy reads none that requires grad
            import torch

            state = torch.tensor(state.astype(np.float32), requires_grad=True)
        else:
            state = state.astype(dtype)
        assert EntanglementWitness(state).separability_test() == verdict
        assert math.isfinite(ppt_criterion(state))


def test_single_precision_is_no_licence_for_what_is_not_a_density_matrix():
    with pytest.raises(ValueError, match="'state' has trace 1.0001"):
        ppt_criterion(((1 + 1e-4) * MIXED).astype(np.float32))
    with pytest.raises(ValueError, match="'state' is not Hermitian"):
        ccnr_criterion((MIXED + 1e-4 * np.triu(np.ones((4, 4)), 1)).astype(np.complex64))


def test_lists_are_read_as_matrices():
    assert ppt_criterion(BELL.tolist()) == pytest.approx(-0.5)
    assert ccnr_criterion(MIXED.tolist()) is True
    assert witness_operator(BELL.tolist(), "Bell") == pytest.approx(-0.5)


@pytest.mark.parametrize("state, bell, ppt", [(BELL, -0.5, -0.5), (ZERO, 0.0, 0.0), (MIXED, 0.25, 0.25)])
def test_pinned_witness_values(state, bell, ppt):
    assert witness_operator(state, "Bell") == pytest.approx(bell, abs=1e-15)
    assert ppt_criterion(state) == pytest.approx(ppt, abs=1e-15)
    assert witness_operator(state) == ppt_criterion(state)


@pytest.mark.parametrize("state, separable", [(BELL, False), (MIXED, True), (np.eye(8) / 8, True),
                                              (np.eye(2) / 2, True)])
def test_ccnr_pinned(state, separable):
    assert ccnr_criterion(state) is separable


@pytest.mark.parametrize("dim, split", [(4, (2, 2)), (8, (2, 4)), (16, (4, 4))])
def test_ppt_equals_qiskit_partial_transpose(dim, split):
    from qiskit.quantum_info import DensityMatrix

    rng = np.random.default_rng(dim)
    da, db = split
    for _ in range(5):
        rho = random_density(rng, dim, rank=2)
        # Qiskit's subsystem 0 is the fast index, our B; factor A is its subsystem 1.
        theirs = DensityMatrix(rho, dims=(db, da)).partial_transpose([1]).data
        np.testing.assert_allclose(partial_transpose(rho, da, db, 0), theirs, atol=1e-14)
        assert ppt_criterion(rho) == pytest.approx(np.linalg.eigvalsh(theirs)[0], abs=1e-12)
        assert ppt_criterion(rho, 1) == pytest.approx(ppt_criterion(rho, 0), abs=1e-12)


def test_partial_transpose_checks():
    with pytest.raises(ValueError, match="subsystem"):
        partial_transpose(MIXED, 2, 2, 2)
    with pytest.raises(ValueError, match=r"shape \(4, 4\)"):
        partial_transpose(MIXED, 2, 3, 0)


@pytest.mark.parametrize("da, db", [(2, 2), (3, 3)])
def test_product_states_pass_every_criterion(da, db):
    rng = np.random.default_rng(da)
    for _ in range(300):
        rho = random_product(rng, da, db)
        assert ccnr_criterion(rho)
        assert EntanglementWitness(rho).separability_test() == (True, "All criteria satisfied")


def test_schmidt_state_rejected_by_ppt():
    psi = np.array([math.cos(0.4), 0, 0, math.sin(0.4)])
    assert EntanglementWitness(np.outer(psi, psi)).separability_test() == (False, "PPT criterion violated")


class TestFacade:
    def test_bell_and_mixed_reports(self):
        bell = EntanglementWitness(BELL).apply_all_tests()
        assert list(bell) == ["ppt_criterion", "ccnr_criterion", "bell_witness"]
        assert bell["ppt_criterion"] == {"min_eigenvalue": pytest.approx(-0.5), "is_entangled": True}
        assert bell["ccnr_criterion"] == {"is_separable": False, "is_entangled": True}
        assert bell["bell_witness"] == {"value": pytest.approx(-0.5), "is_entangled": True}
        mixed = EntanglementWitness(MIXED)
        assert mixed.apply_all_tests()["bell_witness"] == {"value": pytest.approx(0.25), "is_entangled": False}
        assert (mixed.is_entangled(), mixed.separability_test()) == (False, (True, "All criteria satisfied"))
        assert EntanglementWitness(BELL).separability_test() == (False, "PPT criterion violated")
        assert "bell_witness" not in EntanglementWitness(np.eye(8) / 8).apply_all_tests()

    def test_state_no_criterion_can_judge(self):
        facade = EntanglementWitness(np.eye(5) / 5)
        assert facade.apply_all_tests() == {"ppt_criterion": {"error": "Cannot determine subsystem dimensions"},
                                            "ccnr_criterion": {"error": "Cannot determine subsystem dimensions"}}
        assert facade.is_entangled() is False
        assert facade.separability_test() == (None, "Undetermined: Cannot determine subsystem dimensions")

    @pytest.mark.parametrize("value, entangled", [(-1e-06, False), (-5e-07, False), (-2e-06, True)])
    def test_threshold_is_strict(self, monkeypatch, value, entangled):
        monkeypatch.setattr(w, "ppt_criterion", lambda state, subsystem=0: value)
        facade = EntanglementWitness(MIXED)
        assert facade.is_entangled() is entangled
        assert facade.apply_all_tests()["ppt_criterion"]["is_entangled"] is entangled
        assert facade.separability_test() == ((False, "PPT criterion violated") if entangled
                                              else (True, "All criteria satisfied"))

    def test_failing_partial_transpose(self, monkeypatch):
        def broken(*args):
            raise RuntimeError("no transpose here")

        monkeypatch.setattr(w, "partial_transpose", broken)
        report = EntanglementWitness(BELL).apply_all_tests()
        assert report["ppt_criterion"] == {"error": "no transpose here"}
        assert report["ccnr_criterion"]["is_separable"] is False and "value" in report["bell_witness"]
        assert EntanglementWitness(BELL).is_entangled() is False
        # A rejection still wins over an error.
        assert EntanglementWitness(BELL).separability_test() == (False, "CCNR criterion violated")
        assert EntanglementWitness(MIXED).separability_test() == (None, "Undetermined: no transpose here")

    def test_constructor(self):
        facade = EntanglementWitness(BELL)
        assert facade.state is BELL and facade.dim == 4
        with pytest.raises(AttributeError):
            EntanglementWitness([[1]])
