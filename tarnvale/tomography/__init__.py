"""Package index of `tarnvale.tomography`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "ChannelReconstruction": "channel_reconstruction",
    "generate_input_states": "channel_reconstruction",
    "pauli_transfer_matrix": "channel_reconstruction",
    "chi_matrix_reconstruction": "channel_reconstruction",
    "reconstruct_process": "channel_reconstruction",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
