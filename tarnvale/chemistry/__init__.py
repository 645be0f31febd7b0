"""Package index of `tarnvale.chemistry`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "FermionOperator": "operators",
    "QubitOperator": "operators",
    "commutator": "operators",
    "anticommutator": "operators",
    "normal_ordered": "operators",
    "jordan_wigner_transform": "hamiltonian",
    "fermion_to_qubit_operator": "hamiltonian",
    "MolecularHamiltonian": "hamiltonian",
    "create_h2_hamiltonian": "hamiltonian",
    "create_lih_hamiltonian": "hamiltonian",
    "create_beh2_hamiltonian": "hamiltonian",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
