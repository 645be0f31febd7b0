"""Every guide in examples/ runs to the end at its small size and prints what it promises."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import fresh_python

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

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


@pytest.mark.parametrize("script", sorted(path.name for path in EXAMPLES.glob("*.py")))
def test_guide_runs(script, tmp_path):
    assert script in PROMISES, f"examples/{script} has no row in PROMISES"
    env = {key: value for key, value in os.environ.items() if key != "BROWSER_PATH"}
    env["PYTHONPATH"] = fresh_python.PACKAGE_ROOT
    done = subprocess.run([sys.executable, "-P", str(EXAMPLES / script), "--quick"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    for promise in PROMISES[script]:
        assert re.search(promise, done.stdout), f"{promise!r} not in the output:\n{done.stdout}"
