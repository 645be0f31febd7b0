"""Argument checks shared by every public operation.

Conventions:
- int: any real number, truncated toward zero (a bool gives 0 or 1, a numpy
  scalar is converted); with ``exact=True`` only a plain ``int`` passes (no bool,
  no numpy integer), as the IonQ SDK devices require.
- float: any real number; numeric text only where a caller asks for float()
  semantics (``text=True``).
- bool: the truth value of anything.
- str, list, dict, set, tuple: exactly that type, subclasses refused.
- None passes only where the caller says the argument is optional.

Messages: "Argument '{name}' has incorrect type (expected {type}, got {given})" for
arguments and "Expected {type}, got {given}" for checked return values.
"""

from __future__ import annotations

import functools
import inspect
import numbers
from typing import Any, Callable, Coroutine, TypeVar

T = TypeVar("T")

_EXACT_TYPES = (str, list, dict, set, tuple, bytes, frozenset)


def type_error(name: str, expected: str, value: Any) -> TypeError:
    return TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})")


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real)


def check_int(value: Any, name: str, *, exact: bool = False, optional: bool = False) -> int | None:
    if value is None and optional:
        return None
    if exact:
        if type(value) is not int:
            raise type_error(name, "int", value)
        return value
    if type(value) is int:
        return value
    if not _is_real(value):
        raise type_error(name, "int", value)
    try:
        return int(value)
    except (ValueError, OverflowError) as exc:  # nan, inf
        raise ValueError(f"Argument '{name}' must be a finite number, got {value!r}") from exc


def check_float(value: Any, name: str, *, text: bool = False, optional: bool = False) -> float | None:
    if value is None and optional:
        return None
    if _is_real(value):
        return float(value)
    if text and isinstance(value, (str, bytes)):
        try:
            return float(value)
        except ValueError:
            pass
    raise type_error(name, "float", value)


def check_bool(value: Any) -> bool:
    return bool(value)


def check_type(value: T, name: str, expected: type, *, optional: bool = False) -> T:
    """Exactly `expected` (str, list, dict, set, tuple, ...); subclasses refused."""
    if value is None and optional:
        return value
    if type(value) is not expected:
        raise type_error(name, expected.__name__, value)
    return value


def check_return_int(value: Any) -> int | None:
    if value is None or type(value) is int:
        return value
    if not _is_real(value):
        raise TypeError(f"Expected int, got {type(value).__name__}")
    return int(value)


def eager_checks(**expected: type) -> Callable[[Callable[..., Coroutine]], Callable[..., Coroutine]]:
    """`checked_coroutine` for arguments of an exact type (str, list, ...): a wrong type raises
    TypeError when the coroutine function is called, before any coroutine exists."""
    return checked_coroutine(**{name: functools.partial(_exact, kind) for name, kind in expected.items()})


def _exact(kind: type, value: Any, name: str) -> Any:
    return check_type(value, name, kind)


def checked_coroutine(**checks: Callable[[Any, str], Any]) -> Callable[[Callable[..., Coroutine]], Callable[..., Coroutine]]:
    """Makes a coroutine function check its arguments on the call, not on await.

    An ``async def`` body runs only when awaited, so its checks would fire late (or
    never, for a coroutine that is dropped). The decorated name is a plain function:
    it binds the arguments to the signature (TypeError for a missing, extra or unknown
    one), passes each argument named in `checks` through its check,
    ``check(value, name) -> value``, and returns the coroutine with the checked values.
    Arguments left at their defaults are checked too.
    """

    def decorate(fn: Callable[..., Coroutine]) -> Callable[..., Coroutine]:
        signature = inspect.signature(fn)
        unknown = set(checks) - set(signature.parameters)
        if unknown:
            raise TypeError(f"{fn.__qualname__} has no argument(s) {sorted(unknown)}")

        @functools.wraps(fn)
        def call(*args: Any, **kwargs: Any) -> Coroutine:
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            arguments = bound.arguments
            for name, check in checks.items():
                arguments[name] = check(arguments[name], name)
            return fn(*bound.args, **bound.kwargs)

        return call

    return decorate
def check_double(value: Any, name: str, *, optional: bool = False) -> float | None:
    """float() as a C double conversion takes it: anything with ``__float__`` (numpy scalars,
    0-d arrays, one-element tensors); text and None are refused."""
    if value is None and optional:
        return None
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(type(value), "__float__"):
        raise type_error(name, "float", value)
    return float(value)
