import numpy as np
import pytest
import scipy.sparse as sp

from chemistry.fermion_matrices import annihilator, fermion_matrix, random_fermion_terms
from tarnvale.chemistry import (FermionOperator, MolecularHamiltonian, QubitOperator, create_beh2_hamiltonian,
                                create_h2_hamiltonian, create_lih_hamiltonian, fermion_to_qubit_operator,
                                jordan_wigner_transform)


def assert_canonical(op):
    for key, value in op.terms.items():
        qubits = [q for q, _ in key]
        assert qubits == sorted(set(qubits)) and all(letter in "XYZ" for _, letter in key)
        assert isinstance(value, complex) and abs(value) > 1e-12


@pytest.mark.parametrize("n_modes, seed", [(1, 0), (2, 1), (3, 2), (5, 3), (8, 4)])
def test_mapped_random_operators_have_the_fermionic_matrix(n_modes, seed):
    terms = random_fermion_terms(np.random.default_rng(seed), n_modes, 30)
    op = FermionOperator(dict(terms))
    image = jordan_wigner_transform(op)
    assert op.terms == terms
    assert_canonical(image)
    np.testing.assert_allclose(image.to_matrix(n_modes), fermion_matrix(terms, n_modes), atol=1e-12)


@pytest.mark.parametrize("terms, want", [
    ({}, {}),
    ({(): 2.5}, {(): 2.5}),
    ({((0, 1), (0, 0)): 1}, {(): 0.5, ((0, "Z"),): -0.5}),
    ({((0, 1), (2, 0)): 1, ((2, 1), (0, 0)): 1},
     {((0, "X"), (1, "Z"), (2, "X")): 0.5, ((0, "Y"), (1, "Z"), (2, "Y")): 0.5}),
    ({((0, 0), (1, 1)): 1.0, ((1, 1), (0, 0)): 1.0}, {}),  # a₀a†₁ + a†₁a₀ = 0
    ({((0, 1),): 1.0}, {((0, "X"),): 0.5, ((0, "Y"),): -0.5j}),
    ({((3, 1), (3, 1)): 1.0}, {}),
    ({((0, 1), (0, 0)): 0.0}, {}),
    ({((0, 1), (1, 1), (1, 0), (0, 0)): 1.0},
     {(): 0.25, ((0, "Z"),): -0.25, ((1, "Z"),): -0.25, ((0, "Z"), (1, "Z")): 0.25}),
])
def test_mapping_cases(terms, want):
    got = jordan_wigner_transform(FermionOperator(terms))
    assert type(got) is QubitOperator and got.terms is not terms
    assert got.terms.keys() == want.keys()
    for key, value in want.items():
        assert got.terms[key] == pytest.approx(value, abs=1e-15)


def test_large_mode_indices_map_symbolically():
    # No state vector is built: mode 300 needs several mask words, and the parity string is complete.
    got = jordan_wigner_transform(FermionOperator({((300, 1), (298, 0)): 1.0}))
    assert len(got.terms) == 4
    for key in got.terms:
        assert [q for q, _ in key] == [298, 299, 300] and key[1] == (299, "Z")


@pytest.mark.parametrize("terms, error", [
    ({((-1, 1),): 1}, ValueError),
    ({((0, 2),): 1}, ValueError),
    ({((0, "1"),): 1}, ValueError),
    ({((0.5, 1),): 1}, TypeError),
    ({((0, 1, 2),): 1}, ValueError),
])
def test_bad_factors_are_refused_and_the_input_kept(terms, error):
    op = FermionOperator(dict(terms))
    with pytest.raises(error):
        jordan_wigner_transform(op)
    assert op.terms == terms


def test_method_and_n_qubits_arguments():
    op = FermionOperator({((0, 1), (1, 0)): 0.3, (): 1})
    base = jordan_wigner_transform(op)
    assert jordan_wigner_transform(op, 5) == base == jordan_wigner_transform(op, 2.7) == fermion_to_qubit_operator(op)
    with pytest.raises(TypeError):
        jordan_wigner_transform(op, "5")
    with pytest.raises(ValueError, match="^Unknown transformation method: bravyi_kitaev$"):
        fermion_to_qubit_operator(op, "bravyi_kitaev")
    with pytest.raises(TypeError):
        fermion_to_qubit_operator(op, None)


# Molecular Hamiltonians ------------------------------------------------------------------------

def hamiltonian_from_integrals(h, g, nuclear):
    """H = E + Σ hᵢⱼ a†ᵢaⱼ + ½ Σ gᵢⱼₖₗ a†ᵢa†ⱼaₗaₖ with the test's own ladder matrices."""
    n = h.shape[0]
    a = [annihilator(j, n) for j in range(n)]
    ad = [m.conj().T for m in a]
    H = nuclear * sp.identity(2**n, dtype=complex, format="csr")
    for i in range(n):
        for j in range(n):
            H += h[i, j] * ad[i] @ a[j]
            for k in range(n):
                for l in range(n):
                    if g[i, j, k, l]:
                        H += 0.5 * g[i, j, k, l] * ad[i] @ ad[j] @ a[l] @ a[k]
    return H.toarray()


@pytest.mark.parametrize("factory, n, fermionic, qubit", [
    (create_h2_hamiltonian, 2, 7, 4), (create_lih_hamiltonian, 4, 25, 15), (create_beh2_hamiltonian, 6, 43, 22),
])
def test_model_molecules(factory, n, fermionic, qubit):
    H = factory()
    ferm, qub = H.to_fermion_operator(), H.to_qubit_operator()
    assert (H.n_orbitals, H.n_qubits, len(ferm.terms), len(qub.terms)) == (n, n, fermionic, qubit)
    assert_canonical(qub)
    want = hamiltonian_from_integrals(H.one_body, H.two_body, H.nuclear_repulsion)
    np.testing.assert_allclose(qub.to_matrix(n), want, atol=1e-12)
    np.testing.assert_allclose(np.linalg.eigvalsh(qub.to_matrix(n)), np.linalg.eigvalsh(want), atol=1e-12)


def test_h2_model_in_detail():
    H = create_h2_hamiltonian()
    assert H.nuclear_repulsion == 0.7151
    assert list(H.to_fermion_operator().terms.items()) == [
        ((), 0.7151), (((0, 1), (0, 0)), -1.25), (((1, 1), (1, 0)), -1.25),
        (((0, 1), (0, 1), (0, 0), (0, 0)), 0.6757 / 2), (((0, 1), (1, 1), (0, 0), (1, 0)), 0.6645 / 2),
        (((1, 1), (0, 1), (1, 0), (0, 0)), 0.6645 / 2), (((1, 1), (1, 1), (1, 0), (1, 0)), 0.6757 / 2)]
    ground = np.linalg.eigvalsh(H.to_qubit_operator().to_matrix(2))[0]
    assert ground == pytest.approx(0.7151 - 2.5 - 0.6645, abs=1e-12)
    stretched = create_h2_hamiltonian(1.48)
    assert stretched.one_body[0, 0] == -2.5 and stretched.nuclear_repulsion == 0.7151 / 2
    assert stretched.two_body[0, 1, 1, 0] == 0.6645 / 2
    lih = create_lih_hamiltonian(2)
    assert lih.one_body[0, 1] == -0.1 and lih.nuclear_repulsion == 0.9 / (2 / 1.54)


def test_integral_arrays_and_thresholds():
    H = MolecularHamiltonian(np.diag([1.0, 2.0, 3.0]), np.zeros((3, 3, 3, 3)))
    assert H.n_orbitals == 3 and () not in H.to_fermion_operator().terms
    H.nuclear_repulsion = 1e-12
    assert () not in H.to_fermion_operator().terms
    H.nuclear_repulsion = 2e-12
    assert H.to_fermion_operator().terms[()] == 2e-12
    H.one_body[1, 1] = 5.0  # shared with the caller
    assert H.to_fermion_operator().terms[((1, 1), (1, 0))] == 5.0
    wide = MolecularHamiltonian(np.ones((2, 3)), np.zeros((2, 2, 2, 2)))
    assert len(wide.to_fermion_operator().terms) == 4
    with pytest.raises(IndexError):
        MolecularHamiltonian(np.ones((3, 2)), np.zeros((3, 3, 3, 3))).to_fermion_operator()
    with pytest.raises(IndexError):
        MolecularHamiltonian(np.ones((2, 2)), np.zeros((1, 2, 2, 2))).to_fermion_operator()
    with pytest.raises(AttributeError):
        MolecularHamiltonian([[1.0]], np.zeros((1, 1, 1, 1)))
    with pytest.raises(TypeError):
        MolecularHamiltonian(np.ones((1, 1)), np.zeros((1, 1, 1, 1)), "0.5")
    with pytest.raises(ValueError, match="^Unknown transformation method: parity$"):
        H.to_qubit_operator("parity")
    with pytest.raises(TypeError):
        H.to_qubit_operator(None)
    with pytest.raises(TypeError):
        create_h2_hamiltonian("0.7")
    zero = create_h2_hamiltonian(0)
    assert np.isinf(zero.nuclear_repulsion) and ((0, 1), (0, 0)) not in zero.to_fermion_operator().terms
