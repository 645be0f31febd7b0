"""Passwords inside URLs and other secrets, masked wherever text that may hold them is shown.

A URL's password runs from the ":" after the user name to the "@" before the host, as database
URLs read it: it may hold "/", "#" or "?", which a generic URL parser would take for the path, query
or fragment (and so leave in clear), and an unquoted "@", so the host is the first text after an "@"
that holds no other "@" before its end ("/", "?", "#" or a space). Malformed URLs ("postgres//user:pw@host") are read the same
way, since the text is shown all the same.
"""

from __future__ import annotations

import re
from typing import Any, Iterable, Optional, Tuple
from urllib.parse import unquote

MASK = "***"

_SCHEME = re.compile(r"[\w+.-]+:")
_HOST = re.compile(r"[^@/?#\s]*")


def _password_span(text: str) -> Optional[Tuple[int, int]]:
    at = text.find("@")
    if at < 0:
        return None
    prefix = text[:at]
    slashes = prefix.find("//")
    if slashes >= 0:
        start = slashes + 2
    else:  # "scheme:user:pw@host" or "user:pw@host"
        scheme = _SCHEME.match(prefix)
        start = scheme.end() if scheme and ":" in prefix[scheme.end():] else 0
    colon = prefix.find(":", start)
    if colon < 0 or colon + 1 == at:
        return None
    while (host := _HOST.match(text, at + 1)) and text.startswith("@", host.end()):
        at = host.end()
    return colon + 1, at


def url_password(text: Any) -> Optional[str]:
    """The password written in the URL `text`, or None when it holds none (or is not text)."""
    if not isinstance(text, str):
        return None
    span = _password_span(text)
    return text[span[0]:span[1]] if span else None


def mask_url(text: Any) -> Any:
    """`text` with the password of its URL masked; anything that is not text is returned as is."""
    if not isinstance(text, str):
        return text
    span = _password_span(text)
    return text if span is None else f"{text[:span[0]]}{MASK}{text[span[1]:]}"


def redact(text: str, secrets: Iterable[Any]) -> str:
    """`text` with every secret masked, as written and percent-decoded (libraries quote either)."""
    forms = set()
    for secret in secrets:
        if isinstance(secret, str) and secret:
            forms.update((secret, unquote(secret)))
    for form in sorted(forms, key=len, reverse=True):  # a longer secret may hold a shorter one
        text = text.replace(form, MASK)
    return text
