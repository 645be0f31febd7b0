import fractions

import numpy as np
import pytest

from tarnvale import _args


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [
        (3, {}, 3),
        (2.9, {}, 2),
        (-2.9, {}, -2),
        (True, {}, 1),
        (False, {}, 0),
        (np.int64(7), {}, 7),
        (np.float32(4.5), {}, 4),
        (None, {"optional": True}, None),
        (5, {"exact": True}, 5),
    ],
)
def test_int_accepts_and_truncates(value, kwargs, expected):
    got = _args.check_int(value, "n", **kwargs)
    assert got == expected and (got is None or type(got) is int)


@pytest.mark.parametrize(
    "value, kwargs, given",
    [
        ("3", {}, "str"),
        (None, {}, "NoneType"),
        (1 + 0j, {}, "complex"),
        (True, {"exact": True}, "bool"),
        (np.int64(3), {"exact": True}, "int64"),
        (3.0, {"exact": True}, "float"),
    ],
)
def test_int_refusals_name_argument_and_types(value, kwargs, given):
    with pytest.raises(TypeError) as err:
        _args.check_int(value, "shots", **kwargs)
    assert str(err.value) == f"Argument 'shots' has incorrect type (expected int, got {given})"


@pytest.mark.parametrize(
    "value, kwargs, expected",
    [(1, {}, 1.0), (np.float32(0.5), {}, 0.5), (True, {}, 1.0), ("2.5", {"text": True}, 2.5), (None, {"optional": True}, None)],
)
def test_float_accepts(value, kwargs, expected):
    assert _args.check_float(value, "x", **kwargs) == expected


@pytest.mark.parametrize("value, kwargs", [("2.5", {}), ("abc", {"text": True}), (None, {}), (1j, {})])
def test_float_refuses(value, kwargs):
    with pytest.raises(TypeError, match=r"^Argument 'x' has incorrect type \(expected float, got "):
        _args.check_float(value, "x", **kwargs)


@pytest.mark.parametrize(
    "value, expected_type, optional, ok",
    [
        ("a", str, False, True),
        (StrSub("a"), str, False, False),
        ([1], list, False, True),
        (ListSub([1]), list, False, False),
        ((1,), list, False, False),
        ({}, dict, False, True),
        ({1}, set, False, True),
        (frozenset({1}), set, False, False),
        ((1,), tuple, False, True),
        (None, str, True, True),
        (None, str, False, False),
    ],
)
def test_exact_types(value, expected_type, optional, ok):
    if ok:
        assert _args.check_type(value, "arg", expected_type, optional=optional) is value
    else:
        with pytest.raises(TypeError) as err:
            _args.check_type(value, "arg", expected_type, optional=optional)
        assert str(err.value) == (
            f"Argument 'arg' has incorrect type (expected {expected_type.__name__}, got {type(value).__name__})"
        )


@pytest.mark.parametrize("value, expected", [(None, None), (3, 3), (3.7, 3), (True, 1)])
def test_return_int(value, expected):
    assert _args.check_return_int(value) == expected


def test_return_int_refusal_message():
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        _args.check_return_int("3")


def test_bool_takes_truth_value():
    assert _args.check_bool([]) is False and _args.check_bool("x") is True


def test_non_finite_int_is_a_value_error():
    with pytest.raises(ValueError):
        _args.check_int(float("nan"), "n")


class _Coroutines:
    @_args.checked_coroutine(n=_args.check_int, tags=lambda v, name: _args.check_type(v, name, set, optional=True))
    async def run(self, label, n=3.7, tags=None):
        return label, n, tags


@pytest.mark.parametrize("call, expected", [
    (lambda c: c.run("a"), ("a", 3, None)),
    (lambda c: c.run("a", 2.9, {1}), ("a", 2, {1})),
    (lambda c: c.run(label="a", tags=set()), ("a", 3, set())),
])
def test_checked_coroutine_converts_on_the_call(call, expected):
    import asyncio

    assert asyncio.run(call(_Coroutines())) == expected


@pytest.mark.parametrize("call", [
    lambda c: c.run("a", "2"),
    lambda c: c.run("a", tags=[1]),
    lambda c: c.run("a", colour=1),
    lambda c: c.run(),
    lambda c: c.run("a", 1, None, 4),
])
def test_checked_coroutine_refuses_on_the_call_without_await(call):
    with pytest.raises(TypeError):
        call(_Coroutines())


def test_checked_coroutine_names_only_real_arguments():
    with pytest.raises(TypeError, match="colour"):
        _args.checked_coroutine(colour=_args.check_int)(_Coroutines.run.__wrapped__)


@pytest.mark.parametrize("value, sentence", [
    (ListSub([1]), True),  # a subclass of the expected built-in type
    ((1,), False),  # another type altogether
    (None, False),
])
def test_exact_type_explains_subclasses_when_asked(value, sentence):
    with pytest.raises(TypeError) as err:
        _args.check_type(value, "state", list, explain_subclass=True)
    base = f"Argument 'state' has incorrect type (expected list, got {type(value).__name__})"
    assert str(err.value) == (base + ". Subclasses of built-in types are rejected." if sentence else base)



def _tensor(values, **kwargs):
    import torch

    return torch.tensor(values, **{k: getattr(torch, v) if k == "dtype" else v for k, v in kwargs.items()})


@pytest.mark.parametrize("entries", [
    lambda: [1.0, float("nan")],
    lambda: np.array([[1.0], [np.inf]]),
    lambda: _tensor([1.0, float("nan")], requires_grad=True),  # numpy refuses to read it
    lambda: _tensor([1.0, float("-inf")], dtype="bfloat16"),  # numpy has no bfloat16
    lambda: _tensor([float("inf"), 1.0], dtype="float16"),
    lambda: [1, 2 ** 70, float("nan")],  # an integer beyond int64 makes an object array
    lambda: np.array([fractions.Fraction(1), np.float32("-inf")], dtype=object),
    lambda: [_tensor(1.0, requires_grad=True), _tensor(float("nan"), requires_grad=True)],
    lambda: ([_tensor(1.0, dtype="bfloat16")], (_tensor(float("inf"), dtype="bfloat16"),)),
], ids=["list", "array", "tensor requiring grad", "bfloat16 tensor", "float16 tensor", "big integer beside a NaN",
        "object array of numbers", "list of tensors requiring grad", "nested bfloat16 tensors"])
def test_a_non_finite_entry_is_refused_by_name_in_any_container(entries):
    with pytest.raises(ValueError, match=r"^Argument 'theta' holds a NaN or infinite entry$"):
        _args.check_finite_entries(entries(), "theta")


def test_float_parameters_refuse_non_finite_entries_only_when_asked():
    with pytest.raises(ValueError, match=r"^Argument 'theta' holds a NaN or infinite entry$"):
        _args.float_parameters((1, np.nan), "theta", finite=True)
    assert _args.float_parameters([1, 2], finite=True).dtype == np.float64
    for tensor in (_tensor([0.1, 2.0], requires_grad=True), _tensor([0.1, 2.0], dtype="bfloat16")):
        np.testing.assert_array_equal(_args.float_parameters(tensor), tensor.detach().double().numpy())
    assert np.isnan(_args.float_parameters((1, np.nan), "theta")[1])
    _args.check_finite_entries(_tensor([1.0, 2.0], requires_grad=True), "theta")
    _args.check_finite_entries(["a", "b"], "labels")  # text is left to the code that reads it
    _args.check_finite_entries([1, 2 ** 70, 10 ** 400, fractions.Fraction(10 ** 400, 3)], "theta")


@pytest.mark.parametrize("kwargs", [dict(requires_grad=True), dict(dtype="bfloat16"), dict(dtype="float32"),
                                    dict(dtype="float64", requires_grad=True), dict(dtype="int64")])
def test_a_sequence_of_tensors_reads_as_one_tensor_of_its_values(kwargs):
    # Parameters collected one by one: a list of 0-d tensors, or rows of them, beside one tensor.
    values = [[0.2, 0.7], [1.5, -3.0]] if kwargs.get("dtype") != "int64" else [[2, 7], [1, -3]]
    whole = _tensor(values, **kwargs)
    rows = [[_tensor(x, **kwargs) for x in row] for row in values]
    for given in (rows, tuple(tuple(row) for row in rows), [rows[0], tuple(rows[1])]):
        for read in (_args.float_parameters, lambda v: _args.numeric_array(v, "m", finite=True),
                     lambda v: _args.check_finite_entries(v, "m")):
            got, expected = read(given), read(whole)
            assert got.dtype == expected.dtype
            np.testing.assert_array_equal(got, expected)
