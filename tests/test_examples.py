"""Every guide in examples/ runs to the end at its small size, prints what it promises and leaves the
checkout it runs from as it was; the README's first example runs as printed."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import fresh_python

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"

# What each guide's output must show. A guide without a row fails, so none goes untested.
PROMISES = {
    "quickstart.py": [r"Bell state on the mock device, 1000 shots: \{'00': \d+, '11': \d+\}",
                      r"Vault query with the context 'science':", r"step 10: loss=\d\.\d{4}"],
    "hybrid_classifier.py": [r"test accuracy: [01]\.\d{3} on \d+ points"],
    "kernel_svm.py": [r"kernel matrices: train \(28, 28\), test \(12, 28\)",
                      r"test accuracy, fidelity kernel: [01]\.\d{3}"],
    "checkpoint_training.py": [r"resumed from epoch 2 \(checkpoints on disk: \[1, 2\]",
                               r"metrics file: 4 epoch rows, epochs \[1, 2, 3, 4\]"],
    "tuning.py": [r"best validation accuracy [01]\.\d{3}",
                  r"wrote 3 plot images to .*: history\.png, importances\.png, parallel\.png"],
    "vqe_chemistry.py": [r"H2: 2 qubits", r"exact energy -2\.4494\d\d Ha \(error \d\.\d\de-0[4-9]\)"],
    "readout_mitigation.py": [r"raw +P\(001\)=0\.\d{3} P\(111\)=0\.\d{3}  distance to ideal 0\.\d{3}",
                              r"mitigated P\(001\)=0\.\d{3} P\(111\)=0\.\d{3}  distance to ideal 0\.0\d\d"],
}


def _git(root: Path, *args: str) -> str:
    return subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A throwaway checkout of the guides and the ignore rules, everything committed."""
    root = tmp_path_factory.mktemp("checkout")
    shutil.copytree(EXAMPLES, root / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(ROOT / ".gitignore", root / ".gitignore")
    _git(root, "init", "-q")
    _git(root, "add", "-A")
    _git(root, "-c", "user.name=guides", "-c", "user.email=guides@localhost", "commit", "-q", "-m", "guides")
    return root


def _run(argv: list[str], cwd: Path) -> subprocess.CompletedProcess:
    env = {key: value for key, value in os.environ.items() if key != "BROWSER_PATH"}
    env["PYTHONPATH"] = fresh_python.PACKAGE_ROOT
    return subprocess.run([sys.executable, "-P", *argv], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=240)


@pytest.mark.parametrize("script", sorted(path.name for path in EXAMPLES.glob("*.py")))
def test_guide_runs_from_the_checkout_root_and_leaves_it_clean(script, checkout):
    assert script in PROMISES, f"examples/{script} has no row in PROMISES"
    done = _run([f"examples/{script}", "--quick"], checkout)  # as the README runs them
    assert done.returncode == 0, done.stderr[-3000:]
    for promise in PROMISES[script]:
        assert re.search(promise, done.stdout), f"{promise!r} not in the output:\n{done.stdout}"
    assert _git(checkout, "status", "--porcelain", "--untracked-files=all") == ""


def test_the_readme_first_example_runs_as_printed(tmp_path):
    example = re.search(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S).group(1)
    (tmp_path / "my_script.py").write_text(example)
    done = _run(["my_script.py"], tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert re.fullmatch(r"\[QueryResult\(id='a', .*source='quantum'\)\]\n", done.stdout), done.stdout


def test_the_checkpoint_guide_keeps_its_files_in_a_new_folder_only(tmp_path):
    folder = tmp_path / "run"
    first = _run([str(EXAMPLES / "checkpoint_training.py"), "--quick", "--dir", str(folder)], tmp_path)
    assert first.returncode == 0 and (folder / "metrics.parquet").exists(), first.stderr[-3000:]
    again = _run([str(EXAMPLES / "checkpoint_training.py"), "--quick", "--dir", str(folder)], tmp_path)
    assert again.returncode == 1 and f"{folder} holds an earlier run of this guide" in again.stderr, again.stderr
