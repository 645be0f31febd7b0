"""Package index of `tarnvale.data`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "DatasetSource": "loaders",
    "DatasetConfig": "loaders",
    "Dataset": "loaders",
    "SourceAdapter": "loaders",
    "DatasetLoader": "loaders",
    "LocalFilesSourceAdapter": "loaders",
    "KerasSourceAdapter": "loaders",
    "HuggingFaceSourceAdapter": "loaders",
    "BackendAPISourceAdapter": "loaders",
    "BackendAPIClient": "device_link",
    "QuantumPreprocessor": "preprocessing",
    "NormalizationMethod": "preprocessing",
    "DataSplitter": "preprocessing",
    "DimensionReducer": "adapters",
    "QuantumDataAdapter": "adapters",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
