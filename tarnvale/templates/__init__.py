"""Package index of `tarnvale.templates`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "inverse_qft": "qft",
    "qft_rotations": "qft",
    "iterative_eigenphase_search": "eigenphase_search",
    "create_eigenphase_search_unitary": "eigenphase_search",
    "phase_kickback_circuit": "eigenphase_search",
    "grover_circuit": "grover",
    "grover_diffusion": "grover",
    "grover_search": "grover",
    "create_oracle_from_bitstring": "grover",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
