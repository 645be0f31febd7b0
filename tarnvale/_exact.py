"""One exact reading of values: what a tensor, an array or a container holds, down to the last bit
of its numbers, never through a printed summary (torch prints four digits, numpy eight and
summarises past 1,000 entries, pandas prints six).

`Reader.read` walks a value and hands each part to a hook; the result memos build their keys from
the parts (`key_text`) and the metrics writer builds its values and their text from them, so that
the two never read a value differently. Frameworks are looked up in `sys.modules`: a value of one
can exist only once it is loaded, so reading never loads one.

Kinds without a rule of their own are read by the protocols they declare: a subclass of a number or
of text as the value it holds, other mappings, sequences and sets item by item, an object of a class
written in Python by its fields. Only what is left is read by its repr. A value met again inside
itself (a dict holding itself, a child referring back to its parent) is read as a reference back to
where it was first met, not again.
"""

from __future__ import annotations

import array as pyarray
import collections
import collections.abc as abc
import contextlib
import dataclasses
import datetime
import decimal
import enum
import fractions
import functools
import hashlib
import itertools
import re
import struct
import sys
import threading
import types
import weakref
from typing import Any, List, Optional, Tuple

# Values that are exactly what they hold: their Python form is read as it is.
_PLAIN = (type(None), bool, int, float, complex, str, bytes, decimal.Decimal, fractions.Fraction)
_TIMES = (datetime.date, datetime.time, datetime.timedelta)  # pandas' own times among them
# A subclass of these holds a value of its base: it is read as that value, taken by the base's own
# conversion, which the subclass cannot change (its repr or str may say anything).
_HELD = ((int, int.__int__), (float, float.__float__), (complex, complex.__complex__), (str, str.__str__),
         (bytes, bytes.__bytes__), (decimal.Decimal, decimal.Decimal), (fractions.Fraction, fractions.Fraction),
         (collections.UserString, lambda text: text.data))
# Sequences whose repr is their exact content, read whole (a range as its items could be endless).
_WHOLE = (str, bytes, bytearray, memoryview, range, pyarray.array, collections.UserString)
# Frameworks whose circuits and operations the keys read in their own way (Cirq's objects print as
# the code that rebuilds them; Qiskit's and PennyLane's circuits are read gate by gate).
_CIRCUIT_PACKAGES = frozenset({"cirq", "qiskit", "pennylane"})
_POINTER = struct.calcsize("P")
# Tensors of these frameworks are read as their numbers.
_TENSOR_PACKAGES = ("torch", "jax", "jaxlib", "tensorflow")
# A default repr ("<... object at 0x...>", numpy's "Generator(PCG64) at 0x...") names an address,
# not content, and an address is reused once its object is gone.
ADDRESS_REPR = re.compile(r" at 0x[0-9A-Fa-f]+")
_HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE: a class made by a class statement, which a rerun makes anew
# The values a thread is reading now, each with its depth: what is met again among them holds itself.
_reading = threading.local()


class Unreadable(Exception):
    """A value holds content that cannot be read exactly (a meta tensor holds no numbers)."""


def qualified(kind: type) -> str:
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def redefinable(kind: type) -> bool:
    """Whether `kind` is a class written in Python: one of its name may be defined again (a notebook
    cell run again) and then do something else."""
    return bool(kind.__flags__ & _HEAP_TYPE)


def _package(value: Any) -> str:
    return type(value).__module__.partition(".")[0]


def is_tensor(value: Any) -> bool:
    """Whether `value` is a tensor of a framework (a torch dtype, device or shape is not, nor a
    TensorFlow dtype)."""
    package = _package(value)
    if package == "torch":
        return isinstance(value, sys.modules["torch"].Tensor)
    return package in _TENSOR_PACKAGES and not _names_a_kind(value)


def _names_a_kind(value: Any) -> bool:
    """Whether `value` is a framework's dtype, device or layout, which its text names."""
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(value, (torch.dtype, torch.device, torch.layout, torch.memory_format)):
        return True
    dtypes = sys.modules.get("tensorflow.python.framework.dtypes")
    return dtypes is not None and isinstance(value, dtypes.DType)


def in_circuit_package(value: Any) -> bool:
    """Whether `value` is an object of Cirq, Qiskit or PennyLane, or of a caller's subclass of one."""
    if not any(package in sys.modules for package in _CIRCUIT_PACKAGES):
        return False
    return any(kind.__module__.partition(".")[0] in _CIRCUIT_PACKAGES for kind in type(value).__mro__)


def dtype_text(dtype: Any) -> str:
    """A numpy dtype's code, or its whole text where the code gives only a size (a record, a dtype
    another package adds, such as float8): the same bytes are other numbers under each."""
    return str(dtype) if dtype.kind == "V" or dtype.isbuiltin == 2 else dtype.str


def int_text(value: int) -> str:
    """An int's decimal digits, however many (str() refuses past 4,300 of them)."""
    if -10 ** 18 < value < 10 ** 18:
        return str(value)
    return str(decimal.Decimal(value))  # exact, and without the limit on int-to-text conversion


def safe_text(value: Any) -> str:
    """`str(value)`, or, where that raises, another text of the value that cannot."""
    for form in (str, repr):
        try:
            result = form(value)
            if isinstance(result, str):
                return result
        except Exception:  # noqa: BLE001 - a value's own str or repr may fail in any way
            pass
    return f"<{qualified(type(value))} object>"


# numpy ---------------------------------------------------------------------------------------

def scalar(value: Any) -> Any:
    """A numpy scalar as the Python value it holds exactly, or the scalar itself where no Python
    value holds it (a long double beyond a float, a time in units pandas has none for)."""
    np = sys.modules["numpy"]
    if isinstance(value, (np.datetime64, np.timedelta64)):  # a timedelta64 is a numpy integer too
        return _numpy_time(value)
    if isinstance(value, (np.bool_, np.integer)):
        return value.item()
    if isinstance(value, (np.floating, np.complexfloating)):
        python = complex(value) if isinstance(value, np.complexfloating) else float(value)
        # Exact for half, single and double precision; a long double beyond a double stays itself.
        return python if type(value)(python) == value or value != value else value
    if isinstance(value, (np.str_, np.bytes_)):
        return value.item()
    return value


def _numpy_time(value: Any) -> Any:
    pd = sys.modules.get("pandas")
    if pd is None:
        return value
    np = sys.modules["numpy"]
    if np.isnat(value):
        return pd.NaT
    try:
        python = (pd.Timestamp if isinstance(value, np.datetime64) else pd.Timedelta)(value)
        same = python.to_numpy() == value
    except (ValueError, OverflowError, TypeError):  # beyond pandas' range, or a nominal unit (months)
        return value
    return python if same else value


def numbers(array: Any) -> Any:
    """A numpy array of any dtype but object as Python numbers: a 0-d one its number, others
    nested lists of them, each exact."""
    np = sys.modules["numpy"]
    if array.dtype.kind in "mM" or array.dtype.type in (np.longdouble, np.clongdouble):
        # tolist() would give a time's integer count, a long double rounded to a double
        return [numbers(part) for part in array] if array.ndim else scalar(array[()])
    return array.tolist()


# tensors -------------------------------------------------------------------------------------

def tensor_array(tensor: Any) -> Any:
    """The numbers of a dense tensor as a numpy array, exactly: off its graph and its device, in a
    wider dtype where numpy has none of its own (bfloat16 and float8 in float64, complex32 in
    complex128), or else its raw bytes."""
    if _package(tensor) != "torch":
        np = sys.modules["numpy"]
        numpy = getattr(tensor, "numpy", None)
        return numpy() if callable(numpy) else np.asarray(tensor)
    torch = sys.modules["torch"]
    value = tensor.detach().resolve_conj().resolve_neg().cpu()
    try:
        return value.numpy()
    except TypeError:  # a dtype numpy lacks
        pass
    if value.is_floating_point():
        return value.to(torch.float64).numpy()
    if value.is_complex():
        return value.to(torch.complex128).numpy()
    return value.reshape(-1).contiguous().view(torch.uint8).numpy()


def _torch_parts(tensor: Any) -> Tuple[str, List[Tuple[str, Any]]]:
    """What a tensor that is not a plain dense one holds: a sparse tensor its indices and values,
    a quantized one its integers and scale, a nested one its parts."""
    torch = sys.modules["torch"]
    kind = f"{qualified(type(tensor))}[{tensor.dtype}, {tensor.layout}]"
    if tensor.is_nested:
        return kind + "[nested]", [("parts", list(tensor.unbind()))]
    if tensor.is_quantized:
        scheme = tensor.qscheme()
        if scheme in (torch.per_tensor_affine, torch.per_tensor_symmetric):
            scale = [("scale", tensor.q_scale()), ("zero_point", tensor.q_zero_point())]
        elif scheme in (torch.per_channel_affine, torch.per_channel_symmetric,
                        torch.per_channel_affine_float_qparams):
            scale = [("scales", tensor.q_per_channel_scales()), ("zero_points", tensor.q_per_channel_zero_points()),
                     ("axis", tensor.q_per_channel_axis())]
        else:
            raise Unreadable(f"a tensor quantized by {scheme}")
        return kind, [("scheme", str(scheme)), *scale, ("integers", tensor.int_repr())]
    coo = tensor.detach()
    coo = (coo if coo.layout == torch.sparse_coo else coo.to_sparse_coo()).coalesce()
    return kind, [("shape", list(tensor.shape)), ("indices", coo.indices()), ("values", coo.values())]


# the reader ----------------------------------------------------------------------------------

class Reader:
    """Reads a value part by part; a subclass says what each part becomes. Every hook gets the
    value itself first, then what the reader read of it."""

    def scalar(self, value: Any) -> Any:
        """A value exactly what it holds: None, bool, int, float, complex, str, bytes, a Decimal or
        Fraction, a date, time or duration, pandas' nulls, a numpy scalar no Python value holds, or
        a torch dtype, device or layout."""
        raise NotImplementedError

    def array(self, value: Any, kind: str, array: Any) -> Any:
        """A tensor's or an array's numbers: `array` is a numpy array of any dtype but object."""
        raise NotImplementedError

    def sequence(self, value: Any, kind: str, items: List[Any]) -> Any:
        raise NotImplementedError

    def unordered(self, value: Any, kind: str, items: List[Any]) -> Any:
        raise NotImplementedError

    def mapping(self, value: Any, kind: str, pairs: List[Tuple[Any, Any]]) -> Any:
        raise NotImplementedError

    def record(self, value: Any, kind: str, fields: List[Tuple[str, Any]]) -> Any:
        raise NotImplementedError

    def held(self, value: Any, kind: str, item: Any) -> Any:
        """A subclass of a number or text type: `item` is what was read of the value it holds."""
        return item

    def cycle(self, value: Any, depth: int) -> Any:
        """`value` met again inside itself, `depth` levels below where it is being read."""
        raise NotImplementedError

    def framework(self, value: Any) -> Any:
        """An object of Cirq, Qiskit or PennyLane other than an operator or measurement."""
        return self.other(value)

    def other(self, value: Any) -> Any:
        """A value of a kind the reader does not know."""
        raise NotImplementedError

    def unreadable(self, value: Any) -> Any:
        """A value whose content cannot be read exactly."""
        raise NotImplementedError

    def read(self, value: Any) -> Any:
        try:
            return self._read(value)
        except Unreadable:
            raise
        except Exception:  # noqa: BLE001 - a reading that fails (a recursion too deep included) reads nothing
            return self.unreadable(value)

    def _read(self, value: Any) -> Any:
        kind = type(value)
        if kind in _PLAIN or isinstance(value, _TIMES):
            return self.scalar(value)
        path = getattr(_reading, "path", None)
        if path is None:
            path = _reading.path = {}
        depth = path.get(id(value))
        if depth is not None:
            return self.cycle(value, len(path) - depth)
        path[id(value)] = len(path)
        try:
            return self._read_parts(value, kind)
        finally:
            del path[id(value)]

    def _read_parts(self, value: Any, kind: type) -> Any:
        package = _package(value)
        np = sys.modules.get("numpy")
        if np is not None and isinstance(value, (np.ndarray, np.generic)):
            return self._numpy(value)
        if np is not None and isinstance(value, memoryview):  # its items, in the type its format names
            return self._array(value, "memoryview", np.asarray(value))
        if package in _TENSOR_PACKAGES:
            if is_tensor(value):
                return self._tensor(value)
            if _names_a_kind(value):
                return self.scalar(value)  # its text names it
            if not isinstance(value, tuple):  # a torch.Size is read as the tuple it is
                return self.unreadable(value)  # a module, a generator: its text leaves out what it holds
        if package == "autograd":  # a value PennyLane traces for its gradients
            while hasattr(value, "_value") and _package(value) == "autograd":
                value = value._value
            return self.read(value)
        if package == "pandas":
            return self._pandas(value)
        if package == "scipy" and sys.modules["scipy.sparse"].issparse(value):
            coo = value.tocoo(copy=True)
            coo.sum_duplicates()
            return self._record(value, qualified(kind), [
                ("format", value.format), ("shape", list(value.shape)), ("row", coo.row.astype("int64")),
                ("col", coo.col.astype("int64")), ("data", coo.data)])
        if package == "pennylane":
            read = self._pennylane(value)
            if read is not None:
                return read
        if in_circuit_package(value):
            return self.framework(value)
        for base, convert in _HELD:
            if isinstance(value, base):
                return self.held(value, qualified(kind), self.read(convert(value)))
        if isinstance(value, dict):
            return self.mapping(value, qualified(kind), [(self.read(key), self.read(item))
                                                         for key, item in value.items()])
        if isinstance(value, tuple) and hasattr(kind, "_fields"):  # a named tuple
            return self._record(value, qualified(kind), list(zip(kind._fields, value)))
        if isinstance(value, (list, tuple)):
            return self.sequence(value, qualified(kind), [self.read(item) for item in value])
        if isinstance(value, (set, frozenset)):
            return self.unordered(value, qualified(kind), [self.read(item) for item in value])
        to_dict = getattr(value, "to_dict", None)
        if callable(to_dict) and not isinstance(value, type):
            fields = to_dict()
            if isinstance(fields, dict) and all(isinstance(name, str) for name in fields):
                return self._record(value, qualified(kind), list(fields.items()))
            return self._record(value, qualified(kind), [("to_dict()", fields)])
        if dataclasses.is_dataclass(value) and not isinstance(value, type):
            return self._record(value, qualified(kind), [(field.name, getattr(value, field.name))
                                                         for field in dataclasses.fields(value)])
        # Containers of other kinds, by the protocols they declare.
        if isinstance(value, abc.Mapping):
            return self.mapping(value, qualified(kind), [(self.read(key), self.read(item))
                                                         for key, item in value.items()])
        if isinstance(value, (abc.Sequence, abc.ValuesView)) and not isinstance(value, _WHOLE):
            return self.sequence(value, qualified(kind), [self.read(item) for item in value])
        if isinstance(value, abc.Set):
            return self.unordered(value, qualified(kind), [self.read(item) for item in value])
        fields = _fields(value)
        if fields is not None:
            return self._record(value, qualified(kind), fields)
        return self.other(value)

    def _record(self, value: Any, kind: str, fields: List[Tuple[str, Any]]) -> Any:
        return self.record(value, kind, [(name, self.read(item)) for name, item in fields])

    def _numpy(self, value: Any) -> Any:
        np = sys.modules["numpy"]
        if isinstance(value, np.generic):
            if isinstance(value, np.void) and value.dtype.names:
                return self._record(value, f"numpy.void[{value.dtype.descr}]",
                                    [(name, value[name]) for name in value.dtype.names])
            return self.scalar(scalar(value))
        return self._array(value, qualified(type(value)), value)

    def _array(self, value: Any, kind: str, array: Any) -> Any:
        if not array.dtype.hasobject:
            return self.array(value, f"{kind}[{dtype_text(array.dtype)}]", array)
        if array.ndim == 0:
            return self.read(array[()])
        # Objects one by one, axis by axis: the shape stays in the nesting, an empty axis in the kind.
        kind = f"{kind}[object, {array.shape}]"
        return self.sequence(value, kind, [self._array(part, kind, part) if array.ndim > 1 else self.read(part)
                                           for part in array])

    def _tensor(self, value: Any) -> Any:
        kind = qualified(type(value))
        if _package(value) == "torch":
            if value.is_meta:
                return self.unreadable(value)
            kind = f"{kind}[{value.dtype}]"
            if value.is_nested or value.is_quantized or value.layout != sys.modules["torch"].strided:
                return self._record(value, *_torch_parts(value))
        elif hasattr(value, "dense_shape") and hasattr(value, "indices"):  # a TensorFlow sparse tensor
            return self._record(value, kind, [("shape", value.dense_shape), ("indices", value.indices),
                                              ("values", value.values)])
        array = tensor_array(value)
        if array.dtype.hasobject:  # strings
            return self._array(value, kind, array)
        return self.array(value, f"{kind}[{dtype_text(array.dtype)}]", array)

    def _pandas(self, value: Any) -> Any:
        pd = sys.modules["pandas"]
        kind = qualified(type(value))
        if value is pd.NA or value is pd.NaT:
            return self.scalar(value)
        if isinstance(value, pd.DataFrame):
            return self._record(value, kind, [("index", value.index), ("columns", value.columns),
                                              ("data", [value.iloc[:, i] for i in range(value.shape[1])])])
        if isinstance(value, pd.Series):
            return self._record(value, kind, [("name", value.name), ("index", value.index),
                                              *self._pandas_values(value)])
        if isinstance(value, pd.Index):
            return self._record(value, kind, [("names", list(value.names)), *self._pandas_values(value)])
        if isinstance(value, pd.api.extensions.ExtensionArray):
            return self._record(value, kind, self._pandas_values(value))
        return self.other(value)

    @staticmethod
    def _pandas_values(value: Any) -> List[Tuple[str, Any]]:
        pd = sys.modules["pandas"]
        np = sys.modules["numpy"]
        dtype = value.dtype
        if isinstance(dtype, np.dtype):
            return [("dtype", dtype.str), ("values", value.to_numpy())]
        fields = [("dtype", str(dtype))]
        if isinstance(dtype, pd.CategoricalDtype):
            fields += [("categories", dtype.categories), ("ordered", dtype.ordered)]
        return fields + [("values", value.to_numpy(dtype=object))]

    def _pennylane(self, value: Any) -> Any:
        qml = sys.modules["pennylane"]
        kind = qualified(type(value))
        if isinstance(value, qml.operation.Operator):
            return self._record(value, kind, [
                ("name", value.name), ("wires", value.wires.tolist()), ("data", list(value.data)),
                ("hyperparameters", dict(value.hyperparameters))])
        if isinstance(value, (qml.measurements.MeasurementProcess, qml.ops.MeasurementValue)):
            # Every field but the label.
            return self._record(value, kind, sorted((name, item) for name, item in vars(value).items()
                                                    if name != "id"))
        if isinstance(value, qml.wires.Wires):
            return self._record(value, kind, [("labels", value.tolist())])
        return None


def _fields(value: Any) -> Optional[List[Tuple[str, Any]]]:
    """The fields of an object with a `__dict__` whose whole state is its attributes: a namespace,
    or an object whose class lays out nothing but its slots and the pointers to its `__dict__` and
    weak references (a class written in Python), read from its slots and `__dict__`. None for any
    other object: a class, an enum member (its name says which it is), an object of a class written
    in C (a lock, a bound C++ object), whose attributes need not show what it holds, or one with
    slots only (a UUID, a path), which prints what it holds."""
    if isinstance(value, types.SimpleNamespace):
        return list(vars(value).items())
    kind = type(value)
    state = getattr(value, "__dict__", None)
    if isinstance(value, (type, enum.Enum)) or not isinstance(state, dict):
        return None
    slots = sum(len(_slot_names(cls)) for cls in kind.__mro__)
    pointers = slots + (kind.__weakrefoffset__ > 0) + (kind.__dictoffset__ > 0)
    if kind.__itemsize__ or kind.__basicsize__ != object.__basicsize__ + pointers * _POINTER:
        return None
    return own_state(value, object)


def own_state(value: Any, base: type) -> List[Tuple[str, Any]]:
    """What an object holds beside what its class `base` holds: the slots its classes below `base`
    declare (those set) and its `__dict__`, as (name, value) pairs."""
    kind = type(value)
    fields = []
    for cls in kind.__mro__:
        if cls is base:
            break
        for name in _slot_names(cls):
            try:
                fields.append((name, cls.__dict__[name].__get__(value, kind)))
            except AttributeError:  # a slot never set
                pass
    state = getattr(value, "__dict__", None)
    return fields + list(state.items()) if isinstance(state, dict) else fields


def _slot_names(kind: type) -> List[str]:
    """The names of the member slots `kind` itself declares, as Python stores a private one."""
    slots = kind.__dict__.get("__slots__", ())
    names = []
    for name in (slots,) if isinstance(slots, str) else slots:
        if name.startswith("__") and not name.endswith("__"):
            name = f"_{kind.__name__.lstrip('_')}{name}"
        if name not in ("__dict__", "__weakref__") and name in kind.__dict__:
            names.append(name)
    return names


# keys ----------------------------------------------------------------------------------------

def bytes_are_values(dtype: Any) -> bool:
    """Whether the bytes of a numpy dtype are its values alone: not so for a record (its fields
    may have gaps between them) or for a long double stored with padding."""
    np = sys.modules["numpy"]
    return not (dtype.names or (dtype.itemsize > 8 and dtype.type in (np.longdouble, np.clongdouble)
                                and np.longdouble is not np.double))


def value_bytes(array: Any) -> Any:
    """The bytes of a numpy array's values (not of object dtype) in C order, without the padding
    some layouts hold: a long double's bytes beyond its 80 bits, the gaps between the fields of an
    aligned record. Padding holds whatever memory held, so the same values built twice would give
    other bytes. A long double is given as the exact text of each value; a record field by field."""
    np = sys.modules["numpy"]
    dtype = array.dtype
    if dtype.names:  # each field's length first: a long double's text has no fixed length
        fields = [memoryview(value_bytes(array[name])).tobytes() for name in dtype.names]
        return b"".join(len(field).to_bytes(8, "little") + field for field in fields)
    if not bytes_are_values(dtype):  # a long double
        parts = (array.real, array.imag) if dtype.kind == "c" else (array,)
        return " ".join(np.format_float_scientific(value, unique=True) for part in parts
                        for value in part.reshape(-1)).encode()
    data = array if array.flags.c_contiguous else np.ascontiguousarray(array)
    if dtype.kind in "biufc":  # numbers: their own buffer, hashed in place
        return data
    return data.reshape(-1).view(np.uint8)  # as bytes: numpy gives no buffer of times or of bfloat16


def _digest(array: Any) -> str:
    return hashlib.sha256(value_bytes(array)).hexdigest()


class _KeyText(Reader):
    """A text that tells apart any two values that differ, with their types; content it cannot
    read raises Unreadable. A class written in Python is named with its identity too (see
    `class_text`)."""

    def scalar(self, value: Any) -> str:
        if type(value) is int:
            return int_text(value)
        if _package(value) != "numpy":
            return repr(value)
        with full_numpy_printing():  # a long double, a time in a unit pandas lacks
            return repr(value)

    def array(self, value: Any, kind: str, array: Any) -> str:
        ma = sys.modules.get("numpy.ma")
        kind = _identified(value, kind)
        if ma is not None and isinstance(array, ma.MaskedArray):  # its values under the mask too: filled() shows them
            return (f"{kind}{array.shape}<{_digest(array.data)}, mask <{_digest(ma.getmaskarray(array))}>, "
                    f"fill {self.read(array.fill_value)}>")
        text = f"{kind}{array.shape}<{_digest(array)}>"
        np = sys.modules["numpy"]
        if isinstance(value, np.ndarray) and type(value) is not np.ndarray:  # a unit, say, beside the numbers
            return self._with_state(value, np.ndarray, text)
        return text

    def sequence(self, value: Any, kind: str, items: List[str]) -> str:
        text = ", ".join(items)
        if kind == "list":
            return f"[{text}]"
        if kind == "tuple":
            return f"({text}{',' if len(items) == 1 else ''})"
        return self._container(value, f"{_identified(value, kind)}([{text}])")

    def unordered(self, value: Any, kind: str, items: List[str]) -> str:
        return self._container(value, f"{_identified(value, kind)}({{{', '.join(sorted(items))}}})")

    def mapping(self, value: Any, kind: str, pairs: List[Tuple[str, str]]) -> str:
        text = "{" + ", ".join(f"{key}: {item}" for key, item in pairs) + "}"
        return text if kind == "dict" else self._container(value, f"{_identified(value, kind)}({text})")

    def _container(self, value: Any, text: str) -> str:
        """A subclass of a built-in or `collections` container, with what it holds beside its items
        (a unit, say). A container class of the caller's own is read by its items alone."""
        base = next((cls for cls in type(value).__mro__[:-1] if cls.__module__ in ("builtins", "collections")),
                    type(value))
        return text if base is type(value) else self._with_state(value, base, text)

    def _with_state(self, value: Any, base: type, text: str) -> str:
        state = own_state(value, base)
        return f"{text}{self.read(dict(state))}" if state else text

    def record(self, value: Any, kind: str, fields: List[Tuple[str, str]]) -> str:
        return f"{_identified(value, kind)}(" + ", ".join(f"{name}={item}" for name, item in fields) + ")"

    def held(self, value: Any, kind: str, item: str) -> str:
        # A subclass may hold more beside its value, in its slots or its __dict__.
        base = next(base for base, _ in _HELD if isinstance(value, base))
        return self._with_state(value, base, f"{_identified(value, kind)}({item})")

    def cycle(self, value: Any, depth: int) -> str:
        return f"<cycle {depth} up>"

    def framework(self, value: Any) -> str:
        from tarnvale import _circuit_keys  # loaded only once a framework's object is read

        text = _circuit_keys.text(value)
        return self.other(value) if text is None else text

    def other(self, value: Any) -> str:
        if isinstance(value, type):
            return class_text(value)
        if isinstance(value, types.FunctionType):
            # By identity: a function defined again under its name computes something else.
            return f"<function {value.__module__}.{value.__qualname__} #{_serial(value)}>"
        if isinstance(value, types.MethodType):
            return f"<method {self.read(value.__func__)} of {self.read(value.__self__)}>"
        if isinstance(value, functools.partial):  # its repr names its function's address
            return self._record(value, qualified(type(value)), [
                ("func", value.func), ("args", value.args), ("keywords", value.keywords), *vars(value).items()])
        with full_numpy_printing():
            text = repr(value)
        if ADDRESS_REPR.search(text):
            raise Unreadable(text)
        return f"{text} of {class_text(type(value))}" if redefinable(type(value)) else text

    def unreadable(self, value: Any) -> str:
        raise Unreadable(qualified(type(value)))


_KEY_TEXT = _KeyText()
# Each function or class read gets a number of its own for as long as it lives, never given to
# another: an address is reused once its object is gone, and a name is kept by one defined again.
_serials: "weakref.WeakKeyDictionary[Any, int]" = weakref.WeakKeyDictionary()
_next_serial = itertools.count()
_serials_lock = threading.Lock()


def _serial(value: Any) -> int:
    with _serials_lock:
        serial = _serials.get(value)
        if serial is None:
            serial = _serials[value] = next(_next_serial)
        return serial


def _identity(kind: type) -> str:
    """The identity of a class written in Python, as text ("" for others): one defined again under
    its name (a notebook cell run again) may compute something else, as a function may."""
    return f" #{_serial(kind)}" if redefinable(kind) else ""


def class_text(kind: type) -> str:
    return qualified(kind) + _identity(kind)


def _identified(value: Any, kind: str) -> str:
    """`kind`, the text naming `value`'s type, with the type's identity."""
    return kind + _identity(type(value))


def full_numpy_printing() -> contextlib.AbstractContextManager:
    """A context in which numpy prints every entry of an array (not a summary past 1,000) with the
    digits that read back exactly, whatever the caller set (a legacy mode or a formatter would print
    two values alike). numpy's print options are context-local, so the caller's stay as they were.
    Without numpy loaded there is nothing numpy could print."""
    np = sys.modules.get("numpy")
    return contextlib.nullcontext() if np is None else np.printoptions(**_numpy_printing(np))


@functools.cache
def _numpy_printing(np: Any) -> dict:
    """numpy's print options at their defaults, but every entry printed with the digits that read back."""
    options = {"precision": 8, "threshold": sys.maxsize, "edgeitems": 3, "linewidth": 75, "suppress": False,
               "nanstr": "nan", "infstr": "inf", "sign": "-", "formatter": None, "floatmode": "unique", "legacy": False}
    if "override_repr" in np.get_printoptions():  # numpy 2.1 on
        options["override_repr"] = None
    return options


def key_text(value: Any) -> str:
    """The text a key of `value` hashes: equal for values built alike, different for any two
    that differ, whatever numpy's print settings. Raises Unreadable where a part cannot be read
    exactly."""
    return _KEY_TEXT.read(value)


def reads(value: Any) -> bool:
    """Whether `value` is of a kind the reader reads by its content (not by its text form): an
    object of a class written in Python is, where its text form would name its address only."""
    kind = type(value)
    if isinstance(value, type):
        return redefinable(value)
    if kind in _PLAIN or isinstance(value, _TIMES):
        return False
    if _package(value) in ("numpy", "pandas", "scipy", "autograd", *_TENSOR_PACKAGES) or in_circuit_package(value):
        return True
    np = sys.modules.get("numpy")
    if np is not None and isinstance(value, np.ndarray):  # a caller's subclass, which may hold a unit beside
        return True
    if isinstance(value, (dict, list, tuple, set, frozenset, memoryview, abc.Mapping, abc.Sequence, abc.Set,
                          abc.ValuesView, types.SimpleNamespace, types.FunctionType, types.MethodType,
                          functools.partial, *(base for base, _ in _HELD))):
        return True
    if callable(getattr(value, "to_dict", None)) or dataclasses.is_dataclass(value):
        return True
    return kind.__repr__ is object.__repr__ and kind.__str__ is object.__str__ and _fields(value) is not None
