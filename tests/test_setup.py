"""The set-up script: each checkout's own environment over the shared one, and where torch comes from
(the choice only: no download here)."""

import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy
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
    line = torch_plan()
    assert line.startswith("torch: torch==") and line.endswith("from a local wheel")


# Two checkouts on one machine ---------------------------------------------------------------------------

BASE_PYTHON = sys._base_executable


def _site_packages(venv: Path) -> Path:
    return next(venv.glob("lib/python3*/site-packages"))


@pytest.fixture
def cache(tmp_path):
    """A cache folder whose shared environment is ready: a venv over the pinned one this run uses, so
    that the set-up reuses it and nothing lands in the machine's own."""
    lock = (ROOT / "requirements" / "lock.txt").read_bytes()
    key = hashlib.sha256(lock + f"{sys.version}\n".encode()).hexdigest()[:16]
    shared = tmp_path / "cache" / "tarnvale" / f"venv-{key}"
    subprocess.run([BASE_PYTHON, "-m", "venv", "--without-pip", str(shared)], check=True, timeout=60)
    pinned = Path(numpy.__file__).resolve().parents[1]
    (_site_packages(shared) / "pinned.pth").write_text(f"import site; site.addsitedir({str(pinned)!r})\n")
    (shared / ".ready").touch()
    return tmp_path / "cache"


def _checkout(folder: Path, version: str) -> Path:
    """A checkout of a small package named tarnvale, with the project's set-up script and lock file."""
    for part in ("scripts/setup.sh", "requirements/lock.txt", "requirements/tools.txt"):
        (folder / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / part, folder / part)
    (folder / "tarnvale").mkdir()
    (folder / "tarnvale" / "__init__.py").write_text(f"__version__ = {version!r}\n")
    (folder / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["setuptools"]\nbuild-backend = "setuptools.build_meta"\n'
        f'[project]\nname = "tarnvale"\nversion = "{version}"\n[tool.setuptools]\npackages = ["tarnvale"]\n')
    return folder


def _setup(checkout: Path, step: str, cache: Path) -> subprocess.Popen:
    env = {**os.environ, "XDG_CACHE_HOME": str(cache), "TARNVALE_BASE_PYTHON": BASE_PYTHON}
    env.pop("PYTHONPATH", None)
    return subprocess.Popen(["bash", str(checkout / "scripts" / "setup.sh"), step], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _finish(process: subprocess.Popen) -> str:
    out, err = process.communicate(timeout=240)
    assert process.returncode == 0, err
    return out.strip()


def _shared_packages(cache: Path) -> list[str]:
    (shared,) = (cache / "tarnvale").glob("venv-*")
    return sorted(path.name for path in _site_packages(shared).glob("tarnvale*"))


@pytest.mark.timeout(300)
def test_two_checkouts_installed_at_once_each_import_their_own(tmp_path, cache):
    checkouts = {version: _checkout(tmp_path / version, version) for version in ("1.0", "2.0")}
    for process in [_setup(checkout, "install", cache) for checkout in checkouts.values()]:
        _finish(process)
    for version, checkout in checkouts.items():
        python = _finish(_setup(checkout, "python", cache))
        assert Path(python).is_relative_to(checkout)
        # From outside the checkout: the installed package, with the pinned dependencies beside it.
        done = subprocess.run([python, "-c", "import numpy, tarnvale; print(tarnvale.__version__, tarnvale.__file__)"],
                              cwd=tmp_path, capture_output=True, text=True, timeout=60, check=True)
        found, where = done.stdout.split()
        assert found == version and Path(where).is_relative_to(checkout / "build")
    assert _shared_packages(cache) == []


def test_a_package_left_in_the_shared_environment_is_taken_out(tmp_path, cache):
    (shared,) = (cache / "tarnvale").glob("venv-*")
    old = _checkout(tmp_path / "old", "0.9")
    subprocess.run([shared / "bin" / "python", "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation",
                    str(old)], check=True, capture_output=True, timeout=120)
    assert _shared_packages(cache)
    checkout = _checkout(tmp_path / "new", "1.0")
    _finish(_setup(checkout, "venv", cache))
    assert _shared_packages(cache) == []
    python = _finish(_setup(checkout, "python", cache))
    done = subprocess.run([python, "-c", "import tarnvale"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert "No module named 'tarnvale'" in done.stderr
