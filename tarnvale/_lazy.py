"""Lazy re-exports for package index modules.

Each index keeps one table, ``name -> submodule``, and gets ``__getattr__`` and
``__dir__`` from :func:`attach`, so a heavy submodule is imported only when one of
its names is first asked for.
"""

from __future__ import annotations

import importlib
from typing import Any, Callable


def attach(package: str, exports: dict[str, str]) -> tuple[Callable[[str], Any], Callable[[], list[str]], list[str]]:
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
