"""Importing the package and its light indexes must not drag in heavy frameworks."""

import importlib
import json
import re
from pathlib import Path

import pytest

import fresh_python
import tarnvale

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



def _lazy_indexes() -> list[str]:
    root = Path(tarnvale.__file__).parent
    return sorted(".".join(("tarnvale", *init.parent.relative_to(root).parts)) for init in root.rglob("__init__.py")
                  if "_EXPORTS" in init.read_text())


@pytest.mark.parametrize("index", _lazy_indexes())
def test_help_of_an_index_lists_its_names(index):
    """What `help()` shows first: the docstring, which must hold the table it speaks of."""
    module = importlib.import_module(index)
    if not module._EXPORTS:
        submodules = [p.stem for p in Path(module.__file__).parent.iterdir() if not p.name.startswith("_")
                      and (p.suffix == ".py" or (p / "__init__.py").exists())]
        assert submodules and all(re.search(rf"\b{name}\b", module.__doc__) for name in submodules), module.__doc__
        return
    lines = module.__doc__.splitlines()
    listed = {}
    for line in lines[lines.index("Public names, by the submodule each loads from on first use:") + 1:]:
        if re.match(r"    \w+: ", line):
            submodule, _, line = line.strip().partition(": ")
        listed.update({name: submodule for name in re.findall(r"\w+", line)})
    assert listed == module._EXPORTS
