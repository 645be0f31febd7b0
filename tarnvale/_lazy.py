"""Lazy re-exports for package index modules.

Each index keeps one table, ``name -> submodule``, and gets ``__getattr__`` and
``__dir__`` from :func:`attach`, so a heavy submodule is imported only when one of
its names is first asked for.
"""

from __future__ import annotations

import importlib
import pkgutil
import sys
import textwrap
from typing import Any, Callable


def attach(package: str, exports: dict[str, str]) -> tuple[Callable[[str], Any], Callable[[], list[str]], list[str]]:
    _document(sys.modules[package], exports)

    def __getattr__(name: str) -> Any:
        module = exports.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f"{package}.{module}"), name)
        setattr(importlib.import_module(package), name, value)
        return value

    def __dir__() -> list[str]:
        return sorted(set(globals_of(package)) | set(exports))

    return __getattr__, __dir__, sorted(exports)


def globals_of(package: str) -> list[str]:
    return list(vars(importlib.import_module(package)))


def _document(module: Any, exports: dict[str, str]) -> None:
    """Appends the table to the index's docstring, so that `help()` shows what the index offers
    without importing a heavy submodule."""
    if module.__doc__ is None:
        return
    if not exports:
        submodules = sorted(info.name for info in pkgutil.iter_modules(module.__path__) if not info.name.startswith("_"))
        if submodules:
            text = textwrap.fill("The public names are in its submodules: " + ", ".join(submodules) + ".", width=100)
            module.__doc__ = module.__doc__.rstrip() + "\n\n" + text + "\n"
        return
    by_module: dict[str, list[str]] = {}
    for name, submodule in exports.items():
        by_module.setdefault(submodule, []).append(name)
    lines = ["Public names, by the submodule each loads from on first use:", ""]
    for submodule, names in by_module.items():
        lines += textwrap.wrap(", ".join(names), width=96, initial_indent=f"    {submodule}: ",
                               subsequent_indent="        ", break_on_hyphens=False)
    module.__doc__ = module.__doc__.rstrip() + "\n\n" + "\n".join(lines) + "\n"
