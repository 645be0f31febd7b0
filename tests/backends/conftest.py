import logging

import pytest

import fresh_python

from tarnvale.backends.device_contract import BackendType


@pytest.fixture
def records(caplog, request):
    """Messages at one level from the logger the test module names as LOGGER, DEBUG and up captured."""
    logger = request.module.LOGGER
    caplog.set_level(logging.DEBUG, logger=logger)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == logger and r.levelno == level]


@pytest.fixture
def load_without():
    """Builds a device in a fresh interpreter where the named packages cannot be imported.

    The interpreter prints the device's reported version, what starting it raises, and whether
    it is available; the finished process is returned.
    """

    def load(packages, import_line, construction):
        code = f"""
import asyncio, sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] in {tuple(packages)!r}:
            raise ImportError(f'blocked {{name}}')
sys.meta_path.insert(0, Block())
{import_line}
device = {construction}
print(device.get_backend_info()['version'])
try:
    asyncio.run(device.initialize())
except ImportError as e:
    print(e)
print(device.is_available())
"""
        return fresh_python.run(code, timeout=60, check=True)

    return load


@pytest.fixture(params=[
    ("simulator", 29, BackendType.SIMULATOR),
    ("ionq_simulator", 29, BackendType.SIMULATOR),
    ("qpu.aria-1", 25, BackendType.QPU),
    ("qpu.forte-1", 32, BackendType.QPU),
    ("qpu.harmony", 11, BackendType.QPU),
    ("aria-simulator", 29, BackendType.SIMULATOR),
    ("simulator-aria", 29, BackendType.SIMULATOR),
    ("Simulator", 11, BackendType.QPU),
], ids=lambda case: case[0])
def ionq_target_profile(request):
    """An IonQ target with the qubit count and backend type it stands for; names match case-sensitively."""
    return request.param
