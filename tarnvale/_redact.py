"""Passwords inside URLs and other secrets, masked wherever text that may hold them is shown.

A URL's password runs from the ":" after the user name to the "@" before the host, as database
URLs read it: it may hold "/", "#" or "?", which a generic URL parser would take for the path, query
or fragment (and so leave in clear), and an unquoted "@", so the host is the first text after an "@"
that holds no other "@" before its end ("/", "?", "#" or a space). Malformed URLs ("postgres//user:pw@host") are read the same
way, since the text is shown all the same. The values of query parameters with a secret's name
("?token=...", "&key=...") are masked too.

A secret is searched in every form a library may print it: as written, percent-decoded, and
escaped as Python or JSON quote it (a key read from a file with its line break shows as "\\n").
"""

from __future__ import annotations

import copy
import json
import re
from collections.abc import Mapping
from typing import Any, Iterable, Iterator, List, Optional, Tuple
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


# Words that make a name secret, looked for with case, "-", "_" and spaces ignored, so "api_key",
# "X-Api-Key", "apiKey" and "db_password" all count.
_SECRET_WORDS = ("token", "secret", "password", "passwd", "pwd", "apikey", "authorization", "credential")
# Query parameters that carry a secret under a short name of their own.
_SECRET_QUERY_NAMES = frozenset({"key", "sig", "signature", "auth"})
_QUERY_ITEM = re.compile(r"[?&]([^=&#\s]+)=([^&#\s'\"]*)")


def _folded(name: str) -> str:
    return re.sub(r"[-_\s]", "", name.lower())


def is_secret_name(name: Any) -> bool:
    """Whether a value stored under `name` (a setting, a header, a parameter) is a secret."""
    return isinstance(name, str) and any(word in _folded(name) for word in _SECRET_WORDS)


def _secret_spans(text: str) -> List[Tuple[int, int]]:
    """Spans of the URL password and of secret query values in `text`, in order."""
    password = _password_span(text)
    spans = [password] if password else []
    for item in _QUERY_ITEM.finditer(text, password[1] if password else 0):
        name = unquote(item.group(1))
        if item.group(2) and (is_secret_name(name) or _folded(name) in _SECRET_QUERY_NAMES):
            spans.append(item.span(2))
    return spans


def url_secrets(text: Any) -> List[str]:
    """The password and the secret query values written in the URL `text` (none when not text)."""
    if not isinstance(text, str):
        return []
    return [text[start:end] for start, end in _secret_spans(text)]


def mask_url(text: Any) -> Any:
    """`text` with the password and secret query values of its URL masked; anything that is not
    text is returned as is."""
    if not isinstance(text, str):
        return text
    for start, end in reversed(_secret_spans(text)):
        text = f"{text[:start]}{MASK}{text[end:]}"
    return text


def _shown_forms(secret: str) -> Iterator[str]:
    """The forms in which `secret` can appear in a message."""
    yield secret
    yield secret.strip()  # a key read from a file with its line break, as a library may trim it
    yield unquote(secret)  # libraries quote either
    yield repr(secret)[1:-1]  # control characters escaped, as a str's repr shows them
    try:  # an HTTP header value is shown as the repr of its latin-1 bytes
        encoded = secret.encode("latin-1")
    except UnicodeEncodeError:
        encoded = secret.encode("utf-8", "backslashreplace")
    yield repr(encoded)[2:-1]
    yield json.dumps(secret)[1:-1]


def redact(text: str, secrets: Iterable[Any]) -> str:
    """`text` with every secret masked, in each form it may be shown in."""
    forms = set()
    for secret in secrets:
        if isinstance(secret, str) and secret:
            forms.update(form for form in _shown_forms(secret) if form)
    for form in sorted(forms, key=len, reverse=True):  # a longer secret may hold a shorter one
        text = text.replace(form, MASK)
    return text


def shows_secret(text: str, secrets: Iterable[Any]) -> bool:
    """Whether `text` shows any of `secrets`, in any form `redact` masks."""
    return redact(text, secrets) != text


def _chain(error: BaseException) -> Iterator[BaseException]:
    """`error` and every error it carries as cause or context, as a traceback would show them."""
    seen: set = set()
    stack: list = [error]
    while stack:
        link = stack.pop()
        if link is None or id(link) in seen:
            continue
        seen.add(id(link))
        yield link
        stack += [link.__cause__, link.__context__]


def masked_error(error: BaseException, secrets: Iterable[Any]) -> BaseException:
    """`error` itself when neither its text nor its repr shows a secret, nor those of any error it
    carries as cause or context; otherwise a copy of the same type with every text it holds masked
    (failing that, the same type built from the masked text, or a RuntimeError naming the type). The
    copy has no cause, context or traceback: raise it outside the handler that caught `error`, whose
    text it would otherwise carry along."""
    secrets = list(secrets)
    if not any(shows_secret(f"{link} {link!r}", secrets) for link in _chain(error)):
        return error
    for build in (_masked_copy, lambda e, s: type(e)(redact(str(e), s))):
        try:
            masked = build(error, secrets)
        except Exception:
            continue
        if not shows_secret(f"{masked} {masked!r}", secrets):
            return masked
    return RuntimeError(f"{type(error).__name__}: {redact(str(error), secrets)}")


def _masked(value: Any, secrets: list) -> Any:
    if isinstance(value, str):
        return redact(value, secrets)
    if isinstance(value, dict):
        return {key: _masked(item, secrets) for key, item in value.items()}
    return value


def _masked_copy(error: BaseException, secrets: list) -> BaseException:
    masked = copy.copy(error)
    masked.args = tuple(_masked(arg, secrets) for arg in error.args)
    for name, value in vars(error).items():
        if isinstance(value, Mapping) and not isinstance(value, dict):
            value = dict(value)  # a response's headers, say
        if isinstance(value, (str, dict)):
            setattr(masked, name, _masked(value, secrets))
    masked.__cause__ = masked.__context__ = masked.__traceback__ = None
    return masked
