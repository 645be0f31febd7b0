"""Fresh interpreters for tests that must see a clean import state."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import tarnvale

# The folder holding the tarnvale this run imported: the installed package under `make test`, the
# working tree under `python -m pytest` from the checkout. The child imports the same one.
PACKAGE_ROOT = str(Path(tarnvale.__file__).resolve().parents[1])


def command(code: str) -> tuple[list[str], dict[str, str]]:
    """argv and environment for running `code` in a fresh interpreter on this run's tarnvale."""
    return [sys.executable, "-P", "-c", code], {**os.environ, "PYTHONPATH": PACKAGE_ROOT}


def run(code: str, timeout: float = 120, check: bool = False) -> subprocess.CompletedProcess:
    argv, env = command(code)
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout, check=check)
