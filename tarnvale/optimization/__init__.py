"""Package index of `tarnvale.optimization`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "CommutationAnalyzer": "commutation",
    "CommutationRelation": "commutation",
    "can_commute": "commutation",
    "commute_gates": "commutation",
    "reorder_commuting_gates": "commutation",
    "ParallelLayer": "parallelization",
    "ParallelizationAnalyzer": "parallelization",
    "analyze_critical_path": "parallelization",
    "compute_circuit_depth": "parallelization",
    "estimate_execution_time": "parallelization",
    "find_parallel_layers": "parallelization",
    "get_parallelism_profile": "parallelization",
    "optimize_for_parallelism": "parallelization",
    "FusionOpportunity": "op_merging",
    "GateFuser": "op_merging",
    "fuse_rotation_gates": "op_merging",
    "fuse_single_qubit_gates": "op_merging",
    "identify_fusion_opportunities": "op_merging",
    "OptimizationTemplate": "pattern_rewrite",
    "TemplateOptimizer": "pattern_rewrite",
    "apply_peephole_optimization": "pattern_rewrite",
    "create_optimization_template": "pattern_rewrite",
    "match_and_replace_templates": "pattern_rewrite",
    "optimize_rotation_sequences": "pattern_rewrite",
    "standard_templates": "pattern_rewrite",
    "IonQNativeCompiler": "native_lowering",
    "LRUCache": "tiered_memo",
    "TieredMemo": "tiered_memo",
    "AdaptiveBatchScheduler": "batch_sizer",
    "CircuitComplexityEstimator": "batch_sizer",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
