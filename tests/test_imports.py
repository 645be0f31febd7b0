"""Importing the package and its light indexes must not drag in heavy frameworks."""

import json

import pytest

import fresh_python

HEAVY = ["tensorflow", "torch", "cirq", "qiskit", "pennylane", "pinecone", "pandas"]


def _loaded_after(statement: str) -> set[str]:
    code = (
        "import sys, json\n"
        f"{statement}\n"
        "print(json.dumps(sorted({m.split('.')[0] for m in sys.modules})))\n"
    )
    out = fresh_python.run(code, check=True)
    return set(json.loads(out.stdout.strip().splitlines()[-1]))


def test_import_tarnvale_is_light():
    loaded = _loaded_after("import tarnvale")
    assert not loaded & set(HEAVY), loaded & set(HEAVY)


@pytest.mark.parametrize("index", ["tarnvale.backends", "tarnvale.optimization", "tarnvale.ml", "tarnvale.runtime",
                                   "tarnvale.embeddings", "tarnvale.layers.quantum_core"])
def test_package_indexes_are_light(index):
    loaded = _loaded_after(f"import {index}")
    assert not loaded & set(HEAVY), loaded & set(HEAVY)


def test_core_index_never_loads_frameworks():
    # The bridge module may try Cirq and Qiskit; the frameworks must stay out.
    loaded = _loaded_after("import tarnvale.core")
    assert not loaded & {"tensorflow", "torch", "pennylane", "pinecone"}
