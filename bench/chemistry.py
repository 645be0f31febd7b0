"""Chemistry operators against straightforward peers: the Jordan–Wigner mapping of a dense random
12-mode operator against the per-term form (each term's factor images multiplied string by string
with the engine's single-string product, merged in a dict), and the dense matrix of its image
against qiskit's SparsePauliOp.to_matrix. Each row checks that both sides agree before timing.

    python -P bench/chemistry.py
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

# qiskit's matrix builder runs on rayon's pool: give it the engine's thread count.
os.environ.setdefault("RAYON_NUM_THREADS", os.environ.get("TARNVALE_NUM_THREADS", str(len(os.sched_getaffinity(0)))))

N_MODES = 12


def dense_operator():
    from tarnvale.chemistry import MolecularHamiltonian

    rng = np.random.default_rng(14)
    h = rng.normal(size=(N_MODES, N_MODES))
    g = rng.normal(size=(N_MODES,) * 4)
    return MolecularHamiltonian(h, g).to_fermion_operator()


def per_term_mapping(op, n: int) -> dict[str, complex]:
    """Σ over terms of the product of factor images, string by string, merged in a dict."""
    from tarnvale import _engine

    images = {}
    for j in range(n):
        x = "Z" * j + "X" + "I" * (n - j - 1)
        y = "Z" * j + "Y" + "I" * (n - j - 1)
        images[(j, 1)] = ((0.5, x), (-0.5j, y))
        images[(j, 0)] = ((0.5, x), (0.5j, y))
    merged: dict[str, complex] = {}
    for key, coeff in op.terms.items():
        strings = [(complex(coeff), "I" * n)]
        for factor in key:
            strings = [(c * cf * phase, s2) for c, s in strings for cf, f in images[factor]
                       for phase, s2 in [_engine.pauli_product(s, f)]]
        for c, s in strings:
            merged[s] = merged.get(s, 0) + c
    return {s: c for s, c in merged.items() if abs(c) > 1e-12}


def as_strings(qubit_op, n: int) -> dict[str, complex]:
    out = {}
    for key, c in qubit_op.terms.items():
        label = ["I"] * n
        for q, letter in key:
            label[q] = letter
        out["".join(label)] = c
    return out


def main() -> None:
    from qiskit.quantum_info import SparsePauliOp

    from tarnvale.chemistry import jordan_wigner_transform

    op = dense_operator()
    image = jordan_wigner_transform(op)
    reference = per_term_mapping(op, N_MODES)
    got = as_strings(image, N_MODES)
    if got.keys() != reference.keys() or max(abs(got[s] - reference[s]) for s in got) > 1e-9:
        raise SystemExit("the engine's mapping and the per-term form differ")
    t_engine = best_time(lambda: jordan_wigner_transform(op))
    t_per_term = best_time(lambda: per_term_mapping(op, N_MODES), max_runs=3)

    # Our qubit 0 is the label's first character; SparsePauliOp reads its last character as its qubit 0
    # and puts that qubit on the least significant bit, so the unreversed label gives our matrix.
    labels, coeffs = zip(*got.items())
    sparse = SparsePauliOp(list(labels), coeffs=np.array(coeffs))
    ours = image.to_matrix(N_MODES)
    if not np.allclose(ours, sparse.to_matrix(), atol=1e-9):
        raise SystemExit("to_matrix and SparsePauliOp.to_matrix differ")
    del ours
    t_matrix = best_time(lambda: image.to_matrix(N_MODES), max_runs=3)
    t_qiskit = best_time(lambda: sparse.to_matrix(), max_runs=3)

    rows = [
        (f"Jordan–Wigner of {len(op.terms):,} terms ({len(image.terms):,} strings): engine / per-term form",
         t_engine / t_per_term, "≤ 0.05"),
        (f"to_matrix of {len(image.terms):,} strings, {N_MODES} qubits: engine / SparsePauliOp.to_matrix",
         t_matrix / t_qiskit, "≤ 1.5"),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"{'benchmark':<{width}}  {'ratio':>8}  goal")
    for label, value, goal in rows:
        print(f"{label:<{width}}  {value:>8.3f}  {goal}")
    print(f"(seconds: mapping {t_engine:.4f} vs {t_per_term:.3f}; matrix {t_matrix:.3f} vs {t_qiskit:.3f})",
          file=sys.stderr)


if __name__ == "__main__":
    main()
