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
arguments (optionally followed by ". Subclasses of built-in types are rejected." when the value is
a subclass of the expected type) and "Expected {type}, got {given}" for checked return values.
"""

from __future__ import annotations

import functools
import inspect
import math
import numbers
import sys
from typing import Any, Callable, Coroutine, TypeVar

import numpy as np

T = TypeVar("T")

_EXACT_TYPES = (str, list, dict, set, tuple, bytes, frozenset)


_SUBCLASS_SENTENCE = ". Subclasses of built-in types are rejected."


def type_error(name: str, expected: str, value: Any, *, subclass_note: bool = False) -> TypeError:
    message = f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"
    return TypeError(message + _SUBCLASS_SENTENCE if subclass_note else message)


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real)


def scalar_number(value: Any) -> Any:
    """A numpy scalar, or a 0-d numpy array or tensor of booleans, integers or floats, as the Python
    number it holds; anything else (a complex value, a longer array, text) as it is, for the check
    that follows to accept or refuse."""
    if isinstance(value, np.generic) or (isinstance(value, np.ndarray) and value.ndim == 0):
        return value.item() if value.dtype.kind in "biuf" else value
    if type(value).__module__.startswith("torch") and getattr(value, "ndim", None) == 0:
        if value.is_complex() or value.is_meta:
            return value
        return value.item()
    return value


def real_number(value) -> float | None:
    """`value` as the float an angle reads as (a numpy scalar, or a 0-d array or tensor, is the number
    it holds), NaN and infinities included; None when it is no real number (text, a complex number, a
    longer array)."""
    if type(value) is float:  # the common case, first
        return value
    number = scalar_number(value)
    return float(number) if isinstance(number, numbers.Real) else None


def angle_number(value, subject: str, key: str) -> float:
    """An angle or phase as its float, read by `real_number`.

    A value that is no real number and a NaN or infinite one are refused (ValueError) naming
    `subject` (which gate) and `key`: summed, scaled or written out, such an angle turns into
    another one, or the gate around it into nothing."""
    number = real_number(value)
    if number is None:
        raise ValueError(f"{subject} has a non-numeric '{key}': {value!r}")
    if not math.isfinite(number):
        raise ValueError(f"{subject}: {key} {number} is not a finite number")
    return number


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


def check_float(value: Any, name: str, *, text: bool = False, optional: bool = False,
                finite: bool = False) -> float | None:
    """With `finite`, NaN and infinities are refused (ValueError)."""
    if value is None and optional:
        return None
    if _is_real(value):
        number = float(value)
    elif text and isinstance(value, (str, bytes)):
        try:
            number = float(value)
        except ValueError:
            raise type_error(name, "float", value) from None
    else:
        raise type_error(name, "float", value)
    if finite and not math.isfinite(number):
        raise ValueError(f"Argument '{name}' must be a finite number, got {number!r}")
    return number


def check_bool(value: Any) -> bool:
    return bool(value)


def check_type(value: T, name: str, expected: type, *, optional: bool = False, explain_subclass: bool = False) -> T:
    """Exactly `expected` (str, list, dict, set, tuple, ...); subclasses refused.

    With `explain_subclass`, the message for a subclass of `expected` (an OrderedDict for dict)
    adds a sentence saying that subclasses of built-in types are rejected.
    """
    if value is None and optional:
        return value
    if type(value) is not expected:
        note = explain_subclass and isinstance(value, expected)
        raise type_error(name, expected.__name__, value, subclass_note=note)
    return value


def check_return_int(value: Any) -> int | None:
    if value is None or type(value) is int:
        return value
    if not _is_real(value):
        raise TypeError(f"Expected int, got {type(value).__name__}")
    return int(value)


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


def exactly(expected: type) -> Callable[[Any, str], Any]:
    """A `checked_coroutine` check for an argument of exactly type `expected` (see `check_type`)."""
    return lambda value, name: check_type(value, name, expected)


def check_double(value: Any, name: str, *, optional: bool = False) -> float | None:
    """float() as a C double conversion takes it: anything with ``__float__`` (numpy scalars,
    0-d arrays, one-element tensors); text and None are refused."""
    if value is None and optional:
        return None
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(type(value), "__float__"):
        raise type_error(name, "float", value)
    return float(value)


def check_finite(value: Any, name: str, *, nonzero: bool = False, text: bool = False,
                 optional: bool = False) -> float | None:
    """A float refused when NaN or infinite, and with `nonzero` when 0: a setting that a formula
    shifts or divides by would otherwise give NaN results that look like normal ones."""
    value = check_float(value, name, finite=True, text=text, optional=optional)
    if nonzero and value == 0.0:
        raise ValueError(f"Argument '{name}' must be non-zero, got {value!r}")
    return value


def check_interval(value: Any, name: str) -> float:
    """A waiting time between polls: a float, refused when NaN or infinite (a loop would never wake)."""
    return check_finite(value, name)


def check_time_limit(value: Any, name: str, *, optional: bool = False) -> float | None:
    """A time limit: a float where inf means "no limit"; NaN compares false with every time, so it
    would never expire and is refused."""
    value = check_float(value, name, optional=optional)
    if value is not None and math.isnan(value):
        raise ValueError(f"Argument '{name}' must be a number or inf, got nan")
    return value


_SEQUENCES = frozenset({list, tuple})


def _is_tensor(value: Any) -> bool:
    return type(value).__module__.startswith("torch") and hasattr(value, "detach")


def _readable(value: Any, *, widen: bool = True) -> Any:
    """A tensor as numpy can read it (numpy reads none that requires grad, lives on a device or holds
    bfloat16): detached, on the CPU, a bfloat16 one as float64, which holds every value exactly, and
    with `widen` any floating one as float64. A list or tuple holding such tensors, nested too, as a
    list of what each item reads as. Anything else as it is."""
    if _is_tensor(value):
        if value.is_meta:  # no values to read: numpy refuses it by name
            return value
        value = value.detach().cpu()
        if value.is_floating_point() and (widen or str(value.dtype) == "torch.bfloat16"):
            return value.double()
        return value
    if type(value) in _SEQUENCES and "torch" in sys.modules and _holds_tensor(value):
        return [_readable(item, widen=widen) for item in value]
    return value


def _holds_tensor(items: list | tuple, depth: int = 0) -> bool:
    """Whether a tensor is among `items`, in nested lists and tuples too, as deep as numpy reads."""
    kinds = set(map(type, items))  # one look at each item's type, in C
    for kind in kinds:
        if kind.__module__.startswith("torch") and hasattr(kind, "detach"):
            return True
    if depth >= 64 or kinds.isdisjoint(_SEQUENCES):
        return False
    return any(type(item) in _SEQUENCES and _holds_tensor(item, depth + 1) for item in items)


def float_parameters(value: Any, name: str = "parameters", *, finite: bool = False) -> Any:
    """A parameter vector as a float64 array: a float64 array as given, any other array or sequence of
    real numbers (list, tuple, integer or boolean array, tensor) converted. A shift or step added to an
    integer copy would be truncated, and a tuple has no copy(). With `finite`, a NaN or infinite entry
    is refused (see `check_finite_entries`). Usable as a `checked_coroutine` check."""
    if isinstance(value, np.ndarray) and value.dtype == np.float64:
        array = value
    else:
        array = np.asarray(_readable(value))
        real = array.dtype.kind in "biuf" or (array.dtype.kind == "O" and all(_is_real(x) for x in array.flat))
        if not real:  # complex numbers, text, None
            raise type_error(name, "real numbers", value)
        array = array.astype(np.float64)
    if finite:
        check_finite_entries(array, name)
    return array


def numeric_array(value: Any, name: str, *, ndim: int | None = None, square: bool = False,
                  finite: bool = False) -> Any:
    """`value` (an array or nested lists) as a non-empty numpy array of booleans, integers, reals or
    complex numbers: TypeError naming the argument for anything else, ValueError naming it for
    another number of dimensions than `ndim`, a matrix that is not `square`, no entries, or, with
    `finite`, a NaN or infinite entry."""
    try:
        # A tensor keeps its precision: a single-precision matrix is judged to its own rounding.
        array = np.asarray(_readable(value, widen=False))
    except (TypeError, ValueError) as exc:  # ragged nested lists
        raise TypeError(f"Argument '{name}' must be an array of numbers: {exc}") from exc
    if array.dtype.kind not in "biufc":
        raise TypeError(f"Argument '{name}' must be an array of numbers, got {type(value).__name__} "
                        f"of dtype {array.dtype}")
    if ndim and array.ndim == 0:  # a bare number has no length
        raise type_error(name, f"an array of {ndim} dimension{'s' if ndim > 1 else ''}", value)
    if ndim is not None and array.ndim != ndim:
        raise ValueError(f"Argument '{name}' must have {ndim} dimension{'s' if ndim > 1 else ''}, "
                         f"got shape {array.shape}")
    if square and (array.ndim != 2 or array.shape[0] != array.shape[1]):
        raise ValueError(f"Argument '{name}' must be a square matrix, got shape {array.shape}")
    if array.size == 0:
        raise ValueError(f"Argument '{name}' is empty (shape {array.shape})")
    if finite:
        check_finite_entries(array, name)
    return array


def check_finite_entries(value: Any, name: str) -> Any:
    """Refuses (ValueError naming the argument) an array, tensor or nested sequence of numbers with a
    NaN or infinite entry: data or labels kept, fitted or trained on would carry it into every later
    result. Returns those numbers as the array it checked (a tensor read as `float_parameters` reads
    it), for the caller to compute on: numpy reads no tensor that requires grad or holds bfloat16, and
    a data frame iterates over its column names. Anything else (text labels, ragged data) is returned
    as it is, left to the code that reads it."""
    try:
        array = np.asarray(_readable(value))
    except (TypeError, ValueError, RuntimeError):
        return value
    if array.dtype.kind in "fc" and not np.isfinite(array).all():
        raise ValueError(f"Argument '{name}' holds a NaN or infinite entry")
    if array.dtype.kind == "O" and not all(_finite_or_no_number(item) for item in array.flat):
        # numbers numpy holds as objects: an integer beyond int64 beside floats, Fractions
        raise ValueError(f"Argument '{name}' holds a NaN or infinite entry")
    return array if array.dtype.kind in "biufc" else value


def _finite_or_no_number(item: Any) -> bool:
    if isinstance(item, numbers.Integral) or not _is_real(item):
        return True
    try:
        return math.isfinite(item)
    except OverflowError:  # a finite Fraction beyond a float's range
        return True


def check_header_secret(secret: Any, name: str, *, optional: bool = False) -> Any:
    """`secret` unchanged, or an error that does not show it when no HTTP header can carry it: a key
    read from a file often keeps its line break, and the HTTP client would quote the whole header,
    key included, in its error. Bytes (a key read in binary mode) are refused too, for the same
    reason."""
    if secret is None and optional:
        return None
    if not isinstance(secret, str):
        raise type_error(name, "str", secret)
    if any(ord(char) < 0x20 or ord(char) == 0x7F for char in secret):
        raise ValueError(f"{name} holds a line break or another control character, which no HTTP header "
                         "can carry; strip it before passing it")
    return secret


def within_rounding(tolerance: float, matrix: Any) -> float:
    """`tolerance`, or n·ε of an n-row matrix's float type when that is larger (a NaN tolerance gives
    the latter): a single-precision matrix is unitary, Hermitian or of trace 1 only to about 1e-7,
    and a test tighter than its own rounding would refuse valid input."""
    eps = float(np.finfo(matrix.dtype).eps) if matrix.dtype.kind in "fc" else 0.0
    return max(matrix.shape[0] * eps, tolerance)
