"""Package index of `tarnvale.kernels`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "OverlapSimilarity": "overlap_similarity",
    "compute_kernel_matrix": "overlap_similarity",
    "create_default_kernel": "overlap_similarity",
    "kernel_alignment": "overlap_similarity",
    "kernel_target_alignment": "overlap_similarity",
    "compute_kernel_variance": "overlap_similarity",
    "normalize_kernel": "overlap_similarity",
    "center_kernel": "overlap_similarity",
    "FidelityOverlapSimilarity": "overlap_gram",
    "compute_overlap_gram": "overlap_gram",
    "average_fidelity": "overlap_gram",
    "state_fidelity": "overlap_gram",
    "trace_distance": "overlap_gram",
    "swap_test_fidelity": "overlap_gram",
    "quantum_fisher_information": "overlap_gram",
    "TrainableOverlapSimilarity": "learned_similarity",
    "kernel_loss": "learned_similarity",
    "optimize_kernel_parameters": "learned_similarity",
    "gradient_free_optimization": "learned_similarity",
    "overlap_similarity_svm_score": "learned_similarity",
    "kernel_parameter_sensitivity": "learned_similarity",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
