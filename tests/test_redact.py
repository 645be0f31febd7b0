"""Secrets masked in every form a library may print them."""

import json
import traceback

import pytest

from tarnvale._redact import mask_url, masked_error, redact, url_secrets

KEY = "sk-live-0123456789"


@pytest.mark.parametrize("secret", [KEY + "\n", KEY + "\r\n", "\t" + KEY, "k'é\"" + KEY + "\x00"],
                         ids=["newline", "crlf", "tab", "quotes and latin-1"])
def test_a_secret_is_masked_as_written_escaped_and_trimmed(secret):
    shown = [
        secret,
        f"Invalid header value {secret.encode('latin-1')!r}",  # http.client's refusal of a header
        f"Invalid header value {('Bearer ' + secret).encode('latin-1')!r}",
        f"bad value {secret!r}",
        json.dumps({"key": secret}),
        f"server said: {secret.strip()} is unknown",
    ]
    for text in shown:
        assert KEY not in redact(text, [secret]), text


@pytest.mark.parametrize("url, masked, secrets", [
    ("https://u:pw@h/x", "https://u:***@h/x", ["pw"]),
    ("https://h/x?token=t1&page=2&key=k2#f", "https://h/x?token=***&page=2&key=***#f", ["t1", "k2"]),
    ("postgres://u:p?w@h/db?sslpassword=q", "postgres://u:***@h/db?sslpassword=***", ["p?w", "q"]),
    ("https://h/x?key=&monkey=1", "https://h/x?key=&monkey=1", []),
])
def test_url_secrets(url, masked, secrets):
    assert mask_url(url) == masked and url_secrets(url) == secrets
    assert redact(f"GET {url} failed", url_secrets(url)) == f"GET {masked} failed"


class _ApiError(Exception):
    """An SDK's error built from several fields, all shown by its text."""

    def __init__(self, message, status, headers):
        super().__init__(message, status, headers)
        self.message, self.status, self.headers = message, status, headers

    def __str__(self):
        return f"{self.message} ({self.status}, headers={self.headers})"


class _Unbuildable(Exception):
    def __init__(self, *, detail):
        super().__init__(detail)

    def __reduce__(self):
        raise TypeError("cannot copy")


@pytest.mark.parametrize("error, kind", [
    (ValueError(f"refused apiKey {KEY}"), ValueError),
    (_ApiError("refused", 401, {"X-Echo": f"Bearer {KEY}"}), _ApiError),
    (_Unbuildable(detail=f"echo {KEY}"), RuntimeError),
], ids=["one message", "fields and headers", "cannot be rebuilt"])
def test_an_error_showing_a_secret_is_copied_with_it_masked(error, kind):
    try:
        raise error from KeyError(KEY)
    except Exception as caught:
        masked = masked_error(caught, [KEY])
    assert type(masked) is kind and masked is not error
    assert KEY not in f"{masked} {masked!r}" and "***" in str(masked)
    assert (masked.__cause__, masked.__context__) == (None, None)


def test_an_error_whose_cause_shows_a_secret_is_copied_without_it():
    # An SDK that gave up names the last answer it got; the device's own error wraps that.
    try:
        try:
            raise TimeoutError(f"Reached maximum number of retries. Last error: Unavailable apiKey {KEY}")
        except TimeoutError as sdk_error:
            raise TimeoutError("Job submission did not complete within 3s") from sdk_error
    except TimeoutError as caught:
        masked = masked_error(caught, [KEY])
    assert type(masked) is TimeoutError and str(masked) == "Job submission did not complete within 3s"
    assert KEY not in "".join(traceback.format_exception(masked))


def test_an_error_showing_no_secret_is_itself():
    error = ValueError("nothing to hide")
    assert masked_error(error, [KEY]) is error
