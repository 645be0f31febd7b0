import pytest

from tarnvale.data.loaders import DatasetLoader


@pytest.fixture
def registry():
    """The loader registry, restored after the test however the test changed it."""
    saved = dict(DatasetLoader._adapters)
    yield DatasetLoader
    DatasetLoader._adapters.clear()
    DatasetLoader._adapters.update(saved)
