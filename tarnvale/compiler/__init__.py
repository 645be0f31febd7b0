"""Package index of `tarnvale.compiler`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "CompilationResult": "route_lowering",
    "RouteLowering": "route_lowering",
    "compile_circuit": "route_lowering",
    "DeviceTopology": "topology",
    "create_topology": "topology",
    "GateDecomposer": "gate_decomposition",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
