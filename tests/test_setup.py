"""The set-up script's choice of where torch comes from (the choice only: no download here)."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SETUP = ROOT / "scripts" / "setup.sh"


def torch_plan(**env) -> str:
    done = subprocess.run(["bash", str(SETUP), "torch-plan"], env={**os.environ, **env}, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_missing_local_wheel_falls_back_to_the_index(tmp_path):
    line = torch_plan(PIP_FIND_LINKS=str(tmp_path))
    assert line.startswith("torch: no local wheel")
    assert "package index" in line
    assert len(line.splitlines()) == 1


def test_local_wheel_is_taken_first():
    links = [Path(p) for p in os.environ.get("PIP_FIND_LINKS", "").split()]
    if not any(p.is_dir() and any(p.glob("torch-*.whl")) for p in links):
        pytest.skip("no local torch wheel on this machine")
    assert torch_plan().startswith("torch: torch==") and torch_plan().endswith("from a local wheel")
