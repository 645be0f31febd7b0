"""Package index of `tarnvale.visualization`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "BlochVector": "bloch_plotter",
    "BlochSphere": "bloch_plotter",
    "BlochPlotter": "bloch_plotter",
    "visualize_state": "bloch_plotter",
    "VisualizationConfig": "diagram_drawer",
    "DiagramDrawer": "diagram_drawer",
    "visualize_circuit": "diagram_drawer",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
