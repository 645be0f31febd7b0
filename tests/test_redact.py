"""Secrets masked in every form a library may print them."""

import json

import pytest

from tarnvale._redact import mask_url, redact, url_secrets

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
